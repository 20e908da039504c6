// A load-balancer peer of the soak: one platform task on its own queue that
// seizes, releases and registers through the load balancer as fast as the
// answers come, with a window of requests awaiting an answer, and answers
// every audit with its processes.
//
// Every request carries a sequence number in srcId, which the load balancer
// returns as the answer's dstId. The load balancer answers one sender's
// requests in the order they were sent, so an answer for sequence s tells that
// every earlier request still awaiting an answer will get none: it was lost,
// and the kill log says whether a kill of the load balancer explains it.
//
// The peer offers one process of each kind 1 to 4 (ProcessId) and seizes the
// kinds 1 to 3; it names its kind-4 process as the requester, which it
// re-registers now and then (the registry requests, each answered). An
// instance of the load balancer learns the processes from the AUDIT_ACKs that
// answer its start-up audit, and its AUDIT_REQ reaches this queue before any
// of its answers. The audits received so far (the epoch) therefore tell which
// instance answered: a seize refused by the instance whose audit the peer had
// already answered when it sent the seize is a fault, one refused by a later
// instance is expected. Sessions of an earlier instance are dropped at an
// audit, unreleased, since the new instance never knew them.
//
// In bridge mode the load balancer is never killed, but a bridge is: a
// request or an answer may come twice (delivered, not yet acknowledged when
// the bridge died). An answer whose sequence number was already answered is a
// repeat, and so is every audit after the first; each is charged to the
// bridge or NATS server killed in its span, as each lost request is.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unistd.h>

#include "bench.h"
#include "bus_pub.h"
#include "soak.h"
#include "uni_msg.h"

namespace orvane_soak {
namespace {

using orvane_bench::AttachBus;
using orvane_bench::NowNs;

constexpr int kMsgSize = static_cast<int>(sizeof(Uni_Msg));
constexpr int kLbTaskId = 6;
// The load counter each process reports in its AUDIT_ACK: a high base, so that
// releases of an earlier instance's sessions that a new instance still
// receives (sent just before a kill) never bring a counter to zero, and a
// refused release within one instance is a fault.
constexpr int32_t kAuditBaseLoad = 1000000;
// Sessions kept open before the oldest is released.
constexpr size_t kHeldSessions = 3;
// One request in this many is a registry, the rest are seizes.
constexpr long kRegistryEvery = 16;
// At the end: how long without a message before the peer is done.
constexpr int64_t kQuietNs = 300000000;

enum SendResult { kSent, kFull, kNoReceiver, kError };

struct Request {
    int32_t seq;
    int32_t type;    // SEIZE_RESOURCE_REQ or REGISTRY_REQ
    int32_t wanted;  // kind wanted by a seize
    int64_t sendNs;
    long epoch;
    bool skipped;  // counted lost because a later answer came first
};

struct Release {
    int32_t seq;
    int64_t sendNs;
    long epoch;  // of the seize's answer, which is the epoch it was sent in
};

struct Session {
    int32_t id;
    int32_t kind;
    long epoch;
};

class LbPeer {
  public:
    LbPeer(Shared* sh, const Options& o, int index)
        : sh_(sh), o_(o), index_(index), st_(&sh->lb[index]) {}

    bool Setup(const std::string& cfg) {
        if (!AttachBus("orvane-soak-lb", cfg)) return st_->error.Fail("ICB_MainInit failed");
        own_ = ICB_LocalQ(kLbPeerQueues[index_]);
        lb_ = ICB_RemoteQ("LoadBalTask");
        if (own_ == 0 || lb_ == 0) return st_->error.Fail("queue lookup failed");
        return true;
    }

    void Run() {
        const int64_t timeoutNs = static_cast<int64_t>(o_.timeout * 1e9);
        int64_t drainStart = 0;
        int64_t backoffUntil = 0;
        for (;;) {
            const int64_t now = NowNs();
            const bool stopping = sh_->stop.load() != 0;
            if (stopping && drainStart == 0) drainStart = now;
            if (st_->error.failed()) return;
            ExpireOld(now, timeoutNs);
            // Done when nothing is awaited and the refusals of the last
            // releases have had time to come.
            if (stopping && outstanding_.empty() && pendingAcks_ == 0 &&
                now - lastReceiveNs_ > kQuietNs)
                break;
            if (stopping && now - drainStart > timeoutNs + 1000000000) break;

            bool wantSend =
                now >= backoffUntil &&
                (pendingAcks_ > 0 ||
                 (!stopping && (!releases_.empty() || (int)outstanding_.size() < o_.window)));
            int waitMs = wantSend ? 0 : 20;
            if (!wantSend && now < backoffUntil)
                waitMs = static_cast<int>((backoffUntil - now) / 1000000) + 1;
            // Everything that has arrived first, so an audit is answered before
            // the next request goes out.
            while (Receive(waitMs))
                waitMs = 0;
            if (st_->error.failed()) return;
            if (NowNs() < backoffUntil) continue;
            SendResult r = SendPending(stopping);
            if (r == kFull) {
                backoffUntil = NowNs() + 200000;
            } else if (r == kNoReceiver) {
                backoffUntil = NowNs() + 2000000;
            } else if (r == kError) {
                return;
            }
        }
        // What is still awaited now will not come; releases not refused by now
        // were taken.
        const int64_t end = NowNs();
        while (!outstanding_.empty()) {
            Lost(outstanding_.front(), end, false);
            outstanding_.pop_front();
        }
        st_->release.answered += static_cast<long>(releases_.size());
        releases_.clear();
    }

  private:
    // Waits up to waitMs for one message and handles it; false when none came.
    bool Receive(int waitMs) {
        ICB_IncomingMsg_t m;
        if (icb_WaitMsgTimed(own_, &m, &in_, sizeof in_, waitMs) != 0) {
            if (errno == EAGAIN) return false;
            // A count without a message: a sender killed while it queued
            // leaves one. It costs that count and nothing else.
            if (errno == ICB_EEMPTY) {
                ++st_->emptyWaits;
                return true;
            }
            st_->error.Fail("wait failed: errno %d", errno);
            return false;
        }
        const int64_t now = NowNs();
        lastReceiveNs_ = now;
        if (m.length != kMsgSize || m.srcHandle != lb_ || in_.msgType != m.msgType) {
            ++st_->badAnswers;
            return true;
        }
        switch (in_.msgType) {
            case AUDIT_REQ:
                OnAudit();
                return true;
            case SEIZE_RESOURCE_ACK:
            case SEIZE_RESOURCE_NACK:
            case REGISTRY_ACK:
            case REGISTRY_NACK:
                OnAnswer(now);
                return true;
            case RELEASE_RESOURCE_NACK:
                OnReleaseNack(now);
                return true;
            default:
                ++st_->badAnswers;
                return true;
        }
    }

    void OnAudit() {
        if (o_.bridge && st_->audits > 0) {
            Repeated(firstAuditNs_, NowNs());
            return;
        }
        if (st_->audits == 0) firstAuditNs_ = NowNs();
        ++st_->audits;
        ++epoch_;
        // The new instance never knew the sessions of the earlier one.
        st_->release.dropped += static_cast<long>(sessions_.size());
        sessions_.clear();
        pendingAcks_ = 4;
    }

    // Every request sent before seq that still awaits its answer gets none.
    void SkipBefore(int32_t seq, int64_t now) {
        while (!outstanding_.empty() && outstanding_.front().seq < seq) {
            Lost(outstanding_.front(), now, true);
            outstanding_.pop_front();
        }
    }

    bool Explained(int64_t fromNs, int64_t toNs) {
        return o_.bridge ? ChargeOutage(sh_, fromNs, toNs, false)
                         : KilledBetween(sh_, kLb, fromNs, toNs);
    }

    void Repeated(int64_t fromNs, int64_t toNs) {
        if (ChargeOutage(sh_, fromNs, toNs, true))
            ++st_->repeats;
        else
            ++st_->repeatsUnexplained;
    }

    // The send time of an answered request, or -1 when seq is none of them.
    int64_t AnsweredAt(int32_t seq) const {
        for (auto it = answered_.rbegin(); it != answered_.rend(); ++it)
            if (it->seq == seq) return it->sendNs;
        return -1;
    }

    void Lost(Request r, int64_t now, bool skipped) {
        r.skipped = skipped;
        KindStats& k = r.type == SEIZE_RESOURCE_REQ ? st_->seize : st_->registry;
        if (Explained(r.sendNs, now))
            ++k.lostAtKill;
        else
            ++k.lostUnexplained;
        lostSeqs_.push_back(r);
        if (lostSeqs_.size() > 4096) lostSeqs_.pop_front();
    }

    // The request of seq counted lost, or null.
    const Request* LostOne(int32_t seq) const {
        for (const Request& r : lostSeqs_)
            if (r.seq == seq) return &r;
        return nullptr;
    }

    void OnAnswer(int64_t now) {
        const int32_t seq = in_.dstId;
        SkipBefore(seq, now);
        if (outstanding_.empty() || outstanding_.front().seq != seq) {
            // In bridge mode an answer of one counted lost because a later
            // answer came first is a repeat too: its first answer was lost
            // with a bridge, and the request came to the server again. One
            // past its time-out is late, as on one bus.
            const int64_t sentNs = o_.bridge ? AnsweredAt(seq) : -1;
            const Request* lost = sentNs < 0 ? LostOne(seq) : nullptr;
            if (sentNs >= 0 || (o_.bridge && lost != nullptr && lost->skipped))
                Repeated(sentNs >= 0 ? sentNs : lost->sendNs, now);
            else
                ++(lost != nullptr ? st_->late : st_->unmatched);
            return;
        }
        const Request r = outstanding_.front();
        outstanding_.pop_front();
        if (o_.bridge) {
            answered_.push_back(r);
            if (answered_.size() > 4096) answered_.pop_front();
        }
        const bool isSeize =
            in_.msgType == SEIZE_RESOURCE_ACK || in_.msgType == SEIZE_RESOURCE_NACK;
        if (isSeize != (r.type == SEIZE_RESOURCE_REQ)) {
            ++st_->badAnswers;
            return;
        }
        KindStats& k = isSeize ? st_->seize : st_->registry;
        if (now - r.sendNs > k.maxLatencyNs) k.maxLatencyNs = now - r.sendNs;
        if (in_.msgType == SEIZE_RESOURCE_ACK) {
            const int32_t id = in_.payload.seizeAck.allocatedResId;
            // Only processes of the wanted kind that some peer offers.
            if (id % 100 != r.wanted || id / 100 < 1 || id / 100 > o_.lbPeers) {
                ++st_->badAnswers;
                return;
            }
            ++k.answered;
            sessions_.push_back(Session{id, r.wanted, epoch_});
            while (sessions_.size() > kHeldSessions) {
                toRelease_.push_back(sessions_.front());
                sessions_.pop_front();
            }
            return;
        }
        if (in_.msgType == REGISTRY_ACK) {
            ++k.answered;
            return;
        }
        // Refused. A seize is refused only by an instance that had not yet
        // had this peer's AUDIT_ACKs when it took the seize; a registry never.
        if (isSeize && r.epoch < epoch_)
            ++k.nackExpected;
        else
            ++k.nackUnexpected;
    }

    void OnReleaseNack(int64_t now) {
        const int32_t seq = in_.dstId;
        SkipBefore(seq, now);
        for (auto it = releases_.begin(); it != releases_.end(); ++it) {
            if (it->seq != seq) continue;
            if (it->epoch < epoch_)
                ++st_->release.nackExpected;
            else
                ++st_->release.nackUnexpected;
            releases_.erase(it);
            return;
        }
        ++st_->unmatched;
    }

    // Requests past the time-out are lost; releases past it were accepted.
    void ExpireOld(int64_t now, int64_t timeoutNs) {
        while (!outstanding_.empty() && now - outstanding_.front().sendNs > timeoutNs) {
            Lost(outstanding_.front(), now, false);
            outstanding_.pop_front();
        }
        while (!releases_.empty() && now - releases_.front().sendNs > timeoutNs) {
            ++st_->release.answered;
            releases_.pop_front();
        }
    }

    SendResult Send(int32_t type, int32_t seq, const UniPayload_t& body) {
        std::memset(static_cast<void*>(&out_), 0, sizeof out_);
        out_.srcId = seq;
        out_.dstId = kLbTaskId;
        out_.msgType = type;
        std::memcpy(out_.payload.raw, body.raw, sizeof body.raw);
        if (ICB_SendBuf(lb_, own_, type, &out_, kMsgSize) == 0) return kSent;
        if (errno == ENOMEM) return kFull;
        if (errno == ICB_ENORECEIVER) return kNoReceiver;
        st_->error.Fail("send of type %d failed: errno %d", type, errno);
        return kError;
    }

    // Audit answers first, then releases, then new requests while the window
    // has room. Returns how the last send went.
    SendResult SendPending(bool stopping) {
        while (pendingAcks_ > 0) {
            const int kind = 5 - pendingAcks_;
            UniPayload_t body;
            body.registry.resName = static_cast<resourseName_t>(kind);
            body.registry.resId = ProcessId(index_, kind);
            body.registry.resCounter = kAuditBaseLoad;
            SendResult r = Send(AUDIT_ACK, nextSeq_++, body);
            if (r == kNoReceiver) {
                // The instance that asked is gone; the next one asks again.
                pendingAcks_ = 0;
                return r;
            }
            if (r != kSent) return r;
            ++st_->auditAcks;
            --pendingAcks_;
        }
        if (stopping) return kSent;
        while (!toRelease_.empty()) {
            const Session s = toRelease_.front();
            UniPayload_t body;
            body.releaseReq.localResName = CA_RESOURSE;
            body.releaseReq.localResId = ProcessId(index_, CA_RESOURSE);
            body.releaseReq.remoteResName = static_cast<resourseName_t>(s.kind);
            body.releaseReq.remoteResId = s.id;
            const int32_t seq = nextSeq_;
            SendResult r = Send(RELEASE_RESOURCE_REQ, seq, body);
            if (r == kFull) {
                ++st_->release.refusedFull;
                return r;
            }
            toRelease_.pop_front();
            if (r == kNoReceiver) {
                ++st_->release.refusedNoReceiver;
                ++st_->release.dropped;
                return r;
            }
            if (r != kSent) return r;
            ++nextSeq_;
            ++st_->release.sent;
            releases_.push_back(Release{seq, NowNs(), s.epoch});
        }
        while (static_cast<int>(outstanding_.size()) < o_.window) {
            Request q{nextSeq_, SEIZE_RESOURCE_REQ, 0, 0, epoch_, false};
            UniPayload_t body;
            if (requests_ % kRegistryEvery == kRegistryEvery - 1) {
                q.type = REGISTRY_REQ;
                body.registry.resName = CA_RESOURSE;
                body.registry.resId = ProcessId(index_, CA_RESOURSE);
                body.registry.resCounter = 0;
            } else {
                q.wanted = static_cast<int32_t>(1 + seizes_ % 3);
                body.seizeReq.resName = CA_RESOURSE;
                body.seizeReq.resId = ProcessId(index_, CA_RESOURSE);
                body.seizeReq.wantedResName = static_cast<resourseName_t>(q.wanted);
            }
            KindStats& k = q.type == SEIZE_RESOURCE_REQ ? st_->seize : st_->registry;
            q.sendNs = NowNs();
            SendResult r = Send(q.type, q.seq, body);
            if (r == kFull) ++k.refusedFull;
            if (r == kNoReceiver) ++k.refusedNoReceiver;
            if (r != kSent) return r;
            ++nextSeq_;
            ++requests_;
            if (q.type == SEIZE_RESOURCE_REQ) ++seizes_;
            ++k.sent;
            outstanding_.push_back(q);
        }
        return kSent;
    }

    Shared* sh_;
    const Options& o_;
    int index_;
    LbPeerStats* st_;
    int own_ = 0, lb_ = 0;
    int32_t nextSeq_ = 1;  // 0 is the dstId of the audit requests
    long epoch_ = 0;
    long requests_ = 0, seizes_ = 0;
    int pendingAcks_ = 0;
    int64_t lastReceiveNs_ = 0;
    std::deque<Request> outstanding_;
    std::deque<Release> releases_;
    std::deque<Session> sessions_, toRelease_;
    std::deque<Request> lostSeqs_;
    std::deque<Request> answered_;  // bridge mode: the last answered, oldest first
    int64_t firstAuditNs_ = 0;
    Uni_Msg in_;
    Uni_Msg out_;
};

}  // namespace

void LbPeerMain(Shared* sh, const Options& o, int index, const std::string& cfg) {
    LbPeer p(sh, o, index);
    if (!p.Setup(cfg)) {
        sh->lb[index].done.store(1);
        _exit(1);
    }
    sh->ready.fetch_add(1);
    while (sh->go.load() == 0 && sh->quit.load() == 0)
        usleep(1000);
    if (sh->quit.load() == 0) p.Run();
    sh->lb[index].done.store(1);
    while (sh->quit.load() == 0)
        usleep(10000);
    _exit(sh->lb[index].error.failed() ? 1 : 0);
}

}  // namespace orvane_soak
