// A console stub: constructs one object of a stateless class, calls its one
// method, which has no effect, and returns 0.
class CWStub {
  public:
    void Run() {}
};

int main() {
    CWStub stub;
    stub.Run();
    return 0;
}
