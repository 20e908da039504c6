// The management side of the soak: sender processes that put GET_PARAM
// requests into "MgtTask" as fast as the answers come, and one receiver that
// holds "MgtH323Task", where the management server sends every answer.
//
// An answer carries nothing of its request but the count of ids, so each
// sender uses counts of its own (c % senders == sender) in turn, and records
// every request in its ring before sending it. The server answers in the
// order the requests reached its queue, so the first request in the sender's
// ring with the answer's count is the one answered, and those before it were
// lost; the kill log says whether a kill of the server explains them. The
// receiver also answers the server's start-up query, one per instance.
//
// In bridge mode an answer may come twice (a bridge killed after delivering
// it, or its request, and before acknowledging it). A count that no request
// awaiting its answer has is then looked up among the resolved ones: with one
// sender, a repeat lags behind the requests awaiting their answers by at most
// what a bridge's consumer lets await acknowledgement, which the options keep
// below the cycle of counts, so it cannot be taken for a later request.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench.h"
#include "bus_pub.h"
#include "management_msg.h"
#include "soak.h"

namespace orvane_soak {
namespace {

using orvane_bench::AttachBus;
using orvane_bench::NowNs;

constexpr int kMsgSize = static_cast<int>(sizeof(ManagementMsg_t));
constexpr int64_t kQuietNs = 300000000;

class RingLock {
  public:
    explicit RingLock(MgtRing* r) : r_(r) { pthread_mutex_lock(&r_->mutex); }
    ~RingLock() { pthread_mutex_unlock(&r_->mutex); }
    RingLock(const RingLock&) = delete;
    RingLock& operator=(const RingLock&) = delete;

  private:
    MgtRing* r_;
};

}  // namespace

void MgtSenderMain(Shared* sh, const Options& o, int index, const std::string& cfg) {
    MgtSenderStats* st = &sh->mgtSend[index];
    MgtRing* ring = &sh->ring[index];
    int own = 0, mgt = 0;
    if (AttachBus("orvane-soak-mgt", cfg)) {
        own = ICB_RemoteQ("MgtH323Task");
        mgt = ICB_RemoteQ("MgtTask");
    }
    if (own == 0 || mgt == 0) {
        st->error.Fail("attach or queue lookup failed");
        st->done.store(1);
        _exit(1);
    }
    sh->ready.fetch_add(1);
    while (sh->go.load() == 0 && sh->quit.load() == 0)
        usleep(1000);
    int32_t counts[kMgtCounts];
    int numCounts = 0;
    for (int c = index; c < kMgtCounts; c += o.mgtSenders)
        counts[numCounts++] = c;
    ManagementMsg_t req;
    int32_t seq = 0;
    while (sh->stop.load() == 0 && sh->quit.load() == 0) {
        long waiting;
        {
            RingLock l(ring);
            waiting = ring->head - ring->tail;
        }
        if (waiting >= o.window) {
            usleep(50);
            continue;
        }
        const int32_t count = counts[seq % numCounts];
        std::memset(static_cast<void*>(&req), 0, sizeof req);
        req.msgType = GET_PARAM;
        req.payload.getParam.count = count;
        for (int i = 0; i < count; ++i)
            req.payload.getParam.ids[i] = 1 + (seq + i) % 999;
        {
            // Recorded first: the answer can come before the send returns.
            RingLock l(ring);
            ring->e[ring->head % kRing] = MgtEntry{seq, count, NowNs(), kAnswered};
            ++ring->head;
        }
        if (ICB_SendBuf(mgt, own, GET_PARAM, &req, kMsgSize) == 0) {
            ++st->sent;
            ++seq;
            continue;
        }
        const int e = errno;
        {
            // Nothing later was recorded, so nothing can have resolved it.
            RingLock l(ring);
            --ring->head;
        }
        if (e == ENOMEM) {
            ++st->refusedFull;
            usleep(200);
        } else if (e == ICB_ENORECEIVER) {
            ++st->refusedNoReceiver;
            usleep(2000);
        } else {
            st->error.Fail("send failed: errno %d", e);
            break;
        }
    }
    st->done.store(1);
    while (sh->quit.load() == 0)
        usleep(10000);
    _exit(st->error.failed() ? 1 : 0);
}

namespace {

class MgtReceiver {
  public:
    MgtReceiver(Shared* sh, const Options& o) : sh_(sh), o_(o), st_(&sh->mgtRecv) {}

    bool Setup(const std::string& cfg) {
        if (!AttachBus("orvane-soak-mgt", cfg)) return st_->error.Fail("ICB_MainInit failed");
        own_ = ICB_LocalQ("MgtH323Task");
        mgt_ = ICB_RemoteQ("MgtTask");
        if (own_ == 0 || mgt_ == 0) return st_->error.Fail("queue lookup failed");
        return true;
    }

    void Run() {
        const int64_t timeoutNs = static_cast<int64_t>(o_.timeout * 1e9);
        int64_t drainStart = 0, lastReceive = 0;
        for (;;) {
            const int64_t now = NowNs();
            if (st_->error.failed()) return;
            Expire(now, timeoutNs);
            if (sh_->stop.load() != 0) {
                if (drainStart == 0) drainStart = now;
                if (SendersDone() && Waiting() == 0 && now - lastReceive > kQuietNs) break;
                if (now - drainStart > timeoutNs + 1000000000) break;
            }
            ICB_IncomingMsg_t m;
            if (icb_WaitMsgTimed(own_, &m, &in_, sizeof in_, 20) != 0) {
                if (errno == EAGAIN) continue;
                // A count without a message, left by a sender killed while it
                // queued: it costs that count and nothing else.
                if (errno == ICB_EEMPTY) {
                    ++st_->emptyWaits;
                    continue;
                }
                st_->error.Fail("wait failed: errno %d", errno);
                return;
            }
            lastReceive = NowNs();
            if (m.length != kMsgSize || m.srcHandle != mgt_ || m.msgType != in_.msgType) {
                ++st_->badAnswers;
                continue;
            }
            if (in_.msgType == GET_PARAM)
                OnStartupQuery();
            else if (in_.msgType == GET_PARAM_ACK)
                OnAnswer(lastReceive);
            else
                ++st_->badAnswers;
        }
        Expire(INT64_MAX, -1);
    }

  private:
    bool SendersDone() const {
        for (int s = 0; s < o_.mgtSenders; ++s)
            if (sh_->mgtSend[s].done.load() == 0) return false;
        return true;
    }

    long Waiting() {
        long n = 0;
        for (int s = 0; s < o_.mgtSenders; ++s) {
            RingLock l(&sh_->ring[s]);
            n += sh_->ring[s].head - sh_->ring[s].tail;
        }
        return n;
    }

    void Lost(const MgtEntry& e, int64_t now) {
        if (o_.bridge ? ChargeOutage(sh_, e.sendNs, now, false)
                      : KilledBetween(sh_, kMgt, e.sendNs, now))
            ++st_->lostAtKill;
        else
            ++st_->lostUnexplained;
    }

    // Requests unanswered past the time-out are lost; with now INT64_MAX all
    // that are left are, as of this moment.
    void Expire(int64_t now, int64_t timeoutNs) {
        const int64_t at = now == INT64_MAX ? NowNs() : now;
        for (int s = 0; s < o_.mgtSenders; ++s) {
            MgtRing* r = &sh_->ring[s];
            RingLock l(r);
            while (r->tail < r->head &&
                   (now == INT64_MAX || now - r->e[r->tail % kRing].sendNs > timeoutNs)) {
                Lost(r->e[r->tail % kRing], at);
                Resolved(r, r->e[r->tail % kRing], kTimedOut);
                ++r->tail;
            }
        }
    }

    void OnAnswer(int64_t now) {
        const getParamAck_t& a = in_.payload.getParamAck;
        if (a.count < 0 || a.count >= kMgtCounts) {
            ++st_->badAnswers;
            return;
        }
        // The server registers no parameter: every entry is all zero.
        static const MgtParamEntry_t zero = {};
        for (const MgtParamEntry_t& e : a.entries) {
            if (std::memcmp(&e, &zero, sizeof zero) != 0) {
                ++st_->badAnswers;
                return;
            }
        }
        MgtRing* r = &sh_->ring[a.count % o_.mgtSenders];
        RingLock l(r);
        long at = r->tail;
        while (at < r->head && r->e[at % kRing].count != a.count)
            ++at;
        if (at == r->head) {
            // Lost by its time-out (neither answered nor passed over): late.
            const MgtEntry* e = o_.bridge ? ResolvedOne(*r, a.count) : nullptr;
            if (e == nullptr)
                ++st_->unmatched;
            else if (e->fate == kTimedOut)
                ++st_->late;
            else
                Repeated(e->sendNs, now);
            return;
        }
        for (; r->tail < at; ++r->tail) {
            Lost(r->e[r->tail % kRing], now);
            Resolved(r, r->e[r->tail % kRing], kPassedOver);
        }
        const int64_t latency = now - r->e[at % kRing].sendNs;
        if (latency > st_->maxLatencyNs) st_->maxLatencyNs = latency;
        ++st_->answered;
        Resolved(r, r->e[at % kRing], kAnswered);
        r->tail = at + 1;
    }

    // Requests answered or counted lost, for the repeats of the bridge mode:
    // an answer of one passed over came after the request reached the server
    // again (its first answer lost with a bridge); one of a request past its
    // time-out is late.
    static void Resolved(MgtRing* r, const MgtEntry& e, MgtFate fate) {
        r->done[r->resolved % kRing] = e;
        r->done[r->resolved % kRing].fate = fate;
        ++r->resolved;
    }

    // The latest resolved request with count, or null.
    static const MgtEntry* ResolvedOne(const MgtRing& r, int32_t count) {
        for (long n = r.resolved - 1; n >= 0 && n >= r.resolved - kRing; --n)
            if (r.done[n % kRing].count == count) return &r.done[n % kRing];
        return nullptr;
    }

    void Repeated(int64_t fromNs, int64_t toNs) {
        if (ChargeOutage(sh_, fromNs, toNs, true))
            ++st_->repeats;
        else
            ++st_->repeatsUnexplained;
    }

    // A new instance asks for parameters 6 and 7; they are answered as the
    // H.323 management task would.
    void OnStartupQuery() {
        const getParam_t& q = in_.payload.getParam;
        if (q.count != 2 || q.ids[0] != 6 || q.ids[1] != 7) {
            ++st_->badAnswers;
            return;
        }
        // The one instance of the bridge mode asks once; a second is a repeat.
        if (o_.bridge && st_->startupQueries > 0) {
            Repeated(firstQueryNs_, NowNs());
            return;
        }
        if (st_->startupQueries == 0) firstQueryNs_ = NowNs();
        ++st_->startupQueries;
        ManagementMsg_t rep;
        std::memset(static_cast<void*>(&rep), 0, sizeof rep);
        rep.msgType = GET_PARAM_ACK;
        rep.payload.getParamAck.count = 2;
        for (int i = 0; i < 2; ++i) {
            MgtParamEntry_t& e = rep.payload.getParamAck.entries[i];
            e.name = 6 + i;
            e.size = 4;
            snprintf(e.value, sizeof e.value, "%d", 60 + i);
        }
        for (int tries = 0; tries < 100; ++tries) {
            if (ICB_SendBuf(mgt_, own_, GET_PARAM_ACK, &rep, kMsgSize) == 0) {
                ++st_->startupReplies;
                return;
            }
            if (errno != ENOMEM) return;
            usleep(1000);
        }
    }

    Shared* sh_;
    const Options& o_;
    MgtReceiverStats* st_;
    int own_ = 0, mgt_ = 0;
    int64_t firstQueryNs_ = 0;
    ManagementMsg_t in_;
};

}  // namespace

void MgtReceiverMain(Shared* sh, const Options& o, const std::string& cfg) {
    MgtReceiver r(sh, o);
    if (!r.Setup(cfg)) {
        sh->mgtRecv.done.store(1);
        _exit(1);
    }
    sh->ready.fetch_add(1);
    while (sh->go.load() == 0 && sh->quit.load() == 0)
        usleep(1000);
    if (sh->quit.load() == 0) r.Run();
    sh->mgtRecv.done.store(1);
    while (sh->quit.load() == 0)
        usleep(10000);
    _exit(sh->mgtRecv.error.failed() ? 1 : 0);
}

}  // namespace orvane_soak
