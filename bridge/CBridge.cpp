/*
 * Ties the bus's queues to NATS: it reads the bus's queue table into the two maps that publisher
 * and deliverer work from, opens the connection, and only then starts both sides' threads. Start
 * must have returned 0 before Run, which loops in the connection and does not return.
 */
#include "CBridge.h"

#include <ace/Log_Msg.h>

#include "bus_pub.h"

CBridge::CBridge(const CBridgeConfig& cfg)
    : cfg_(cfg),
      conn_(cfg),
      publisher_(cfg, handleNames_, conn_),
      deliverer_(cfg, handles_, conn_) {}

int CBridge::TakeQueues() {
    int count = ICB_QueEnumCount();
    if (count <= 0) {
        ACE_ERROR((LM_ERROR, "CBridge::Start \tthe bus has no queues\n"));
        return -1;
    }
    // Handles count from 1, so count + 1 entries let a handle be its own index: three queues use
    // slots 1 to 3 and slot 0 stays empty.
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

void CBridge::OnReconnected(void* closure) {
    static_cast<CBridge*>(closure)->publisher_.Reconnected();
}

int CBridge::Start() {
    if (TakeQueues() != 0) {
        return -1;
    }
    // Set before Open, since a reconnection can come as soon as the client has connected.
    conn_.SetReconnectHook(OnReconnected, this);
    if (conn_.Open(CBridgePublisher::OnPubAck, &publisher_) != 0 || conn_.CheckMaxPayload() != 0) {
        return -1;
    }
    publisher_.Start(conn_.jetStream());
    deliverer_.Start(conn_.connection(), conn_.jetStream());
    publisher_.StartThreads();
    deliverer_.StartThreads();
    return 0;
}

void CBridge::Run() {
    conn_.Run();
}
