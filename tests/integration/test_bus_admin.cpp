// Creation, attachment and administration of a bus on real files and real
// semaphore sets, through the library and through orvane-busadm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bus_adm.h"
#include "bus_fixture.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

// Drives bus creation, status, messaging and deletion, and checks the results in three places: the
// mapped segment, the System V semaphore sets under the test's key, and the output and exit codes
// of orvane-busadm. A test first writes a configuration through env_, then creates the bus either
// in this process, which leaves pSegm usable, or with CreateBus, after which the tests that read
// pSegm call OpenExistingShm first. A bus has one global semaphore set plus one per defined queue,
// so the three-queue configuration gives the count of 4 that recurs below. BadBusTest builds on
// this fixture to damage a finished bus before attaching to it.
class BusAdminTest : public ::testing::Test {
  protected:
    // Three queues in five slots; "dead" accepts messages while nobody holds it.
    std::string WriteThreeOfFive() {
        // Entries read name, block count, message size, and a flag for accepting messages without
        // a holder. Handles follow the order here, so alpha is 1, beta 2 and dead 3, and slots 4
        // and 5 stay undefined. Tests below rely on these handles, on beta's limit of 512 bytes
        // and on the flag of "dead".
        return env_.Write({{"alpha"}, {"beta", 50, 512}, {"dead", 0, 0, 1}}, 5);
    }
    // Creates the bus inside the test process, so that pSegm can be inspected directly afterwards.
    // Capture keeps the library's output out of the test log, and the result leaves the lambda
    // through rc.
    int CreateHere() {
        int rc = 0;
        Capture([&] { rc = OpenCfgShm(1, env_.cfgFile().c_str(), nullptr, nullptr); });
        return rc;
    }
    // googletest builds a new fixture object for each test, so each gets its own BusEnv, which
    // supplies the configuration path, the bus file path and the semaphore key.
    BusEnv env_;
};

// Pins the binary layout with literal numbers instead of recomputing it from the library's
// constants, so a change to a structure's size or to the alignment fails here. Processes map the
// same file, so such a change also affects those built with the old layout.
TEST_F(BusAdminTest, CreationLaysOutTheExample) {
    env_.Write({{"q1"}, {"q2"}, {"q3"}}, 20, 2048, 100);
    ASSERT_EQ(CreateHere(), 0);
    ShSeg* seg = pSegm->base;
    struct stat st;
    ASSERT_EQ(stat(env_.busFile().c_str(), &st), 0);
    // The blocks of the three queues end at 2164 + 3 * 208400 = 627364, and the file is that
    // rounded up to whole 4096-byte pages: 154 * 4096 = 630784.
    EXPECT_EQ(st.st_size, 630784);
    // Masks out read and write for owner and group; a bit that is left would be an execute
    // permission or access for other users. The umask may take away more without failing this
    // check.
    EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u) << "the bus file is not for every local user";
    EXPECT_STREQ(seg->magic, "QUELDRAN SHMEM");
    EXPECT_EQ(seg->version, 10116);
    EXPECT_EQ(seg->ready, 1);
    EXPECT_EQ(seg->fileSize, 630784);
    EXPECT_EQ(seg->numSlots, 20);
    EXPECT_EQ(seg->numQueues, 3);
    for (int i = 1; i <= 3; ++i) {
        ShQue* q = GetQue(seg, i);
        EXPECT_EQ(q->index, i);
        // The stride is the 2048 bytes of message room plus 36 bytes of overhead per block.
        EXPECT_EQ(q->blockStride, 2084);
        EXPECT_EQ(q->maxMsgSize, 2048);
        EXPECT_EQ(q->numBlocks, 100);
        EXPECT_EQ(q->reserved1, -1);
        EXPECT_EQ(q->flags, static_cast<uint32_t>(QUE_SEMS_OK));
        // Queues lie back to back, each taking 100 * 2084 = 208400 bytes. The first blocks are
        // therefore at 2164, 210564 and 418964 for handles 1, 2 and 3.
        EXPECT_EQ(q->firstBlock.raw(), 2164 + (i - 1) * 208400);
        // Free blocks stand in ascending address order.
        EXPECT_EQ(q->freeList.next.raw(), q->firstBlock.raw());
        // The list head's prev is the tail of the free list, the hundredth block, which lies 99
        // strides after the first.
        EXPECT_EQ(q->freeList.prev.raw(), q->firstBlock.raw() + 99 * 2084);
        // On a fresh bus the queue lock reads 1 (free), the message count 0, and SEM_LIVE 1, which
        // means that no process holds the queue; it drops to 0 when one does.
        EXPECT_EQ(ApSemGetVal(SEM_QUEUE, pSegm, i), 1);
        EXPECT_EQ(ApSemGetVal(SEM_MSG, pSegm, i), 0);
        EXPECT_EQ(ApSemGetVal(SEM_LIVE, pSegm, i), 1);
    }
    // An undefined slot can still be looked up. It has no name and no blocks, and its firstBlock
    // points just past the last defined queue's blocks: 2164 + 3 * 208400 = 627364.
    ShQue* last = GetQue(seg, 20);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->name[0], '\0');
    EXPECT_EQ(last->numBlocks, 0);
    EXPECT_EQ(last->firstBlock.raw(), 627364);
    EXPECT_EQ(ApSemGetVal(SEM_GLOBAL, pSegm, 0), 1);
    EXPECT_EQ(CountSemSets(env_.key()), 4);  // the global set and one per defined queue
}

// SEM_MSG counts waiting messages, so locking or unlocking through it would falsify the count.
// Both calls must refuse it by type, return -1 and leave the semaphores as they were, which the
// last two checks confirm.
TEST_F(BusAdminTest, MessageCountIsNoLock) {
    WriteThreeOfFive();
    ASSERT_EQ(CreateHere(), 0);
    ShQue* q = GetQue(pSegm->base, 1);
    int rc = 0;
    EXPECT_EQ(Capture([&] { rc = ApSemLock(SEM_MSG, pSegm, q); }).out,
              "ApSemLock: Error semtype <4> \n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Capture([&] { rc = ApSemUnlock(SEM_MSG, pSegm, q); }).out,
              "ApSemUnlock: Error semtype <4> \n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ApSemGetVal(SEM_MSG, pSegm, 1), 0);
    EXPECT_EQ(ApSemGetVal(SEM_QUEUE, pSegm, 1), 1);
}

TEST_F(BusAdminTest, AdminToolLifeCycle) {
    WriteThreeOfFive();
    RunResult r = Busadm(env_.cfgFile(), {"create"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Busadm(env_.cfgFile(), {"check"}).status, 0);

    r = Busadm(env_.cfgFile(), {"status"});
    EXPECT_EQ(r.status, 0);
    // num-queues reports the 5 slots, while the listing has only the 3 defined queues. The text is
    // matched as one block, so the order of the lines and the padding of names to ten characters
    // count too.
    EXPECT_NE(r.out.find("# begin sem-status. num-queues=5\n  global-sem=1\n"
                         "  que[1](alpha     ) nmsg=   0 SEMQUE=1 SEMMSG=0\n"
                         "  que[2](beta      ) nmsg=   0 SEMQUE=1 SEMMSG=0\n"
                         "  que[3](dead      ) nmsg=   0 SEMQUE=1 SEMMSG=0\n"
                         "# end of sem-status\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("que[4]"), std::string::npos);
    char keys[128];
    // The key range spans the slots, not the defined queues: five slots take key + 1 to key + 5,
    // although only the first three of those keys have a set.
    snprintf(keys, sizeof keys, "sem1_key=0x%08X\nsem2_array_keys = 0x%08X .. 0x%08X [5]\n",
             env_.key(), env_.key() + 1, env_.key() + 5);
    EXPECT_NE(r.out.find(keys), std::string::npos) << r.out;

    r = Busadm(env_.cfgFile(), {"delete"});
    EXPECT_EQ(r.status, 0);
    // The global set and the sets of the three defined queues, no more.
    EXPECT_NE(r.err.find("Removing 4 semaphores..\n"), std::string::npos) << r.err;
    EXPECT_NE(access(env_.busFile().c_str(), F_OK), 0);
    EXPECT_EQ(CountSemSets(env_.key()), 0);
    EXPECT_EQ(Busadm(env_.cfgFile(), {"check"}).status, 1);

    // Deleting twice is no error: the second run reports the absent file and still exits 0, so
    // scripts can call delete without checking first.
    r = Busadm(env_.cfgFile(), {"delete"});  // an absent bus
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("File does not exist\n"), std::string::npos) << r.err;
}

// A bus whose queues live processes hold is in use: delete names each such
// queue and its process and removes nothing (exit 1), unless forced; once
// the holders have ended, it goes.
TEST_F(BusAdminTest, DeleteOfABusInUseRemovesNothingUnlessForced) {
    WriteThreeOfFive();
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        // Each round ends with the bus deleted, so the next one has to create it again.
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        ChildProcess holders[2];
        const char* queues[2] = {"alpha", "beta"};
        std::string held[2];
        for (int i = 0; i < 2; ++i) {
            // A file of its own per round: the last round's "ready" must not count.
            const std::string out =
                env_.dir().file(std::string(queues[i]) + (force ? ".forced" : "") + ".out");
            ASSERT_TRUE(holders[i].Start({BinPath("orvane-peer"), "--queue", queues[i], "listen",
                                          "--for", "60", "-busini", env_.cfgFile()},
                                         out, out + ".err"));
            // The child must have taken its queue before delete runs; otherwise delete could find
            // the bus unused and remove it. The readiness line is the signal for that.
            ASSERT_TRUE(WaitForText(out, std::string("ready queue=") + queues[i], 20000))
                << ReadFile(out);
            held[i] = std::string("  queue ") + queues[i] + " (handle " + std::to_string(i + 1) +
                      ") is held by process " + std::to_string(holders[i].pid()) + "\n";
        }

        RunResult r = Busadm(env_.cfgFile(), {"delete"});
        EXPECT_EQ(r.status, 1) << r.err;
        for (const std::string& h : held)
            EXPECT_NE(r.err.find(h), std::string::npos) << r.err;
        // Nobody holds "dead", so it must not be named among the queues in use.
        EXPECT_EQ(r.err.find("queue dead"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing deleted"), std::string::npos) << r.err;
        EXPECT_EQ(access(env_.busFile().c_str(), F_OK), 0) << "the bus file is kept";
        EXPECT_EQ(CountSemSets(env_.key()), 4);
        if (force) {
            // The holders are still running here, so only --force can account for the success.
            r = Busadm(env_.cfgFile(), {"delete", "--force"});
        } else {
            for (ChildProcess& h : holders) {
                // SIGKILL gives the holder no chance to release its queue, so delete has to notice
                // by itself that the process has gone. Wait collects the child before delete
                // looks, and reports a death by signal as 128 plus its number, here 137.
                h.Kill(SIGKILL);
                EXPECT_EQ(h.Wait(20000), 128 + SIGKILL);
            }
            r = Busadm(env_.cfgFile(), {"delete"});
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(access(env_.busFile().c_str(), F_OK), 0);
        EXPECT_EQ(CountSemSets(env_.key()), 0);
    }
}

// Without its bus file a configuration says nothing of whose its key range's
// sets are: those that a live process uses belong to a running bus and stay,
// unless forced; once their users have ended, they go.
TEST_F(BusAdminTest, DeleteWithoutTheBusFileKeepsTheSetsOfALiveBus) {
    WriteThreeOfFive();
    char inUse[96];
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        ChildProcess holder;
        const std::string out = env_.dir().file(force ? "forced.out" : "holder.out");
        ASSERT_TRUE(holder.Start({BinPath("orvane-peer"), "--queue", "beta", "listen", "--for",
                                  "60", "-busini", env_.cfgFile()},
                                 out, env_.dir().file("holder.err")));
        ASSERT_TRUE(WaitForText(out, "ready queue=beta", 20000)) << ReadFile(out);
        // Unlinking removes only the name; the holder keeps its mapping and goes on using the
        // semaphores. With the file gone, delete has only the configured key range to work from.
        ASSERT_EQ(unlink(env_.busFile().c_str()), 0);
        // A queue's set has the bus key plus the queue's handle, so beta, handle 2, is at key + 2.
        // It is the set that the refusal must name together with the holder's process.
        snprintf(inUse, sizeof inUse, "  semaphore set 0x%08X is in use by process %d\n",
                 static_cast<unsigned>(env_.key() + 2), static_cast<int>(holder.pid()));

        RunResult r = Busadm(env_.cfgFile(), {"delete"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(inUse), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("no set removed"), std::string::npos) << r.err;
        // One set in use protects the whole range: the global set and those of the idle queues
        // stay as well.
        EXPECT_EQ(CountSemSets(env_.key()), 4);
        if (force) {
            r = Busadm(env_.cfgFile(), {"delete", "--force"});
        } else {
            holder.Kill(SIGKILL);
            EXPECT_EQ(holder.Wait(20000), 128 + SIGKILL);
            r = Busadm(env_.cfgFile(), {"delete"});
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("removed 4 semaphore sets"), std::string::npos) << r.err;
        EXPECT_EQ(CountSemSets(env_.key()), 0);
    }
}

// A create on an existing bus must fail before it touches the file. The message queued beforehand
// is the proof: it must come out unchanged after the refused create.
TEST_F(BusAdminTest, SecondCreateLeavesTheLiveBusAndItsMessages) {
    WriteThreeOfFive();
    ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
    ASSERT_EQ(Busadm(env_.cfgFile(), {"send", "dead", "--hex", "0badf00d"}).status, 0);

    RunResult r = Busadm(env_.cfgFile(), {"create"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("delete the bus first"), std::string::npos) << r.err;
    // The exit code alone would not show whether the file had been rewritten before the failure,
    // so the absence of the creation message is checked as well.
    EXPECT_EQ(r.err.find("Creating file"), std::string::npos) << "file touched: " << r.err;

    r = Busadm(env_.cfgFile(), {"recv", "dead", "--timeout", "20"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("length=4\n  0000  0b ad f0 0d\n"), std::string::npos) << r.out;
}

// recv shows the first 64 bytes of a message and says how many it left out;
// --all shows them all.
TEST_F(BusAdminTest, RecvSaysWhatItCutAndShowsAllOnRequest) {
    WriteThreeOfFive();
    ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
    // "dead" takes messages while nobody holds it.
    for (const char* size : {"64", "65", "300"})
        ASSERT_EQ(Busadm(env_.cfgFile(), {"send", "dead", "--size", size}).status, 0);
    // Takes only the first two messages; the one of 300 bytes stays queued for the --all run
    // below.
    RunResult r = Busadm(env_.cfgFile(), {"recv", "dead", "--count", "2", "--timeout", "20"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = Lines(r.out);
    // 64 bytes: a header and four rows, nothing cut; 65: four rows and the note.
    ASSERT_EQ(lines.size(), 11u) << r.out;
    EXPECT_EQ(lines[0], "type=0 from=0() length=64");
    // The --size payload counts upward from 0, so the byte at offset 0x30 is 0x30. That makes a
    // misplaced row visible.
    EXPECT_EQ(lines[4], "  0030  30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f");
    EXPECT_EQ(lines[5], "type=0 from=0() length=65");
    // Indexes follow from 5 lines for the first message (0 to 4), then a header, four rows and the
    // note for the second (5 to 10).
    EXPECT_EQ(lines[10], "  ... 1 more bytes not shown (64 of 65; --all shows every byte)");

    r = Busadm(env_.cfgFile(), {"recv", "dead", "--all", "--timeout", "20"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u + 19u) << r.out;  // 300 bytes in rows of 16
    // 300 bytes make 18 full rows and one of 12. The last row starts at 288 (0x120), and as the
    // pattern wraps at 256 its first byte is 288 - 256 = 32, or 0x20.
    EXPECT_EQ(lines[19], "  0120  20 21 22 23 24 25 26 27 28 29 2a 2b");
    EXPECT_FALSE(Contains(r.out, "not shown")) << r.out;
}

// Usage errors exit with 2, distinct from the 1 of an operation that failed; --help counts as
// success and prints to standard output.
TEST_F(BusAdminTest, ToolUsage) {
    WriteThreeOfFive();
    EXPECT_EQ(RunProgram({BinPath("orvane-busadm")}).status, 2);
    EXPECT_EQ(RunProgram({BinPath("orvane-busadm"), "frobnicate"}).status, 2);
    EXPECT_EQ(Busadm(env_.cfgFile(), {"send", "alpha"}).status, 2);  // no data given
    RunResult r = RunProgram({BinPath("orvane-busadm"), "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: orvane-busadm"), std::string::npos);
}

TEST_F(BusAdminTest, SendAndReceiveBetweenProcesses) {
    WriteThreeOfFive();
    ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
    // Unlike "dead", alpha lacks the flag for messages without a holder, so the send is refused
    // instead of being left for a later reader.
    RunResult r = Busadm(env_.cfgFile(), {"send", "alpha", "--hex", "01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no process holds the queue"), std::string::npos) << r.err;
    // One byte over beta's 512. Nobody holds beta either, yet the length is what gets reported.
    r = Busadm(env_.cfgFile(), {"send", "beta", "--size", "513"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("message too long"), std::string::npos) << r.err;

    TempDir dir;
    ChildProcess recv;
    ASSERT_TRUE(recv.Start({BinPath("orvane-busadm"), "recv", "alpha", "--count", "1", "--timeout",
                            "60", "-busini", env_.cfgFile()},
                           dir.file("out"), dir.file("err")));
    // The receiver holds the queue once its SEM_LIVE is 0; then sends succeed.
    ASSERT_EQ(OpenExistingShm(env_.cfgFile().c_str(), nullptr, nullptr), 0);
    // Polls the semaphore from this process, since starting the child does not mean that it has
    // attached yet. Sending too early would fail for want of a holder.
    ASSERT_TRUE(WaitFor([] { return ApSemGetVal(SEM_LIVE, pSegm, 1) == 0; }, 20000));
    // A queue has one holder at a time: a second reader is turned away with the holder's process
    // number, and the first must still receive the message sent next.
    r = Busadm(env_.cfgFile(), {"recv", "alpha", "--timeout", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("held by process " + std::to_string(recv.pid())), std::string::npos)
        << r.err;
    r = Busadm(env_.cfgFile(),
               {"send", "alpha", "--from", "beta", "--type", "22", "--hex", "cafe"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(recv.Wait(30000), 0);
    // The sender appears as handle 2 with its name because of --from beta; without that option the
    // sender shows as 0 with an empty name.
    EXPECT_NE(ReadFile(dir.file("out")).find("type=22 from=2(beta) length=2\n  0000  ca fe\n"),
              std::string::npos)
        << ReadFile(dir.file("out"));
}

TEST_F(BusAdminTest, FullQueueIsReported) {
    // Two blocks of 16 bytes, with the flag that lets messages in while nobody reads, so the queue
    // can be filled without a receiver.
    env_.Write({{"small", 2, 16, 1}}, 1);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
    EXPECT_EQ(Busadm(env_.cfgFile(), {"send", "small", "--size", "16"}).status, 0);
    // An empty message still occupies a block, so this one uses up the queue. Capacity is counted
    // in messages, not bytes, and the one-byte message after it finds no block.
    EXPECT_EQ(Busadm(env_.cfgFile(), {"send", "small", "--size", "0"}).status, 0);
    RunResult r = Busadm(env_.cfgFile(), {"send", "small", "--size", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("queue full"), std::string::npos) << r.err;
    r = Busadm(env_.cfgFile(), {"status"});
    EXPECT_NE(r.out.find("que[1](small     ) nmsg=   2 SEMQUE=1 SEMMSG=2\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("held=no owner=0 waiting=2 free=0 blocks=2"), std::string::npos) << r.out;
}

TEST_F(BusAdminTest, LayoutBeyondThirtyTwoBitsIsRefused) {
    // 30000 blocks of 100000 bytes need at least 3,000,000,000 bytes, which is above
    // 2,147,483,647, the largest signed 32-bit value, though still within unsigned range. Creation
    // must fail and leave neither a file nor semaphore sets behind.
    env_.Write({{"huge", 30000, 100000}}, 1);
    RunResult r = Busadm(env_.cfgFile(), {"create"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be represented"), std::string::npos) << r.err;
    EXPECT_NE(access(env_.busFile().c_str(), F_OK), 0);
    EXPECT_EQ(CountSemSets(env_.key()), 0);
}

TEST_F(BusAdminTest, SimpleBusHoldsAtMostTwoHundredQueues) {
    // This path reads no configuration, so the key has to be set by hand to keep the semaphore
    // sets within this test's own range.
    g_BUS_SEM_KEY = env_.key();
    int rc = 0;
    std::string out =
        Capture([&] { rc = CreateSimpleShm(env_.busFile().c_str(), 201, 1, 16, nullptr, 0); }).out;
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("at most 200"), std::string::npos) << out;
    EXPECT_NE(access(env_.busFile().c_str(), F_OK), 0);

    g_BUS_MAXQUES = 3;
    out = Capture([&] { rc = CreateSimpleShm(env_.busFile().c_str(), 3, 4, 10, nullptr, 0); }).out;
    ASSERT_EQ(rc, 0) << out;
    // The requested size of 10 comes back as 12, rounded up to a multiple of four.
    EXPECT_EQ(GetQue(pSegm->base, 3)->maxMsgSize, 12);
    EXPECT_EQ(GetQue(pSegm->base, 3)->numBlocks, 4);
    EXPECT_EQ(CountSemSets(env_.key()), 4);
}

// A creation with no queues prints an error line but still returns 0 and yields a usable segment.
// Its two slots are laid out and numbered from 1.
TEST_F(BusAdminTest, CreationWithoutQueuesStillLaysOutSlots) {
    lowQueSizePrm_t table[2];
    lowCreationPrm_t prm = {};
    std::string path = env_.busFile();
    // The parameter block takes a writable char pointer, hence &path[0]; path must outlive the
    // call.
    prm.shmemFile = &path[0];
    prm.maxQueues = 2;
    prm.queues = table;
    g_BUS_SEM_KEY = env_.key();
    int rc = 0;
    std::string out = Capture([&] { rc = CentralOpenShm(1, &prm, 0); }).out;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.rfind("[icb] nQues==0 error\n", 0), 0u) << out;
    EXPECT_EQ(pSegm->base->numSlots, 2);
    EXPECT_EQ(GetQue(pSegm->base, 2)->index, 2);
}

// The sample configuration, with its bus file and key moved to this test's own.
TEST_F(BusAdminTest, SampleConfigurationServesEveryTaskQueue) {
    std::string sample = ReadFile(std::string(ORVANE_SOURCE_DIR) + "/etc/bus.ini");
    const std::string path = "/run/orvane-sample/bus.shm";
    // Both settings must be present as written, because the replacements below search for them;
    // replace throws if find returns npos.
    ASSERT_NE(sample.find("shmem_file=" + path + "\n"), std::string::npos);
    ASSERT_NE(sample.find("sem_key=0x4F524200\n"), std::string::npos);
    sample.replace(sample.find(path), path.size(), env_.busFile());
    // The sample writes the key in hexadecimal and this puts it in decimal, so the configuration
    // reader has to accept both.
    sample.replace(sample.find("0x4F524200"), strlen("0x4F524200"), std::to_string(env_.key()));
    env_.WriteRaw(sample);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
    RunResult r = Busadm(env_.cfgFile(), {"status"});
    const char* tasks[] = {
        "ConnectionTask",  "ConnectionTask1", "ConnectionTask2", "ConnectionTask3",
        "ConnectionTask4", "LoadBalTask",     "TranH323Task",    "TranH323Task1",
        "TranH323Task2",   "TranH323Task3",   "TranH323Task4",   "TranSIPTask",
        "TranSIPTask1",    "TranSIPTask2",    "TranSIPTask3",    "TranSIPTask4",
        "MgtTask",         "MgtH323Task",     "MgtSIPTask"};
    for (int i = 0; i < 19; ++i) {
        char line[80];
        // The width of 10 is a minimum: MgtTask is padded, while longer names such as
        // TranH323Task1 are printed in full. The array's order is also the expected handle order,
        // from 1 to 19.
        snprintf(line, sizeof line, "  que[%d](%-10s) nmsg=   0 SEMQUE=1 SEMMSG=0\n", i + 1,
                 tasks[i]);
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    ASSERT_EQ(OpenExistingShm(env_.cfgFile().c_str(), nullptr, nullptr), 0);
    for (int i = 1; i <= 19; ++i)
        EXPECT_GE(GetQue(pSegm->base, i)->maxMsgSize, 1040);
}

// Spoils the header of a created bus (in this process), then attaches from
// another process and from this one.
class BadBusTest : public BusAdminTest {
  protected:
    // Attaches this process after creation, so that writes through pSegm->base reach the shared
    // file and are seen by the processes started later. A fatal failure here makes googletest skip
    // the test body.
    void SetUp() override {
        WriteThreeOfFive();
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        ASSERT_EQ(OpenExistingShm(env_.cfgFile().c_str(), nullptr, nullptr), 0);
    }
    // Attaches in a child through ICB_MainInit (the send command).
    RunResult AttachElsewhere() { return Busadm(env_.cfgFile(), {"send", "dead", "--hex", "01"}); }
};

TEST_F(BadBusTest, BusStillBeingLaidOut) {
    // ready is the creator's sign that the layout is complete. With it cleared, a client's attach
    // must fail with errno 11, EAGAIN on Linux, instead of using a half-built bus.
    pSegm->base->ready = 0;
    RunResult r = AttachElsewhere();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot initialize shared memory segment (slave), errno = 11\n"),
              std::string::npos)
        << r.err;
    r = Busadm(env_.cfgFile(), {"status"});  // a partial attach reports and shows what is there
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("(slave), errno = 11\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("# begin sem-status."), 0u) << r.out;
}

TEST_F(BadBusTest, OtherLayout) {
    // 10116 is the classic layout, 10118 that of a bus with fast queues;
    // 10117 was the fast layout before the senders' CPU hint.
    pSegm->base->version = 10117;
    RunResult r = AttachElsewhere();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[ICB} Bus version mismatch. Re-create bus.\n"
                         "Cannot initialize shared memory segment (slave), errno = 1000\n"),
              std::string::npos)
        << r.err;
}

TEST_F(BadBusTest, MissingSemaphoreSets) {
    // The bus file stays intact here; an attach needs the semaphore sets as well and fails without
    // them.
    RemoveSemSets(env_.key());
    RunResult r = AttachElsewhere();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[ICB] semaphores opening error. Does bus exists ?\n"), std::string::npos)
        << r.err;
}

TEST_F(BadBusTest, FileShorterThanItsHeaderSays) {
    // Beta's 50 blocks of 512 bytes alone exceed 4096, so the file now ends well before the size
    // in its header. Touching a mapped page beyond the end of a file raises SIGBUS, so the attach
    // has to compare the sizes first.
    ASSERT_EQ(truncate(env_.busFile().c_str(), 4096), 0);
    RunResult r = AttachElsewhere();
    EXPECT_EQ(r.status, 1) << "an attach must fail, not fault: " << r.out << r.err;
    EXPECT_NE(r.err.find("shorter than its header says"), std::string::npos) << r.err;
}

TEST_F(BadBusTest, MissingBusFileEndsTheProcess) {
    ASSERT_EQ(unlink(env_.busFile().c_str()), 0);
    // Covers the library's own reaction in a plain client, which ends with exit code 1 when the
    // file cannot be opened.
    RunResult r = RunProgram({BinPath("client_peer"), "take", env_.cfgFile(), "dead"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mmap.open error"), std::string::npos) << r.err;
    // The tool says so before it attaches.
    r = AttachElsewhere();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the bus file " + env_.busFile() + " of configuration " + env_.cfgFile() +
                         " does not exist"),
              std::string::npos)
        << r.err;
}

}  // namespace
