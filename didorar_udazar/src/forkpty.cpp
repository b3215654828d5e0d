// The controller's own pseudo-terminal fork, for platforms whose system fork is not used.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include "didorar_udazar/spawn.hpp"
#include "internal.hpp"

namespace didorar_udazar {

std::pair<pid_t, int> spawn::_fork_pty() {
    int parent_fd = -1, tty_fd = -1;
    if (::openpty(&parent_fd, &tty_fd, nullptr, nullptr, nullptr) != 0)
        detail::throw_errno("openpty");
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(parent_fd);
        ::close(tty_fd);
        detail::throw_errno(err, "fork");
    }
    if (child == 0) {
        if (::close(parent_fd) != 0) detail::throw_errno("close");
        _pty_make_controlling_tty(tty_fd);
        for (int fd = 0; fd <= 2; ++fd)
            if (::dup2(tty_fd, fd) < 0) detail::throw_errno("dup2");
        if (tty_fd > 2 && ::close(tty_fd) != 0) detail::throw_errno("close");
    } else if (::close(tty_fd) != 0) {
        detail::throw_errno("close");
    }
    return {child, parent_fd};
}

void spawn::_pty_make_controlling_tty(int tty_fd) {
    const char* child_name = ::ttyname(tty_fd);
    if (!child_name) detail::throw_errno("ttyname");
    std::string name_copy = child_name;

    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd >= 0) ::close(fd);

    if (::setsid() < 0) detail::throw_errno("setsid");

    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        throw ExceptionZazadiv("Error! We are not disconnected from a controlling tty.");
    }

    fd = ::open(name_copy.c_str(), O_RDWR);
    if (fd < 0) detail::throw_errno("open");
    ::close(fd);

    fd = ::open("/dev/tty", O_WRONLY);
    if (fd < 0) detail::throw_errno("open(/dev/tty)");
    ::close(fd);
}

}  // namespace didorar_udazar
