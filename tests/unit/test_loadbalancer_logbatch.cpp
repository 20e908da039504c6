// The servers' batched log output: ACE records reach standard error
// unchanged and in order, only when flushed, except an LM_ERROR record, which
// goes out at once with everything before it.
#include <gtest/gtest.h>

#include <ace/Log_Msg.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CLogBatch.h"
#include "bus_fixture.h"

using namespace orvane_test;

namespace {

TEST(LogBatchTest, RecordsWaitForAFlushUnlessAnErrorComes) {
    TempDir dir;
    StderrToFile err(dir.file("log"));
    CLogBatch::flush();  // not installed yet: nothing to do
    CLogBatch::install("test");
    ACE_DEBUG((LM_DEBUG, "CLoadBalancer::SendMsgToBus \t%d\n", 23));
    ACE_DEBUG((LM_TRACE, "SSW length=%d \n ", 1044));
    EXPECT_EQ(err.Text(), "");
    CLogBatch::flush();
    EXPECT_EQ(err.Text(), "CLoadBalancer::SendMsgToBus \t23\nSSW length=1044 \n ");
    ACE_DEBUG((LM_DEBUG, "first\n"));
    ACE_ERROR(
        (LM_ERROR, "CLoadBalancer::RecvMsgFromBus \t%d CLoadBalancer msg processor failed\n", 22));
    const std::string written =
        "CLoadBalancer::SendMsgToBus \t23\nSSW length=1044 \n first\n"
        "CLoadBalancer::RecvMsgFromBus \t22 CLoadBalancer msg processor failed\n";
    EXPECT_EQ(err.Text(), written);
    // After the error, records wait for a flush again; the batch is left empty.
    ACE_DEBUG((LM_DEBUG, "after the error\n"));
    EXPECT_EQ(err.Text(), written);
    CLogBatch::flush();
    EXPECT_EQ(err.Text(), written + "after the error\n");
}

// On the journal's stream, an error that comes while another record's line
// is open begins a line of its own, at its own priority; a record of the same
// priority goes on with the line, as on any stream.
TEST(LogBatchTest, OnTheJournalsStreamAnErrorBeginsItsOwnLine) {
    // In a process of its own, which runs this test again from its start:
    // the batch is installed once a process. The child writes where the
    // parent reads, named in the environment it inherits.
    TempDir dir;
    const char* given = getenv("ORVANE_TEST_JOURNAL_FILE");
    const std::string path = given != nullptr ? given : dir.file("journal");
    if (given == nullptr) {
        WriteFile(path, "");
        setenv("ORVANE_TEST_JOURNAL_FILE", path.c_str(), 1);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("JOURNAL_STREAM", stream.c_str(), 1);
            unsetenv("INVOCATION_ID");
            const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
            dup2(fd, STDERR_FILENO);
            CLogBatch::install("test");
            ACE_DEBUG((LM_DEBUG, "SSW length=%d \n ", 1044));
            ACE_DEBUG((LM_DEBUG, "SSW Task got msg\n"));
            ACE_DEBUG((LM_DEBUG, "SSW length=%d \n ", 1044));
            ACE_ERROR((LM_ERROR,
                       "CLoadBalancer::RecvMsgFromBus \t%d CLoadBalancer msg processor "
                       "failed\n",
                       28));
            CLogBatch::flush();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("ORVANE_TEST_JOURNAL_FILE");
    EXPECT_EQ(ReadFile(path),
              "<7>SSW length=1044 \n<7> SSW Task got msg\n<7>SSW length=1044 \n<7> \n"
              "<3>CLoadBalancer::RecvMsgFromBus \t28 CLoadBalancer msg processor failed\n");
}

TEST(LogBatchTest, ManyRecordsFromTwoThreadsKeepEachLineWhole) {
    TempDir dir;
    StderrToFile err(dir.file("log"));
    CLogBatch::install("test");
    // More than the buffer holds, so it is written out while filling too.
    const int kLines = 5000;
    auto writer = [](char tag) {
        for (int i = 0; i < kLines; ++i)
            ACE_DEBUG(
                (LM_DEBUG, "%c line %d of a record long enough to fill the buffer\n", tag, i));
    };
    std::atomic<bool> written{false};
    // A third thread writes out as the service thread does, while both log.
    std::thread f([&written] {
        while (!written.load())
            CLogBatch::flush();
    });
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    written = true;
    f.join();
    CLogBatch::flush();
    std::string text = err.Text();
    int next[2] = {0, 0};
    size_t lines = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "cut line at " << at;
        const std::string line = text.substr(at, end - at);
        const int t = line[0] == 'a' ? 0 : 1;
        EXPECT_EQ(line, std::string(1, line[0]) + " line " + std::to_string(next[t]) +
                            " of a record long enough to fill the buffer");
        ++next[t];
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, 2u * kLines);
}

// Whether thread tid of this process sleeps (state S in its stat file).
bool Sleeping(pid_t tid) {
    const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

TEST(LogBatchTest, ALoggingThreadDoesNotWaitForAWriteToAFullPipe) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(pipeFds[1], 2), 2);
    ASSERT_EQ(fcntl(2, F_SETFL, O_NONBLOCK), 0);
    CLogBatch::install("test");
    // Fill the pipe, so a write-out waits until the pipe is read.
    const std::string block(4096, 'x');
    size_t filled = 0;
    for (ssize_t w; (w = write(2, block.data(), block.size())) > 0;)
        filled += static_cast<size_t>(w);
    const std::string before = "before the write-out\n";
    ACE_DEBUG((LM_DEBUG, "%s", before.c_str()));
    std::atomic<pid_t> flusherTid{0};
    std::thread flusher([&flusherTid] {
        flusherTid = static_cast<pid_t>(syscall(SYS_gettid));
        CLogBatch::flush();
    });
    // The write-out waits in poll: the only place the flusher can sleep.
    const bool waiting = WaitFor(
        [&] { return flusherTid.load() != 0 && Sleeping(flusherTid.load()); }, kShortPatienceMs);
    std::atomic<bool> logged{false};
    std::thread logger([&logged] {
        ACE_DEBUG((LM_DEBUG, "while the write-out waits\n"));
        logged = true;
    });
    const bool loggedWhileWaiting = WaitFor([&] { return logged.load(); }, kShortPatienceMs);
    // Read the pipe, so the write-out ends either way, and collect what came.
    std::string text;
    auto readAvailable = [&] {
        char chunk[8192];
        for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(n));
    };
    ASSERT_EQ(fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);
    while (!WaitFor([&] { return logged.load(); }, 1))
        readAvailable();
    logger.join();
    while (!WaitFor([&] { return text.size() >= filled + before.size(); }, 1))
        readAvailable();
    flusher.join();
    CLogBatch::flush();
    readAvailable();
    ASSERT_EQ(dup2(saved, 2), 2);
    close(saved);
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(loggedWhileWaiting);
    EXPECT_EQ(text.substr(filled), before + "while the write-out waits\n");
}

// Text from other processes, as the log shows it.
TEST(LogBatchTest, PrintableEscapesWhatIsNotPrintableAndStopsBeforeAnEscapeThatDoesNotFit) {
    struct Case {
        std::string in;
        size_t outSize;
        std::string out;
    };
    const Case cases[] = {
        {"plain text, 100% ~{}", 64, "plain text, 100% ~{}"},
        {"a\nb\rc\td", 64, "a\\nb\\rc\\td"},
        {"back\\slash", 64, "back\\\\slash"},
        {std::string("\x01\x1b[2J\x7f\x80\xff", 8), 64, "\\x01\\x1b[2J\\x7f\\x80\\xff"},
        {std::string("nul\0after", 9), 64, "nul\\x00after"},
        // Room for "a\n" and the terminating zero, not for the "b".
        {"a\nb", 4, "a\\n"},
        // The escape of the newline does not fit whole: it is left out.
        {"a\nb", 3, "a"},
        {"abc", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<char> out(c.outSize, 'Z');
        const size_t n = CLogBatch::printable(c.in.data(), c.in.size(), out.data(), out.size());
        EXPECT_EQ(n, c.out.size());
        EXPECT_EQ(std::string(out.data()), c.out);
    }
}

TEST(LogBatchTest, SyslogPriorityOfEachAcePriority) {
    const std::pair<ACE_Log_Priority, int> table[] = {
        {LM_TRACE, 7},     {LM_DEBUG, 7},   {LM_INFO, 6},     {LM_NOTICE, 5},
        {LM_WARNING, 4},   {LM_ERROR, 3},   {LM_CRITICAL, 2}, {LM_ALERT, 1},
        {LM_EMERGENCY, 0}, {LM_STARTUP, 6}, {LM_SHUTDOWN, 6},
    };
    for (const auto& t : table)
        EXPECT_EQ(CLogBatch::syslogPriority(t.first), t.second) << t.first;
}

}  // namespace
