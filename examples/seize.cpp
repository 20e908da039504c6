// A process of the platform, in C++: takes its own queue on the bus, receives
// through a subscription (the bus's receive thread), registers itself with the
// load balancer as a call-agent process and then seizes a call-agent process,
// which is itself as long as no other call agent has registered.
//
//   orvane-example-cpp [-busini FILE] QUEUE RES_ID
//
// Exit status: 0 the seize was granted RES_ID, 1 otherwise, 2 usage error.
#include <orvane/bus_pub.h>
#include <orvane/uni_msg.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Answers handed over from the receive thread, one at a time.
class CAnswers {
  public:
    static void Callback(ICB_IncomingMsg_t* msg, void* self) {
        static_cast<CAnswers*>(self)->Put(*msg);
    }
    // The next answer of one of the two types within five seconds; false when none came.
    bool Await(int32_t ack, int32_t nack, Uni_Msg* out, int32_t* type) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!cond_.wait_for(lock, std::chrono::seconds(5), [this] { return full_; }))
                return false;
            full_ = false;
            cond_.notify_all();
            if (type_ == ack || type_ == nack) {
                *out = msg_;
                *type = type_;
                return true;
            }
            std::printf("skipped message type %d\n", type_);
        }
    }

  private:
    void Put(const ICB_IncomingMsg_t& in) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !full_; });
        if (in.length != static_cast<int32_t>(sizeof msg_)) return;
        std::memcpy(static_cast<void*>(&msg_), in.data, sizeof msg_);
        type_ = in.msgType;
        full_ = true;
        cond_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    bool full_ = false;
    int32_t type_ = 0;
    Uni_Msg msg_;
};

bool Send(int lb, int own, UniMsgType_t type, Uni_Msg* m) {
    m->msgType = type;
    if (ICB_SendBuf(lb, own, type, m, sizeof *m) == 0) return true;
    std::fprintf(stderr, "send to LoadBalTask: %s\n", icb_ErrorText(errno));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (ICB_MainInit(&argc, argv) != 0) return 1;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [-busini FILE] QUEUE RES_ID\n", argv[0]);
        return 2;
    }
    const int32_t id = std::atoi(argv[2]);
    int own = ICB_LocalQ(argv[1]);
    int lb = ICB_RemoteQ("LoadBalTask");
    // Never freed: the receive thread uses it until the process ends.
    CAnswers* answers = new CAnswers;
    if (own == 0 || lb == 0 || ICB_Subscribe(own, CAnswers::Callback, answers) != 0) return 1;

    Uni_Msg req;
    req.Clear();
    req.srcId = 8;
    req.payload.registry = UniRegistry_t{CA_RESOURSE, id, 0};
    Uni_Msg answer;
    int32_t type = 0;
    if (!Send(lb, own, REGISTRY_REQ, &req) ||
        !answers->Await(REGISTRY_ACK, REGISTRY_NACK, &answer, &type) || type != REGISTRY_ACK) {
        std::fprintf(stderr, "registry of call agent %d not acknowledged\n", id);
        return 1;
    }
    std::printf("REGISTRY_ACK for call agent %d\n", id);

    req.payload = UniPayload_t();
    req.payload.seizeReq = UniSeizeReq_t{CA_RESOURSE, id, CA_RESOURSE};
    if (!Send(lb, own, SEIZE_RESOURCE_REQ, &req) ||
        !answers->Await(SEIZE_RESOURCE_ACK, SEIZE_RESOURCE_NACK, &answer, &type)) {
        std::fprintf(stderr, "no answer to the seize\n");
        return 1;
    }
    if (type != SEIZE_RESOURCE_ACK) {
        std::printf("SEIZE_RESOURCE_NACK\n");
        return 1;
    }
    std::printf("SEIZE_RESOURCE_ACK allocatedResId=%d\n", answer.payload.seizeAck.allocatedResId);
    return answer.payload.seizeAck.allocatedResId == id ? 0 : 1;
}
