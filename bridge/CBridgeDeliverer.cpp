#include "CBridgeDeliverer.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "CBridgeLayout.h"
#include "CBridgeStreams.h"
#include "NatsFetch.h"
#include "bus_pub.h"

namespace {

const char kHdrSrc[] = "Orvane-Src";
const char kHdrType[] = "Orvane-Type";
const char kHdrNode[] = "Orvane-Node";
const char kHdrFirstId[] = "Orvane-Id";
const char kHdrMsgId[] = "Nats-Msg-Id";
const char kHdrSeq[] = "Orvane-Seq";
// How many delivered ids a lane remembers: a copy is stored only while its
// first is still unanswered, with at most a publish window of others stored
// between them; this is several windows of the default.
const size_t kSeenIds = 1024;
const int64_t kNsPerMs = 1000000;
// A lane that fetched nothing for this long looks whether its consumer is
// still there; so does one whose fetches fail, at this pace.
const int64_t kConsumerCheckMs = 5000;
// How often a lane that may have missed a delivery asks again.
const int64_t kWholeCheckMs = 1000;
const int64_t kHeadCheckMs = 250;
// How long a fetch waits for a message, and a thread for the other: each
// beats the watchdog at least this often.
const int kFetchWaitMs = 1000;
// How long a deliverer whose head is not yet the next waits for more before
// it asks again.
const int kGapWaitMs = 100;
// How often a consumer that delivers nothing may be asked for a new leader:
// an election and the new leader's first delivery take a few seconds.
const int64_t kStepDownMs = 15000;

}  // namespace

CBridgeDeliverer::CBridgeDeliverer(const CBridgeConfig& cfg,
                                   const std::map<std::string, int>& handles,
                                   CBridgeConnection& conn)
    : cfg_(cfg), handles_(handles), conn_(conn) {}

CBridgeDeliverer::~CBridgeDeliverer() {
    // The bridge runs until it is killed; nothing stops its threads.
    for (std::thread& t : threads_) {
        t.detach();
    }
}

CBridgeDeliverer::ConsumerStart CBridgeDeliverer::EnsureConsumer(Lane& l, bool missing) {
    std::string name = BridgeConsumer(l.queue);
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = name.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = static_cast<int64_t>(cfg_.ackWaitMs) * kNsPerMs;
    cc.MaxDeliver = -1;
    cc.MaxAckPending = static_cast<int64_t>(cfg_.fetchBatch) * 4;
    cc.FilterSubject = l.filter.c_str();
    cc.DeliverPolicy = js_DeliverAll;
    // An addition whose answer timed out may have been made all the same:
    // found on a later attempt, it still counts as made here.
    bool asked = false;
    for (int attempt = 1;; ++attempt) {
        bool madeStream = false;
        natsStatus s = BridgeEnsureStream(js_, cfg_, cfg_.node, l.src, &madeStream);
        if (madeStream && missing) {
            ACE_ERROR((LM_ERROR,
                       "CBridge::Receive \tstream %s was missing, made again: what it held is "
                       "lost\n",
                       l.stream.c_str()));
        }
        jsConsumerInfo* ci = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        if (s == NATS_OK) {
            s = js_GetConsumerInfo(&ci, js_, l.stream.c_str(), name.c_str(), BridgeShortWait(),
                                   &jerr);
            if (s == NATS_NOT_FOUND) {
                jsConsumerInfo_Destroy(ci);
                ci = nullptr;
                s = js_AddConsumer(&ci, js_, l.stream.c_str(), &cc, BridgeShortWait(), &jerr);
                asked = true;
            }
        }
        if (s == NATS_OK) {
            if (asked && missing) {
                ACE_ERROR((LM_ERROR,
                           "CBridge::Receive \tconsumer %s of %s was missing, made again\n",
                           name.c_str(), l.stream.c_str()));
            }
            // Everything at or below the acknowledgement floor was delivered
            // by an earlier run; what lies above it may come again.
            ConsumerStart start;
            start.last = ci->AckFloor.Stream;
            start.lastDseq = ci->Delivered.Consumer;
            start.whole = ci->NumAckPending == 0;
            jsConsumerInfo_Destroy(ci);
            return start;
        }
        jsConsumerInfo_Destroy(ci);
        if (attempt == 1 || attempt % 20 == 0) {
            ACE_DEBUG((LM_DEBUG, "CBridge::Start \tconsumer %s of %s not ready\t%s\t%s\n",
                       name.c_str(), l.stream.c_str(), natsStatus_GetText(s),
                       nats_GetLastError(nullptr)));
        }
        BridgeSleepMs(500);
    }
}

void CBridgeDeliverer::Subscribe(Lane& l) {
    std::string name = BridgeConsumer(l.queue);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = l.stream.c_str();
    so.Consumer = name.c_str();
    l.sub = nullptr;
    for (int attempt = 1;; ++attempt) {
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus s =
            js_PullSubscribe(&l.sub, js_, l.filter.c_str(), name.c_str(), nullptr, &so, &jerr);
        if (s == NATS_OK) {
            break;
        }
        if (attempt == 1 || attempt % 20 == 0) {
            ACE_DEBUG((LM_DEBUG, "CBridge::Start \tcannot subscribe\t%s\t%s\t%s\n",
                       l.filter.c_str(), natsStatus_GetText(s), nats_GetLastError(nullptr)));
        }
        BridgeSleepMs(500);
    }
    ACE_DEBUG((LM_DEBUG, "CBridge::Start \tconsuming %s from sequence %Q\n", l.filter.c_str(),
               static_cast<ACE_UINT64>(l.last + 1)));
}

void CBridgeDeliverer::Start(natsConnection* nc, jsCtx* js) {
    nc_ = nc;
    js_ = js;
    for (const std::string& src : cfg_.nodes) {
        if (src == cfg_.node) {
            continue;
        }
        for (const CBridgePlacement& p : cfg_.queues) {
            if (p.node != cfg_.node || handles_.count(p.queue) == 0) {
                continue;
            }
            std::unique_ptr<Lane> l(new Lane);
            l->src = src;
            l->queue = p.queue;
            l->stream = BridgeStream(cfg_.node, src);
            l->filter = BridgeSubject(cfg_.node, src, p.queue);
            const ConsumerStart start = EnsureConsumer(*l, false);
            l->last = start.last;
            l->lastDseq = start.lastDseq;
            l->whole = start.whole;
            Subscribe(*l);
            lanes_.push_back(std::move(l));
        }
    }
    waiting_.assign(lanes_.size(), 0);
    for (size_t i = 0; i < lanes_.size(); ++i) {
        lanes_[i]->beat = conn_.AddThread();
        lanes_[i]->fetchBeat = conn_.AddThread();
        lanes_[i]->quietSinceMs = BridgeNowMs();
        lanes_[i]->takenMs = lanes_[i]->quietSinceMs;
    }
}

void CBridgeDeliverer::StartThreads() {
    for (size_t i = 0; i < lanes_.size(); ++i) {
        threads_.emplace_back([this, i] { FetchLoop(i); });
        threads_.emplace_back([this, i] { LaneLoop(i); });
    }
}

void CBridgeDeliverer::NoteWaiting(size_t lane, size_t held) {
    std::lock_guard<std::mutex> lock(waitingMutex_);
    if (waiting_[lane] == static_cast<int64_t>(held)) {
        return;
    }
    waiting_[lane] = static_cast<int64_t>(held);
    int64_t all = 0;
    for (int64_t n : waiting_) {
        all += n;
    }
    conn_.NoteWaiting(CBridgeConnection::kDelivering, all);
}

void CBridgeDeliverer::Ack(natsMsg* msg) {
    // A lost acknowledgement brings the message again; its sequence, at or
    // below the last delivered one, then only gets the acknowledgement.
    natsMsg_Ack(msg, nullptr);
    natsMsg_Destroy(msg);
}

bool CBridgeDeliverer::Repeated(Lane& l, uint64_t id) {
    return l.seen.count(id) != 0;
}

void CBridgeDeliverer::Remember(Lane& l, uint64_t id) {
    const size_t keep = std::max(kSeenIds, 4 * static_cast<size_t>(cfg_.publishWindow));
    if (!l.seen.insert(id).second) {
        return;
    }
    l.seenOrder.push_back(id);
    if (l.seenOrder.size() > keep) {
        l.seen.erase(l.seenOrder.front());
        l.seenOrder.pop_front();
    }
}

void CBridgeDeliverer::Take(Lane& l, natsMsg* msg) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) {
        ACE_ERROR((LM_ERROR, "CBridge::Receive \tmessage without stream metadata\t%s\n",
                   natsMsg_GetSubject(msg)));
        natsMsg_Destroy(msg);
        return;
    }
    uint64_t seq = meta->Sequence.Stream;
    uint64_t dseq = meta->Sequence.Consumer;
    int64_t storedMs = meta->Timestamp / kNsPerMs;
    jsMsgMetaData_Destroy(meta);
    // A delivery that never came (its batch lost with a connection) leaves a
    // hole in the delivery sequence: until the consumer is seen again with
    // nothing out but what is held here, every head is looked up first.
    if (dseq != l.lastDseq + 1) {
        l.whole = false;
    }
    l.lastDseq = std::max(l.lastDseq, dseq);
    if (seq <= l.last) {
        Ack(msg);
        return;
    }
    auto it = l.held.find(seq);
    if (it != l.held.end()) {
        // A redelivery of one still held: keep the newer copy, whose
        // acknowledgement subject is the current one.
        natsMsg_Destroy(it->second.msg);
        it->second.msg = msg;
        return;
    }
    Held& h = l.held[seq];
    h.msg = msg;
    h.storedMs = storedMs;
}

// Asks the stream for the lane's first message after the last delivered:
// the held head is the next one unless an earlier one is still stored.
bool CBridgeDeliverer::HeadIsNext(Lane& l, uint64_t head) {
    if (l.whole || l.confirmedHead == head) {
        return true;
    }
    // A head found not to be the next waits for the missing one, which
    // comes again only after the acknowledgement wait: asked again at a
    // pace; a new head is asked about at once.
    int64_t now = BridgeNowMs();
    if (l.refusedHead == head && now - l.headCheckMs < kHeadCheckMs) {
        return false;
    }
    l.headCheckMs = now;
    l.refusedHead = head;
    uint64_t found = 0;
    const int stored = NextStored(l, l.last + 1, &found);
    if (stored < 0) {
        return false;
    }
    // Nothing of the lane's at or after that sequence but what is held, or
    // the first stored is the head.
    if (stored == 0 || found >= head) {
        l.confirmedHead = head;
        l.waitingSinceMs = 0;
        // The stream has nothing of the lane before the head: the moment to
        // look whether the consumer agrees, and the lane can stop asking.
        CheckWhole(l);
        return true;
    }
    // Said, so that a lane held back by a message that does not come is
    // not a silent stall.
    if (l.waitingSinceMs == 0) {
        l.waitingSinceMs = now;
    } else if (now - l.waitingSinceMs >= 3LL * cfg_.ackWaitMs && now - l.waitLogMs >= 10000) {
        ACE_DEBUG((LM_WARNING,
                   "CBridge::Receive \t%s from host %s waits for a message before sequence %Q, "
                   "not sent again by its consumer for %q s\t%d held\n",
                   l.queue.c_str(), l.src.c_str(), static_cast<ACE_UINT64>(head),
                   static_cast<ACE_INT64>((now - l.waitingSinceMs) / 1000),
                   static_cast<int>(l.held.size())));
        l.waitLogMs = now;
    }
    return false;
}

int CBridgeDeliverer::NextStored(Lane& l, uint64_t seq, uint64_t* found) {
    char body[512];
    std::snprintf(body, sizeof body, "{\"seq\":%llu,\"next_by_subj\":\"%s\"}",
                  static_cast<unsigned long long>(seq), l.filter.c_str());
    std::string subject = "$JS.API.STREAM.MSG.GET." + l.stream;
    natsMsg* reply = nullptr;
    if (natsConnection_RequestString(&reply, nc_, subject.c_str(), body, 1000) != NATS_OK) {
        natsMsg_Destroy(reply);
        return -1;
    }
    std::string data(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
    natsMsg_Destroy(reply);
    if (data.find("\"error\"") != std::string::npos) {
        // 10037: no message found.
        return data.find("10037") != std::string::npos ? 0 : -1;
    }
    size_t at = data.find("\"seq\":");
    if (at == std::string::npos) {
        return -1;
    }
    *found = std::strtoull(data.c_str() + at + 6, nullptr, 10);
    return 1;
}

// The lane is whole again once the consumer has out exactly what is held
// here, has delivered nothing since the last fetch, and has delivered what
// is held. Asked only when the stream has just confirmed the head: after a
// leader of the consumer dies, the new one may know less than the old one
// delivered and reuse its delivery sequences, and a count that happens to
// match must not overrule the stream's word that a message is missing
// (delivering the head then would drop the missing one when it comes).
void CBridgeDeliverer::CheckWhole(Lane& l) {
    int64_t now = BridgeNowMs();
    if (l.whole || now - l.wholeCheckMs < kWholeCheckMs) {
        return;
    }
    l.wholeCheckMs = now;
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js_, l.stream.c_str(), BridgeConsumer(l.queue).c_str(),
                           BridgeShortWait(), nullptr) == NATS_OK) {
        l.whole = ci->Delivered.Consumer == l.lastDseq &&
                  ci->NumAckPending == static_cast<int64_t>(l.held.size()) &&
                  (l.held.empty() || ci->Delivered.Stream >= l.held.rbegin()->first);
    }
    jsConsumerInfo_Destroy(ci);
}

CBridgeDeliverer::DeliverResult CBridgeDeliverer::Deliver(Lane& l, Held& h, uint64_t seq) {
    natsMsg* msg = h.msg;
    const char* subject = natsMsg_GetSubject(msg);
    const char *src = nullptr, *type = nullptr, *origin = nullptr;
    std::string dest, subjectSrc, queue;
    const char* bad = nullptr;
    // A message sent without a sender queue has no sender header.
    if (natsMsgHeader_Get(msg, kHdrSrc, &src) != NATS_OK) {
        src = "";
    }
    if (natsMsgHeader_Get(msg, kHdrType, &type) != NATS_OK ||
        natsMsgHeader_Get(msg, kHdrNode, &origin) != NATS_OK) {
        bad = "no bridge headers";
    } else if (!BridgeSplitSubject(subject, &dest, &subjectSrc, &queue) || dest != cfg_.node ||
               queue != l.queue) {
        bad = "not a subject of this lane";
    } else if (cfg_.node == origin) {
        // Only a bridge elsewhere sends here; a message naming this host
        // would pass for one of its own tasks.
        bad = "origin is this host";
    } else if (!cfg_.KnowsNode(origin)) {
        bad = "origin is not among nodes";
    } else if (subjectSrc != origin || l.src != origin) {
        bad = "origin is not the host of the subject";
    }
    int srcHandle = 0, msgType = 0;
    if (bad == nullptr) {
        char* end = nullptr;
        long t = std::strtol(type, &end, 10);
        if (*type == '\0' || *end != '\0' || t < INT32_MIN || t > INT32_MAX) {
            bad = "bad message type";
        }
        msgType = static_cast<int>(t);
    }
    if (bad == nullptr && *src != '\0') {
        const std::string* srcPlace = cfg_.NodeOf(src);
        auto it = handles_.find(src);
        if (it == handles_.end()) {
            bad = "no such sender queue";
        } else if (srcPlace != nullptr && *srcPlace == origin) {
            srcHandle = it->second;
        }
        // A sender queue that is not bridged to its host gets no reply
        // address here: the same name on this bus is another process.
    }
    if (bad != nullptr) {
        ACE_ERROR((LM_ERROR,
                   "CBridge::Receive \tbad message dropped\t%s\tsubject %s\tsequence %Q\n", bad,
                   subject, static_cast<ACE_UINT64>(seq)));
        return kDone;
    }
    // The age counts from the moment JetStream stored the message: nothing
    // older than max_age_ms is delivered, also not after an outage.
    if (BridgeWallMs() - h.storedMs >= cfg_.maxAgeMs) {
        ACE_ERROR((LM_ERROR,
                   "CBridge::Deliver \tundeliverable, dropped\ttype %d\tfrom %s\tto %s\t%s\n",
                   msgType, src, l.queue.c_str(),
                   h.lastError != 0 ? icb_ErrorText(h.lastError) : "older than max_age_ms"));
        return kDone;
    }
    // Messages of a bridge of an earlier version carry only their id.
    const char* firstId = nullptr;
    if (natsMsgHeader_Get(msg, kHdrFirstId, &firstId) != NATS_OK &&
        natsMsgHeader_Get(msg, kHdrMsgId, &firstId) != NATS_OK) {
        firstId = "";
    }
    const uint64_t id = std::hash<std::string_view>{}(firstId);
    if (*firstId != '\0' && Repeated(l, id)) {
        NoteRepeat(l);
        return kDone;
    }
    int len = natsMsg_GetDataLength(msg);
    if (ICB_SendBuf(handles_.at(l.queue), srcHandle, msgType, natsMsg_GetData(msg), len) == 0) {
        if (*firstId != '\0') {
            Remember(l, id);
        }
        if (h.lastLogMs != 0) {
            ACE_DEBUG((LM_DEBUG, "CBridge::Deliver \tdelivered after %d retries\tto %s\n",
                       h.attempts, l.queue.c_str()));
        }
        return kDone;
    }
    int e = errno;
    if (e == E2BIG) {
        ACE_ERROR((LM_ERROR,
                   "CBridge::Deliver \tundeliverable, dropped\ttype %d\tfrom %s\tto %s\t%s\n",
                   msgType, src, l.queue.c_str(), icb_ErrorText(e)));
        return kDone;
    }
    int64_t now = BridgeNowMs();
    h.lastError = e;
    ++h.attempts;
    // A receiver that is only busy takes the message within milliseconds:
    // the pause doubles from 1 ms up to retry_delay_ms, and a line is logged
    // once the refusal has lasted that long, then about every ten seconds.
    int shift = h.attempts < 12 ? h.attempts - 1 : 11;
    h.delayMs = std::min(cfg_.retryDelayMs, 1 << shift);
    if (h.delayMs >= cfg_.retryDelayMs && now - h.lastLogMs >= 10000) {
        ACE_DEBUG((LM_DEBUG, "CBridge::Deliver \tretry\tto %s\t%s\tattempt %d\n", l.queue.c_str(),
                   icb_ErrorText(e), h.attempts));
        h.lastLogMs = now;
    }
    return kRetry;
}

void CBridgeDeliverer::NoteRepeat(Lane& l) {
    ++l.repeats;
    int64_t now = BridgeNowMs();
    if (now - l.repeatLogMs >= 10000) {
        ACE_DEBUG((LM_WARNING,
                   "CBridge::Receive \tcopy of a message already delivered, skipped\tto "
                   "%s\tfrom host %s\t%d since the last such line\n",
                   l.queue.c_str(), l.src.c_str(), l.repeats));
        l.repeatLogMs = now;
        l.repeats = 0;
    }
}

CBridgeDeliverer::OrderResult CBridgeDeliverer::CheckOrder(Lane& l, natsMsg* msg, uint64_t seq,
                                                           std::string* run, uint64_t* number) {
    const char* v = nullptr;
    if (natsMsgHeader_Get(msg, kHdrSeq, &v) != NATS_OK) {
        return kNext;  // from a bridge of an earlier version
    }
    const char* dot = std::strchr(v, '.');
    if (dot == nullptr) {
        return kNext;
    }
    run->assign(v, static_cast<size_t>(dot - v));
    *number = std::strtoull(dot + 1, nullptr, 10);
    if (*run != l.run) {
        return kNext;  // the first seen here, or the sender started again
    }
    if (*number <= l.number) {
        return kCopy;
    }
    if (*number == l.number + 1) {
        return kNext;
    }
    // A gap: what the consumer delivered is looked at in the stream's
    // leader. A server back from a kill can hold a copy of the stream that
    // lost messages and then took others under their sequences; a consumer
    // led there delivers from that copy.
    natsMsg* stored = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetMsg(&stored, js_, l.stream.c_str(), seq, BridgeShortWait(), &jerr);
    const char* want = nullptr;
    const char* got = nullptr;
    OrderResult r = kUnknown;
    if (s == NATS_OK && natsMsgHeader_Get(msg, kHdrMsgId, &want) == NATS_OK &&
        natsMsgHeader_Get(stored, kHdrMsgId, &got) == NATS_OK) {
        r = std::strcmp(want, got) == 0 ? kNext : kDiverged;
    } else if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr) {
        // Not yet acknowledged here, so not removed: the leader never had it.
        r = kDiverged;
    }
    natsMsg_Destroy(stored);
    if (r == kNext) {
        ACE_ERROR((LM_ERROR,
                   "CBridge::Receive \t%Q messages to %s from host %s are not in the stream "
                   "before sequence %Q: dropped by the sending bridge, or lost by the "
                   "cluster\n",
                   static_cast<ACE_UINT64>(*number - l.number - 1), l.queue.c_str(), l.src.c_str(),
                   static_cast<ACE_UINT64>(seq)));
    }
    return r;
}

void CBridgeDeliverer::DropHeld(Lane& l, uint64_t seq) {
    const int64_t now = BridgeNowMs();
    if (now - l.divergedMs >= 10000) {
        ACE_ERROR((LM_ERROR,
                   "CBridge::Receive \tconsumer %s of %s delivered sequence %Q from a copy of "
                   "the stream that differs from its leader's: not delivered, taken again from "
                   "another leader\n",
                   BridgeConsumer(l.queue).c_str(), l.stream.c_str(),
                   static_cast<ACE_UINT64>(seq)));
    }
    l.divergedMs = now;
    // Unacknowledged, each comes again after the acknowledgement wait, from
    // the consumer's next leader.
    for (auto& kv : l.held) {
        natsMsg_Destroy(kv.second.msg);
    }
    l.held.clear();
    l.whole = false;
    l.confirmedHead = 0;
    l.refusedHead = 0;
    // An election takes a moment; until then the same leader delivers.
    if (now - l.stepDownMs >= 2000) {
        StepDown(l);
    }
}

// Delivers held messages strictly in stream order, so that the last sequence
// delivered tells apart a redelivery from a new message.
void CBridgeDeliverer::DeliverReady(Lane& l) {
    while (!l.held.empty()) {
        auto head = l.held.begin();
        // A lane that may have missed a delivery asks the stream about its
        // heads, which takes a while: what it delivered is acknowledged first.
        if (!l.whole) {
            AckDelivered(l);
        }
        if (!HeadIsNext(l, head->first)) {
            break;
        }
        // A head the destination refuses is tried again: looked at once.
        Held& h = head->second;
        const OrderResult order =
            h.ordered ? kNext : CheckOrder(l, h.msg, head->first, &h.run, &h.number);
        if (order == kUnknown) {
            break;
        }
        if (order == kDiverged) {
            DropHeld(l, head->first);
            break;
        }
        h.ordered = order == kNext;
        if (order == kCopy) {
            NoteRepeat(l);
        } else if (Deliver(l, h, head->first) == kRetry) {
            break;
        }
        if (h.ordered && !h.run.empty()) {
            l.run = h.run;
            l.number = h.number;
        }
        l.delivered.push_back(h.msg);
        l.last = head->first;
        l.held.erase(head);
        conn_.NoteProgress();
    }
    AckDelivered(l);
}

// The messages of a run of deliveries are acknowledged together, then freed
// together: the client wakes its flushing thread and the thread that frees
// its messages once for many rather than once for each.
void CBridgeDeliverer::AckDelivered(Lane& l) {
    for (natsMsg* msg : l.delivered) {
        natsMsg_Ack(msg, nullptr);
    }
    for (natsMsg* msg : l.delivered) {
        natsMsg_Destroy(msg);
    }
    l.delivered.clear();
}

// Messages held while a destination refuses them must not come again.
void CBridgeDeliverer::KeepHeld(Lane& l) {
    int64_t now = BridgeNowMs();
    if (now - l.lastKeepMs < cfg_.ackWaitMs / 3) {
        return;
    }
    for (auto& kv : l.held) {
        natsMsg_InProgress(kv.second.msg, nullptr);
    }
    l.lastKeepMs = now;
}

// A consumer or stream deleted (by an operator, a restore, a stranger) is
// made again, and the lane starts over on it.
void CBridgeDeliverer::CheckConsumer(Lane& l) {
    int64_t now = BridgeNowMs();
    if (now - l.consumerCheckMs < kConsumerCheckMs) {
        return;
    }
    l.consumerCheckMs = now;
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetConsumerInfo(&ci, js_, l.stream.c_str(), BridgeConsumer(l.queue).c_str(),
                                      BridgeShortWait(), &jerr);
    jsConsumerInfo_Destroy(ci);
    if (s != NATS_NOT_FOUND && jerr != JSConsumerNotFoundErr && jerr != JSStreamNotFoundErr) {
        return;
    }
    ACE_ERROR((LM_ERROR, "CBridge::Receive \tconsumer %s of %s is gone\n",
               BridgeConsumer(l.queue).c_str(), l.stream.c_str()));
    Handed h;
    h.restart = true;
    h.start = EnsureConsumer(l, true);
    h.oldSub = l.sub;
    Subscribe(l);
    std::lock_guard<std::mutex> lock(l.handMutex);
    l.handed.push_back(std::move(h));
    l.handedCv.notify_one();
}

// What is held came from the old consumer: the new one delivers it again,
// and the first ids delivered keep what was delivered meanwhile from coming
// twice.
void CBridgeDeliverer::Restart(Lane& l, Handed& h) {
    for (auto& kv : l.held) {
        natsMsg_Destroy(kv.second.msg);
    }
    l.held.clear();
    l.confirmedHead = 0;
    l.refusedHead = 0;
    l.last = h.start.last;
    l.lastDseq = h.start.lastDseq;
    l.whole = h.start.whole;
    // No message of the old subscription is left: every one handed before
    // this was taken, and taken ones are acknowledged or destroyed.
    natsSubscription_Destroy(h.oldSub);
}

void CBridgeDeliverer::TakeHanded(Lane& l, int waitMs) {
    std::deque<Handed> got;
    {
        std::unique_lock<std::mutex> lock(l.handMutex);
        if (l.handed.empty() && waitMs > 0) {
            l.handedCv.wait_for(lock, std::chrono::milliseconds(waitMs),
                                [&l] { return !l.handed.empty(); });
        }
        got.swap(l.handed);
        if (!got.empty()) {
            l.fetchCv.notify_one();
        }
    }
    for (Handed& h : got) {
        if (h.restart) {
            Restart(l, h);
            continue;
        }
        for (natsMsg* msg : h.msgs) {
            Take(l, msg);
        }
        l.takenMs = BridgeNowMs();
    }
}

// A server that came back after a kill may lead the consumer while its own
// copy of the stream is still behind: the consumer then delivers nothing,
// not even again what it has out, though the stream's leader holds messages
// for it. Nothing but a new leader mends that.
// The deliverer's, since what it holds counts: looked at when nothing has
// come for a while, as the fetcher looks at the consumer.
void CBridgeDeliverer::CheckStuck(Lane& l) {
    const int64_t now = BridgeNowMs();
    if (now - l.takenMs < kConsumerCheckMs || now - l.stuckCheckMs < kConsumerCheckMs ||
        now - l.stepDownMs < kStepDownMs) {
        return;
    }
    l.stuckCheckMs = now;
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js_, l.stream.c_str(), BridgeConsumer(l.queue).c_str(),
                           BridgeShortWait(), nullptr) == NATS_OK) {
        CheckStuck(l, ci);
    }
    jsConsumerInfo_Destroy(ci);
}

void CBridgeDeliverer::CheckStuck(Lane& l, const jsConsumerInfo* ci) {
    const int64_t now = BridgeNowMs();
    // The first message of the lane that the consumer has not seen
    // acknowledged; one held here waits for its destination, not for the
    // consumer.
    uint64_t found = 0;
    if (NextStored(l, ci->AckFloor.Stream + 1, &found) != 1 || l.held.count(found) != 0) {
        l.stuckAt = 0;
        return;
    }
    // No delivery, not even of one sent again after its acknowledgement
    // wait, between two looks that far apart: a message stored just after
    // the consumer's count was taken is no sign of a fault.
    const uint64_t mark = ci->Delivered.Consumer + 1;
    if (l.stuckAt != mark) {
        l.stuckAt = mark;
        l.stuckSinceMs = now;
        return;
    }
    if (now - l.stuckSinceMs < std::max<int64_t>(kConsumerCheckMs, 2LL * cfg_.ackWaitMs)) {
        return;
    }
    l.stuckAt = 0;
    const char* leader =
        ci->Cluster != nullptr && ci->Cluster->Leader != nullptr ? ci->Cluster->Leader : "";
    ACE_DEBUG((LM_WARNING,
               "CBridge::Receive \tconsumer %s of %s has delivered nothing for %q s while "
               "sequence %Q waits: its leader %s is asked to step down\n",
               BridgeConsumer(l.queue).c_str(), l.stream.c_str(),
               static_cast<ACE_INT64>((now - l.takenMs) / 1000), static_cast<ACE_UINT64>(found),
               leader));
    StepDown(l);
}

void CBridgeDeliverer::StepDown(Lane& l) {
    l.stepDownMs = BridgeNowMs();
    std::string subject =
        "$JS.API.CONSUMER.LEADER.STEPDOWN." + l.stream + "." + BridgeConsumer(l.queue);
    natsMsg* reply = nullptr;
    natsConnection_RequestString(&reply, nc_, subject.c_str(), "", 1000);
    natsMsg_Destroy(reply);
}

void CBridgeDeliverer::CheckResponders(Lane& l, natsStatus fetched) {
    if (fetched != NATS_NO_RESPONDERS) {
        l.noResponders.Clear(fetched == NATS_OK);
        return;
    }
    const int64_t now = BridgeNowMs();
    l.noResponders.Seen(now);
    if (l.noResponders.Due(now)) {
        conn_.LeaveServer("the consumer " + BridgeConsumer(l.queue) + " of " + l.stream +
                          " has answered only \"No responders\"");
    }
}

// The fetcher of a lane: a fetch is outstanding while the deliverer
// delivers the batch before it.
void CBridgeDeliverer::FetchLoop(size_t index) {
    Lane& l = *lanes_[index];
    for (;;) {
        conn_.Beat(l.fetchBeat);
        {
            // While the head is refused nothing more is fetched, and a batch
            // fetched waits for the one before it to be taken. Behind a gap
            // fetching goes on, since the missing message comes again only by
            // a fetch; the consumer's limit of unacknowledged messages bounds
            // what is held then.
            std::unique_lock<std::mutex> lock(l.handMutex);
            if (l.blocked || !l.handed.empty()) {
                l.fetchCv.wait_for(lock, std::chrono::milliseconds(kFetchWaitMs));
                continue;
            }
        }
        natsMsgList list = {nullptr, 0};
        jsErrCode jerr = static_cast<jsErrCode>(0);
        int asked = 0;
        natsStatus s = FetchBounded(&list, l.sub, cfg_.fetchBatch, kFetchWaitMs, &jerr, &asked);
        if (list.Count > asked) {
            // The client library wrote past its own array: nothing of this
            // process's heap can be trusted any more.
            ACE_ERROR((LM_ALERT,
                       "CBridge::Deliver \tthe NATS client fetched %d of %d messages: "
                       "its memory is damaged, ending\n",
                       list.Count, asked));
            std::abort();
        }
        if (list.Count > 0) {
            Handed h;
            h.msgs.assign(list.Msgs, list.Msgs + list.Count);
            for (int i = 0; i < list.Count; ++i) {
                list.Msgs[i] = nullptr;
            }
            std::lock_guard<std::mutex> lock(l.handMutex);
            l.handed.push_back(std::move(h));
            l.handedCv.notify_one();
        }
        natsMsgList_Destroy(&list);
        CheckResponders(l, s);
        int64_t now = BridgeNowMs();
        if (s == NATS_OK) {
            l.quietSinceMs = now;
        } else if (s != NATS_TIMEOUT || now - l.quietSinceMs >= kConsumerCheckMs) {
            CheckConsumer(l);
            if (s != NATS_TIMEOUT) {
                BridgeSleepMs(100);
            }
        }
    }
}

// The deliverer of a lane.
void CBridgeDeliverer::LaneLoop(size_t index) {
    Lane& l = *lanes_[index];
    for (;;) {
        conn_.Beat(l.beat);
        // A refused head is tried again after its pause, whatever comes
        // meanwhile; one not yet the next is asked about again after a
        // while, or as soon as more comes.
        const bool refused = !l.held.empty() && l.held.begin()->second.attempts > 0;
        if (refused) {
            BridgeSleepMs(l.held.begin()->second.delayMs);
        }
        TakeHanded(l, refused ? 0 : l.held.empty() ? kFetchWaitMs : kGapWaitMs);
        // A lane whose head is refused fetches nothing, so its quiet says
        // nothing of the consumer.
        if (!refused) {
            CheckStuck(l);
        }
        DeliverReady(l);
        NoteWaiting(index, l.held.size());
        if (!l.held.empty()) {
            KeepHeld(l);
        }
        const bool blocked = !l.held.empty() && l.held.begin()->second.attempts > 0;
        std::lock_guard<std::mutex> lock(l.handMutex);
        if (l.blocked != blocked) {
            l.blocked = blocked;
            l.fetchCv.notify_one();
        }
    }
}
