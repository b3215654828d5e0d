// Echo control of the child's terminal: reading and setting the flag, and waiting for the
// child to turn it off.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "didorar_udazar/didorar_udazar.hpp"
#include "spawn_support.hpp"

namespace dz = didorar_udazar;
using clock_type = std::chrono::steady_clock;

namespace {

using test_support::read_to_end;
using test_support::since;

termios mode_of(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

void expect_same_except_echo(const termios& a, const termios& b) {
    EXPECT_EQ(a.c_iflag, b.c_iflag);
    EXPECT_EQ(a.c_oflag, b.c_oflag);
    EXPECT_EQ(a.c_cflag, b.c_cflag);
    EXPECT_EQ(a.c_lflag & ~static_cast<tcflag_t>(ECHO), b.c_lflag & ~static_cast<tcflag_t>(ECHO));
    EXPECT_EQ(std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc), 0);
    EXPECT_EQ(cfgetispeed(&a), cfgetispeed(&b));
    EXPECT_EQ(cfgetospeed(&a), cfgetospeed(&b));
}

}  // namespace

TEST(Echo, SetEchoChangesOnlyTheEchoFlag) {
    dz::spawn s("cat");
    EXPECT_TRUE(s.getecho());
    const termios original = mode_of(s.child_fd);

    s.setecho(false);
    EXPECT_FALSE(s.getecho());
    termios off = mode_of(s.child_fd);
    EXPECT_FALSE(off.c_lflag & ECHO);
    expect_same_except_echo(original, off);

    s.setecho(true);
    EXPECT_TRUE(s.getecho());
    termios on = mode_of(s.child_fd);
    EXPECT_EQ(on.c_lflag, original.c_lflag);
    expect_same_except_echo(original, on);
}

TEST(Echo, EchoOffTakesEffectForTheNextLine) {
    dz::spawn s("cat");
    s.setecho(false);
    s.sendline("only-once");
    s.sendeof();
    std::string out = read_to_end(s);
    // cat's own copy, without the terminal's echo of the typed line.
    EXPECT_EQ(count(out, "only-once"), 1u) << out;
}

// Input typed before the change stays for the child to read.
TEST(Echo, SetEchoKeepsTypedAheadInput) {
    const std::string go = "/tmp/didorar_udazar_echo_go." + std::to_string(::getpid());
    ::unlink(go.c_str());
    // The child reads only once the test lets it, so the line waits in the terminal.
    const std::string script =
        "while [ ! -e " + go + " ]; do sleep 0.02; done; read x; echo got=$x";
    dz::spawn s("/bin/sh", {"-c", script}, 10);
    s.sendline("typed-ahead");
    // The echo shows that the terminal holds the line.
    ASSERT_EQ(s.expect_exact(std::string("typed-ahead\r\n")), 0);
    s.setecho(false);
    s.setecho(true);
    std::FILE* f = std::fopen(go.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const int found = s.expect_exact({std::string("got=typed-ahead"), dz::timeout_marker}, 5);
    ::unlink(go.c_str());
    EXPECT_EQ(found, 0) << "the typed line was lost; the child saw: " << *s.before;
}

TEST(Echo, WaitNoEchoTimeouts) {
    dz::spawn s("cat");
    struct row {
        const char* name;
        std::optional<double> object_timeout;
        double arg;
        double at_least;
        double below;
    } rows[] = {
        // The flag is tested, then once more after one pause, before giving up.
        {"zero", 10, 0, 0.1, 2},
        // Negative: given up right after the first test.
        {"negative", 10, -0.5, 0, 0.09},
        // -1 stands for the object's time-out.
        {"object's", 0.35, -1, 0.35, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        s.timeout = r.object_timeout;
        auto t0 = clock_type::now();
        EXPECT_FALSE(s.waitnoecho(r.arg));
        double took = since(t0);
        EXPECT_GE(took, r.at_least);
        EXPECT_LT(took, r.below);
    }
}

TEST(Echo, WaitNoEchoWithEchoAlreadyOffReturnsWithoutPause) {
    dz::spawn s("cat");
    s.setecho(false);
    // A negative time-out too: the flag is tested before the deadline.
    for (std::optional<double> t :
         {std::optional<double>(0), std::optional<double>(-1), std::optional<double>(-0.5),
          std::optional<double>(-1e9), std::optional<double>(std::nullopt)}) {
        auto t0 = clock_type::now();
        EXPECT_TRUE(s.waitnoecho(t));
        EXPECT_LT(since(t0), 0.09);
    }
}

TEST(Echo, WaitNoEchoSeesTheChildHideItsInput) {
    auto s = dz::spawn("/bin/sh", {"-c", "sleep 0.3; stty -echo; read x; echo got=$x"}, 10);
    EXPECT_TRUE(s.getecho());
    auto t0 = clock_type::now();
    // Absent: no deadline; the child turns echo off after its pause.
    EXPECT_TRUE(s.waitnoecho(std::nullopt));
    EXPECT_GE(since(t0), 0.2);
    s.sendline("s3cr3t");
    std::string out = read_to_end(s);
    EXPECT_NE(out.find("got=s3cr3t"), std::string::npos) << out;
    EXPECT_EQ(count(out, "s3cr3t"), 1u) << out;
}

// A NaN deadline never passes: the wait is refused before it begins. The child turns echo
// off after a while, which a wait that went ahead would report.
TEST(Echo, WaitNoEchoRefusesANaNTimeOut) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        const char* name;
        std::optional<double> object_timeout;
        double arg;
    } rows[] = {
        {"given", 10, nan},
        {"the object's", nan, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto s = dz::spawn("/bin/sh", {"-c", "sleep 0.5; stty -echo; exec sleep 10"}, 10);
        s.timeout = r.object_timeout;
        EXPECT_THROW(s.waitnoecho(r.arg), std::invalid_argument);
    }
}

TEST(Echo, ClosedObjectFailsWithBadDescriptor) {
    dz::spawn s("cat");
    s.close();
    auto expect_ebadf = [](auto&& op) {
        try {
            op();
            ADD_FAILURE() << "no failure";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EBADF);
        }
    };
    expect_ebadf([&] { s.getecho(); });
    expect_ebadf([&] { s.setecho(false); });
    expect_ebadf([&] { s.waitnoecho(0); });
}
