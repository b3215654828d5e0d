// The child's life cycle: liveness, waiting, signals, the termination ladder, closing and
// destruction.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "didorar_udazar/didorar_udazar.hpp"
#include "spawn_support.hpp"
#include "support.hpp"

using namespace didorar_udazar;

namespace {

const std::string helpers = HELPERS_DIR;

const char* const first_echild_text =
    "isalive() encountered condition where \"terminated\" is 0, but there was no child "
    "process. Did someone else call waitpid() on our process?";
const char* const dead_wait_text = "Cannot wait for dead child process.";
const char* const close_failed_text = "close() could not terminate the child using terminate()";

// Constructs a spawn. A start that fails after the fork fails inside the child, a copy of
// this test: that copy ends at once instead of running the rest of the test.
std::unique_ptr<spawn> start(const std::string& command) {
    const pid_t me = ::getpid();
    try {
        return std::make_unique<spawn>(command);
    } catch (...) {
        if (::getpid() != me) ::_exit(97);
        throw;
    }
}

// Starts a helper that prints "ready" once its signal dispositions are in place.
std::unique_ptr<spawn> start_ready(const std::string& command) {
    auto s = start(command);
    std::string out = test_support::read_until(s->fileno(), "ready");
    EXPECT_NE(out.find("ready"), std::string::npos) << out;
    return s;
}

// Waits until the process has ended, without collecting its end.
bool ended(pid_t pid, double timeout_s = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        siginfo_t si{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            si.si_pid == pid)
            return true;
        if (std::chrono::steady_clock::now() > end) return false;
        ::usleep(2000);
    }
}

// True when pid is no child of this process any more (its end was collected).
bool reaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

bool no_child_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

bool fd_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Puts another open file on the descriptor number fd, as a later open would.
void occupy(int fd) {
    int other = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    if (other != fd) {
        ASSERT_EQ(::dup2(other, fd), fd);
        ::close(other);
    }
}

// After a close that let go of fd: puts another file on that number, then ends the object by
// a second close or by its destructor. Either must reap the child and leave the file open.
void end_with_number_taken(std::unique_ptr<spawn>& s, bool by_destructor, int fd, pid_t pid) {
    occupy(fd);
    if (by_destructor) {
        s.reset();
    } else {
        EXPECT_NO_THROW(s->close());
        EXPECT_TRUE(s->closed);
        EXPECT_EQ(s->child_fd, -1);
    }
    EXPECT_TRUE(fd_open(fd));
    EXPECT_TRUE(reaped(pid));
    ::close(fd);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F>
std::string zazadiv_text(F f) {
    try {
        f();
    } catch (const ExceptionZazadiv& e) {
        return e.value;
    }
    return "(nothing raised)";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Liveness and the collected end

TEST(Isalive, RunningChildStaysRunningAndNothingChanges) {
    auto s = start("/bin/sleep 30");
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(s->isalive());
        EXPECT_FALSE(s->terminated);
        EXPECT_FALSE(s->closed);
        EXPECT_FALSE(s->status.has_value());
        EXPECT_FALSE(s->exitstatus.has_value());
        EXPECT_FALSE(s->signalstatus.has_value());
    }
    EXPECT_TRUE(s->isatty());
    EXPECT_FALSE(reaped(*s->pid));
}

TEST(Isalive, CollectsTheEndOnce) {
    struct row {
        std::string command;
        int signal_sent;  // through the object's kill, 0 for none
        int status;
        std::optional<int> exitstatus, signalstatus;
    } rows[] = {
        {"/bin/sh -c 'exit 3'", 0, 3 << 8, 3, std::nullopt},
        {"/bin/sh -c 'exit 0'", 0, 0, 0, std::nullopt},
        {"/bin/sleep 30", SIGKILL, SIGKILL, std::nullopt, SIGKILL},
        {"/bin/sleep 30", SIGTERM, SIGTERM, std::nullopt, SIGTERM},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command + " signal " + std::to_string(r.signal_sent));
        auto s = start(r.command);
        if (r.signal_sent) s->kill(r.signal_sent);
        ASSERT_TRUE(ended(*s->pid));
        EXPECT_FALSE(s->isalive());
        EXPECT_TRUE(s->terminated);
        EXPECT_EQ(s->status, std::optional<int>(r.status));
        EXPECT_EQ(s->exitstatus, r.exitstatus);
        EXPECT_EQ(s->signalstatus, r.signalstatus);
        EXPECT_TRUE(reaped(*s->pid));
        // Collected once: a further status query would find no child and fail.
        EXPECT_NO_THROW(EXPECT_FALSE(s->isalive()));
        EXPECT_EQ(zazadiv_text([&] { s->wait(); }), dead_wait_text);
        EXPECT_EQ(s->status, std::optional<int>(r.status));
    }
}

TEST(Isalive, AnotherWaitpidTakesTheEndAway) {
    auto s = start("/bin/true");
    int st = 0;
    ASSERT_EQ(::waitpid(*s->pid, &st, 0), *s->pid);
    const int fd = s->child_fd;

    EXPECT_EQ(zazadiv_text([&] { s->isalive(); }), first_echild_text);
    EXPECT_FALSE(s->terminated);
    EXPECT_FALSE(s->status.has_value());
    EXPECT_EQ(zazadiv_text([&] { s->terminate(); }), first_echild_text);
    s->delayafterclose = 0.01;
    EXPECT_EQ(zazadiv_text([&] { s->close(); }), first_echild_text);
    EXPECT_FALSE(s->closed);

    // The failed close has let go of the descriptor; its number may now be another file's.
    occupy(fd);
    s.reset();
    EXPECT_TRUE(fd_open(fd));
    ::close(fd);
}

// ---------------------------------------------------------------------------------------
// Waiting

TEST(Wait, BlocksUntilTheChildEnds) {
    struct row {
        std::string command;
        std::optional<int> result;
        int status;
        std::optional<int> signalstatus;
    } rows[] = {
        {"/bin/sh -c 'sleep 0.3; exit 0'", 0, 0, std::nullopt},
        {"/bin/sh -c 'sleep 0.3; exit 9'", 9, 9 << 8, std::nullopt},
        {"/bin/sh -c 'sleep 0.3; kill -9 $$'", std::nullopt, SIGKILL, SIGKILL},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command);
        auto s = start(r.command);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(s->wait(), r.result);
        EXPECT_GE(seconds_since(t0), 0.29);
        EXPECT_TRUE(s->terminated);
        EXPECT_EQ(s->status, std::optional<int>(r.status));
        EXPECT_EQ(s->exitstatus, r.result);
        EXPECT_EQ(s->signalstatus, r.signalstatus);
        EXPECT_TRUE(reaped(*s->pid));
        EXPECT_FALSE(s->isalive());
    }
}

TEST(Wait, EndedChildIsRecordedThenRefused) {
    auto s = start("/bin/sh -c 'exit 6'");
    ASSERT_TRUE(ended(*s->pid));
    EXPECT_EQ(zazadiv_text([&] { s->wait(); }), dead_wait_text);
    EXPECT_TRUE(s->terminated);
    EXPECT_EQ(s->exitstatus, std::optional<int>(6));
}

// Once the end of the output was met, a child that goes on running counts as alive after a
// short wait; wait() itself then blocks until the child's end.
TEST(Wait, AfterTheEndOfOutputAChildThatGoesOnIsWaitedFor) {
    auto s = start("/bin/sh -c 'sleep 0.4; exit 4'");
    s->flag_eof = true;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->isalive());
    EXPECT_LT(seconds_since(t0), 0.35);
    EXPECT_EQ(s->wait(), std::optional<int>(4));
    EXPECT_GE(seconds_since(t0), 0.39);
    EXPECT_EQ(s->exitstatus, std::optional<int>(4));
    EXPECT_TRUE(s->terminated);
    EXPECT_TRUE(reaped(*s->pid));
}

// ---------------------------------------------------------------------------------------
// Signals and the termination ladder

TEST(Kill, EndedChildGetsNothingAndItsEndIsCollected) {
    auto s = start("/bin/sh -c 'exit 2'");
    ASSERT_TRUE(ended(*s->pid));
    EXPECT_NO_THROW(s->kill(SIGTERM));
    EXPECT_TRUE(s->terminated);
    EXPECT_EQ(s->exitstatus, std::optional<int>(2));
    EXPECT_FALSE(s->signalstatus.has_value());
    EXPECT_NO_THROW(s->kill(SIGTERM));
}

TEST(Terminate, HangupEndsAChildThatRestoredItsDefault) {
    auto s = start_ready(helpers + "/child_signals hup");
    s->delayafterterminate = 1.0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->terminate());
    double took = seconds_since(t0);
    // The first rung ended it: one pause, where three rungs would take three.
    EXPECT_GE(took, 0.99);
    EXPECT_LT(took, 2.9);
    EXPECT_EQ(s->signalstatus, std::optional<int>(SIGHUP));
    EXPECT_TRUE(reaped(*s->pid));
}

TEST(Terminate, StubbornChildSurvivesUnlessForced) {
    auto s = start_ready(helpers + "/child_signals stubborn");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->terminate());
    EXPECT_GE(seconds_since(t0), 0.29);
    EXPECT_TRUE(s->isalive());
    EXPECT_FALSE(s->terminated);
    EXPECT_EQ(::kill(*s->pid, 0), 0);

    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->terminate(true));
    EXPECT_GE(seconds_since(t0), 0.39);
    EXPECT_TRUE(s->terminated);
    EXPECT_EQ(s->signalstatus, std::optional<int>(SIGKILL));
    EXPECT_FALSE(s->exitstatus.has_value());
    EXPECT_TRUE(reaped(*s->pid));
}

// ---------------------------------------------------------------------------------------
// Closing and destruction

TEST(Close, StubbornChildIsKilledByDefault) {
    auto s = start_ready(helpers + "/child_signals stubborn");
    const int fd = s->child_fd;
    s->close();
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(s->child_fd, -1);
    EXPECT_EQ(s->signalstatus, std::optional<int>(SIGKILL));
    EXPECT_TRUE(reaped(*s->pid));
    EXPECT_FALSE(fd_open(fd));
}

// A close that could not end the child has already let go of the descriptor: neither a
// later close nor the destructor may close that number again, which may be another file's.
TEST(Close, UnforcedCloseOfAStubbornChildFailsAndKeepsTheObjectOpen) {
    for (bool by_destructor : {false, true}) {
        SCOPED_TRACE(by_destructor ? "destructor" : "close");
        auto s = start_ready(helpers + "/child_signals stubborn");
        const int fd = s->child_fd;
        const pid_t pid = *s->pid;
        EXPECT_EQ(zazadiv_text([&] { s->close(false); }), close_failed_text);
        EXPECT_FALSE(s->closed);
        EXPECT_EQ(s->child_fd, -1);
        EXPECT_TRUE(s->isalive());

        end_with_number_taken(s, by_destructor, fd, pid);
        if (!by_destructor) {
            EXPECT_EQ(s->signalstatus, std::optional<int>(SIGKILL));
        }
    }
}

// A number that the close finds already closed is not the object's any more: neither a later
// close nor the destructor may close it, whatever file has taken it since.
TEST(Close, NumberClosedBehindTheObjectsBackIsNeverClosedAgain) {
    for (bool by_destructor : {false, true}) {
        SCOPED_TRACE(by_destructor ? "destructor" : "close");
        auto s = start("/bin/sleep 30");
        const int fd = s->child_fd;
        const pid_t pid = *s->pid;
        s->delayafterclose = 0.01;
        s->delayafterterminate = 0.05;
        ASSERT_EQ(::close(fd), 0);
        int err = 0;
        try {
            s->close();
        } catch (const std::system_error& e) {
            err = e.code().value();
        }
        EXPECT_EQ(err, EBADF);
        EXPECT_FALSE(s->closed);
        EXPECT_EQ(s->child_fd, -1);

        end_with_number_taken(s, by_destructor, fd, pid);
    }
}

namespace {

// The ways a close lets go of the master and still leaves the object open, its child running.
struct release_road {
    const char* what;
    std::function<void(spawn&)> fail_close;
};

const double nan_pause = std::numeric_limits<double>::quiet_NaN();

const release_road release_roads[] = {
    {"unforced close of a child that survives the signals",
     [](spawn& s) { EXPECT_EQ(zazadiv_text([&] { s.close(false); }), close_failed_text); }},
    {"NaN pause after closing",
     [](spawn& s) {
         s.delayafterclose = nan_pause;
         EXPECT_THROW(s.close(), std::invalid_argument);
     }},
    {"NaN pause after a signal",
     [](spawn& s) {
         s.delayafterterminate = nan_pause;
         EXPECT_THROW(s.close(), std::invalid_argument);
     }},
};

// What a call did to a terminal that took the released number: output it wrote, input it
// read, a size or a mode it changed. Empty when it did nothing.
std::string touched(test_support::pty_pair& other, const termios& mode) {
    std::string what;
    pollfd p{other.master, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1)
        what += "wrote \"" + test_support::read_all(other.master, 0.1) + "\" ";
    int pending = -1;
    ::ioctl(other.slave, FIONREAD, &pending);
    if (pending != 5) what += "read input (" + std::to_string(pending) + " bytes left) ";
    winsize ws{};
    ::ioctl(other.slave, TIOCGWINSZ, &ws);
    if (ws.ws_row != 24 || ws.ws_col != 80) what += "changed the size ";
    if (!test_support::same_mode(mode, other.mode())) what += "changed the mode ";
    return what;
}

}  // namespace

// Once a close has let go of the master, the number may belong to a file opened since: no
// call may read, write or configure it, each fails as on a closed descriptor.
TEST(Close, ReleasedNumberIsNeverUsedAgain) {
    const std::pair<const char*, std::function<void(spawn&)>> calls[] = {
        {"send", [](spawn& s) { s.send("x"); }},
        {"sendline", [](spawn& s) { s.sendline("x"); }},
        {"sendcontrol", [](spawn& s) { s.sendcontrol("c"); }},
        {"sendeof", [](spawn& s) { s.sendeof(); }},
        {"sendintr", [](spawn& s) { s.sendintr(); }},
        {"getecho", [](spawn& s) { s.getecho(); }},
        {"setecho", [](spawn& s) { s.setecho(false); }},
        {"waitnoecho", [](spawn& s) { s.waitnoecho(0); }},
        {"getwinsize", [](spawn& s) { s.getwinsize(); }},
        {"setwinsize", [](spawn& s) { s.setwinsize(50, 132); }},
        {"read_nonblocking", [](spawn& s) { s.read_nonblocking(100, 0); }},
        {"expect_exact", [](spawn& s) { s.expect_exact("kept", 0); }},
        {"interact",
         [](spawn& s) {
             // Typed input and the escape, so that a relay over the other file ends too.
             int in[2];
             ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
             ASSERT_EQ(::write(in[1], "abc\x1d", 4), 4);
             int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
             s.STDIN_FILENO_ = in[0];
             s.STDOUT_FILENO_ = out;
             struct closer {
                 int a, b, c;
                 ~closer() {
                     ::close(a);
                     ::close(b);
                     ::close(c);
                 }
             } guard{in[0], in[1], out};
             s.interact();
         }},
    };
    for (const auto& road : release_roads) {
        SCOPED_TRACE(road.what);
        auto s = start_ready(helpers + "/child_signals stubborn");
        const int fd = s->child_fd;
        const pid_t pid = *s->pid;
        s->delaybeforesend = 0;
        s->delayafterclose = 0.01;
        s->delayafterterminate = 0.05;
        road.fail_close(*s);
        EXPECT_FALSE(s->closed);
        EXPECT_TRUE(s->isalive());
        EXPECT_EQ(s->child_fd, -1);
        EXPECT_EQ(s->fileno(), -1);
        EXPECT_FALSE(s->isatty());

        // Held by a file of the test's own between the calls, so that no pair lands on it.
        occupy(fd);
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            // Another terminal takes the number, with a line of input waiting on it.
            test_support::pty_pair other;
            ASSERT_EQ(::dup2(other.slave, fd), fd);
            test_support::write_all(other.master, "kept\n");
            test_support::read_until(other.master, "\n", 5);  // its echo
            const termios mode = other.mode();
            int err = 0;
            try {
                call(*s);
            } catch (const std::system_error& e) {
                err = e.code().value();
            }
            EXPECT_EQ(err, EBADF);
            EXPECT_EQ(touched(other, mode), "");
            occupy(fd);
        }
        ::close(fd);

        s->delayafterclose = 0.01;
        s->delayafterterminate = 0.05;
        EXPECT_NO_THROW(s->close());
        EXPECT_TRUE(s->closed);
        EXPECT_TRUE(reaped(pid));
    }
}

TEST(Close, EndedChildPausesOnceAndIsClosed) {
    auto s = start("/bin/sh -c 'exit 5'");
    ASSERT_TRUE(ended(*s->pid));
    const int fd = s->child_fd;
    s->delayafterclose = 1.0;
    s->delayafterterminate = 5.0;  // any signal's pause would show in the time taken
    auto t0 = std::chrono::steady_clock::now();
    s->close();
    double took = seconds_since(t0);
    EXPECT_GE(took, 0.99);
    EXPECT_LT(took, 4.0);
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(s->child_fd, -1);
    EXPECT_EQ(s->fileno(), -1);
    EXPECT_FALSE(s->isatty());
    EXPECT_FALSE(s->isalive());
    EXPECT_EQ(s->exitstatus, std::optional<int>(5));
    EXPECT_FALSE(fd_open(fd));

    t0 = std::chrono::steady_clock::now();
    s->close();
    EXPECT_LT(seconds_since(t0), 0.5);
    EXPECT_TRUE(s->closed);
}

// The end of the output comes a moment before the child's end is reported: the liveness test
// and close() must still find the child's own status, not signal it. Many rounds, to meet the
// moment between the two; a child that lets go of its terminal just before it exits widens it.
TEST(AfterTheEndOfOutput, ChildThatEndsWithItsOutputKeepsItsOwnStatus) {
    const std::string scripts[] = {
        "echo started; exit 7",
        "echo started; exec </dev/null >/dev/null 2>&1; exit 7",
    };
    int wrong = 0;
    for (int round = 0; round < 400 && wrong <= 3; ++round) {
        const bool by_close = round % 2;
        const std::string& script = scripts[round / 2 % 2];
        auto s = start("/bin/sh -c '" + script + "'");
        std::string out = test_support::read_to_end(*s);
        ASSERT_NE(out.find("started"), std::string::npos) << out;
        ASSERT_TRUE(s->flag_eof);
        s->delayafterclose = 0;
        s->delayafterterminate = 0.01;
        if (by_close)
            s->close();
        else
            EXPECT_FALSE(s->isalive());
        if (s->exitstatus != std::optional<int>(7) || s->signalstatus) {
            ++wrong;
            ADD_FAILURE() << (by_close ? "close" : "isalive") << " after \"" << script
                          << "\", round " << round << ": status " << s->status.value_or(-1);
        }
    }
}

// A child that lets go of its terminal and runs on: once the end of its output was met, no
// call waits for the child's end beyond its own time-out.
TEST(AfterTheEndOfOutput, ChildThatRunsOnHoldsUpNoCall) {
    const std::string script = "echo started; exec </dev/null >/dev/null 2>&1; sleep 20";
    auto s = start("/bin/sh -c '" + script + "'");
    std::string out = test_support::read_to_end(*s);
    ASSERT_NE(out.find("started"), std::string::npos) << out;
    ASSERT_TRUE(s->flag_eof);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->isalive());
    EXPECT_LT(seconds_since(t0), 2.0);
    EXPECT_FALSE(s->terminated);

    t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(s->expect(std::vector<pattern>{std::string("never")}, 2.0), EOF_);
    EXPECT_LT(seconds_since(t0), 6.0);
    EXPECT_EQ(::kill(*s->pid, 0), 0) << "the child should still run";

    s->delayafterclose = 0.01;
    s->delayafterterminate = 0.05;
    t0 = std::chrono::steady_clock::now();
    s->close();
    EXPECT_LT(seconds_since(t0), 6.0);
    EXPECT_TRUE(s->closed);
    EXPECT_TRUE(s->terminated);
    EXPECT_TRUE(s->signalstatus.has_value());
    EXPECT_TRUE(reaped(*s->pid));

    t0 = std::chrono::steady_clock::now();
    run_result r = run("/bin/sh -c '" + script + "'", 2.0, true);
    EXPECT_LT(seconds_since(t0), 8.0);
    EXPECT_NE(r.output.find("started"), std::string::npos) << r.output;
    EXPECT_FALSE(r.exitstatus.has_value());
    EXPECT_TRUE(no_child_left());
}

TEST(Close, ChildThatLetGoOfItsTerminalIsEnded) {
    auto s = start(helpers + "/child_detach");
    std::string out = test_support::read_until(s->fileno(), "detached");
    ASSERT_NE(out.find("detached"), std::string::npos) << out;
    auto before_close = std::chrono::steady_clock::now();
    s->close();
    EXPECT_LT(seconds_since(before_close), 10.0);
    EXPECT_TRUE(s->closed);
    EXPECT_TRUE(s->terminated);
    EXPECT_TRUE(s->signalstatus.has_value());
    EXPECT_TRUE(reaped(*s->pid));
}

TEST(Close, ChildThatDiedInTheMiddleOfALargeWrite) {
    auto fds = test_support::open_fds();
    // Four megabytes in one write, and SIGALRM after a second while nobody reads.
    auto s = start(helpers + "/child_flood 4000000 1");
    std::string out = test_support::read_until(s->fileno(), "xxxxxxxx");
    ASSERT_NE(out.find("xxxxxxxx"), std::string::npos);
    ASSERT_TRUE(ended(*s->pid));
    s->close();
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(s->signalstatus, std::optional<int>(SIGALRM));
    EXPECT_TRUE(reaped(*s->pid));
    EXPECT_EQ(test_support::open_fds(), fds);
}

TEST(Lifecycle, UnstartedObjectEndsEveryOperationAtOnce) {
    spawn s(std::nullopt);
    s.delayafterclose = 2.0;
    s.delayafterterminate = 2.0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.isalive());
    EXPECT_EQ(zazadiv_text([&] { s.wait(); }), dead_wait_text);
    EXPECT_NO_THROW(s.kill(SIGTERM));
    EXPECT_TRUE(s.terminate());
    EXPECT_TRUE(s.terminate(true));
    EXPECT_NO_THROW(s.close());
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_TRUE(s.closed);
    EXPECT_TRUE(s.terminated);
    EXPECT_EQ(s.fileno(), -1);
    EXPECT_FALSE(s.isatty());
    EXPECT_FALSE(s.status.has_value());
    EXPECT_FALSE(s.exitstatus.has_value());
    EXPECT_FALSE(s.signalstatus.has_value());
}

TEST(Lifecycle, DestroyingAnOpenStubbornChildKillsIt) {
    auto s = start_ready(helpers + "/child_signals stubborn");
    const pid_t pid = *s->pid;
    s->delayafterterminate = 0.05;
    s.reset();
    EXPECT_TRUE(reaped(pid));
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Whatever a pause holds, the destructor, which cannot report a failure, ends and collects
// its child.
TEST(Lifecycle, DestructorEndsItsChildWhateverAPauseHolds) {
    const std::pair<const char*, double spawn::*> pauses[] = {
        {"delayafterclose", &spawn::delayafterclose},
        {"delayafterterminate", &spawn::delayafterterminate},
    };
    for (const auto& [name, pause] : pauses) {
        SCOPED_TRACE(name);
        auto s = start_ready(helpers + "/child_signals stubborn");
        const pid_t pid = *s->pid;
        (*s).*pause = nan_pause;
        s.reset();
        int st = 0;
        errno = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        EXPECT_TRUE(r == -1 && errno == ECHILD)
            << "the child was left " << (r == 0 ? "running" : "uncollected");
        if (r == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

TEST(Lifecycle, ManyObjectsLeaveNoZombieAndNoDescriptor) {
    auto fds = test_support::open_fds();
    int not_closed = 0;
    for (int i = 0; i < 200; ++i) {
        // Ended and still running children in turn.
        auto s = start(i % 2 ? "/bin/sleep 30" : "/bin/true");
        s->delayafterclose = 0.005;
        s->delayafterterminate = 0.01;
        s->close();
        if (!s->closed || !s->terminated) ++not_closed;
    }
    EXPECT_EQ(not_closed, 0);
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(test_support::open_fds(), fds);
}
