#include "CBridgeStreams.h"

#include <ace/Log_Msg.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CBridgeLayout.h"

namespace {

const int64_t kNsPerMs = 1000000;
// A publish retried later than this after its first try could be stored
// twice; the window outlasts any retry the bridge makes in a normal outage.
const int64_t kDuplicateWindowMs = 10LL * 60 * 1000;
// What a stream keeps beyond max_age_ms: long enough for the receiving
// bridge to see, and log, what it must drop for its age.
const int64_t kAgeMarginMs = 60000;
const int64_t kOverlapLogMs = 60000;

}  // namespace

int64_t BridgeNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t BridgeWallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void BridgeSleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

jsOptions* BridgeShortWait() {
    static jsOptions jo = [] {
        jsOptions o;
        jsOptions_Init(&o);
        o.Wait = 1000;
        return o;
    }();
    return &jo;
}

BridgeStreamState BridgeStreamCheck(jsCtx* js, const std::string& dest, const std::string& src) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s =
        js_GetStreamInfo(&si, js, BridgeStream(dest, src).c_str(), BridgeShortWait(), &jerr);
    jsStreamInfo_Destroy(si);
    if (s == NATS_OK) {
        return kStreamThere;
    }
    return s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr ? kStreamMissing : kStreamUnknown;
}

natsStatus BridgeEnsureStream(jsCtx* js, const CBridgeConfig& cfg, const std::string& dest,
                              const std::string& src, bool* made) {
    *made = false;
    std::string name = BridgeStream(dest, src);
    std::string subject = BridgeStreamSubjects(dest, src);
    const char* subjects[] = {subject.c_str()};
    const int64_t maxAgeMs = cfg.maxAgeMs + kAgeMarginMs;
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = name.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Retention = js_WorkQueuePolicy;
    sc.Storage = js_FileStorage;
    sc.Replicas = cfg.replicas;
    sc.MaxAge = maxAgeMs * kNsPerMs;
    sc.MaxBytes = static_cast<int64_t>(cfg.streamMaxMb) * 1024 * 1024;
    sc.Discard = js_DiscardNew;
    sc.Duplicates = (kDuplicateWindowMs < maxAgeMs ? kDuplicateWindowMs : maxAgeMs) * kNsPerMs;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js, name.c_str(), BridgeShortWait(), &jerr);
    if (s == NATS_NOT_FOUND) {
        jsStreamInfo_Destroy(si);
        si = nullptr;
        s = js_AddStream(&si, js, &sc, BridgeShortWait(), &jerr);
        if (s == NATS_TIMEOUT) {
            // The answer may come late on a loaded cluster, the stream made.
            jsStreamInfo_Destroy(si);
            si = nullptr;
            s = js_GetStreamInfo(&si, js, name.c_str(), BridgeShortWait(), &jerr);
        }
        *made = s == NATS_OK;
        if (jerr == JSStreamSubjectOverlapErr) {
            // Most likely a stream of the earlier layout, one per host.
            static std::atomic<int64_t> lastLogMs{-kOverlapLogMs};
            const int64_t now = BridgeNowMs();
            if (now - lastLogMs.load() >= kOverlapLogMs) {
                lastLogMs.store(now);
                ACE_ERROR((LM_ERROR,
                           "CBridge::Start \tstream %s cannot be made: another stream holds "
                           "subjects of %s (ORVANE_%s of the earlier layout? delete it once "
                           "empty)\n",
                           name.c_str(), subject.c_str(), dest.c_str()));
            }
        }
    }
    jsStreamInfo_Destroy(si);
    return s;
}
