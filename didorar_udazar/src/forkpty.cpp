// The controller's own pseudo-terminal fork, for platforms whose system fork is not used.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "didorar_udazar/spawn.hpp"
#include "internal.hpp"

namespace didorar_udazar {

namespace {

// A start that fails after the fork leaves no child behind.
void end_and_collect(pid_t child) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::pair<pid_t, int> spawn::_fork_pty() {
    int parent_fd = -1, tty_fd = -1;
    if (::openpty(&parent_fd, &tty_fd, nullptr, nullptr, nullptr) != 0)
        detail::throw_errno("openpty");
    auto fail = [&](int err, const char* call) {
        if (parent_fd >= 0) ::close(parent_fd);
        ::close(tty_fd);
        detail::throw_errno(err, call);
    };
    // The master is the owner's alone: close-on-exec, and never on a standard descriptor's
    // number, where the owner's own input and output would reach the child.
    if (parent_fd <= 2) {
        int moved = ::fcntl(parent_fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) fail(errno, "fcntl");
        ::close(parent_fd);
        parent_fd = moved;
    } else if (::fcntl(parent_fd, F_SETFD, FD_CLOEXEC) != 0) {
        fail(errno, "fcntl");
    }
    // Named before the fork: until its execution the child makes only async-signal-safe calls.
    char child_name[128];
    if (int err = ::ttyname_r(tty_fd, child_name, sizeof child_name); err != 0)
        fail(err, "ttyname");
    pid_t child = ::fork();
    if (child < 0) fail(errno, "fork");
    if (child == 0) {
        if (::close(parent_fd) != 0) detail::throw_errno("close");
        _pty_make_controlling_tty(child_name);
        for (int fd = 0; fd <= 2; ++fd)
            if (::dup2(tty_fd, fd) < 0) detail::throw_errno("dup2");
        if (tty_fd > 2 && ::close(tty_fd) != 0) detail::throw_errno("close");
    } else if (::close(tty_fd) != 0) {
        int err = errno;
        ::close(parent_fd);
        end_and_collect(child);
        detail::throw_errno(err, "close");
    }
    return {child, parent_fd};
}

void spawn::_pty_make_controlling_tty(const char* child_name) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd >= 0) ::close(fd);

    if (::setsid() < 0) detail::throw_errno("setsid");

    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        throw ExceptionZazadiv("Error! We are not disconnected from a controlling tty.");
    }

    fd = ::open(child_name, O_RDWR);
    if (fd < 0) detail::throw_errno("open");
    ::close(fd);

    fd = ::open("/dev/tty", O_WRONLY);
    if (fd < 0) detail::throw_errno("open(/dev/tty)");
    ::close(fd);
}

}  // namespace didorar_udazar
