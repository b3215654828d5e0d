// Reading the child's output with a time-out: data, time-outs, the ends of output and logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"
#include "spawn_support.hpp"

namespace dz = didorar_udazar;
using clock_type = std::chrono::steady_clock;

namespace {

using test_support::recording_buf;
using test_support::recording_stream;
using test_support::settle;
using test_support::since;
using test_support::wait_dead;

// The script travels as one element of the argument list, so it may hold single quotes, as the tr
// command in a later test does.
dz::spawn sh(const std::string& script) {
    return dz::spawn("/bin/sh", {"-c", script}, 10);
}

// The text of the EOF_ that one read raises, or "no EOF" when it raises none.
std::string eof_text(dz::spawn& s, std::ptrdiff_t size, std::optional<double> timeout) {
    // Bytes that the read returns are dropped, and a TIMEOUT is not caught here: it leaves the
    // helper and fails the calling test instead of counting as "no EOF".
    try {
        s.read_nonblocking(size, timeout);
    } catch (const dz::EOF_& e) {
        return e.value;
    }
    return "no EOF";
}

}  // namespace

TEST(ReadNonblocking, ClosedObjectIsAValueFailureAndLeavesEofAlone) {
    // Both starting values are tried because the failure must neither set the end-of-file flag nor
    // clear it.
    for (bool preset : {false, true}) {
        dz::spawn s("cat");
        s.close();
        s.flag_eof = preset;
        try {
            s.read_nonblocking(10, 0);
            ADD_FAILURE() << "no failure on a closed object";
        } catch (const std::logic_error& e) {
            // The handler above would also accept a class derived from logic_error, such as
            // invalid_argument. typeid looks at the dynamic type, so this line demands logic_error
            // itself.
            EXPECT_EQ(typeid(e), typeid(std::logic_error));
            EXPECT_STREQ(e.what(), "I/O operation on closed file in read_nonblocking().");
        }
        EXPECT_EQ(s.eof(), preset);
    }
}

TEST(ReadNonblocking, TimeoutOnSilentLiveChild) {
    dz::spawn s("cat");
    // 0 is a poll; -1 takes the object's own time-out.
    struct row {
        std::optional<double> object_timeout;
        double arg;
        // The lower bound of 0.38 leaves a little slack under the 0.4 s time-out.
        double at_least;
    } rows[] = {{10, 0, 0}, {0.4, -1, 0.38}};
    for (const row& r : rows) {
        // In the first row the object's 10 s must play no part: a poll that fell back on it would
        // break the upper bound of 0 + 3 s.
        s.timeout = r.object_timeout;
        auto t0 = clock_type::now();
        try {
            s.read_nonblocking(10, r.arg);
            ADD_FAILURE() << "data from a silent child";
        } catch (const dz::TIMEOUT& e) {
            EXPECT_EQ(e.value, "Timeout exceeded in read_nonblocking().");
        }
        double took = since(t0);
        EXPECT_GE(took, r.at_least);
        EXPECT_LT(took, r.at_least + 3);
        EXPECT_FALSE(s.eof());
    }
    EXPECT_TRUE(s.isalive());
}

TEST(ReadNonblocking, AbsentTimeoutWaitsUntilDataArrives) {
    auto s = sh("sleep 0.6; printf late; exec sleep 5");
    auto t0 = clock_type::now();
    std::string got = s.read_nonblocking(100, std::nullopt);
    EXPECT_GE(since(t0), 0.5);
    ASSERT_FALSE(got.empty());
    // One read may return just the start of the output, so the chunk is compared with a prefix of
    // equal length: "la" is checked against "la", not against "late".
    EXPECT_EQ(std::string("late").substr(0, got.size()), got);
}

TEST(ReadNonblocking, OutputLeftByAnEndedChildComesBackBeforeEof) {
    const std::string text = "0123456789abcdefghij";
    for (std::ptrdiff_t size : {1, 4, 1000}) {
        SCOPED_TRACE("size " + std::to_string(size));
        auto s = sh("printf " + text);
        ASSERT_TRUE(wait_dead(s));
        std::string got;
        std::string end;
        // With size 1 the twenty bytes take twenty reads, and one more meets the end. The limit of
        // 100 stops a loop that would otherwise spin if the end were not reported.
        for (int i = 0; i < 100 && end.empty(); ++i) {
            try {
                std::string chunk = s.read_nonblocking(size, 2);
                EXPECT_FALSE(chunk.empty());
                EXPECT_LE(static_cast<std::ptrdiff_t>(chunk.size()), size);
                got += chunk;
            } catch (const dz::EOF_& e) {
                end = e.value;
            }
        }
        EXPECT_EQ(got, text);
        // Linux reports the closed terminal as a failed read of the master.
        EXPECT_EQ(end, "End Of File (EOF) in read_nonblocking(). Exception style platform.");
        EXPECT_TRUE(s.eof());
        // The end is lasting: a further poll must raise EOF_ again, not TIMEOUT, and must leave
        // the flag set.
        EXPECT_THROW(s.read_nonblocking(size, 0), dz::EOF_);
        EXPECT_TRUE(s.eof());
    }
}

TEST(ReadNonblocking, MoreOutputPendingThanSizeWhileChildRuns) {
    auto s = sh("printf 0123456789; exec sleep 5");
    std::string got;
    // Ten bytes at no more than three a time need at least four reads, 3 + 3 + 3 + 1. The limit of
    // 20 leaves room for shorter chunks.
    for (int i = 0; i < 20 && got.size() < 10; ++i) {
        std::string chunk = s.read_nonblocking(3, 5);
        EXPECT_LE(chunk.size(), 3u);
        got += chunk;
    }
    EXPECT_EQ(got, "0123456789");
    // The buffer is now drained but the child still sleeps, so a poll must report a time-out and
    // not an end.
    EXPECT_THROW(s.read_nonblocking(3, 0), dz::TIMEOUT);
    EXPECT_FALSE(s.eof());
}

TEST(ReadNonblocking, TakesExactlySizeWhenMoreIsReady) {
    // 4000 bytes in one write, all waiting before the first read.
    std::string text;
    // The numbers 1000 to 1999 have four digits each, which gives the same 4000 bytes as the
    // child's seq with its newlines removed.
    for (int i = 1000; i < 2000; ++i) text += std::to_string(i);
    auto s = sh("seq 1000 1999 | tr -d '\\n'; exec sleep 5");
    settle(s);
    std::string got;
    // These sizes add up to 1103, well below 4000, so more than the requested amount is still
    // pending at every step and a short chunk is an error.
    for (std::ptrdiff_t size : {1, 2, 100, 1000}) {
        std::string chunk = s.read_nonblocking(size, 5);
        EXPECT_EQ(static_cast<std::ptrdiff_t>(chunk.size()), size);
        got += chunk;
    }
    EXPECT_EQ(got, text.substr(0, got.size()));
    // A read that waits for the output takes what it asked for as well.
    auto late = sh("sleep 0.3; printf late; exec sleep 5");
    EXPECT_EQ(late.read_nonblocking(1, 5), "l");
}

TEST(ReadNonblocking, EndOfOutputRoads) {
    // A background sleep keeps the child's terminal open after the shell has gone, so the
    // master neither has data nor reports a hang-up.
    struct row {
        const char* script;
        // When true, the shell is already dead before the read and a poll must find the end. When
        // false, the shell exits 0.5 s into a 2 s wait, so the end shows only after the wait has
        // begun.
        bool wait_first;
        double timeout;
        const char* text;
    } rows[] = {
        {"exit 0", true, 0, "End Of File (EOF) in read_nonblocking(). Exception style platform."},
        {"sleep 3 & exit 0", true, 0,
         "End Of File (EOF) in read_nonblocking(). Braindead platform."},
        {"sleep 4 & sleep 0.5; exit 0", false, 2,
         "End of File (EOF) in read_nonblocking(). Very pokey platform."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.script);
        auto s = sh(r.script);
        if (r.wait_first) {
            ASSERT_TRUE(wait_dead(s));
        }
        // The child's death alone does not set the flag, even where wait_dead has already seen it;
        // the read that raises EOF_ does.
        EXPECT_FALSE(s.eof());
        EXPECT_EQ(eof_text(s, 10, r.timeout), r.text);
        EXPECT_TRUE(s.eof());
        EXPECT_FALSE(s.isalive());
        EXPECT_EQ(s.exitstatus, 0);
    }
}

TEST(ReadNonblocking, LogsReceiveEachReturnedChunkThenAFlush) {
    // Output read while the call waits, and output already waiting when it begins.
    for (auto [same, waiting] : {std::pair{false, false}, std::pair{true, false},
                                 std::pair{false, true}, std::pair{true, true}}) {
        SCOPED_TRACE(same ? "one stream as both logs" : "two streams");
        SCOPED_TRACE(waiting ? "output already waiting" : "output arrives during the wait");
        std::vector<std::string> events;
        // All three streams append to one list, so the comparison at the end also checks the order
        // between streams. C is the log for sent data, and a single entry from it would make the
        // lists differ.
        recording_stream a(events, "A"), b(events, "B"), c(events, "C");
        auto s = sh("printf abc; sleep 1.5");
        if (waiting) settle(s);
        s.logfile = &a;
        s.logfile_read = same ? static_cast<std::ostream*>(&a) : &b;
        s.logfile_send = &c;
        const char* second = same ? "A" : "B";
        std::vector<std::string> expected;
        std::string got;
        for (int i = 0; i < 10 && got.size() < 3; ++i) {
            std::string chunk = s.read_nonblocking(100, 5);
            got += chunk;
            // The expected entries are built from the chunks as they came, so any split of the
            // output passes: "ab" and then "c" gives eight entries, "abc" at once gives four. With
            // one stream in both roles, each chunk is written to it twice.
            expected.push_back("A write " + chunk);
            expected.push_back("A flush");
            expected.push_back(std::string(second) + " write " + chunk);
            expected.push_back(std::string(second) + " flush");
        }
        EXPECT_EQ(got, "abc");
        // Neither a time-out nor the end of output reaches the logs.
        EXPECT_THROW(s.read_nonblocking(100, 0), dz::TIMEOUT);
        // The poll above falls within the child's 1.5 s sleep. This 5 s wait outlasts that sleep
        // and so meets the end.
        EXPECT_THROW(s.read_nonblocking(100, 5), dz::EOF_);
        EXPECT_EQ(events, expected);
    }
}

namespace {
// The handler writes this while the test reads it, and volatile sig_atomic_t is the type the
// language allows for that.
volatile sig_atomic_t alarms = 0;
void on_alarm(int) {
    alarms = alarms + 1;
}
}  // namespace

TEST(ReadNonblocking, SignalDuringTheWaitDoesNotExtendIt) {
    dz::spawn s("cat");
    struct sigaction act {
    }, old{};
    act.sa_handler = on_alarm;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  // no restart: the wait sees EINTR
    ASSERT_EQ(sigaction(SIGALRM, &act, &old), 0);
    alarms = 0;
    itimerval it{};
    it.it_value.tv_usec = 800000;
    // The interval part of the timer is zero, so the alarm fires once, 0.8 s into the 1 s wait.
    setitimer(ITIMER_REAL, &it, nullptr);
    auto t0 = clock_type::now();
    EXPECT_THROW(s.read_nonblocking(10, 1.0), dz::TIMEOUT);
    double took = since(t0);
    itimerval off{};
    // The timer is disarmed before the old handler returns; a late SIGALRM under the default
    // action would end the whole test process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(alarms, 1);
    // A wait that gave up at the signal would be back after about 0.8 s.
    EXPECT_GE(took, 0.95);
    // A restart with the whole time-out would take 1.8 s.
    EXPECT_LT(took, 1.6);
}

// Time-outs beyond what the clock can hold mean "wait that long"; a signal in the middle of
// such a wait goes on waiting.
TEST(ReadNonblocking, InfiniteAndHugeTimeoutsWaitForTheData) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e19 is more than 2^63, about 9.22e18, so it does not fit a signed 64-bit count even in
    // whole seconds. The last row passes -1 to bring in an infinite time-out from the object.
    struct row {
        const char* name;
        std::optional<double> object_timeout;
        double arg;
    } rows[] = {
        {"infinity", 10, inf},
        {"1e19", 10, 1e19},
        {"largest double", 10, std::numeric_limits<double>::max()},
        {"object's infinity", inf, -1},
    };
    struct sigaction act {
    }, old{};
    // act was zeroed at its declaration, so sa_flags holds no SA_RESTART and the signal interrupts
    // the wait.
    act.sa_handler = on_alarm;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &act, &old), 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto s = sh("sleep 0.5; printf late; exec sleep 5");
        s.timeout = r.object_timeout;
        alarms = 0;
        itimerval it{};
        // The alarm comes at 0.2 s, before the data at 0.5 s, so the wait must resume with its
        // huge time-out intact.
        it.it_value.tv_usec = 200000;
        setitimer(ITIMER_REAL, &it, nullptr);
        auto t0 = clock_type::now();
        std::string got;
        try {
            got = s.read_nonblocking(100, r.arg);
        } catch (const std::exception& e) {
            // Catching here lets the remaining rows run and the old signal handler be restored
            // after a failure.
            ADD_FAILURE() << dz::failure_kind(e) << ": " << e.what();
        }
        EXPECT_GE(since(t0), 0.4);
        EXPECT_EQ(alarms, 1);
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(std::string("late").substr(0, got.size()), got);
    }
    sigaction(SIGALRM, &old, nullptr);
}

TEST(ReadNonblocking, NotANumberTimeoutIsRefused) {
    dz::spawn s("cat");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(s.read_nonblocking(10, nan), std::invalid_argument);
    s.timeout = nan;
    // The -1 is replaced by the object's own time-out, so the check must also cover the value that
    // comes from there.
    EXPECT_THROW(s.read_nonblocking(10, -1), std::invalid_argument);
    EXPECT_FALSE(s.eof());
    EXPECT_TRUE(s.isalive());

    // Output already waiting changes nothing: no log sees it, and the next read gets it.
    std::vector<std::string> events;
    recording_stream log(events, "L");
    auto r = sh("printf abc; exec sleep 5");
    r.logfile = &log;
    settle(r);
    EXPECT_THROW(r.read_nonblocking(1, nan), std::invalid_argument);
    r.timeout = nan;
    EXPECT_THROW(r.read_nonblocking(1, -1), std::invalid_argument);
    EXPECT_TRUE(events.empty());
    // Had either refused call read first and checked afterwards, the "a" would be missing here.
    EXPECT_EQ(r.read_nonblocking(10, 5), "abc");
}
