// A single-producer single-consumer ring of 100 slots in a shared anonymous
// mapping, made before the fork. A side that finds the ring empty (consumer) or
// full (producer) announces that it sleeps and waits on the other side's index
// with FUTEX_WAIT; the other side makes FUTEX_WAKE only when it sees that
// announcement. This is the least a blocking hand-off between two processes can
// cost: one copy in, one copy out, and system calls only around a sleep.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "bench.h"

namespace orvane_bench {
namespace {

using Word = std::atomic<uint32_t>;
using Flag = std::atomic<uint64_t>;
static_assert(sizeof(Word) == 4 && Word::is_always_lock_free, "futex words are plain 32-bit");
static_assert(Flag::is_always_lock_free, "announcements are shared between processes");

struct Ring {
    alignas(64) Word head;  // slots consumed
    Flag consumerSleeps;
    alignas(64) Word tail;  // slots produced
    Flag producerSleeps;
    alignas(64) int32_t len[kQueueSlots];
    char data[kQueueSlots][kMaxMsg];
};

uint32_t* Raw(Word* w) {
    return reinterpret_cast<uint32_t*>(w);
}

// Not FUTEX_PRIVATE_FLAG: the word is shared between processes.
int FutexWait(Word* w, uint32_t expected) {
    return static_cast<int>(syscall(SYS_futex, Raw(w), FUTEX_WAIT, expected, nullptr, nullptr, 0));
}

void FutexWake(Word* w) {
    syscall(SYS_futex, Raw(w), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// A sleeper's announcement: the index value it saw and waits to see change,
// with bit 32 set; 0 when nobody sleeps.
uint64_t Announce(uint32_t seen) {
    return (uint64_t{1} << 32) | seen;
}

// Sleeps until *watched differs from seen. The announcement goes into flag
// before the index is read again, both sequentially consistent, so either the
// sleeper sees the other side's new index or the other side sees the
// announcement; FUTEX_WAIT itself returns at once when the index has moved since.
bool SleepWhile(Word* watched, Flag* flag, uint32_t seen) {
    uint64_t mine = Announce(seen);
    flag->store(mine, std::memory_order_seq_cst);
    if (watched->load(std::memory_order_seq_cst) == seen) {
        if (FutexWait(watched, seen) != 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    flag->compare_exchange_strong(mine, 0);
    return true;
}

// Called after storing now into *watched. Only a sleeper that saw an older
// value needs this store's wake; one that announced now has seen it already and
// waits for the next store, so its announcement must stay for that one.
void WakeIfSleeping(Word* watched, Flag* flag, uint32_t now) {
    uint64_t f = flag->load(std::memory_order_seq_cst);
    if (f != 0 && f != Announce(now) && flag->compare_exchange_strong(f, 0)) FutexWake(watched);
}

class FutexPeer : public Peer {
  public:
    const char* name() const override { return "futex"; }
    std::string note() const override { return "ring of 100 slots, sender blocks when full"; }

    bool Prepare(const CellSpec&, std::string* err) override {
        void* m = mmap(nullptr, sizeof(Ring) * 2, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            *err = std::string("mmap: ") + strerror(errno);
            return false;
        }
        rings_ = static_cast<Ring*>(m);  // zero-filled: empty rings, nobody asleep
        return true;
    }

    bool Open(int, bool, std::string*) override { return true; }

    int Send(int ch, char* buf, int len) override {
        Ring& r = rings_[ch];
        uint32_t t = r.tail.load(std::memory_order_relaxed);
        for (;;) {
            uint32_t h = r.head.load(std::memory_order_acquire);
            if (t - h < static_cast<uint32_t>(kQueueSlots)) break;
            if (!SleepWhile(&r.head, &r.producerSleeps, h)) return -1;
        }
        uint32_t slot = t % kQueueSlots;
        memcpy(r.data[slot], buf, static_cast<size_t>(len));
        r.len[slot] = len;
        r.tail.store(t + 1, std::memory_order_seq_cst);
        WakeIfSleeping(&r.tail, &r.consumerSleeps, t + 1);
        return 0;
    }

    int Recv(int ch, char* buf, int cap) override {
        Ring& r = rings_[ch];
        uint32_t h = r.head.load(std::memory_order_relaxed);
        for (;;) {
            if (r.tail.load(std::memory_order_acquire) != h) break;
            if (!SleepWhile(&r.tail, &r.consumerSleeps, h)) return -1;
        }
        uint32_t slot = h % kQueueSlots;
        int len = r.len[slot];
        memcpy(buf, r.data[slot], static_cast<size_t>(len < cap ? len : cap));
        r.head.store(h + 1, std::memory_order_seq_cst);
        WakeIfSleeping(&r.head, &r.producerSleeps, h + 1);
        return len;
    }

    void Cleanup() override {
        if (rings_) munmap(rings_, sizeof(Ring) * 2);
        rings_ = nullptr;
    }

  private:
    Ring* rings_ = nullptr;
};

}  // namespace

std::unique_ptr<Peer> MakeFutexPeer() {
    return std::make_unique<FutexPeer>();
}

}  // namespace orvane_bench
