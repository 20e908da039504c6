#include "CBridge.h"

#include <ace/Log_Msg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus_pub.h"

namespace {

// Start-up requests are tried again and again: while a fresh cluster elects
// its leader each gets a short wait, not the client's default five seconds.
jsOptions* StartupWait() {
    static jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 1000;
    return &jo;
}

const char kConsumer[] = "bridge";
const char kHdrSrc[] = "Orvane-Src";
const char kHdrType[] = "Orvane-Type";
const char kHdrNode[] = "Orvane-Node";
// JetStream refuses a message whose stream's last message id is not this one.
const char kHdrExpectLast[] = "Nats-Expected-Last-Msg-Id";
const int64_t kNsPerMs = 1000000;
// A publish retried later than this after its first try could be stored
// twice; the window outlasts any retry the bridge makes in a normal outage.
const int64_t kDuplicateWindowNs = 10LL * 60 * 1000 * kNsPerMs;

std::string StreamOf(const std::string& node) {
    return "ORVANE_" + node;
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

CBridge::CBridge(const CBridgeConfig& cfg) : cfg_(cfg), conn_(cfg) {}

CBridge::~CBridge() {
    // The bridge runs until it is killed; nothing stops its threads.
    for (std::thread& t : threads_) {
        t.detach();
    }
}

int64_t CBridge::NowMs() {
    return CBridgeConnection::NowMs();
}

void CBridge::Beat(size_t thread) {
    conn_.Beat(thread);
}

int CBridge::TakeQueues() {
    int count = ICB_QueEnumCount();
    if (count <= 0) {
        ACE_ERROR((LM_ERROR, "CBridge::Start \tthe bus has no queues\n"));
        return -1;
    }
    handleNames_.assign(count + 1, std::string());
    for (int i = 0; i < count; ++i) {
        ICB_QueInfo_t info;
        if (ICB_QueEnum(i, &info) == 0 && info.handle > 0 && info.handle <= count) {
            handleNames_[info.handle] = info.name;
            handles_[info.name] = info.handle;
        }
    }
    for (const CBridgePlacement& p : cfg_.queues) {
        if (handles_.count(p.queue) == 0) {
            ACE_ERROR(
                (LM_ERROR, "CBridge::Start \tqueue %s is not on this bus\n", p.queue.c_str()));
            return -1;
        }
        if (p.node == cfg_.node) {
            continue;
        }
        StandIn si;
        si.queue = p.queue;
        si.node = p.node;
        si.subject = "orvane." + p.node + "." + p.queue;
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

// Every host's stream is made by whichever bridge comes first, so that
// messages for a host whose bridge has not started yet are kept for it.
int CBridge::EnsureStreams() {
    for (const std::string& node : cfg_.nodes) {
        std::string name = StreamOf(node);
        std::string subject = "orvane." + node + ".>";
        const char* subjects[] = {subject.c_str()};
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = name.c_str();
        sc.Subjects = subjects;
        sc.SubjectsLen = 1;
        sc.Retention = js_WorkQueuePolicy;
        sc.Storage = js_FileStorage;
        sc.Replicas = cfg_.replicas;
        sc.Duplicates = kDuplicateWindowNs;
        for (int attempt = 1;; ++attempt) {
            jsStreamInfo* si = nullptr;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            natsStatus s = js_GetStreamInfo(&si, js_, name.c_str(), StartupWait(), &jerr);
            if (s == NATS_NOT_FOUND) {
                s = js_AddStream(&si, js_, &sc, StartupWait(), &jerr);
            }
            jsStreamInfo_Destroy(si);
            if (s == NATS_OK) {
                break;
            }
            if (attempt == 1 || attempt % 20 == 0) {
                ACE_DEBUG((LM_DEBUG, "CBridge::Start \tstream %s not ready\t%s\t%d\t%s\n",
                           name.c_str(), natsStatus_GetText(s), static_cast<int>(jerr),
                           nats_GetLastError(nullptr)));
            }
            SleepMs(500);
        }
    }
    return 0;
}

int CBridge::EnsureConsumer() {
    stream_ = StreamOf(cfg_.node);
    std::string filter = "orvane." + cfg_.node + ".>";
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = kConsumer;
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = static_cast<int64_t>(cfg_.ackWaitMs) * kNsPerMs;
    cc.MaxDeliver = -1;
    cc.MaxAckPending = static_cast<int64_t>(cfg_.fetchBatch) * 4;
    cc.FilterSubject = filter.c_str();
    cc.DeliverPolicy = js_DeliverAll;
    for (int attempt = 1;; ++attempt) {
        jsConsumerInfo* ci = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus s =
            js_GetConsumerInfo(&ci, js_, stream_.c_str(), kConsumer, StartupWait(), &jerr);
        if (s == NATS_NOT_FOUND) {
            s = js_AddConsumer(&ci, js_, stream_.c_str(), &cc, StartupWait(), &jerr);
        }
        if (s == NATS_OK) {
            // Everything at or below the acknowledgement floor was delivered
            // by an earlier run; what lies above it may come again.
            expected_ = ci->AckFloor.Stream + 1;
            jsConsumerInfo_Destroy(ci);
            break;
        }
        jsConsumerInfo_Destroy(ci);
        if (attempt == 1 || attempt % 20 == 0) {
            ACE_DEBUG((LM_DEBUG, "CBridge::Start \tconsumer not ready\t%s\t%s\n",
                       natsStatus_GetText(s), nats_GetLastError(nullptr)));
        }
        SleepMs(500);
    }
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js_, stream_.c_str(), nullptr, nullptr) == NATS_OK &&
        si->State.FirstSeq > expected_) {
        expected_ = si->State.FirstSeq;
    }
    jsStreamInfo_Destroy(si);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream_.c_str();
    so.Consumer = kConsumer;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    for (int attempt = 1;; ++attempt) {
        natsStatus s = js_PullSubscribe(&sub_, js_, filter.c_str(), kConsumer, nullptr, &so, &jerr);
        if (s == NATS_OK) {
            break;
        }
        if (attempt == 1 || attempt % 20 == 0) {
            ACE_DEBUG((LM_DEBUG, "CBridge::Start \tcannot subscribe\t%s\t%s\n",
                       natsStatus_GetText(s), nats_GetLastError(nullptr)));
        }
        SleepMs(500);
    }
    ACE_DEBUG((LM_DEBUG, "CBridge::Start \tconsuming %s from sequence %Q\n", stream_.c_str(),
               static_cast<ACE_UINT64>(expected_)));
    return 0;
}

int CBridge::Start() {
    if (TakeQueues() != 0 || conn_.Open(OnPubAck, this) != 0 || conn_.CheckMaxPayload() != 0) {
        return -1;
    }
    js_ = conn_.jetStream();
    if (EnsureStreams() != 0 || EnsureConsumer() != 0) {
        return -1;
    }
    char prefix[96];
    std::snprintf(
        prefix, sizeof prefix, "%s-%d-%" PRIx64 "-", cfg_.node.c_str(), static_cast<int>(getpid()),
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    idPrefix_ = prefix;
    // With two hosts this bridge alone publishes to the other's stream, so
    // each message can name the one before it: one lost in a failover (its
    // answer times out) then makes JetStream refuse those sent after it
    // until it is sent again, instead of storing them ahead of it.
    chain_ = cfg_.nodes.size() == 2;
    // Threads are added in the order of their beat numbers: stand-ins, the
    // retry thread, the receive thread.
    for (size_t i = 0; i < standIns_.size() + 2; ++i) {
        conn_.AddThread();
    }
    for (size_t i = 0; i < standIns_.size(); ++i) {
        threads_.emplace_back([this, i] { StandInLoop(i); });
    }
    threads_.emplace_back([this] { RetryLoop(); });
    threads_.emplace_back([this] { ReceiveLoop(); });
    return 0;
}

void CBridge::Run() {
    conn_.Run();
}

// ---- Sending side ----

void CBridge::StandInLoop(size_t index) {
    const StandIn& si = standIns_[index];
    std::vector<char> buf(si.maxMsgSize > 0 ? si.maxMsgSize : 1);
    for (;;) {
        Beat(index);
        {
            // Taking no more than the window from the bus leaves the rest in
            // the stand-in queue, whose senders see it fill while NATS is away.
            std::unique_lock<std::mutex> lock(pubMutex_);
            // While a message waits to be sent again nothing new goes out,
            // so that the retried one is stored before what came after it.
            if (!pubRoom_.wait_for(lock, std::chrono::milliseconds(200), [this] {
                    return inFlight_ < cfg_.publishWindow && failed_.empty();
                })) {
                continue;
            }
            ++inFlight_;
        }
        ICB_IncomingMsg_t m;
        if (icb_WaitMsgTimed(si.handle, &m, buf.data(), static_cast<int>(buf.size()), 200) != 0) {
            int e = errno;
            {
                std::lock_guard<std::mutex> lock(pubMutex_);
                --inFlight_;
            }
            if (e != EAGAIN) {
                ACE_ERROR((LM_ERROR, "CBridge::StandIn \twait failed\t%s\t%s\n", si.queue.c_str(),
                           icb_ErrorText(e)));
                SleepMs(1000);
            }
            continue;
        }
        int len = m.length < static_cast<int>(buf.size()) ? m.length : static_cast<int>(buf.size());
        Publish(si, m.srcHandle, m.msgType, buf.data(), len);
    }
}

void CBridge::Publish(const StandIn& si, int srcHandle, int msgType, const void* data, int len) {
    std::string src;
    if (srcHandle > 0 && srcHandle < static_cast<int>(handleNames_.size())) {
        src = handleNames_[srcHandle];
    }
    char type[16];
    std::snprintf(type, sizeof type, "%d", msgType);
    // The id, the place in the order and the hand-over to the client go
    // together, so that the client sends the messages in the order of their
    // chain of expected ids.
    std::lock_guard<std::mutex> sending(sendMutex_);
    std::string id = idPrefix_ + std::to_string(nextId_.fetch_add(1));
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, si.subject.c_str(), nullptr, static_cast<const char*>(data), len) !=
            NATS_OK ||
        natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str()) != NATS_OK ||
        (!src.empty() && natsMsgHeader_Set(msg, kHdrSrc, src.c_str()) != NATS_OK) ||
        natsMsgHeader_Set(msg, kHdrType, type) != NATS_OK ||
        natsMsgHeader_Set(msg, kHdrNode, cfg_.node.c_str()) != NATS_OK ||
        (chain_ && !lastId_[si.node].empty() &&
         natsMsgHeader_Set(msg, kHdrExpectLast, lastId_[si.node].c_str()) != NATS_OK)) {
        ACE_ERROR((LM_ERROR,
                   "CBridge::Publish \tlost: no memory for a message\ttype %d\tfrom %s\tto %s\n",
                   msgType, src.c_str(), si.queue.c_str()));
        natsMsg_Destroy(msg);
        std::lock_guard<std::mutex> lock(pubMutex_);
        --inFlight_;
        pubRoom_.notify_one();
        return;
    }
    lastId_[si.node] = id;
    {
        std::lock_guard<std::mutex> lock(pubMutex_);
        order_[msg] = nextOrder_++;
        conn_.NoteWaiting(CBridgeConnection::kPublishing, static_cast<int64_t>(order_.size()));
    }
    Republish(msg);
}

// Hands msg to the client's asynchronous publishing; what the client does not
// take waits for the retry thread.
void CBridge::Republish(natsMsg* msg) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = cfg_.publishTimeoutMs;
    natsMsg* keep = msg;
    {
        std::lock_guard<std::mutex> lock(pubMutex_);
        ++unanswered_;
    }
    if (js_PublishMsgAsync(js_, &msg, &po) != NATS_OK && msg != nullptr) {
        std::lock_guard<std::mutex> lock(pubMutex_);
        --unanswered_;
        retry_[order_[keep]] = keep;
        failed_.insert(keep);
    }
}

void CBridge::OnPubAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    CBridge* self = static_cast<CBridge*>(closure);
    std::lock_guard<std::mutex> lock(self->pubMutex_);
    --self->unanswered_;
    if (pa != nullptr) {
        // Stored, or found stored by an earlier try of the same id.
        self->failed_.erase(msg);
        self->order_.erase(msg);
        self->conn_.NoteProgress();
        self->conn_.NoteWaiting(CBridgeConnection::kPublishing,
                                static_cast<int64_t>(self->order_.size()));
        natsMsg_Destroy(msg);
        --self->inFlight_;
        self->pubRoom_.notify_all();
        return;
    }
    // Not stored, or not known to be: it goes again with the same id, so that
    // JetStream drops it if the first try did land.
    self->retry_[self->order_[msg]] = msg;
    self->failed_.insert(msg);
    ++self->pubErrorsSinceLog_;
    int64_t now = NowMs();
    if (now - self->lastPubErrorLogMs_ >= 1000) {
        ACE_DEBUG((LM_DEBUG, "CBridge::Publish \tnot stored, will retry\t%d\t%s\n",
                   self->pubErrorsSinceLog_,
                   pae != nullptr && pae->ErrText != nullptr
                       ? pae->ErrText
                       : natsStatus_GetText(pae ? pae->Err : NATS_ERR)));
        self->lastPubErrorLogMs_ = now;
        self->pubErrorsSinceLog_ = 0;
    }
}

void CBridge::RetryLoop() {
    const size_t me = standIns_.size();
    for (;;) {
        Beat(me);
        SleepMs(cfg_.retryDelayMs);
        // Refused messages go again once every message sent has its answer,
        // all together in the order they came from the bus: a later one
        // refused quickly (no stream leader) then does not overtake an
        // earlier one whose answer timed out.
        std::map<uint64_t, natsMsg*> batch;
        {
            std::lock_guard<std::mutex> lock(pubMutex_);
            if (unanswered_ == 0) {
                batch.swap(retry_);
            }
        }
        // Everything before the first of the batch is stored: it may go
        // without its expectation, which a message that JetStream lost, or
        // one from elsewhere, would keep unmet for ever. The rest of the
        // batch stays chained to it.
        std::lock_guard<std::mutex> sending(sendMutex_);
        for (auto& kv : batch) {
            if (&kv == &*batch.begin()) {
                natsMsgHeader_Delete(kv.second, kHdrExpectLast);
            }
            Republish(kv.second);
        }
    }
}

// ---- Receiving side ----

void CBridge::Ack(natsMsg* msg) {
    // A lost acknowledgement brings the message again; its sequence, at or
    // below the last delivered one, then only gets the acknowledgement.
    natsMsg_Ack(msg, nullptr);
    natsMsg_Destroy(msg);
}

void CBridge::Take(natsMsg* msg) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) {
        ACE_ERROR((LM_ERROR, "CBridge::Receive \tmessage without stream metadata\t%s\n",
                   natsMsg_GetSubject(msg)));
        natsMsg_Destroy(msg);
        return;
    }
    uint64_t seq = meta->Sequence.Stream;
    jsMsgMetaData_Destroy(meta);
    if (seq < expected_) {
        Ack(msg);
        return;
    }
    auto it = held_.find(seq);
    if (it != held_.end()) {
        // A redelivery of one still held: keep the newer copy, whose
        // acknowledgement subject is the current one.
        natsMsg_Destroy(it->second.msg);
        it->second.msg = msg;
        return;
    }
    held_[seq].msg = msg;
}

CBridge::DeliverResult CBridge::Deliver(Held& h, uint64_t seq) {
    natsMsg* msg = h.msg;
    const char* subject = natsMsg_GetSubject(msg);
    const char *src = nullptr, *type = nullptr, *origin = nullptr;
    std::string prefix = "orvane." + cfg_.node + ".";
    std::string dest;
    if (std::strncmp(subject, prefix.c_str(), prefix.size()) == 0) {
        dest = subject + prefix.size();
    }
    const char* bad = nullptr;
    // A message sent without a sender queue has no sender header.
    if (natsMsgHeader_Get(msg, kHdrSrc, &src) != NATS_OK) {
        src = "";
    }
    if (natsMsgHeader_Get(msg, kHdrType, &type) != NATS_OK ||
        natsMsgHeader_Get(msg, kHdrNode, &origin) != NATS_OK) {
        bad = "no bridge headers";
    }
    const std::string* place = cfg_.NodeOf(dest);
    int destHandle = 0, srcHandle = 0, msgType = 0;
    if (bad == nullptr && (place == nullptr || *place != cfg_.node || handles_.count(dest) == 0)) {
        bad = "no such queue on this host";
    }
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
        if (handles_.count(src) == 0) {
            bad = "no such sender queue";
        } else if (srcPlace != nullptr && *srcPlace == origin) {
            srcHandle = handles_[src];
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
    destHandle = handles_[dest];
    int len = natsMsg_GetDataLength(msg);
    if (ICB_SendBuf(destHandle, srcHandle, msgType, natsMsg_GetData(msg), len) == 0) {
        if (h.lastLogMs != 0) {
            ACE_DEBUG((LM_DEBUG, "CBridge::Deliver \tdelivered after %d retries\tto %s\n",
                       h.attempts, dest.c_str()));
        }
        return kDone;
    }
    int e = errno;
    if (e == E2BIG) {
        ACE_ERROR((LM_ERROR,
                   "CBridge::Deliver \tundeliverable, dropped\ttype %d\tfrom %s\tto %s\t%s\n",
                   msgType, src, dest.c_str(), icb_ErrorText(e)));
        return kDone;
    }
    int64_t now = NowMs();
    if (h.firstFailMs == 0) {
        h.firstFailMs = now;
    }
    if (now - h.firstFailMs >= cfg_.maxAgeMs) {
        ACE_ERROR((LM_ERROR,
                   "CBridge::Deliver \tundeliverable, dropped\ttype %d\tfrom %s\tto %s\t%s\n",
                   msgType, src, dest.c_str(), icb_ErrorText(e)));
        return kDone;
    }
    ++h.attempts;
    // A receiver that is only busy takes the message within milliseconds:
    // the pause doubles from 1 ms up to retry_delay_ms, and a line is logged
    // once the refusal has lasted that long, then about every ten seconds.
    int shift = h.attempts < 12 ? h.attempts - 1 : 11;
    h.delayMs = std::min(cfg_.retryDelayMs, 1 << shift);
    if (now - h.firstFailMs >= cfg_.retryDelayMs && now - h.lastLogMs >= 10000) {
        ACE_DEBUG((LM_DEBUG, "CBridge::Deliver \tretry\tto %s\t%s\tattempt %d\n", dest.c_str(),
                   icb_ErrorText(e), h.attempts));
        h.lastLogMs = now;
    }
    return kRetry;
}

// Delivers held messages strictly in stream order, so that the last sequence
// delivered tells apart a redelivery from a new message.
void CBridge::DeliverInOrder() {
    while (!held_.empty() && held_.begin()->first == expected_) {
        Held& h = held_.begin()->second;
        if (Deliver(h, expected_) == kRetry) {
            return;
        }
        Ack(h.msg);
        held_.erase(held_.begin());
        ++expected_;
        conn_.NoteProgress();
    }
}

// The next sequence is missing from what came: either its delivery was lost
// (it comes again after the acknowledgement wait) or the stream no longer has
// it (acknowledged by an earlier run), which the stream tells.
void CBridge::SkipIfGone() {
    if (held_.empty() || held_.begin()->first <= expected_) {
        return;
    }
    int64_t now = NowMs();
    if (gapCheckedFor_ == expected_ && now - gapCheckedMs_ < cfg_.ackWaitMs) {
        return;
    }
    while (expected_ < held_.begin()->first) {
        natsMsg* sm = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus s = js_GetMsg(&sm, js_, stream_.c_str(), expected_, nullptr, &jerr);
        natsMsg_Destroy(sm);
        if (s != NATS_NOT_FOUND) {
            break;
        }
        ++expected_;
    }
    gapCheckedFor_ = expected_;
    gapCheckedMs_ = now;
}

// Messages held while a destination refuses them must not come again.
void CBridge::KeepHeld() {
    int64_t now = NowMs();
    if (now - lastKeepMs_ < cfg_.ackWaitMs / 3) {
        return;
    }
    for (auto& kv : held_) {
        natsMsg_InProgress(kv.second.msg, nullptr);
    }
    lastKeepMs_ = now;
}

void CBridge::ReceiveLoop() {
    const size_t me = standIns_.size() + 1;
    for (;;) {
        Beat(me);
        // While the head is refused nothing more is fetched. Behind a gap
        // fetching goes on, since the missing message comes again only by a
        // fetch; the consumer's limit of unacknowledged messages bounds what
        // is held then.
        bool blocked = !held_.empty() && held_.begin()->first == expected_;
        if (!blocked) {
            natsMsgList list = {nullptr, 0};
            jsErrCode jerr = static_cast<jsErrCode>(0);
            natsStatus s = natsSubscription_Fetch(&list, sub_, cfg_.fetchBatch,
                                                  held_.empty() ? 1000 : 100, &jerr);
            for (int i = 0; i < list.Count; ++i) {
                Take(list.Msgs[i]);
                list.Msgs[i] = nullptr;
            }
            natsMsgList_Destroy(&list);
            if (s != NATS_OK && s != NATS_TIMEOUT) {
                SleepMs(100);
            }
        }
        DeliverInOrder();
        SkipIfGone();
        DeliverInOrder();
        if (!held_.empty()) {
            KeepHeld();
        }
        conn_.NoteWaiting(CBridgeConnection::kDelivering, static_cast<int64_t>(held_.size()));
        if (!held_.empty() && held_.begin()->first == expected_) {
            SleepMs(held_.begin()->second.delayMs);
        }
    }
}
