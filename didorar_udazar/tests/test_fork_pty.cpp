// The controller's own pseudo-terminal fork: the session, controlling terminal and descriptors
// each side ends up with. Every case runs in a forked process of its own, so the session
// changes never touch the test runner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"
#include "spawn_support.hpp"
#include "support.hpp"

namespace didorar_udazar {
struct spawn_internals {
    static std::pair<pid_t, int> fork_pty(spawn& s) { return s._fork_pty(); }
    static void make_controlling_tty(spawn& s, const char* name) {
        s._pty_make_controlling_tty(name);
    }
};
}  // namespace didorar_udazar

namespace dz = didorar_udazar;

namespace {

// The terminal paths that this process holds descriptors on, by descriptor.
std::vector<std::pair<int, std::string>> pts_descriptors() {
    std::vector<std::pair<int, std::string>> out;
    for (int fd : test_support::open_fds()) {
        char link[PATH_MAX];
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        std::string target(link, static_cast<std::size_t>(n));
        if (target.rfind("/dev/pts/", 0) == 0) out.emplace_back(fd, target);
    }
    return out;
}

// What the new child checks of itself; bit i set means check i failed.
const char* const child_check_names[] = {
    "descriptors 0, 1 and 2 are terminals",
    "descriptors 0, 1 and 2 are the same terminal",
    "leads a session of its own",
    "the terminal's session is the child's",
    "/dev/tty opens",
    "the controlling terminal is the one on descriptor 0",
    "no master side of the terminal is open",
    "only descriptors 0, 1 and 2 are on the terminal",
    "is in the terminal's foreground group",
};

// The controlling terminal's device numbers, from the kernel's view of this process.
std::pair<unsigned, unsigned> controlling_terminal() {
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return {~0u, ~0u};
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command name, which ends with the last ')': state ppid pgrp session
    // tty_nr.
    const char* p = std::strrchr(buf, ')');
    char state;
    int ppid, pgrp, session;
    unsigned tty_nr;
    if (!p || std::sscanf(p + 1, " %c %d %d %d %u", &state, &ppid, &pgrp, &session, &tty_nr) != 5)
        return {~0u, ~0u};
    return {(tty_nr >> 8) & 0xfff, (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00)};
}

int child_checks() {
    int bad = 0;
    auto check = [&](int bit, bool ok) {
        if (!ok) bad |= 1 << bit;
    };
    check(0, ::isatty(0) && ::isatty(1) && ::isatty(2));
    struct stat st0 {
    }, st1{}, st2{};
    ::fstat(0, &st0);
    ::fstat(1, &st1);
    ::fstat(2, &st2);
    check(1, st0.st_rdev == st1.st_rdev && st1.st_rdev == st2.st_rdev);
    check(2, ::getsid(0) == ::getpid());
    check(3, ::tcgetsid(0) == ::getpid());
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    check(4, tty >= 0);
    if (tty >= 0) ::close(tty);
    check(5, controlling_terminal() == std::make_pair(major(st0.st_rdev), minor(st0.st_rdev)));
    // The master's number may have been reused by the standard descriptors; what matters is
    // that no descriptor is the master of this terminal.
    bool master_open = false;
    for (int fd : test_support::open_fds()) {
        unsigned n = 0;
        if (::ioctl(fd, TIOCGPTN, &n) == 0 && n == minor(st0.st_rdev)) master_open = true;
    }
    check(6, !master_open);
    std::vector<int> on_terminal;
    for (int fd : test_support::open_fds()) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == st0.st_rdev)
            on_terminal.push_back(fd);
    }
    check(7, on_terminal == std::vector<int>{0, 1, 2});
    check(8, ::tcgetpgrp(0) == ::getpgrp());
    return bad;
}

// Forks through the controller, lets the new child check itself and report its terminal's
// name over the terminal, and checks the parent's side. Returns what went wrong.
std::string fork_and_check() {
    dz::spawn s(std::nullopt);
    const pid_t own_session = ::getsid(0);
    auto [pid, master] = dz::spawn_internals::fork_pty(s);
    if (pid == 0) {
        int bad = child_checks();
        const char* name = ::ttyname(0);
        test_support::write_all(1, std::string("name=") + (name ? name : "?") + "\n");
        // Stay until the parent has read the report, so that none of it is lost.
        pollfd p{0, POLLIN, 0};
        ::poll(&p, 1, 5000);
        ::_exit(bad);
    }
    std::string errors;
    if (pid < 0 || master < 0)
        return "fork_pty returned " + std::to_string(pid) + ", " + std::to_string(master);
    const char* pts = ::ptsname(master);
    std::string terminal = pts ? pts : "";
    if (terminal.empty()) errors += "the returned descriptor is no master side\n";
    if (master <= 2) errors += "the master took standard number " + std::to_string(master) + "\n";
    if (!(::fcntl(master, F_GETFD) & FD_CLOEXEC)) errors += "the master is not close-on-exec\n";
    for (auto& [fd, path] : pts_descriptors())
        if (path == terminal)
            errors += "parent holds the terminal side on " + std::to_string(fd) + "\n";
    if (::getsid(0) != own_session) errors += "the parent's session changed\n";

    std::string got = test_support::read_until(master, "\n", 10);
    auto at = got.find("name=");
    std::string name = at == std::string::npos ? "" : got.substr(at + 5);
    name = name.substr(0, name.find_first_of("\r\n"));
    if (name != terminal)
        errors += "child's terminal is \"" + name + "\", expected \"" + terminal + "\"\n";
    test_support::write_all(master, "x\n");

    int st = test_support::wait_for(pid, 10);
    if (st == -1) {
        ::kill(pid, SIGKILL);
        test_support::wait_for(pid, 5);
        errors += "the child did not end\n";
    } else if (!WIFEXITED(st)) {
        errors += "the child ended abnormally, status " + std::to_string(st) + "\n";
    } else if (int bad = WEXITSTATUS(st); bad != 0) {
        for (int i = 0; i < 9; ++i)
            if (bad & (1 << i))
                errors += std::string("child: failed: ") + child_check_names[i] + "\n";
    }
    ::close(master);
    return errors;
}

}  // namespace

TEST(ForkPty, NotUsedOnThisPlatform) {
    dz::spawn unstarted(std::nullopt);
    EXPECT_TRUE(unstarted.use_native_pty_fork);
}

TEST(ForkPty, FromAProcessWithoutControllingTerminal) {
    test_support::expect_clean(test_support::in_forked_process([] {
        if (::setsid() < 0) return std::string("setsid failed");
        if (::open("/dev/tty", O_RDWR | O_NOCTTY) >= 0)
            return std::string("precondition: a controlling terminal remained");
        return fork_and_check();
    }));
}

TEST(ForkPty, FromAProcessWithAnotherControllingTerminal) {
    test_support::expect_clean(test_support::in_forked_process([] {
        test_support::pty_pair outer;
        // Closing the outer pair at the end hangs up this process's terminal.
        ::signal(SIGHUP, SIG_IGN);
        if (::setsid() < 0) return std::string("setsid failed");
        if (::ioctl(outer.slave, TIOCSCTTY, 0) != 0)
            return std::string("precondition: could not take the outer terminal");
        int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
        if (tty < 0) return std::string("precondition: /dev/tty does not open");
        ::close(tty);
        // The new child must leave this terminal behind and take its own.
        return fork_and_check();
    }));
}

TEST(ForkPty, TerminalSideOnAStandardDescriptorStaysOpen) {
    test_support::expect_clean(test_support::in_forked_process([] {
        if (::setsid() < 0) return std::string("setsid failed");
        // With 0 and 1 free the pair lands on them, the terminal side on 1.
        ::close(0);
        ::close(1);
        return fork_and_check();
    }));
}

TEST(ForkPty, MasterThatLandsOnStandardErrorIsMoved) {
    test_support::expect_clean(test_support::in_forked_process([] {
        if (::setsid() < 0) return std::string("setsid failed");
        // With standard error alone closed, the master lands on 2.
        ::close(2);
        return fork_and_check();
    }));
}

TEST(ForkPty, MakeControllingTtyFailuresAreTheSystemsOwn) {
    struct Case {
        const char* what;
        bool lead_session_first;
        bool use_terminal;
        int want_errno;
    };
    const std::vector<Case> cases = {
        // Opening a file that is no terminal gives no controlling terminal to confirm.
        {"not a terminal", false, false, ENXIO},
        {"already a session leader", true, true, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::expect_clean(test_support::in_forked_process([&c] {
            dz::spawn s(std::nullopt);
            test_support::pty_pair pair;
            std::string name = c.use_terminal ? ::ttyname(pair.slave) : "/dev/null";
            if (c.lead_session_first && ::setsid() < 0) return std::string("setsid failed");
            try {
                dz::spawn_internals::make_controlling_tty(s, name.c_str());
                return std::string("no failure");
            } catch (const std::system_error& e) {
                if (e.code().value() != c.want_errno)
                    return std::string("errno ") + std::to_string(e.code().value()) + " (" +
                           e.what() + ")";
                return std::string();
            }
        }));
    }
}
