#include "CBridgeConnection.h"

#include <ace/Log_Msg.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// A thread that has not turned for this long is taken as stuck.
const int64_t kStuckMs = 30000;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

CBridgeConnection::CBridgeConnection(const CBridgeConfig& cfg) : cfg_(cfg) {}

int64_t CBridgeConnection::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t CBridgeConnection::AddThread() {
    beats_.emplace_back(NowMs());
    return beats_.size() - 1;
}

void CBridgeConnection::Beat(size_t thread) {
    beats_[thread].store(NowMs());
}

int CBridgeConnection::Open(jsPubAckHandler ackHandler, void* closure) {
    natsOptions* opts = nullptr;
    std::vector<const char*> urls;
    for (const std::string& u : cfg_.natsUrls) {
        urls.push_back(u.c_str());
    }
    if (natsOptions_Create(&opts) != NATS_OK ||
        natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size())) != NATS_OK ||
        natsOptions_SetMaxReconnect(opts, -1) != NATS_OK ||
        natsOptions_SetReconnectWait(opts, 250) != NATS_OK ||
        natsOptions_SetName(opts, ("orvane-bridge " + cfg_.node).c_str()) != NATS_OK) {
        ACE_ERROR((LM_ERROR, "CBridge::Connect \tcannot set the client options\n"));
        natsOptions_Destroy(opts);
        return -1;
    }
    // The bridge is of no use without NATS: it waits for a server, saying so.
    for (int attempt = 1;; ++attempt) {
        natsStatus s = natsConnection_Connect(&conn_, opts);
        if (s == NATS_OK) {
            break;
        }
        if (attempt == 1 || attempt % 30 == 0) {
            ACE_DEBUG((LM_DEBUG, "CBridge::Connect \tno NATS server answers\t%s\n",
                       natsStatus_GetText(s)));
        }
        SleepMs(1000);
    }
    natsOptions_Destroy(opts);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = cfg_.publishWindow;
    jo.PublishAsync.AckHandler = ackHandler;
    jo.PublishAsync.AckHandlerClosure = closure;
    if (natsConnection_JetStream(&js_, conn_, &jo) != NATS_OK) {
        ACE_ERROR((LM_ERROR, "CBridge::Connect \tno JetStream context\n"));
        return -1;
    }
    // The server actually reached: the client picks one of the list at random.
    char url[256] = "";
    natsConnection_GetConnectedUrl(conn_, url, sizeof url);
    ACE_DEBUG((LM_DEBUG, "CBridge::Connect \tconnected\t%s\n", url));
    return 0;
}

void CBridgeConnection::Run() {
    sd_notify(0, "READY=1");
    ACE_DEBUG((LM_DEBUG, "CBridge::Run \tready\thost %s\n", cfg_.node.c_str()));
    uint64_t usec = 0;
    int periodMs = 1000;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec / 2000 < 1000) {
        periodMs = static_cast<int>(usec / 2000) > 0 ? static_cast<int>(usec / 2000) : 1;
    }
    for (;;) {
        SleepMs(periodMs);
        bool alive = true;
        int64_t now = NowMs();
        for (const std::atomic<int64_t>& beat : beats_) {
            alive = alive && now - beat.load() < kStuckMs;
        }
        // A stuck thread stops the feeding, so systemd restarts the bridge.
        if (alive) {
            sd_notify(0, "WATCHDOG=1");
        }
    }
}
