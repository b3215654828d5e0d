// What a start leaves behind in its owner and hands to the child: the master's number and its
// close-on-exec flag, descriptors that reach no other program, the child's descriptors above
// the soft limit, and the window size in place before the child runs.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "didorar_udazar/didorar_udazar.hpp"
#include "spawn_support.hpp"
#include "support.hpp"

namespace dz = didorar_udazar;

namespace {

const std::string helpers = HELPERS_DIR;

// Constructs a spawn; a start that fails after the fork ends the child copy of this test.
template <typename... A>
std::unique_ptr<dz::spawn> start(A&&... a) {
    const pid_t me = ::getpid();
    try {
        return std::make_unique<dz::spawn>(std::forward<A>(a)...);
    } catch (...) {
        if (::getpid() != me) ::_exit(97);
        throw;
    }
}

// The descriptors from 3 up that a newly executed program finds on a pseudo-terminal, as
// "N -> target" lines from its own /proc/self/fd.
std::set<std::string> terminal_links_of_a_new_program() {
    std::set<std::string> links;
    FILE* f = ::popen("exec /bin/ls -l /proc/self/fd", "r");
    if (!f) return {"popen failed"};
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        auto arrow = l.find(" -> ");
        if (arrow == std::string::npos) continue;
        auto num_start = l.rfind(' ', arrow - 1) + 1;
        int fd = std::atoi(l.c_str() + num_start);
        std::string target = l.substr(arrow + 4);
        target = target.substr(0, target.find('\n'));
        if (fd < 3) continue;
        if (target.rfind("/dev/ptmx", 0) == 0 || target.rfind("/dev/pts/", 0) == 0)
            links.insert(std::to_string(fd) + " -> " + target);
    }
    ::pclose(f);
    return links;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

}  // namespace

TEST(PtyHygiene, MasterIsCloseOnExecAndNoLaterProgramInheritsIt) {
    const auto before = terminal_links_of_a_new_program();
    auto s = start("/bin/sleep 30");
    int flags = ::fcntl(s->child_fd, F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_EQ(minus(terminal_links_of_a_new_program(), before), std::set<std::string>{});
}

// Programs that another thread starts while children are being started must never find the
// master or the terminal side among their descriptors.
TEST(PtyHygiene, ProgramsStartedByAnotherThreadMeanwhileInheritNoTerminal) {
    const auto before = terminal_links_of_a_new_program();
    std::atomic<bool> stop{false};
    std::set<std::string> leaked;
    int listings = 0;
    std::thread other([&] {
        while (!stop.load()) {
            auto seen = minus(terminal_links_of_a_new_program(), before);
            leaked.insert(seen.begin(), seen.end());
            ++listings;
        }
    });
    for (int i = 0; i < 300; ++i) {
        auto s = start("/bin/true");
        s->delayafterclose = 0;
        s->delayafterterminate = 0.01;
        test_support::read_to_end(*s);
        s->close();
    }
    stop = true;
    other.join();
    EXPECT_GT(listings, 0);
    EXPECT_EQ(leaked, std::set<std::string>{}) << "in " << listings << " listings";
}

namespace {

// Starts a child with the given standard descriptors of this process closed; returns what
// went wrong.
std::string start_without_standard_descriptors(const std::vector<int>& closed) {
    for (int fd : closed) ::close(fd);
    const auto fds = test_support::open_fds();
    auto s = start("/bin/sh -c 'echo ok; exit 3'");
    std::string errors;
    if (s->child_fd < 3) errors += "the master took number " + std::to_string(s->child_fd) + "\n";
    auto after = test_support::open_fds();
    after.erase(s->child_fd);
    if (after != fds) errors += "the start left another descriptor open\n";
    std::string out = test_support::read_to_end(*s);
    if (out.find("ok") == std::string::npos) errors += "the child's output was \"" + out + "\"\n";
    s->close();
    if (s->exitstatus != std::optional<int>(3))
        errors += "exit status " + std::to_string(s->status.value_or(-1)) + "\n";
    return errors;
}

}  // namespace

// An owner started with standard descriptors closed: the master must not take one of their
// numbers, where the owner's own reads and writes of standard descriptors would reach the
// child. With standard error alone closed, the first free number is 2.
TEST(PtyHygiene, MasterNeverTakesAStandardDescriptorNumber) {
    for (const std::vector<int>& closed : {std::vector<int>{0, 1, 2}, std::vector<int>{2}}) {
        std::string which;
        for (int fd : closed) which += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + which);
        test_support::expect_clean(test_support::in_forked_process(
            [&closed] { return start_without_standard_descriptors(closed); }, 30));
    }
}

// A descriptor opened while the soft limit was higher must not survive into the child.
TEST(PtyHygiene, DescriptorAboveTheLoweredSoftLimitDoesNotReachTheChild) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int high = 3000;
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= static_cast<rlim_t>(high))
        GTEST_SKIP() << "the hard limit leaves no room above " << high;
    rlimit raised = old;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur <= static_cast<rlim_t>(high))
        raised.rlim_cur = high + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(::dup2(plain, high), high);
    ::close(plain);
    rlimit lowered = old;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    std::string out;
    {
        auto s = start(helpers + "/child_probe");
        out = test_support::read_until(s->fileno(), "end\n");
    }
    ::close(high);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_NE(out.find("fds=\r\n"), std::string::npos) << out;
}

// The start's 24x80 is in place before the child runs: a size set right after the start is
// the one the child sees, and reading the size right after the start gives 24x80.
TEST(PtyHygiene, WindowSizeIsSetBeforeTheChildRuns) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto s = start("/bin/sh -c 'read x; stty size'");
        EXPECT_EQ(s->getwinsize(), std::make_pair(24, 80));
        s->setwinsize(50, 132);
        ASSERT_EQ(::write(s->fileno(), "\n", 1), 1);
        std::string out = test_support::read_to_end(*s);
        EXPECT_NE(out.find("50 132"), std::string::npos) << out;
    }
}
