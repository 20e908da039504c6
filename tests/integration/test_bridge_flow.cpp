// orvane-bridge's publishing and delivering sides on real processes: what
// one destination queue does to the others, ages, refusals of the cluster,
// a deleted consumer or stream, forged message ids, and three hosts through
// server kills.
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bridge_hosts.h"

namespace orvane_test {
namespace {

// A client of the test's own cluster, allowed everything, as an operator or
// a stranger on the port would be.
class Client {
  public:
    explicit Client(const std::string& url) {
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.Wait = 5000;
        ok_ = natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK &&
              natsConnection_JetStream(&js_, nc_, &jo) == NATS_OK;
    }
    ~Client() {
        jsCtx_Destroy(js_);
        natsConnection_Destroy(nc_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool ok() const { return ok_; }
    natsConnection* nc() { return nc_; }
    jsCtx* js() { return js_; }

  private:
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
    bool ok_ = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Stores through js a copy of msg as a bridge published it (its subject,
// data and headers), without the headers named in drop and with those of
// set; the store's status.
natsStatus StoreCopy(jsCtx* js, natsMsg* msg, const Headers& set,
                     const std::vector<std::string>& drop) {
    natsMsg* copy = nullptr;
    natsStatus s = natsMsg_Create(&copy, natsMsg_GetSubject(msg), nullptr, natsMsg_GetData(msg),
                                  natsMsg_GetDataLength(msg));
    const char** keys = nullptr;
    int count = 0;
    if (s == NATS_OK) s = natsMsgHeader_Keys(msg, &keys, &count);
    for (int k = 0; s == NATS_OK && k < count; ++k) {
        if (std::find(drop.begin(), drop.end(), keys[k]) != drop.end()) continue;
        const char* v = nullptr;
        s = natsMsgHeader_Get(msg, keys[k], &v);
        if (s == NATS_OK) s = natsMsgHeader_Set(copy, keys[k], v);
    }
    free(static_cast<void*>(keys));
    for (const auto& kv : set)
        if (s == NATS_OK) s = natsMsgHeader_Set(copy, kv.first.c_str(), kv.second.c_str());
    jsPubAck* pa = nullptr;
    if (s == NATS_OK) s = js_PublishMsg(&pa, js, copy, nullptr, nullptr);
    jsPubAck_Destroy(pa);
    natsMsg_Destroy(copy);
    return s;
}

// The chain's check, which a copy stored out of its order would fail.
const char kExpectLast[] = "Nats-Expected-Last-Msg-Id";

class BridgeFlow : public BridgeHosts {
  protected:
    // The index of the server that host h's bridge uses now, from its log.
    int ServerOf(BridgeHost& h) {
        const std::string log = h.Log();
        int best = -1;
        size_t bestAt = 0;
        for (int i = 0; i < nats_->size(); ++i) {
            for (const std::string& line :
                 {"connected\t" + nats_->Url(i) + "\n", "reconnected to " + nats_->Url(i) + " "}) {
                size_t at = log.rfind(line);
                if (at != std::string::npos && (best < 0 || at > bestAt)) {
                    best = i;
                    bestAt = at;
                }
            }
        }
        return best;
    }
};

// Ten messages for MgtTask, which nobody holds, hold back nothing for
// LoadBalTask: its messages arrive while MgtTask's still wait (none is
// dropped: their age is a minute), and MgtTask's arrive in order once it is
// held.
TEST_F(BridgeFlow, ARefusingQueueHoldsBackOnlyItsOwnMessages) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    EXPECT_TRUE(Contains(SenderResult(StartSend(b_, "H323Task", "MgtTask", 10)), "exit 0"));
    EXPECT_TRUE(
        WaitFor([&] { return Contains(a_.Log(), "retry\tto MgtTask\tno process holds the queue"); },
                kShortPatienceMs))
        << a_.Log();
    EXPECT_TRUE(
        Contains(SenderResult(StartSend(b_, "ConnectionTask", "LoadBalTask", 5)), "exit 0"));
    EXPECT_EQ(OfSender(WaitLines(lb, 5), "ConnectionTask"), Expected("ConnectionTask", 0, 5))
        << a_.Log();
    std::string mgt = StartRecv(a_, "MgtTask", false);
    EXPECT_EQ(OfSender(WaitLines(mgt, 10), "H323Task"), Expected("H323Task", 0, 10));
    EXPECT_FALSE(Contains(a_.Log(), "dropped")) << a_.Log();
}

// max_age_ms counts from the publish: what waited in the stream longer while
// the receiving bridge was away is dropped with an error line, not
// delivered, though its queue is held; what comes after is delivered.
TEST_F(BridgeFlow, NothingOlderThanItsAgeIsDeliveredAfterAnOutage) {
    a_.extra = "max_age_ms=1500\n";
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    a_.bridge->Kill(SIGKILL);
    a_.bridge->Wait(10000);
    EXPECT_TRUE(
        Contains(SenderResult(StartSend(b_, "ConnectionTask", "LoadBalTask", 3)), "exit 0"));
    // Older than max_age_ms by the time a's bridge is back.
    WaitFor([] { return false; }, 2500);
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    for (int type : {100, 101, 102}) {
        const std::string line = "undeliverable, dropped\ttype " + std::to_string(type) +
                                 "\tfrom ConnectionTask\tto LoadBalTask\tolder than max_age_ms";
        EXPECT_TRUE(WaitFor([&] { return Contains(a_.Log(), line); }, kShortPatienceMs))
            << line << "\n"
            << a_.Log();
    }
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", 2, {"--first", "3"});
    EXPECT_TRUE(Contains(SenderResult(s), "exit 0"));
    std::vector<std::string> lines = WaitLines(lb, 2);
    EXPECT_EQ(OfSender(lines, "ConnectionTask"), Expected("ConnectionTask", 3, 2)) << a_.Log();
}

// A stream that takes only short messages: each longer one is refused for
// good and dropped with an error line naming its type, sender and
// destination, and those behind it go on; every short one arrives, in order.
TEST_F(BridgeFlow, WhatTheClusterRefusesForGoodIsDroppedAndStallsNothing) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    {
        // As an operator might: a limit on the stream from b into a.
        Client op(nats_->Url(0));
        ASSERT_TRUE(op.ok());
        jsStreamInfo* si = nullptr;
        ASSERT_EQ(js_GetStreamInfo(&si, op.js(), "ORVANE_a_b", nullptr, nullptr), NATS_OK);
        si->Config->MaxMsgSize = 700;
        jsStreamInfo* updated = nullptr;
        EXPECT_EQ(js_UpdateStream(&updated, op.js(), si->Config, nullptr, nullptr), NATS_OK);
        jsStreamInfo_Destroy(updated);
        jsStreamInfo_Destroy(si);
    }
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    const int n = 40;
    EXPECT_TRUE(
        Contains(SenderResult(StartSend(b_, "ConnectionTask", "LoadBalTask", n)), "exit 0"));
    const std::string drop = "refused by the cluster, dropped\ttype ";
    WaitFor([&] { return LineCount(lb) + CountOf(b_.Log(), drop) >= static_cast<size_t>(n); },
            kPatienceMs);
    std::vector<int> got = Numbers(Lines(ReadFile(lb)), "ConnectionTask");
    const int dropped = CountOf(b_.Log(), drop);
    EXPECT_EQ(static_cast<int>(got.size()) + dropped, n) << b_.Log();
    EXPECT_GT(dropped, 0);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_TRUE(Contains(b_.Log(), "\tfrom ConnectionTask\tto LoadBalTask\t")) << b_.Log();
    // The short ones are those with the small numbers' lengths: the first,
    // 8 bytes long, is always among them.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], 0);
}

// A consumer deleted, then the stream it reads: each is made again with a
// line at priority err, and what is sent afterwards arrives.
TEST_F(BridgeFlow, ADeletedConsumerOrStreamIsMadeAgain) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    Client op(nats_->Url(0));
    ASSERT_TRUE(op.ok());
    ASSERT_EQ(js_DeleteConsumer(op.js(), "ORVANE_a_b", "LoadBalTask", nullptr, nullptr), NATS_OK);
    EXPECT_TRUE(WaitFor(
        [&] {
            return Contains(a_.Log(), "consumer LoadBalTask of ORVANE_a_b was missing, made again");
        },
        kPatienceMs))
        << a_.Log();
    EXPECT_TRUE(
        Contains(SenderResult(StartSend(b_, "ConnectionTask", "LoadBalTask", 5)), "exit 0"));
    EXPECT_EQ(OfSender(WaitLines(lb, 5), "ConnectionTask"), Expected("ConnectionTask", 0, 5));

    ASSERT_EQ(js_DeleteStream(op.js(), "ORVANE_a_b", nullptr, nullptr), NATS_OK);
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", 5, {"--first", "5"});
    EXPECT_TRUE(Contains(SenderResult(s), "exit 0"));
    EXPECT_EQ(OfSender(WaitLines(lb, 10, 90000), "ConnectionTask"),
              Expected("ConnectionTask", 0, 10))
        << a_.Log() << "\n----\n"
        << b_.Log();
    EXPECT_TRUE(Contains(a_.Log() + b_.Log(), "stream ORVANE_a_b was missing, made again"))
        << a_.Log() << "\n----\n"
        << b_.Log();
}

// A stranger who sees one message id of bridge b stores twenty messages
// under the ids that might come next; none of b's genuine messages is taken
// for a duplicate of those.
TEST_F(BridgeFlow, ForgedIdsSuppressNoGenuineMessage) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    Client spy(nats_->Url(0));
    ASSERT_TRUE(spy.ok());
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, spy.nc(), "orvane.a.b.>"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(spy.nc()), NATS_OK);
    EXPECT_TRUE(
        Contains(SenderResult(StartSend(b_, "ConnectionTask", "LoadBalTask", 1)), "exit 0"));
    natsMsg* seen = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&seen, sub, kShortPatienceMs), NATS_OK);
    const char* id = nullptr;
    ASSERT_EQ(natsMsgHeader_Get(seen, "Nats-Msg-Id", &id), NATS_OK);
    // The guesses: the seen id with its trailing number, or its last
    // character, counted on.
    std::string base(id);
    size_t digits = base.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(base[digits - 1])))
        --digits;
    const long long next = digits < base.size() ? std::atoll(base.c_str() + digits) : 0;
    natsMsg_Destroy(seen);
    natsSubscription_Destroy(sub);
    for (int i = 1; i <= 20; ++i) {
        std::string guess = base.substr(0, digits) + std::to_string(next + i);
        natsMsg* m = nullptr;
        ASSERT_EQ(natsMsg_Create(&m, "orvane.a.b.Nowhere", nullptr, "x", 1), NATS_OK);
        natsMsgHeader_Set(m, "Nats-Msg-Id", guess.c_str());
        jsPubAck* pa = nullptr;
        EXPECT_EQ(js_PublishMsg(&pa, spy.js(), m, nullptr, nullptr), NATS_OK);
        jsPubAck_Destroy(pa);
        natsMsg_Destroy(m);
    }
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", 10, {"--first", "1"});
    EXPECT_TRUE(Contains(SenderResult(s), "exit 0"));
    EXPECT_EQ(OfSender(WaitLines(lb, 11), "ConnectionTask"), Expected("ConnectionTask", 0, 11))
        << b_.Log();
}

// The stream holds a copy of a message already delivered, as after an
// election that lost the answer to its first store and the sending bridge
// stored it again under a fresh id: the copy is not delivered a second time,
// and what comes after it still arrives, in order.
TEST_F(BridgeFlow, AStoredCopyOfADeliveredMessageIsNotDeliveredAgain) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(1));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    // What the stream keeps is gone once delivered: the copy is made of
    // what b's bridge published, as seen on the wire.
    Client op(nats_->Url(0));
    ASSERT_TRUE(op.ok());
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, op.nc(), "orvane.a.b.LoadBalTask"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(op.nc()), NATS_OK);
    EXPECT_TRUE(
        Contains(SenderResult(StartSend(b_, "ConnectionTask", "LoadBalTask", 3)), "exit 0"));
    ASSERT_TRUE(WaitLineCount(lb, 3, kPatienceMs)) << a_.Log() << b_.Log();
    natsMsg* stored = nullptr;
    for (int i = 0; i < 2; ++i) {
        natsMsg_Destroy(stored);
        stored = nullptr;
        ASSERT_EQ(natsSubscription_NextMsg(&stored, sub, kShortPatienceMs), NATS_OK);
    }
    natsSubscription_Destroy(sub);
    // The copy carries the first id of the one delivered, and no number,
    // so that only its first id tells it.
    EXPECT_EQ(StoreCopy(op.js(), stored, {{"Nats-Msg-Id", "a-fresh-id-for-the-copy"}},
                        {kExpectLast, "Orvane-Seq"}),
              NATS_OK);
    natsMsg_Destroy(stored);
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", 2, {"--first", "3"});
    EXPECT_TRUE(Contains(SenderResult(s), "exit 0"));
    WaitLines(lb, 5);
    // Quiet for a while: a late second delivery would show.
    WaitFor([] { return false; }, 1000);
    EXPECT_EQ(OfSender(Lines(ReadFile(lb)), "ConnectionTask"), Expected("ConnectionTask", 0, 5))
        << a_.Log();
    EXPECT_TRUE(Contains(a_.Log(),
                         "CBridge::Receive \tcopy of a message already delivered, "
                         "skipped\tto LoadBalTask\tfrom host b"))
        << a_.Log();
}

// Each message carries its sending bridge's run and its number in that run
// on its subject. A copy stored under a fresh first id (which the receiving
// bridge cannot tell by its id) is told by its number and skipped; a gap in
// the numbers that the stream's leader confirms is logged as messages
// missing from the stream, and what follows is delivered.
TEST_F(BridgeFlow, TheSendersNumbersTellACopyAndAGap) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(1));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    Client op(nats_->Url(0));
    ASSERT_TRUE(op.ok());
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, op.nc(), "orvane.a.b.LoadBalTask"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(op.nc()), NATS_OK);
    EXPECT_TRUE(
        Contains(SenderResult(StartSend(b_, "ConnectionTask", "LoadBalTask", 3)), "exit 0"));
    ASSERT_TRUE(WaitLineCount(lb, 3, kPatienceMs)) << a_.Log() << b_.Log();
    std::vector<natsMsg*> wire;
    for (int i = 0; i < 3; ++i) {
        natsMsg* m = nullptr;
        ASSERT_EQ(natsSubscription_NextMsg(&m, sub, kShortPatienceMs), NATS_OK);
        wire.push_back(m);
    }
    natsSubscription_Destroy(sub);
    const char* seq = nullptr;
    ASSERT_EQ(natsMsgHeader_Get(wire[1], "Orvane-Seq", &seq), NATS_OK);
    const std::string run = std::string(seq).substr(0, std::string(seq).find('.'));
    // A stored copy of a message of the wire under new ids and the given
    // number.
    int ids = 0;
    auto store = [&](natsMsg* of, const std::string& number) {
        const std::string id = "a-new-id-" + std::to_string(++ids);
        EXPECT_EQ(
            StoreCopy(op.js(), of, {{"Orvane-Id", id}, {"Nats-Msg-Id", id}, {"Orvane-Seq", number}},
                      {kExpectLast}),
            NATS_OK);
    };
    store(wire[1], seq);  // the second again, under its number: skipped
    // Numbers of another run, 2 and 3 missing: the gap.
    store(wire[2], "0123456789abcdef.1");
    store(wire[2], "0123456789abcdef.4");
    for (natsMsg* m : wire)
        natsMsg_Destroy(m);
    WaitLines(lb, 5);
    // b's run again: its numbers go on from 3.
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", 2, {"--first", "3"});
    EXPECT_TRUE(Contains(SenderResult(s), "exit 0"));
    WaitLines(lb, 7);
    // Quiet for a while: a late delivery of the copy would show.
    WaitFor([] { return false; }, 1000);
    std::vector<std::string> got = OfSender(Lines(ReadFile(lb)), "ConnectionTask");
    EXPECT_EQ(got, (std::vector<std::string>{"ConnectionTask 0 ok", "ConnectionTask 1 ok",
                                             "ConnectionTask 2 ok", "ConnectionTask 2 ok",
                                             "ConnectionTask 2 ok", "ConnectionTask 3 ok",
                                             "ConnectionTask 4 ok"}))
        << a_.Log();
    EXPECT_TRUE(Contains(a_.Log(),
                         "CBridge::Receive \tcopy of a message already delivered, "
                         "skipped\tto LoadBalTask\tfrom host b"))
        << a_.Log();
    EXPECT_TRUE(Contains(a_.Log(),
                         "CBridge::Receive \t2 messages to LoadBalTask from host b "
                         "are not in the stream before sequence"))
        << a_.Log();
}

// The cluster said it stored messages that the stream then lacks (as with
// a new leader whose copy is behind): made here by making the stream anew
// with only the first three of b's five. b's next message is refused, since
// the stream's last id is that of its third; b's bridge sends its fourth and
// fifth again, chained to the third, and then the sixth: a gets all six,
// once each.
TEST_F(BridgeFlow, WhatAStreamLostAfterStoringItIsSentAgain) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(1));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    Client op(nats_->Url(0));
    ASSERT_TRUE(op.ok());
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, op.nc(), "orvane.a.b.LoadBalTask"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(op.nc()), NATS_OK);
    EXPECT_TRUE(
        Contains(SenderResult(StartSend(b_, "ConnectionTask", "LoadBalTask", 5)), "exit 0"));
    std::vector<natsMsg*> wire;
    for (int i = 0; i < 5; ++i) {
        natsMsg* m = nullptr;
        ASSERT_EQ(natsSubscription_NextMsg(&m, sub, kPatienceMs), NATS_OK) << b_.Log();
        wire.push_back(m);
    }
    natsSubscription_Destroy(sub);
    // All five stored (the publish of each came back as stored) before the
    // stream is made anew.
    ASSERT_TRUE(WaitFor(
        [&] {
            jsStreamInfo* si = nullptr;
            bool all = js_GetStreamInfo(&si, op.js(), "ORVANE_a_b", nullptr, nullptr) == NATS_OK &&
                       si->State.Msgs == 5;
            jsStreamInfo_Destroy(si);
            return all;
        },
        kPatienceMs));
    WaitFor([] { return false; }, 300);  // the answers reach b's bridge
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, op.js(), "ORVANE_a_b", nullptr, nullptr), NATS_OK);
    ASSERT_EQ(js_DeleteStream(op.js(), "ORVANE_a_b", nullptr, nullptr), NATS_OK);
    jsStreamInfo* made = nullptr;
    ASSERT_EQ(js_AddStream(&made, op.js(), si->Config, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(made);
    jsStreamInfo_Destroy(si);
    // Stored as the first three were, without the chain's check.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(StoreCopy(op.js(), wire[i], {}, {kExpectLast}), NATS_OK) << i;
    for (natsMsg* m : wire)
        natsMsg_Destroy(m);
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", 1, {"--first", "5"});
    EXPECT_TRUE(Contains(SenderResult(s), "exit 0"));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    WaitLines(lb, 6);
    // Quiet for a while: a copy delivered late would show.
    WaitFor([] { return false; }, 1000);
    EXPECT_EQ(OfSender(Lines(ReadFile(lb)), "ConnectionTask"), Expected("ConnectionTask", 0, 6))
        << a_.Log() << "\n----\n"
        << b_.Log();
    EXPECT_TRUE(Contains(b_.Log(),
                         "CBridge::Publish \tthe stream into host a lacks 2 messages "
                         "it had stored"))
        << b_.Log();
}

// The stream into c is full (c's bridge away): b's messages for c wait in
// their stand-in while those for a go on; once c is back all arrive, in order.
TEST_F(BridgeFlow, AFullStreamHoldsBackOnlyItsOwnHost) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3, 32, true));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    {
        Client op(nats_->Url(0));
        ASSERT_TRUE(op.ok());
        jsStreamInfo* si = nullptr;
        ASSERT_EQ(js_GetStreamInfo(&si, op.js(), "ORVANE_c_b", nullptr, nullptr), NATS_OK);
        si->Config->MaxMsgs = 5;
        jsStreamInfo* updated = nullptr;
        EXPECT_EQ(js_UpdateStream(&updated, op.js(), si->Config, nullptr, nullptr), NATS_OK);
        jsStreamInfo_Destroy(updated);
        jsStreamInfo_Destroy(si);
    }
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    EXPECT_TRUE(Contains(SenderResult(StartSend(b_, "H323Task", "SipTask", 20)), "exit 0"));
    EXPECT_TRUE(
        WaitFor([&] { return Contains(b_.Log(), "not stored, will retry"); }, kShortPatienceMs))
        << b_.Log();
    EXPECT_TRUE(
        Contains(SenderResult(StartSend(b_, "ConnectionTask", "LoadBalTask", 10)), "exit 0"));
    EXPECT_EQ(OfSender(WaitLines(lb, 10), "ConnectionTask"), Expected("ConnectionTask", 0, 10))
        << b_.Log();
    ASSERT_NO_FATAL_FAILURE(StartBridge(c_));
    std::string sip = StartRecv(c_, "SipTask", false);
    std::vector<std::string> lines = WaitLines(sip, 20);
    EXPECT_EQ(OfSender(lines, "H323Task"), Expected("H323Task", 0, 20)) << b_.Log();
    EXPECT_EQ(lines.size(), 20u);
}

// Three hosts, two of them sending to a and one to b, while the server that
// a sending bridge uses is killed again and again: every message arrives
// once, in order per sender and destination, but those that the cluster
// lost after it stored them, which the receiving bridge names.
TEST_F(BridgeFlow, ThreeHostsThroughServerKillsLoseNothingUntoldRepeatAndReorderNothing) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3, 32, true));
    for (BridgeHost* h : {&a_, &b_, &c_})
        ASSERT_NO_FATAL_FAILURE(StartBridge(*h));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    std::string conn = StartRecv(b_, "ConnectionTask", false);
    const int n = 3000;
    const std::vector<std::string> pause = {"--pause-us", "3000"};
    ChildProcess* fromB = StartSend(b_, "H323Task", "LoadBalTask", n, pause);
    ChildProcess* fromC = StartSend(c_, "SipTask", "LoadBalTask", n, pause);
    ChildProcess* cToB = StartSend(c_, "LocalOnly", "ConnectionTask", n, pause);
    BridgeHost* publishers[] = {&b_, &c_, &b_};
    int kills = 0;
    for (BridgeHost* h : publishers) {
        // A kill while messages still flow: none once the senders are near
        // their end (the restarts take their time).
        if (LineCount(lb) + 600 > static_cast<size_t>(2 * n)) break;
        if (!WaitLineCount(lb, LineCount(lb) + 300, kPatienceMs)) {
            // A cluster that damaged a stream's copy may hold a flow back
            // for longer than any election: nothing to hold the bridges to.
            if (nats_->Damaged())
                GTEST_SKIP() << "a server damaged a stream:\n" << nats_->Warnings();
            FAIL() << nats_->Warnings() << a_.Log() << "\n----\n"
                   << b_.Log() << "\n----\n"
                   << c_.Log();
        }
        const int victim = ServerOf(*h);
        ASSERT_GE(victim, 0) << h->Log();
        nats_->Kill(victim, SIGKILL);
        ++kills;
        WaitFor([] { return false; }, 300);
        ASSERT_TRUE(nats_->Restart(victim));
        ASSERT_TRUE(nats_->WaitReady(kPatienceMs)) << nats_->why();
        // Caught up before the next kill, so that one leaves a quorum.
        const std::pair<const char*, const char*> lanes[] = {{"ORVANE_a_b", "LoadBalTask"},
                                                             {"ORVANE_a_c", "LoadBalTask"},
                                                             {"ORVANE_b_c", "ConnectionTask"}};
        for (const auto& l : lanes)
            orvane_nats::StreamsCurrent(nats_->UrlList(), l.first, {l.second}, 3, 30000);
    }
    // The senders end once the bus took all; 120 s for the three together.
    const auto sendersEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<std::string> sent;
    for (ChildProcess* s : {fromB, fromC, cToB}) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              sendersEnd - std::chrono::steady_clock::now())
                              .count();
        sent.push_back(SenderResult(s, static_cast<int>(std::max<int64_t>(left, 0))));
    }
    // The cluster itself can lose messages it said it stored: seen with
    // these kills on a 2-core machine, a stream whose copy on its new leader
    // lacked a run of them. The receiving bridge finds the gap in the
    // sender's numbers, confirms it at the stream's leader and logs it; the
    // sending bridge forgets a message only once the cluster said it stored
    // it, and logs any it drops. So a message may be missing only when the
    // receiving bridge said so, and the sending one dropped none.
    struct Flow {
        const std::string* file;
        BridgeHost* to;
        const char* queue;
        BridgeHost* from;
        const char* sender;
        const char* stream;
    };
    const Flow flows[] = {{&lb, &a_, "LoadBalTask", &b_, "H323Task", "ORVANE_a_b"},
                          {&lb, &a_, "LoadBalTask", &c_, "SipTask", "ORVANE_a_c"},
                          {&conn, &b_, "ConnectionTask", &c_, "-", "ORVANE_b_c"}};
    auto unstored = [](const Flow& f) {
        return MissingFromStream(f.to->Log(), f.queue, f.from->name);
    };
    WaitFor(
        [&] {
            return LineCount(lb) + unstored(flows[0]) + unstored(flows[1]) >=
                       static_cast<size_t>(2 * n) &&
                   LineCount(conn) + unstored(flows[2]) >= static_cast<size_t>(n);
        },
        90000, 100);
    // A flow held back by the cluster itself has nothing to hold the bridges
    // to: seen after these kills, a server whose copy of a stream the kill
    // cut short resets it again and again ("stream store EOF"), or a stream
    // with no leader at all for the whole wait.
    for (const Flow& f : flows) {
        const size_t got = Numbers(Lines(ReadFile(*f.file)), f.sender).size();
        if (got + static_cast<size_t>(unstored(f)) < static_cast<size_t>(n) &&
            (nats_->Damaged() ||
             orvane_nats::StreamLeaderName(nats_->UrlList(), f.stream).empty())) {
            GTEST_SKIP() << "the cluster did not recover from the kills: stream " << f.stream
                         << " held back, a server damaged a stream or it has no leader\n"
                         << orvane_nats::StreamReport(nats_->UrlList(), f.stream, {f.queue})
                         << nats_->Warnings();
        }
    }
    for (const std::string& r : sent)
        EXPECT_TRUE(Contains(r, "exit 0\n")) << r;
    int lostByCluster = 0;
    for (const Flow& f : flows) {
        const std::vector<int> got = Numbers(Lines(ReadFile(*f.file)), f.sender);
        Tally t = Count(got, n);
        const int missing = unstored(f);
        lostByCluster += missing;
        EXPECT_EQ(t.lost, missing)
            << f.sender << ": " << t.firstLost << " .. " << t.lastLost << "\narrived: " << Runs(got)
            << "\n"
            << orvane_nats::StreamReport(nats_->UrlList(), "ORVANE_a_b", {"LoadBalTask"})
            << orvane_nats::StreamReport(nats_->UrlList(), "ORVANE_a_c", {"LoadBalTask"})
            << orvane_nats::StreamReport(nats_->UrlList(), "ORVANE_b_c", {"ConnectionTask"})
            << nats_->Warnings() << a_.Log() << "\n----\n"
            << b_.Log() << "\n----\n"
            << c_.Log();
        for (const char* drop :
             {"CBridge::Publish \trefused by the cluster, dropped", "CBridge::Publish \tlost:"})
            EXPECT_FALSE(Contains(f.from->Log(), drop)) << f.from->Log();
        EXPECT_EQ(t.duplicated, 0) << f.sender << " arrived: " << Runs(got);
        EXPECT_EQ(t.reordered, 0) << f.sender << " arrived: " << Runs(got);
        EXPECT_EQ(got.size() + static_cast<size_t>(missing), static_cast<size_t>(n)) << f.sender;
    }
    EXPECT_GE(kills, 1);
    // What the receiving bridges met and mended on the way.
    int stuck = 0, diverged = 0, resent = 0;
    for (BridgeHost* h : {&a_, &b_, &c_}) {
        const std::string log = h->Log();
        stuck += Occurrences(log, "asked to step down");
        diverged += Occurrences(log, "differs from its leader's");
        resent += Occurrences(log, "messages it had stored");
    }
    std::printf(
        "three hosts: %d server kills, %d stuck consumers, %d diverged copies, %d runs lost by a "
        "stream and sent again, %d messages lost by the cluster\n",
        kills, stuck, diverged, resent, lostByCluster);
}

}  // namespace
}  // namespace orvane_test
