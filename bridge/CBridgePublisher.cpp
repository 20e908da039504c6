#include "CBridgePublisher.h"

#include <ace/Log_Msg.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "CBridgeLayout.h"
#include "CBridgeStreams.h"
#include "bus_pub.h"

namespace {

const char kHdrSrc[] = "Orvane-Src";
const char kHdrType[] = "Orvane-Type";
const char kHdrNode[] = "Orvane-Node";
const char kHdrMsgId[] = "Nats-Msg-Id";
// The message's first id, kept when it goes again under a fresh one: the
// receiving bridge delivers each once by it.
const char kHdrFirstId[] = "Orvane-Id";
// "RUN.N": N counts the messages of this bridge's run on one subject, RUN
// tells the run apart from earlier ones.
const char kHdrSeq[] = "Orvane-Seq";
// JetStream refuses a message whose stream's last message id is not this one.
const char kHdrExpectLast[] = "Nats-Expected-Last-Msg-Id";
// Random bytes of one message id: nobody can guess the next id from those
// seen, so nobody can store it first and make JetStream take the genuine
// message for a duplicate.
const size_t kIdBytes = 16;
// How often a host whose stream may be gone is looked at.
const int64_t kStreamCheckMs = 2000;
// What a flow keeps of the messages it stored last, at most.
const size_t kKeptMessages = 4096;
const size_t kKeptBytes = 16u << 20;
// JetStream's refusal of a message whose expected last id is not the
// stream's: "wrong last msg ID: <the stream's last id>".
const char kWrongLast[] = "wrong last msg ID: ";

// A header of msg, or "" when it has none.
std::string Header(natsMsg* msg, const char* name) {
    const char* v = nullptr;
    return natsMsgHeader_Get(msg, name, &v) == NATS_OK && v != nullptr ? v : "";
}

// The destination queue of a bridge subject.
std::string QueueOf(natsMsg* msg) {
    std::string dest, src, queue;
    BridgeSplitSubject(natsMsg_GetSubject(msg), &dest, &src, &queue);
    return queue;
}

// A copy of msg with its subject, headers and data but none of what the
// client set when it sent it (its reply subject): the client takes a message
// it handed back only as a new one.
natsMsg* Clone(natsMsg* msg) {
    natsMsg* copy = nullptr;
    if (natsMsg_Create(&copy, natsMsg_GetSubject(msg), nullptr, natsMsg_GetData(msg),
                       natsMsg_GetDataLength(msg)) != NATS_OK) {
        return nullptr;
    }
    const char** keys = nullptr;
    int count = 0;
    natsMsgHeader_Keys(msg, &keys, &count);
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        const char* v = nullptr;
        ok = natsMsgHeader_Get(msg, keys[i], &v) == NATS_OK &&
             natsMsgHeader_Set(copy, keys[i], v) == NATS_OK;
    }
    free(static_cast<void*>(keys));
    if (!ok) {
        natsMsg_Destroy(copy);
        return nullptr;
    }
    return copy;
}

}  // namespace

CBridgePublisher::CBridgePublisher(const CBridgeConfig& cfg, const std::vector<std::string>& names,
                                   CBridgeConnection& conn)
    : cfg_(cfg), names_(names), conn_(conn) {}

CBridgePublisher::~CBridgePublisher() {
    // The bridge runs until it is killed; nothing stops its threads.
    for (std::thread& t : threads_) {
        t.detach();
    }
}

int CBridgePublisher::TakeStandIns() {
    for (const CBridgePlacement& p : cfg_.queues) {
        if (p.node == cfg_.node) {
            continue;
        }
        StandIn si;
        si.queue = p.queue;
        si.node = p.node;
        si.subject = BridgeSubject(p.node, cfg_.node, p.queue);
        si.handle = ICB_LocalQ(p.queue.c_str());
        if (si.handle == 0) {
            ACE_ERROR(
                (LM_ERROR, "CBridge::Start \tcannot hold stand-in queue %s\n", p.queue.c_str()));
            return -1;
        }
        ICB_QueInfo_t info;
        ICB_QueInfoH(si.handle, &info);
        si.maxMsgSize = info.maxMsgSize;
        standIns_.push_back(si);
        ACE_DEBUG((LM_DEBUG, "CBridge::Start \tstand-in\t%s\tfor host %s\n", si.queue.c_str(),
                   si.node.c_str()));
    }
    return 0;
}

void CBridgePublisher::EnsureStream(const std::string& node, bool missing) {
    for (int attempt = 1;; ++attempt) {
        bool made = false;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus s = BridgeEnsureStream(js_, cfg_, node, cfg_.node, &made);
        if (s == NATS_OK) {
            if (made && missing) {
                ACE_ERROR((LM_ERROR,
                           "CBridge::Publish \tstream %s was missing, made again: what it held "
                           "is lost\n",
                           BridgeStream(node, cfg_.node).c_str()));
            }
            return;
        }
        if (missing) {
            return;  // the retry thread looks again later
        }
        if (attempt == 1 || attempt % 20 == 0) {
            ACE_DEBUG((LM_DEBUG, "CBridge::Start \tstream %s not ready\t%s\t%d\t%s\n",
                       BridgeStream(node, cfg_.node).c_str(), natsStatus_GetText(s),
                       static_cast<int>(jerr), nats_GetLastError(nullptr)));
        }
        BridgeSleepMs(500);
    }
}

void CBridgePublisher::Start(jsCtx* js) {
    js_ = js;
    // The stream into a host is made by whichever of its two bridges comes
    // first, so that messages for a host whose bridge has not started yet
    // are kept for it.
    for (const std::string& node : cfg_.nodes) {
        if (node != cfg_.node) {
            EnsureStream(node, false);
            flows_[node];
        }
    }
    // The stand-ins', then the retry thread's and the stream watcher's.
    for (size_t i = 0; i < standIns_.size() + 2; ++i) {
        beats_.push_back(conn_.AddThread());
    }
}

void CBridgePublisher::StartThreads() {
    for (size_t i = 0; i < standIns_.size(); ++i) {
        threads_.emplace_back([this, i] { StandInLoop(i); });
    }
    threads_.emplace_back([this] { RetryLoop(); });
    threads_.emplace_back([this] { StreamCheckLoop(); });
}

std::string CBridgePublisher::NewId() {
    if (randomUsed_ + kIdBytes > random_.size()) {
        random_.resize(4096);
        size_t got = 0;
        while (got < random_.size()) {
            ssize_t n = getrandom(random_.data() + got, random_.size() - got, 0);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (errno != EINTR) {
                // Without the kernel's randomness no id could be trusted.
                // %m: ACE's text of errno, without strerror's shared buffer.
                ACE_ERROR((LM_ERROR, "CBridge::Publish \tno random bytes for message ids\t%m\n"));
                BridgeSleepMs(100);
            }
        }
        randomUsed_ = 0;
    }
    static const char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(2 * kIdBytes);
    for (size_t i = 0; i < kIdBytes; ++i) {
        unsigned char b = random_[randomUsed_ + i];
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    randomUsed_ += kIdBytes;
    return id;
}

void CBridgePublisher::StandInLoop(size_t index) {
    const StandIn& si = standIns_[index];
    std::vector<char> buf(si.maxMsgSize > 0 ? si.maxMsgSize : 1);
    for (;;) {
        conn_.Beat(beats_[index]);
        {
            // Taking no more than the window from the bus leaves the rest in
            // the stand-in queue, whose senders see it fill while NATS is away.
            std::unique_lock<std::mutex> lock(pubMutex_);
            // While a message waits to be sent again nothing new goes out,
            // so that the retried one is stored before what came after it.
            // Each destination host has a window of its own: one that
            // refuses, or whose stream is full, holds back only its own.
            Flow& f = flows_[si.node];
            if (!pubRoom_.wait_for(lock, std::chrono::milliseconds(200), [this, &f] {
                    return f.inFlight < cfg_.publishWindow && f.failed.empty();
                })) {
                continue;
            }
            ++f.inFlight;
        }
        ICB_IncomingMsg_t m;
        if (icb_WaitMsgTimed(si.handle, &m, buf.data(), static_cast<int>(buf.size()), 200) != 0) {
            int e = errno;
            {
                std::lock_guard<std::mutex> lock(pubMutex_);
                --flows_[si.node].inFlight;
            }
            if (e != EAGAIN) {
                ACE_ERROR((LM_ERROR, "CBridge::StandIn \twait failed\t%s\t%s\n", si.queue.c_str(),
                           icb_ErrorText(e)));
                BridgeSleepMs(1000);
            }
            continue;
        }
        int len = m.length < static_cast<int>(buf.size()) ? m.length : static_cast<int>(buf.size());
        Publish(si, m.srcHandle, m.msgType, buf.data(), len);
    }
}

void CBridgePublisher::Publish(const StandIn& si, int srcHandle, int msgType, const void* data,
                               int len) {
    std::string src;
    if (srcHandle > 0 && srcHandle < static_cast<int>(names_.size())) {
        src = names_[srcHandle];
    }
    char type[16];
    std::snprintf(type, sizeof type, "%d", msgType);
    // The id, the place in the order and the hand-over to the client go
    // together, so that the client sends the messages in the order of their
    // chain of expected ids.
    std::lock_guard<std::mutex> sending(sendMutex_);
    std::string id = NewId();
    if (run_.empty()) {
        run_ = NewId().substr(0, 16);
    }
    const std::string seq = run_ + "." + std::to_string(++sent_[si.subject]);
    std::string& last = lastId_[si.node];
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, si.subject.c_str(), nullptr, static_cast<const char*>(data), len) !=
            NATS_OK ||
        natsMsgHeader_Set(msg, kHdrMsgId, id.c_str()) != NATS_OK ||
        natsMsgHeader_Set(msg, kHdrFirstId, id.c_str()) != NATS_OK ||
        natsMsgHeader_Set(msg, kHdrSeq, seq.c_str()) != NATS_OK ||
        (!src.empty() && natsMsgHeader_Set(msg, kHdrSrc, src.c_str()) != NATS_OK) ||
        natsMsgHeader_Set(msg, kHdrType, type) != NATS_OK ||
        natsMsgHeader_Set(msg, kHdrNode, cfg_.node.c_str()) != NATS_OK ||
        (!last.empty() && natsMsgHeader_Set(msg, kHdrExpectLast, last.c_str()) != NATS_OK)) {
        ACE_ERROR((LM_ERROR,
                   "CBridge::Publish \tlost: no memory for a message\ttype %d\tfrom %s\tto %s\n",
                   msgType, src.c_str(), si.queue.c_str()));
        natsMsg_Destroy(msg);
        std::lock_guard<std::mutex> lock(pubMutex_);
        --flows_[si.node].inFlight;
        pubRoom_.notify_all();
        return;
    }
    last = id;
    {
        std::lock_guard<std::mutex> lock(pubMutex_);
        Pending& p = pending_[msg];
        p.order = nextOrder_++;
        p.node = si.node;
        conn_.NoteWaiting(CBridgeConnection::kPublishing, static_cast<int64_t>(pending_.size()));
    }
    Republish(msg);
}

void CBridgePublisher::DropLocked(natsMsg* msg, const char* why) {
    std::string src = Header(msg, kHdrSrc);
    ACE_ERROR((LM_ERROR,
               "CBridge::Publish \trefused by the cluster, dropped\ttype %s\tfrom %s\tto %s\t%s\n",
               Header(msg, kHdrType).c_str(), src.c_str(), QueueOf(msg).c_str(), why));
    Flow& f = FlowOf(msg);
    f.failed.erase(msg);
    --f.inFlight;
    renew_.erase(msg);
    pending_.erase(msg);
    natsMsg_Destroy(msg);
    pubRoom_.notify_all();
    conn_.NoteProgress();
    conn_.NoteWaiting(CBridgeConnection::kPublishing, static_cast<int64_t>(pending_.size()));
}

CBridgePublisher::Flow& CBridgePublisher::FlowOf(natsMsg* msg) {
    return flows_[pending_[msg].node];
}

void CBridgePublisher::RetryLocked(natsMsg* msg) {
    Flow& f = FlowOf(msg);
    if (f.retry.empty()) {
        f.retrySinceMs = BridgeNowMs();
    }
    f.retry[pending_[msg].order] = msg;
    f.failed.insert(msg);
}

// Hands msg to the client's asynchronous publishing; what the client does not
// take waits for the retry thread, or is dropped when it never could be sent.
void CBridgePublisher::Republish(natsMsg* msg) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = cfg_.publishTimeoutMs;
    natsMsg* keep = msg;
    {
        std::lock_guard<std::mutex> lock(pubMutex_);
        ++FlowOf(keep).unanswered;
    }
    natsStatus s = js_PublishMsgAsync(js_, &msg, &po);
    if (s == NATS_OK) {
        published_.store(true);
    }
    if (s != NATS_OK && msg != nullptr) {
        std::lock_guard<std::mutex> lock(pubMutex_);
        FlowOf(keep).Answered();
        if (s == NATS_MAX_PAYLOAD) {
            DropLocked(keep, "longer than the cluster's max_payload");
            return;
        }
        RetryLocked(keep);
        ++pubErrorsSinceLog_;
        int64_t now = BridgeNowMs();
        if (now - lastPubErrorLogMs_ >= 1000) {
            ACE_DEBUG((LM_DEBUG, "CBridge::Publish \tnot sent, will retry\t%d\t%s\n",
                       pubErrorsSinceLog_, natsStatus_GetText(s)));
            lastPubErrorLogMs_ = now;
            pubErrorsSinceLog_ = 0;
        }
    }
}

void CBridgePublisher::OnPubAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae,
                                void* closure) {
    CBridgePublisher* self = static_cast<CBridgePublisher*>(closure);
    std::lock_guard<std::mutex> lock(self->pubMutex_);
    Flow& f = self->FlowOf(msg);
    f.Answered();
    if (pa != nullptr && pa->Duplicate && f.failed.count(msg) == 0) {
        // Nobody but this bridge sent this id before: someone else stored a
        // message under it. Stored again under a fresh id, this one is kept.
        ACE_ERROR((LM_ERROR,
                   "CBridge::Publish \tid %s already stored by another publisher, sent again "
                   "under a new id\ttype %s\tfrom %s\tto %s\n",
                   Header(msg, kHdrMsgId).c_str(), Header(msg, kHdrType).c_str(),
                   Header(msg, kHdrSrc).c_str(), QueueOf(msg).c_str()));
        self->renew_.insert(msg);
        self->RetryLocked(msg);
        return;
    }
    if (pa != nullptr) {
        // Stored, or found stored by an earlier try of the same id.
        f.noResponders.Clear(true);
        f.failed.erase(msg);
        --f.inFlight;
        const uint64_t order = self->pending_[msg].order;
        self->pending_.erase(msg);
        self->KeepLocked(f, msg, order);
        self->pubRoom_.notify_all();
        self->conn_.NoteProgress();
        self->conn_.NoteWaiting(CBridgeConnection::kPublishing,
                                static_cast<int64_t>(self->pending_.size()));
        return;
    }
    if (pae != nullptr && pae->ErrCode == JSStreamMessageExceedsMaximumErr) {
        self->DropLocked(msg, pae->ErrText != nullptr ? pae->ErrText : "too long for the stream");
        return;
    }
    // No stream answers: in an election that passes, but the stream may
    // also have been deleted, which the retry thread looks at.
    if (pae != nullptr && (pae->Err == NATS_NO_RESPONDERS || pae->ErrCode == JSStreamNotFoundErr)) {
        self->suspect_.insert(self->pending_[msg].node);
    }
    if (pae != nullptr && pae->Err == NATS_NO_RESPONDERS) {
        f.noResponders.Seen(BridgeNowMs());
    }
    // The stream's last is one of those stored before the last: the
    // cluster lost what it had stored after it (a new leader whose copy
    // lacks them).
    if (pae != nullptr && pae->ErrCode == JSStreamWrongLastMsgIDErr && pae->ErrText != nullptr &&
        f.rewoundTo.empty()) {
        const char* at = std::strstr(pae->ErrText, kWrongLast);
        const std::string last = at != nullptr ? at + sizeof kWrongLast - 1 : "";
        size_t i = 0;
        while (i < f.stored.size() && f.stored[i].id != last) {
            ++i;
        }
        if (last.empty() || i == f.stored.size()) {
            f.lastUnknown = true;
        } else if (i + 1 < f.stored.size()) {
            f.rewoundTo = last;
        }
    }
    // Not stored, or not known to be: it goes again with the same id, so that
    // JetStream drops it if the first try did land.
    self->RetryLocked(msg);
    ++self->pubErrorsSinceLog_;
    int64_t now = BridgeNowMs();
    if (now - self->lastPubErrorLogMs_ >= 1000) {
        ACE_DEBUG((LM_DEBUG, "CBridge::Publish \tnot stored, will retry\t%d\t%s\thost %s\n",
                   self->pubErrorsSinceLog_,
                   pae != nullptr && pae->ErrText != nullptr
                       ? pae->ErrText
                       : natsStatus_GetText(pae ? pae->Err : NATS_ERR),
                   self->pending_[msg].node.c_str()));
        self->lastPubErrorLogMs_ = now;
        self->pubErrorsSinceLog_ = 0;
    }
}

void CBridgePublisher::KeepLocked(Flow& f, natsMsg* msg, uint64_t order) {
    f.stored.push_back(Flow::Kept{Header(msg, kHdrMsgId), msg, order});
    f.storedBytes += static_cast<size_t>(natsMsg_GetDataLength(msg));
    while (f.stored.size() > kKeptMessages || f.storedBytes > kKeptBytes) {
        f.storedBytes -= static_cast<size_t>(natsMsg_GetDataLength(f.stored.front().msg));
        natsMsg_Destroy(f.stored.front().msg);
        f.stored.pop_front();
    }
}

std::string CBridgePublisher::TakeBackLost(const std::string& node, Flow& f,
                                           std::map<uint64_t, natsMsg*>* batch) {
    std::string last;
    last.swap(f.rewoundTo);
    size_t from = 0;
    while (from < f.stored.size() && f.stored[from].id != last) {
        ++from;
    }
    if (last.empty() || from + 1 >= f.stored.size()) {
        return "";
    }
    const size_t lost = f.stored.size() - from - 1;
    ACE_ERROR((LM_ERROR,
               "CBridge::Publish \tthe stream into host %s lacks %d messages it had stored (its "
               "last is %s): sent again\n",
               node.c_str(), static_cast<int>(lost), last.c_str()));
    while (f.stored.size() > from + 1) {
        Flow::Kept k = f.stored.back();
        f.stored.pop_back();
        f.storedBytes -= static_cast<size_t>(natsMsg_GetDataLength(k.msg));
        // Each goes again as a new message of the client, with its id and
        // the expectation it had: the first names the stream's last.
        natsMsg* msg = Clone(k.msg);
        natsMsg_Destroy(k.msg);
        if (msg == nullptr) {
            ACE_ERROR((LM_ERROR, "CBridge::Publish \tlost: no memory for a message\tto host %s\n",
                       node.c_str()));
            continue;
        }
        Pending& p = pending_[msg];
        p.order = k.order;
        p.node = node;
        ++f.inFlight;
        f.failed.insert(msg);
        (*batch)[k.order] = msg;
    }
    return last;
}

void CBridgePublisher::Reconnected() {
    // Taken back by the retry thread, under the sending lock: the client's
    // list must not change while another thread hands it a message.
    reconnected_.store(true);
}

void CBridgePublisher::TakeBackUnanswered(bool forget) {
    // Written to a connection that is gone, these may or may not have been
    // stored; sent again with the same ids, JetStream keeps one of each.
    natsMsgList list = {nullptr, 0};
    // The client keeps no list until its first asynchronous publish, and
    // asked for it before then it fails badly.
    if (!published_.load()) {
        return;
    }
    // NATS_NOT_FOUND: the client holds none.
    if (js_PublishAsyncGetPendingList(&list, js_) != NATS_OK) {
        list.Count = 0;
    }
    std::lock_guard<std::mutex> lock(pubMutex_);
    std::map<std::string, int> taken;  // by destination host
    for (int i = 0; i < list.Count; ++i) {
        natsMsg* old = list.Msgs[i];
        natsMsg* msg = Clone(old);
        Flow& f = FlowOf(old);
        ++taken[pending_[old].node];
        if (msg == nullptr) {
            // Left with the client's copy, which the retry thread cannot send.
            ACE_ERROR((LM_ERROR,
                       "CBridge::Publish \tlost: no memory for a message\ttype %s\tfrom "
                       "%s\tto %s\n",
                       Header(old, kHdrType).c_str(), Header(old, kHdrSrc).c_str(),
                       QueueOf(old).c_str()));
            f.failed.erase(old);
            --f.inFlight;
            renew_.erase(old);
            pending_.erase(old);
            pubRoom_.notify_all();
            continue;
        }
        pending_[msg] = pending_[old];
        pending_.erase(old);
        if (renew_.erase(old) > 0) {
            renew_.insert(msg);
        }
        f.failed.erase(old);
        RetryLocked(msg);
    }
    // The client answers none of those it gave back, and under the sending
    // lock no publish is on its way. An answer it had already taken out of
    // its list may still be on its way to OnPubAck, and stays counted: the
    // retries wait for it, so that none of them overtakes that message.
    // Answers long overdue are forgotten, so that a count the client left
    // wrong cannot stop a host's flow.
    for (auto& kv : flows_) {
        Flow& f = kv.second;
        f.unanswered = forget ? 0 : std::max(0, f.unanswered - taken[kv.first]);
    }
    natsMsgList_Destroy(&list);
}

void CBridgePublisher::CheckStreams() {
    std::set<std::string> hosts;
    {
        std::lock_guard<std::mutex> lock(pubMutex_);
        int64_t now = BridgeNowMs();
        if (suspect_.empty() || now - lastStreamCheckMs_ < kStreamCheckMs) {
            return;
        }
        lastStreamCheckMs_ = now;
        hosts.swap(suspect_);
    }
    for (const std::string& node : hosts) {
        if (BridgeStreamCheck(js_, node, cfg_.node) == kStreamMissing) {
            EnsureStream(node, true);
        }
    }
}

// A look at a stream waits up to a second for its answer, and while the
// cluster elects the stream's leader it often waits that long: in a thread of
// its own, it never delays the retries that go out once the leader is there.
void CBridgePublisher::StreamCheckLoop() {
    const size_t me = standIns_.size() + 1;
    for (;;) {
        conn_.Beat(beats_[me]);
        BridgeSleepMs(cfg_.retryDelayMs);
        CheckStreams();
    }
}

void CBridgePublisher::CheckResponders() {
    std::string node;
    {
        std::lock_guard<std::mutex> lock(pubMutex_);
        const int64_t now = BridgeNowMs();
        for (auto& kv : flows_) {
            if (kv.second.noResponders.Due(now)) {
                node = kv.first;
                break;
            }
        }
        // Every stream is given its time through the next server afresh.
        for (auto& kv : flows_) {
            if (!node.empty()) {
                kv.second.noResponders.Restart(now);
            }
        }
    }
    if (!node.empty()) {
        conn_.LeaveServer("the stream into host " + node + " has answered only \"No responders\"");
    }
}

void CBridgePublisher::RetryLoop() {
    const size_t me = standIns_.size();
    for (;;) {
        conn_.Beat(beats_[me]);
        BridgeSleepMs(cfg_.retryDelayMs);
        CheckResponders();
        if (reconnected_.exchange(false)) {
            std::lock_guard<std::mutex> sending(sendMutex_);
            TakeBackUnanswered(forgetUnanswered_.exchange(false));
        }
        // Refused messages go again once every message sent to their host
        // has its answer, all together in the order they came from the bus:
        // a later one refused quickly (no stream leader) then does not
        // overtake an earlier one whose answer timed out.
        std::map<uint64_t, natsMsg*> batch;
        // By host: the id the first of the batch expects as the stream's
        // last (what was stored last), none when unknown.
        std::map<std::string, std::string> expect;
        {
            std::lock_guard<std::mutex> lock(pubMutex_);
            const int64_t now = BridgeNowMs();
            for (auto& kv : flows_) {
                // Every publish has its answer or its time-out well before
                // this: what the client still holds is taken back, so that
                // a count the client left wrong cannot stop a host's flow.
                if (kv.second.unanswered > 0 && !kv.second.retry.empty() &&
                    now - kv.second.retrySinceMs > 2LL * cfg_.publishTimeoutMs + 1000) {
                    forgetUnanswered_.store(true);
                    reconnected_.store(true);
                    kv.second.retrySinceMs = now;
                }
                Flow& f = kv.second;
                if (f.unanswered == 0 && !f.retry.empty()) {
                    std::string last;
                    if (!f.rewoundTo.empty()) {
                        last = TakeBackLost(kv.first, f, &batch);
                    }
                    if (last.empty() && !f.lastUnknown && !f.stored.empty() &&
                        f.stored.back().order < f.retry.begin()->first) {
                        last = f.stored.back().id;
                    }
                    f.lastUnknown = false;
                    if (!last.empty()) {
                        expect[kv.first] = last;
                    }
                    batch.insert(f.retry.begin(), f.retry.end());
                    f.retry.clear();
                }
            }
        }
        // Everything before the first of the batch into each host is stored:
        // the first expects the last stored as the stream's last, so that a
        // stream that lost what it stored says so; when that id is not known
        // to the stream either, it goes without an expectation, which would
        // stay unmet for ever. The rest stays chained to it. What a stream
        // lost after storing it goes first, chained to its last.
        std::set<std::string> first;
        std::lock_guard<std::mutex> sending(sendMutex_);
        for (auto& kv : batch) {
            std::string node;
            bool renew = false;
            {
                std::lock_guard<std::mutex> lock(pubMutex_);
                node = pending_[kv.second].node;
                renew = renew_.erase(kv.second) > 0;
            }
            if (renew) {
                natsMsgHeader_Set(kv.second, kHdrMsgId, NewId().c_str());
            }
            if (first.insert(node).second) {
                auto r = expect.find(node);
                if (r != expect.end()) {
                    natsMsgHeader_Set(kv.second, kHdrExpectLast, r->second.c_str());
                } else {
                    natsMsgHeader_Delete(kv.second, kHdrExpectLast);
                }
            }
            Republish(kv.second);
        }
    }
}
