#include "CBridge.h"

#include <ace/Log_Msg.h>
#include <systemd/sd-daemon.h>

#include "CBridgeStreams.h"
#include "bus_pub.h"

namespace {

// A thread that has not turned for this long is taken as stuck.
const int64_t kStuckMs = 30000;

void SleepMs(int ms) {
    BridgeSleepMs(ms);
}

}  // namespace

CBridge::CBridge(const CBridgeConfig& cfg)
    : cfg_(cfg), publisher_(cfg, handleNames_), deliverer_(cfg, handles_) {}

CBridge::~CBridge() {}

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
    }
    return publisher_.TakeStandIns();
}

void CBridge::OnReconnected(natsConnection*, void* closure) {
    static_cast<CBridge*>(closure)->publisher_.Reconnected();
}

int CBridge::Connect() {
    natsOptions* opts = nullptr;
    std::vector<const char*> urls;
    for (const std::string& u : cfg_.natsUrls) {
        urls.push_back(u.c_str());
    }
    if (natsOptions_Create(&opts) != NATS_OK ||
        natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size())) != NATS_OK ||
        natsOptions_SetMaxReconnect(opts, -1) != NATS_OK ||
        natsOptions_SetReconnectWait(opts, 250) != NATS_OK ||
        natsOptions_SetReconnectedCB(opts, OnReconnected, this) != NATS_OK ||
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
    jo.PublishAsync.AckHandler = CBridgePublisher::OnPubAck;
    jo.PublishAsync.AckHandlerClosure = &publisher_;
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

int CBridge::Start() {
    if (TakeQueues() != 0 || Connect() != 0) {
        return -1;
    }
    publisher_.Start(js_);
    deliverer_.Start(conn_, js_);
    return 0;
}

void CBridge::Run() {
    sd_notify(0, "READY=1");
    ACE_DEBUG((LM_DEBUG, "CBridge::Run \tready\thost %s\n", cfg_.node.c_str()));
    uint64_t usec = 0;
    int periodMs = 1000;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec / 2000 < 1000) {
        periodMs = static_cast<int>(usec / 2000) > 0 ? static_cast<int>(usec / 2000) : 1;
    }
    for (;;) {
        SleepMs(periodMs);
        int64_t now = BridgeNowMs();
        bool alive = publisher_.Alive(now, kStuckMs) && deliverer_.Alive(now, kStuckMs);
        // A stuck thread stops the feeding, so systemd restarts the bridge.
        if (alive) {
            sd_notify(0, "WATCHDOG=1");
        }
    }
}
