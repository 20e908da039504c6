// The bus as a peer. Each cell gets a bus of its own in the run directory, with a
// configuration file, a semaphore base key of its own and two queues "c0" and
// "c1" of 100 blocks of 2048 bytes. The bus keeps process-wide state, so the
// parent never attaches: a short-lived child creates the bus, every measured
// child attaches by itself after the fork, and another child deletes it.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench.h"
#include "bus_cfg.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

namespace orvane_bench {
namespace {

constexpr int kBusQueues = 2;
constexpr int kKeySpan = kBusQueues + 1;  // the global set and one set per queue

// Runs fn in a child with its output sent to log; true when it exited 0.
template <typename Fn>
bool InChild(const std::string& log, Fn fn) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = cleanup::Fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (freopen(log.c_str(), "w", stdout) == nullptr) _exit(2);
        dup2(1, 2);
        int rc = fn();
        fflush(stdout);
        _exit(rc == 0 ? 0 : 1);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    cleanup::RemovePid(pid);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : s) {
        if (c == '\n') c = ' ';
    }
    return s;
}

class BusPeer : public Peer {
  public:
    BusPeer(bool plain, bool fast) : plain_(plain), fast_(fast) {}
    const char* name() const override { return fast_ ? "bus-fast" : plain_ ? "bus-plain" : "bus"; }
    std::string note() const override {
        if (fast_) return "fast queues (protocol = fast) of 100 slots of 2048 bytes";
        return std::string("queues of 100 blocks of 2048 bytes, ") +
               (plain_ ? "ICB_WAIT_PLAIN" : "ICB_WAIT_ADAPTIVE") + " in every process";
    }

    bool Prepare(const CellSpec&, std::string* err) override {
        std::string stem = RunDir() + "/" + name();
        cfg_ = stem + ".ini";
        bus_ = stem + ".shm";
        log_ = stem + ".log";
        key_ = FreeSemKey(kKeySpan);
        if (key_ < 0) {
            *err = "no free semaphore key range";
            return false;
        }
        cleanup::AddSemKeys(key_, kKeySpan);
        cleanup::AddFile(bus_.c_str());
        cleanup::AddFile(cfg_.c_str());
        cleanup::AddFile(log_.c_str());
        if (!WriteConfig()) {
            *err = "cannot write " + cfg_;
            return false;
        }
        const char* cfg = cfg_.c_str();
        if (!InChild(log_, [cfg] { return OpenCfgShm(1, cfg, nullptr, nullptr); })) {
            *err = "bus creation failed: " + Slurp(log_);
            return false;
        }
        return true;
    }

    bool Attach(std::string* err) override {
        ApSemSetWaitMode(plain_ ? ICB_WAIT_PLAIN : ICB_WAIT_ADAPTIVE);
        if (!AttachBus("orvane-bench", cfg_)) {
            *err = "ICB_MainInit failed";
            return false;
        }
        return true;
    }

    bool Open(int ch, bool receive, std::string* err) override {
        const char* q = ch == 0 ? "c0" : "c1";
        handle_[ch] = receive ? ICB_LocalQ(q) : ICB_RemoteQ(q);
        if (receive) own_ = handle_[ch];
        if (handle_[ch] == 0) {
            *err = std::string(receive ? "ICB_LocalQ(" : "ICB_RemoteQ(") + q + ") failed";
            return false;
        }
        return true;
    }

    int Send(int ch, char* buf, int len) override {
        if (ICB_SendBuf(handle_[ch], own_, 1, buf, len) == 0) return 0;
        return errno == ENOMEM ? 1 : -1;
    }

    int Recv(int ch, char* buf, int cap) override {
        ICB_IncomingMsg_t msg;
        if (ICB_WaitMsg(handle_[ch], &msg, buf, cap) != 0) return -1;
        return msg.length;
    }

    // lowDeleteShm in a child removes the file and the sets the way the
    // administration does; whatever it leaves is removed here by key.
    void Cleanup() override {
        if (key_ < 0) return;
        const char* cfg = cfg_.c_str();
        const char* bus = bus_.c_str();
        InChild(log_, [cfg, bus] {
            cbi_Mini_Params_t mini;
            lowcfg_SetCfgFileName(cfg);
            if (lowcfg_GetMandatory(&mini) != 0) return -1;
            return lowDeleteShm(bus);
        });
        int left = RemoveSemSets(key_, kKeySpan);
        if (left > 0) fprintf(stderr, "%s: lowDeleteShm left %d semaphore sets\n", name(), left);
        cleanup::RemoveSemKeys(key_);
        for (const std::string* f : {&bus_, &cfg_, &log_}) {
            unlink(f->c_str());
            cleanup::RemoveFile(f->c_str());
        }
        key_ = -1;
    }

  private:
    bool WriteConfig() const {
        FILE* f = fopen(cfg_.c_str(), "w");
        if (!f) return false;
        fprintf(f,
                "[bus:shmem]\nshmem_file=%s\nnum_queues=%d\nsem_key=0x%x\n\n"
                "[queue:default]\nmax_msg_size=%d\nmsg_per_queue=%d\nprotocol=%s\n\n"
                "[queue:c0]\n\n[queue:c1]\n",
                bus_.c_str(), kBusQueues, key_, kMaxMsg, kQueueSlots, fast_ ? "fast" : "classic");
        return fclose(f) == 0;
    }

    bool plain_;
    bool fast_;
    std::string cfg_, bus_, log_;
    int key_ = -1;
    int handle_[2] = {0, 0};
    int own_ = 0;
};

}  // namespace

std::unique_ptr<Peer> MakeBusPeer(bool plain) {
    return std::make_unique<BusPeer>(plain, false);
}

std::unique_ptr<Peer> MakeBusFastPeer() {
    return std::make_unique<BusPeer>(false, true);
}

}  // namespace orvane_bench
