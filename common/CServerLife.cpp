#include "CServerLife.h"

#include <ace/Log_Msg.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CLogBatch.h"
#include "bus_adm.h"
#include "bus_cfg.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "orvane_cli.h"

namespace {

enum LifeState_e { LIFE_STARTING, LIFE_SERVING, LIFE_STOPPING };

// The process's one life. Its mutex orders a stop against the opening of the
// task: a stop before it ends the process at once, one after it stops the task.
std::mutex s_lock;
int s_state = LIFE_STARTING;  // under s_lock
const char* s_program = "";
const char* s_queue = "";
std::atomic<SSW_Task*> s_task{nullptr};
std::atomic<bool> s_ready{false};
// Watchdog interval the manager asked for, in microseconds; 0 for none.
uint64_t s_watchdogUsec = 0;
bool s_receiverEndSaid = false;  // signal thread only

struct PriorityName_t {
    const char* name;
    ACE_Log_Priority priority;
};

const PriorityName_t kPriorityNames[] = {
    {"trace", LM_TRACE},     {"debug", LM_DEBUG},     {"info", LM_INFO},
    {"notice", LM_NOTICE},   {"warning", LM_WARNING}, {"warn", LM_WARNING},
    {"error", LM_ERROR},     {"err", LM_ERROR},       {"critical", LM_CRITICAL},
    {"crit", LM_CRITICAL},   {"alert", LM_ALERT},     {"emergency", LM_EMERGENCY},
    {"emerg", LM_EMERGENCY},
};

sigset_t takenSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// A descriptor 0 to 2 left closed would be the next file the process opens
// (the bus file, the reactor's pipe), and log lines would be written into it.
void reserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

timespec monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

int64_t usecBetween(const timespec& from, const timespec& to) {
    return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000 +
           (static_cast<int64_t>(to.tv_nsec) - from.tv_nsec) / 1000;
}

timespec later(const timespec& t, uint64_t usec) {
    timespec r = t;
    r.tv_sec += static_cast<time_t>(usec / 1000000);
    r.tv_nsec += static_cast<long>(usec % 1000000) * 1000;
    if (r.tv_nsec >= 1000000000) {
        r.tv_sec += 1;
        r.tv_nsec -= 1000000000;
    }
    return r;
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "SIGHUP";
    }
}

void onStopSignal(int sig) {
    std::unique_lock<std::mutex> guard(s_lock);
    if (s_state == LIFE_STOPPING) return;
    const int was = s_state;
    s_state = LIFE_STOPPING;
    ACE_DEBUG((LM_NOTICE, "CServerLife::onSignal \t%s received: stops after the messages in hand\n",
               signalName(sig)));
    sd_notify(0, "STOPPING=1");
    CLogBatch::flush();
    if (was == LIFE_STARTING) {
        // No task yet, so no message in hand; main waits on the lock.
        std::fflush(stdout);
        _exit(0);
    }
    guard.unlock();
    s_task.load()->stop();
}

void onHangUp() {
    ACE_DEBUG(
        (LM_INFO, "CServerLife::onSignal \tSIGHUP received: nothing to reload, serving on\n"));
    CLogBatch::flush();
}

// Pings the manager, once the server is ready, while the receive thread
// runs. A thread that has ended never comes back: the manager's watchdog
// then ends the server, and its restart brings a listening one.
void watchdogTick() {
    if (!s_ready.load()) return;
    if (icb_SubscriptionRuns(s_task.load()->localHandle)) {
        sd_notify(0, "WATCHDOG=1");
        return;
    }
    if (s_receiverEndSaid) return;
    s_receiverEndSaid = true;
    ACE_ERROR(
        (LM_ERROR,
         "CServerLife::watchdog \tthe receive thread of %s has ended: no more watchdog pings\n",
         s_queue));
    sd_notifyf(0, "STATUS=deaf: the receive thread of %s has ended", s_queue);
}

void* signalThread(void*) {
    const sigset_t set = takenSignals();
    const uint64_t period = s_watchdogUsec / 2;
    timespec next = later(monotonicNow(), period);
    for (;;) {
        int sig;
        if (period == 0) {
            sig = sigwaitinfo(&set, nullptr);
        } else {
            // Against the clock, not per wait: a flood of signals must not
            // hold the pings back.
            const int64_t left = usecBetween(monotonicNow(), next);
            timespec wait = {0, 0};
            if (left > 0) wait = later(wait, static_cast<uint64_t>(left));
            sig = sigtimedwait(&set, nullptr, &wait);
        }
        if (sig == SIGHUP) onHangUp();
        if (sig == SIGTERM || sig == SIGINT) onStopSignal(sig);
        if (period != 0 && usecBetween(next, monotonicNow()) >= 0) {
            watchdogTick();
            next = later(monotonicNow(), period);
        }
    }
    return 0;
}

}  // namespace

void CServerLife::begin(const char* program) {
    s_program = program;
    reserveStandardDescriptors();
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) s_watchdogUsec = usec;
    const sigset_t set = takenSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A plain thread: ACE's thread start takes locks of its own, which an
    // exit of main right after (a bus that cannot be attached) destroys.
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int e = pthread_create(&thread, &attr, signalThread, nullptr);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        // Unblocked, the signals at least end the process as they always did.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        char why[128];
        ACE_ERROR((LM_ERROR, "CServerLife::begin \tno signal thread: %s\n",
                   strerror_r(e, why, sizeof why)));
    }
}

const char* const CServerLife::kLogPriorityHelp =
    "Lowest log priority written (default: every one)";

const std::vector<std::string>& CServerLife::logPriorityNames() {
    static const std::vector<std::string>* names = [] {
        auto* v = new std::vector<std::string>;
        for (const PriorityName_t& p : kPriorityNames)
            v->push_back(p.name);
        return v;
    }();
    return *names;
}

bool CServerLife::setLogPriority(const std::string& name) {
    if (name.empty()) return true;
    for (const PriorityName_t& p : kPriorityNames) {
        if (name != p.name) continue;
        // ACE's priorities are single bits in rising order: the level and
        // every bit above it stay on.
        const u_long all = (static_cast<u_long>(LM_MAX) << 1) - 1;
        ACE_LOG_MSG->priority_mask(all & ~(static_cast<u_long>(p.priority) - 1),
                                   ACE_Log_Msg::PROCESS);
        return true;
    }
    return false;
}

namespace {

// Why the task holds no queue of its own, in one line: another live process
// holds it, or the bus (or its configuration) has no queue of that name.
std::string whyNotOwn(const char* queueName) {
    char line[512];
    ShQue* q = pSegm->base != nullptr ? icb_GetQueByName(pSegm->base, queueName) : nullptr;
    if (q != nullptr) {
        icbSemQueState_t st;
        const int handle = icb_Pque2Handle(q);
        if (icbSemQueState(handle, &st) == 0 && st.live == 0) {
            // The recorded owner is the taker, unless it has not written its
            // pid yet; the semaphore knows the process that took it.
            const int pid = icb_adm_PidAlive(q->ownerPid) ? q->ownerPid : st.livePid;
            snprintf(line, sizeof line, "its queue %s is held by process %d", queueName, pid);
        } else {
            snprintf(line, sizeof line, "its queue %s cannot be taken (see the bus's lines above)",
                     queueName);
        }
        return line;
    }
    const lowCreationPrm_t* prm = icbGetSprm();
    bool configured = false;
    for (int i = 0; prm != nullptr && prm->queNames != nullptr && i < prm->numQueues; ++i)
        configured = configured || (prm->queNames[i] != nullptr &&
                                    std::strncmp(prm->queNames[i], queueName, 15) == 0);
    if (configured) {
        snprintf(line, sizeof line,
                 "the bus of %s has no queue %s: it was made from another configuration; "
                 "re-create it",
                 lowcfg_GetCfgFileName(), queueName);
    } else {
        snprintf(line, sizeof line, "the configuration %s has no queue %s", lowcfg_GetCfgFileName(),
                 queueName);
    }
    return line;
}

}  // namespace

int CServerLife::serve(SSW_Task* task, const char* queueName) {
    // A server without its own queue would serve nothing and still send (the
    // load balancer's audit, the management's start-up query): it ends here,
    // before the task is opened, saying why.
    // Kept before anything else: the task and its pools are the process's
    // for its whole life, also when it ends here.
    s_task.store(task);
    if (task->localHandle == 0) {
        const std::string why = whyNotOwn(queueName);
        ACE_ERROR((LM_ERROR, "CServerLife::serve \t%s: exits\n", why.c_str()));
        sd_notifyf(0, "STATUS=%s", why.c_str());
        CLogBatch::flush();
        std::fflush(stdout);
        return 1;
    }
    {
        std::lock_guard<std::mutex> guard(s_lock);
        s_queue = queueName;
        s_task.store(task);
        task->open(nullptr);
        s_state = LIFE_SERVING;
    }
    if (icb_SubscriptionRuns(task->localHandle)) {
        s_ready.store(true);
        sd_notifyf(0, "READY=1\nSTATUS=serving on %s", queueName);
        return -1;
    }
    sd_notifyf(0, "STATUS=not ready: bus queue %s is not its own", queueName);
    // Started by hand the server keeps the log it always had.
    // Read before the server starts its other threads.
    if (std::getenv("NOTIFY_SOCKET") != nullptr)  // NOLINT(concurrency-mt-unsafe)
        ACE_ERROR((LM_ERROR, "CServerLife::serve \tbus queue %s is not its own: never ready\n",
                   queueName));
    return -1;
}

void CServerLife::end() {
    CLogBatch::flush();
    std::fflush(stdout);
    // _exit runs no exit hook, so the bus's own end of receiving is called
    // here: it joins a receive thread that has ended (the bus was deleted under
    // it) and closes the gates of the rest. One parked in its callback for the
    // stop keeps its gate, which a zero wait leaves to it.
    icb_StopReceiving(0);
    _exit(0);
}

int CServerLife::start(int& argc, char** argv, const char* program, const char* description,
                       const char* initLine) {
    CLI::App app;
    orvane::cli::Setup(app, program, description,
                       std::string(program) + " [OPTIONS] [-busini FILE]");
    orvane::cli::AddBusOptions(app);
    std::string logPriority;
    app.add_option("--log-priority", logPriority, kLogPriorityHelp)
        ->envname("ORVANE_LOG_PRIORITY")
        ->type_name("LEVEL")
        ->check(CLI::IsMember(logPriorityNames()));
    int parsed = orvane::cli::Parse(app, argc, argv);
    if (parsed >= 0) return parsed;
    // The bus reports on standard output; line by line, so that a server that
    // is killed loses none of its lines in a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CLogBatch::install(program);
    begin(program);
    setLogPriority(logPriority);
    ACE_DEBUG((LM_DEBUG, "%s\n", initLine));
    // The bus would say only that it cannot open the bus of the file.
    const int unreadable = lowcfg_CfgFileError(lowcfg_GetCfgFileName());
    if (unreadable != 0) {
        ACE_ERROR((LM_ERROR, "CServerLife::start \tcannot read the configuration file %s: %s\n",
                   lowcfg_GetCfgFileName(), orvane::cli::SystemText(unreadable).c_str()));
        ACE_DEBUG((LM_DEBUG, "BUS init error\n"));
        CLogBatch::flush();
        return 1;
    }
    if (ICB_MainInit(&argc, argv) != 0) {
        ACE_DEBUG((LM_DEBUG, "BUS init error\n"));
        CLogBatch::flush();
        return 1;
    }
    return -1;
}
