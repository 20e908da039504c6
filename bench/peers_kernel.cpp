// The kernel's own message transports as reference peers: a System V message
// queue, a POSIX message queue and a pipe. Senders never block (IPC_NOWAIT,
// O_NONBLOCK) and retry on EAGAIN, as a bus sender retries on ENOMEM; receivers
// block in the kernel.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bench.h"

namespace orvane_bench {
namespace {

constexpr int kChannels = 2;

std::string Sys(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

long ReadProcLong(const char* path) {
    std::ifstream in(path);
    long v = -1;
    in >> v;
    return v;
}

class SysvPeer : public Peer {
  public:
    const char* name() const override { return "sysv"; }
    std::string note() const override { return note_; }

    bool Prepare(const CellSpec& spec, std::string* err) override {
        for (int ch = 0; ch < kChannels; ++ch) {
            id_[ch] = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
            if (id_[ch] < 0) {
                *err = Sys("msgget");
                return false;
            }
            cleanup::AddSysvQueue(id_[ch]);
            if (!Bound(id_[ch], spec.size, err)) return false;
        }
        return true;
    }

    bool Open(int, bool, std::string*) override { return true; }

    int Send(int ch, char* buf, int len) override {
        // The mtype word goes into the headroom in front of the payload.
        long* msg = reinterpret_cast<long*>(buf - sizeof(long));
        *msg = 1;
        if (msgsnd(id_[ch], msg, static_cast<size_t>(len), IPC_NOWAIT) == 0) return 0;
        return errno == EAGAIN || errno == EINTR ? 1 : -1;
    }

    int Recv(int ch, char* buf, int cap) override {
        for (;;) {
            ssize_t n = msgrcv(id_[ch], buf - sizeof(long), static_cast<size_t>(cap), 0, 0);
            if (n >= 0) return static_cast<int>(n);
            if (errno != EINTR) return -1;
        }
    }

    void Cleanup() override {
        for (int& id : id_) {
            if (id >= 0) {
                msgctl(id, IPC_RMID, nullptr);
                cleanup::RemoveSysvQueue(id);
            }
            id = -1;
        }
    }

  private:
    // The kernel counts both bytes and messages against msg_qbytes, so a limit
    // of 100 message sizes holds exactly 100 messages of the cell's size.
    bool Bound(int id, int size, std::string* err) {
        msqid_ds ds;
        if (msgctl(id, IPC_STAT, &ds) != 0) {
            *err = Sys("msgctl IPC_STAT");
            return false;
        }
        msglen_t want = static_cast<msglen_t>(kQueueSlots * size);
        ds.msg_qbytes = want;
        std::string why;
        if (msgctl(id, IPC_SET, &ds) != 0) {
            why = std::string(", raising it to ") + std::to_string(want) + " was refused (" +
                  strerror(errno) + "; needs CAP_SYS_RESOURCE)";
            msgctl(id, IPC_STAT, &ds);
        }
        note_ = "msg_qbytes=" + std::to_string(ds.msg_qbytes) + " = " +
                std::to_string(ds.msg_qbytes / static_cast<msglen_t>(size)) + " messages" + why;
        return true;
    }

    int id_[kChannels] = {-1, -1};
    std::string note_;
};

class PosixMqPeer : public Peer {
  public:
    const char* name() const override { return "posix"; }
    std::string note() const override { return note_; }

    bool Prepare(const CellSpec& spec, std::string* err) override {
        size_ = spec.size;
        long msgMax = ReadProcLong("/proc/sys/fs/mqueue/msg_max");
        for (int ch = 0; ch < kChannels; ++ch) {
            snprintf(name_[ch], sizeof name_[ch], "/orvane-bench-%d-%d", getpid(), ch);
            // A privileged process may go beyond msg_max; others get EINVAL and
            // fall back to it.
            long maxmsg = kQueueSlots;
            mqd_t q = Create(name_[ch], maxmsg);
            if (q == static_cast<mqd_t>(-1) && errno == EINVAL && msgMax > 0 && msgMax < maxmsg) {
                maxmsg = msgMax;
                q = Create(name_[ch], maxmsg);
            }
            if (q == static_cast<mqd_t>(-1)) {
                *err = Sys("mq_open");
                return false;
            }
            cleanup::AddPosixQueue(name_[ch]);
            mq_close(q);
            note_ = "mq_maxmsg=" + std::to_string(maxmsg) +
                    " (fs.mqueue.msg_max=" + std::to_string(msgMax) + ")";
        }
        return true;
    }

    // Each process opens its own description: O_NONBLOCK belongs to the open
    // file description, which a descriptor inherited over fork would share.
    bool Open(int ch, bool receive, std::string* err) override {
        int flags = receive ? O_RDONLY : (O_WRONLY | O_NONBLOCK);
        q_[ch] = mq_open(name_[ch], flags);
        if (q_[ch] == static_cast<mqd_t>(-1)) {
            *err = Sys("mq_open in child");
            return false;
        }
        return true;
    }

    int Send(int ch, char* buf, int len) override {
        if (mq_send(q_[ch], buf, static_cast<size_t>(len), 0) == 0) return 0;
        return errno == EAGAIN || errno == EINTR ? 1 : -1;
    }

    int Recv(int ch, char* buf, int cap) override {
        for (;;) {
            ssize_t n = mq_receive(q_[ch], buf, static_cast<size_t>(cap), nullptr);
            if (n >= 0) return static_cast<int>(n);
            if (errno != EINTR) return -1;
        }
    }

    void Cleanup() override {
        for (auto& n : name_) {
            if (n[0] != '\0') {
                mq_unlink(n);
                cleanup::RemovePosixQueue(n);
            }
            n[0] = '\0';
        }
    }

  private:
    mqd_t Create(const char* name, long maxmsg) {
        mq_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.mq_maxmsg = maxmsg;
        attr.mq_msgsize = size_;
        return mq_open(name, O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
    }

    char name_[kChannels][64] = {};
    mqd_t q_[kChannels] = {static_cast<mqd_t>(-1), static_cast<mqd_t>(-1)};
    int size_ = 0;
    std::string note_;
};

class PipePeer : public Peer {
  public:
    const char* name() const override { return "pipe"; }
    std::string note() const override { return note_; }

    bool Prepare(const CellSpec& spec, std::string* err) override {
        size_ = spec.size;
        for (int ch = 0; ch < kChannels; ++ch) {
            if (pipe(fd_[ch]) != 0) {
                *err = Sys("pipe");
                return false;
            }
            // Only the write end is non-blocking; the reader blocks in read().
            int fl = fcntl(fd_[ch][1], F_GETFL);
            fcntl(fd_[ch][1], F_SETFL, fl | O_NONBLOCK);
            fcntl(fd_[ch][1], F_SETPIPE_SZ, kQueueSlots * size_);
        }
        long cap = fcntl(fd_[0][1], F_GETPIPE_SZ);
        note_ = "capacity " + std::to_string(cap) + " bytes = " + std::to_string(cap / size_) +
                " messages (rounded up to whole pages; a pipe cannot hold exactly 100)";
        return true;
    }

    bool Open(int, bool, std::string*) override { return true; }

    // Writes of at most PIPE_BUF bytes are atomic: all or EAGAIN, never part,
    // which also keeps the messages of several senders whole.
    int Send(int ch, char* buf, int len) override {
        ssize_t n = write(fd_[ch][1], buf, static_cast<size_t>(len));
        if (n == len) return 0;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
        if (n >= 0) errno = EIO;
        return -1;
    }

    // A pipe has no message boundaries; every message of a cell has the cell's size.
    int Recv(int ch, char* buf, int cap) override {
        int want = size_ < cap ? size_ : cap;
        int got = 0;
        while (got < want) {
            ssize_t n = read(fd_[ch][0], buf + got, static_cast<size_t>(want - got));
            if (n > 0) {
                got += static_cast<int>(n);
            } else if (n == 0) {
                errno = EPIPE;
                return -1;
            } else if (errno != EINTR) {
                return -1;
            }
        }
        return got;
    }

    void Cleanup() override {
        for (auto& p : fd_) {
            for (int& fd : p) {
                if (fd >= 0) close(fd);
                fd = -1;
            }
        }
    }

  private:
    int fd_[kChannels][2] = {{-1, -1}, {-1, -1}};
    int size_ = 0;
    std::string note_;
};

}  // namespace

std::unique_ptr<Peer> MakeSysvPeer() {
    return std::make_unique<SysvPeer>();
}
std::unique_ptr<Peer> MakePosixMqPeer() {
    return std::make_unique<PosixMqPeer>();
}
std::unique_ptr<Peer> MakePipePeer() {
    return std::make_unique<PipePeer>();
}

}  // namespace orvane_bench
