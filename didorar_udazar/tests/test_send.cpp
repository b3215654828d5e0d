// Sending to the child: counts, pauses, logs, control characters, end-of-file and interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ios>
#include <limits>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"
#include "spawn_support.hpp"

namespace dz = didorar_udazar;
using clock_type = std::chrono::steady_clock;

namespace {

using test_support::hex_of;
using test_support::read_until;
using test_support::recording_buf;
using test_support::recording_stream;
using test_support::since;
using test_support::wait_dead;

// A child that reports each byte it receives, its terminal in raw mode.
struct hex_child {
    dz::spawn s{HELPERS_DIR "/io_hex", {}, 10};
    hex_child() {
        // Waiting for the ready line keeps it out of the text that received() returns, and no test
        // sends while the terminal could still alter or act on control characters.
        std::string r = read_until(s, "READY\r\n");
        EXPECT_NE(r.find("READY\r\n"), std::string::npos) << r;
    }
    // The hex text of the next n bytes the child reports.
    std::string received(std::size_t n) {
        std::string got;
        auto t0 = clock_type::now();
        // A reported byte takes three characters, two hex digits and a space, so four bytes are
        // complete at 12. After ten seconds the loop returns what it has: a lost byte then shows
        // as a failed comparison, not as a hang.
        while (got.size() < 3 * n && since(t0) < 10) {
            try {
                // The short timeout just brings the loop back to its own clock. A TIMEOUT is
                // swallowed, while another failure, such as the end of the child's output, passes
                // to the caller.
                got += s.read_nonblocking(1000, 0.2);
            } catch (const dz::TIMEOUT&) {
            }
        }
        return got;
    }
};

// Builds the events that separate sends should leave in a log. An empty piece still gives its
// pair: {"", "\n"} under "L" becomes "L write ", "L flush", "L write \n", "L flush".
std::vector<std::string> logged(const std::string& name, const std::vector<std::string>& pieces) {
    std::vector<std::string> out;
    for (const auto& p : pieces) {
        out.push_back(name + " write " + p);
        out.push_back(name + " flush");
    }
    return out;
}

}  // namespace

TEST(Send, ReturnsTheCountAndTheBytesArriveUnchanged) {
    hex_child c;
    c.s.delaybeforesend = 0;
    // The explicit length keeps the zero byte and what follows it; without it the text would end
    // after "a". The other bytes are ones that a terminal or a text decoder could change.
    const std::string bytes("a\x00\x01\x7f\r\n\x1d\xff", 8);
    EXPECT_EQ(c.s.send(bytes), 8);
    EXPECT_EQ(c.s.send(""), 0);
    EXPECT_EQ(c.s.send("z"), 1);
    // Nine bytes: eight from the first send, none from the empty one and one from the last.
    EXPECT_EQ(c.received(9), hex_of(bytes + "z"));
}

TEST(Send, EverySendPausesAndIsLoggedOnItsOwn) {
    hex_child c;
    const double d = 0.15;
    c.s.delaybeforesend = d;
    std::vector<std::string> events;
    recording_stream log(events, "L");
    c.s.logfile = &log;
    struct row {
        const char* name;
        std::function<std::ptrdiff_t(dz::spawn&)> op;
        std::ptrdiff_t result;  // -1: the operation returns nothing
        // The pieces expected to go out one by one. Their number gives the count of pauses, their
        // texts the log events.
        std::vector<std::string> sends;
    } rows[] = {
        {"sendline", [](dz::spawn& s) { return s.sendline("abc"); }, 4, {"abc", "\n"}},
        {"sendline empty", [](dz::spawn& s) { return s.sendline(); }, 1, {"", "\n"}},
        {"write",
         [](dz::spawn& s) {
             s.write("xy");
             return std::ptrdiff_t{-1};
         },
         -1,
         {"xy"}},
        {"writelines",
         [](dz::spawn& s) {
             s.writelines(std::vector<std::string>{"p", "", "q"});
             return std::ptrdiff_t{-1};
         },
         -1,
         {"p", "", "q"}},
        {"writelines empty",
         [](dz::spawn& s) {
             s.writelines(std::vector<std::string>{});
             return std::ptrdiff_t{-1};
         },
         -1,
         {}},
    };
    std::string all;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        events.clear();
        auto t0 = clock_type::now();
        EXPECT_EQ(r.op(c.s), r.result);
        double took = since(t0);
        double n = static_cast<double>(r.sends.size());
        // Each send has its own pause, so sendline("abc") with two sends needs at least 0.30
        // seconds.
        EXPECT_GE(took, n * d);
        // Three seconds of slack allow for a slow machine. With no sends the bound is a single
        // pause, so even one needless pause fails.
        EXPECT_LT(took, n * d + (n == 0 ? d : 3));
        EXPECT_EQ(events, logged("L", r.sends));
        for (const auto& p : r.sends) all += p;
    }
    EXPECT_EQ(c.received(all.size()), hex_of(all));
}

TEST(Send, ControlCharacters) {
    hex_child c;
    std::vector<std::string> events;
    recording_stream log(events, "L");
    c.s.logfile = &log;
    c.s.delaybeforesend = 0;
    // Apart from "?", which gives 0x7f, the code is the low five bits of the character: "g" is
    // 0x67 and "G" is 0x47, and both give 0x07. That is why pairs such as "[" and "{" share a
    // code.
    const std::pair<std::string, char> table[] = {
        {"a", 0x01}, {"g", 0x07}, {"G", 0x07}, {"z", 0x1a},  {"Z", 0x1a}, {"@", 0x00},
        {"`", 0x00}, {"[", 0x1b}, {"{", 0x1b}, {"\\", 0x1c}, {"|", 0x1c}, {"]", 0x1d},
        {"}", 0x1d}, {"^", 0x1e}, {"~", 0x1e}, {"_", 0x1f},  {"?", 0x7f},
    };
    std::string sent;
    for (const auto& [ch, byte] : table) {
        SCOPED_TRACE("character " + ch);
        events.clear();
        EXPECT_EQ(c.s.sendcontrol(ch), 1);
        // Built from a count and a byte so that the zero byte of "@" stays a text of length one.
        EXPECT_EQ(events, logged("L", {std::string(1, byte)}));
        sent += byte;
    }
    // Passes a plain char instead of a text, which must give the same kind of code: 0x63 becomes
    // 0x03.
    EXPECT_EQ(c.s.sendcontrol('c'), 1);
    sent += '\x03';

    // No control code: nothing is sent, so no pause and no log.
    c.s.delaybeforesend = 0.5;
    // The list stays empty from here to the check after both loops, so it covers the ignored
    // characters as well as the refused arguments.
    events.clear();
    // Read as the command-line splitter reads UTF-8: a byte that begins no valid sequence is
    // a character of its own, and no character beyond ASCII has a control code.
    for (std::string ch : {"1", " ", "=", "\x7f", "\xc3\xa9", "\xc3", "\xff", "\x80",
                           "\xf0\x9f\x98\x80", "\xe3\x80\x80"}) {
        SCOPED_TRACE("character " + ch);
        auto t0 = clock_type::now();
        EXPECT_EQ(c.s.sendcontrol(ch), 0);
        // A pause would last 0.5 seconds, so staying under 0.4 shows that none took place.
        EXPECT_LT(since(t0), 0.4);
    }
    // Not one character: a type failure before anything is sent, that counts characters.
    const std::pair<std::string, int> not_one[] = {
        {"", 0},         {"ab", 2},       {"g\n", 2},
        {"\xc3\x41", 2}, {"\xe2\x80", 2}, {"\xc3\xa9\xc3\xa9", 2},
        {"\xff\xfe", 2}, {"a\u00e9b", 3},
    };
    for (const auto& [ch, count] : not_one) {
        SCOPED_TRACE("argument " + hex_of(ch));
        auto t0 = clock_type::now();
        try {
            c.s.sendcontrol(ch);
            ADD_FAILURE() << "no failure";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), ("sendcontrol() takes one character, but a text of " +
                                    std::to_string(count) + " characters was given.")
                                       .c_str());
        }
        EXPECT_LT(since(t0), 0.4);
    }
    EXPECT_TRUE(events.empty());
    c.s.delaybeforesend = 0;
    // The mark goes last, so a byte leaked by an ignored or refused call would stand before it and
    // break the comparison.
    c.s.send("!");
    EXPECT_EQ(c.received(sent.size() + 1), hex_of(sent + "!"));
}

TEST(Send, LogfileBeforeLogfileSendAndNeverLogfileRead) {
    for (bool same : {false, true}) {
        SCOPED_TRACE(same ? "one stream as both logs" : "two streams");
        hex_child c;
        c.s.delaybeforesend = 0;
        std::vector<std::string> events;
        // The three streams record into one list, which makes the order between them visible and
        // would expose a write to the read log.
        recording_stream a(events, "A"), b(events, "B"), r(events, "R");
        c.s.logfile = &a;
        c.s.logfile_send = same ? static_cast<std::ostream*>(&a) : &b;
        c.s.logfile_read = &r;
        EXPECT_EQ(c.s.send("hi"), 2);
        auto expected = logged("A", {"hi"});
        // With one stream in both roles the data is expected twice in it, as the two logs are
        // served separately.
        for (auto& e : logged(same ? "A" : "B", {"hi"})) expected.push_back(e);
        EXPECT_EQ(events, expected);
    }
}

TEST(Send, ClosedObjectPausesLogsThenFailsWithBadDescriptor) {
    dz::spawn s("cat");
    s.close();
    s.delaybeforesend = 0.2;
    std::vector<std::string> events;
    recording_stream a(events, "A"), b(events, "B");
    s.logfile = &a;
    s.logfile_send = &b;
    // True just for a system_error that carries EBADF. No failure or another error number gives
    // false, and a different exception type leaves the lambda and fails the test.
    auto ebadf = [](const std::function<void()>& op) {
        try {
            op();
        } catch (const std::system_error& e) {
            return e.code().value() == EBADF;
        }
        return false;
    };

    auto t0 = clock_type::now();
    EXPECT_TRUE(ebadf([&] { s.send("data"); }));
    EXPECT_GE(since(t0), 0.2);
    auto expected = logged("A", {"data"});
    for (auto& e : logged("B", {"data"})) expected.push_back(e);
    EXPECT_EQ(events, expected);

    // The first send of a line fails, so its separator never goes.
    events.clear();
    EXPECT_TRUE(ebadf([&] { s.sendline("x"); }));
    // A write and a flush in each of two logs for "x". An attempted separator would have made it
    // eight.
    EXPECT_EQ(events.size(), 4u);

    // These read the terminal's characters first, and fail there without sending.
    events.clear();
    EXPECT_TRUE(ebadf([&] { s.sendeof(); }));
    EXPECT_TRUE(ebadf([&] { s.sendintr(); }));
    EXPECT_TRUE(events.empty());
}

TEST(Send, SendeofEndsTheChildsInput) {
    // The second child's terminal uses another end-of-file character.
    for (const char* script : {"echo ready; exec cat", "stty eof ^B; echo ready; exec cat"}) {
        SCOPED_TRACE(script);
        dz::spawn s("/bin/sh", {"-c", script}, 10);
        // The script prints this after stty has run, so sendeof finds the changed character in the
        // second case.
        ASSERT_NE(read_until(s, "ready").find("ready"), std::string::npos);
        // The finished line matters: a terminal takes the end-of-file character as end of input
        // only when no unfinished line is waiting before it.
        s.sendline("hello");
        s.sendeof();
        // The text sought does not occur in the output, so the read goes on until the output ends
        // or the time runs out. The length of 5 keeps the leading zero byte.
        std::string out = read_until(s, std::string("\0none", 5), 10);
        EXPECT_NE(out.find("hello"), std::string::npos) << out;
        ASSERT_TRUE(wait_dead(s));
        EXPECT_EQ(s.exitstatus, 0);
    }
}

TEST(Send, EofAndInterruptCharactersAreReadAtEachCall) {
    hex_child c;
    c.s.delaybeforesend = 0;
    c.s.sendeof();
    c.s.sendintr();
    termios t{};
    // On Linux the master descriptor gives access to the settings of the child's terminal, so the
    // test can change them from outside.
    ASSERT_EQ(tcgetattr(c.s.child_fd, &t), 0);
    t.c_cc[VEOF] = 0x02;
    t.c_cc[VINTR] = 0x07;
    // TCSANOW leaves unread input in place; a flushing change could drop the first two bytes
    // before the child reads them.
    ASSERT_EQ(tcsetattr(c.s.child_fd, TCSANOW, &t), 0);
    c.s.sendeof();
    c.s.sendintr();
    EXPECT_EQ(c.received(4), "04 03 02 07 ");
}

TEST(Send, SendintrInterruptsTheChild) {
    // With exec, sleep takes over the shell's process, so the signal status seen below is that of
    // the interrupted program and not a shell's report about it.
    dz::spawn s("/bin/sh", {"-c", "echo ready; exec sleep 100"}, 10);
    ASSERT_NE(read_until(s, "ready").find("ready"), std::string::npos);
    s.sendintr();
    ASSERT_TRUE(wait_dead(s));
    EXPECT_EQ(s.signalstatus, SIGINT);
    EXPECT_EQ(s.exitstatus, std::nullopt);
}

TEST(Send, ObsoleteSettersAlwaysFailAndChangeNothing) {
    dz::spawn s(std::nullopt, {}, 30, 123);
    std::ostringstream a, b;
    s.logfile = &a;
    for (std::ostream* arg :
         {static_cast<std::ostream*>(&b), static_cast<std::ostream*>(nullptr)}) {
        try {
            s.setlog(arg);
        } catch (const dz::ExceptionZazadiv& e) {
            // typeid looks at the object actually thrown, so a derived exception type would not
            // pass.
            EXPECT_EQ(typeid(e), typeid(dz::ExceptionZazadiv));
            EXPECT_EQ(e.value,
                      "This method is no longer supported or allowed. Just assign a value to the "
                      "logfile member variable.");
        }
        EXPECT_EQ(s.logfile, &a);
    }
    for (int arg : {5, 123, -1}) {
        try {
            s.setmaxread(arg);
        } catch (const dz::ExceptionZazadiv& e) {
            EXPECT_EQ(typeid(e), typeid(dz::ExceptionZazadiv));
            EXPECT_EQ(e.value,
                      "This method is no longer supported or allowed. Just assign a value to the "
                      "maxread member variable.");
        }
        EXPECT_EQ(s.maxread, 123);
    }
}

// Pauses beyond what the clock can hold still pause. Each send runs in a process of its
// own, which must still be pausing a second later; nothing reaches the child.
TEST(Send, HugeAndInfinitePausesArePaused) {
    hex_child c;
    std::vector<pid_t> senders;
    // 1e19 seconds is already more than a signed 64-bit count can hold, about 9.2e18. A careless
    // conversion could turn such a pause into none at all.
    for (double d : {1e19, 1e300, std::numeric_limits<double>::infinity()}) {
        c.s.delaybeforesend = d;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The copy must leave through _exit: returning would run the rest of the tests in it, and
        // its destructors would act on the child it shares with the parent.
        if (pid == 0) {
            try {
                c.s.send("x");
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        senders.push_back(pid);
    }
    ::sleep(1);
    for (pid_t pid : senders) {
        int st = 0;
        // With WNOHANG, zero means the process is still running. A sender that had finished or
        // failed would give its pid instead.
        EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "the send did not pause";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    c.s.delaybeforesend = 0;
    c.s.send("!");
    EXPECT_EQ(c.received(1), hex_of("!"));
}

TEST(Send, NotANumberPauseIsRefusedBeforeAnythingIsSent) {
    hex_child c;
    std::vector<std::string> events;
    recording_stream log(events, "L");
    c.s.logfile = &log;
    // Comparisons with this value are false, so a plain test for a positive pause would take it
    // for no pause.
    c.s.delaybeforesend = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(c.s.send("x"), std::invalid_argument);
    EXPECT_THROW(c.s.sendline("y"), std::invalid_argument);
    EXPECT_THROW(c.s.sendcontrol("g"), std::invalid_argument);
    EXPECT_TRUE(events.empty());
    c.s.delaybeforesend = 0;
    c.s.send("!");
    EXPECT_EQ(c.received(1), hex_of("!"));
}

// A log that cannot take the data stops the send, whether its write or its flush fails; the
// stream is left in its default state, with no exceptions enabled.
TEST(Send, FailingLogStopsTheSend) {
    for (bool unbuffered : {false, true}) {
        for (bool first : {true, false}) {
            SCOPED_TRACE(std::string(unbuffered ? "the write" : "the flush") + " fails, in " +
                         (first ? "logfile" : "logfile_send"));
            hex_child c;
            c.s.delaybeforesend = 0;
            std::ofstream full;
            // /dev/full refuses written data. Without a buffer the write itself fails; with one,
            // the four bytes wait there until the flush. The buffer must be removed before the
            // file is opened to have an effect.
            if (unbuffered) full.rdbuf()->pubsetbuf(nullptr, 0);
            full.open("/dev/full");
            ASSERT_TRUE(full.is_open());
            std::vector<std::string> events;
            recording_stream other(events, "other");
            c.s.logfile = first ? static_cast<std::ostream*>(&full) : &other;
            c.s.logfile_send = first ? static_cast<std::ostream*>(&other) : &full;
            EXPECT_THROW(c.s.send("data"), std::ios_base::failure);
            // logfile is served first. If it fails, the other stream sees nothing; if logfile_send
            // fails, the other already has its write and flush.
            EXPECT_EQ(events, first ? std::vector<std::string>{} : logged("other", {"data"}));
            // Both logs are detached so that the next send can succeed, and because the streams
            // are destroyed before the child object.
            c.s.logfile = c.s.logfile_send = nullptr;
            c.s.send("!");
            // Just the mark arrives, so "data" was stopped before it reached the terminal.
            EXPECT_EQ(c.received(1), hex_of("!"));
        }
    }
}
