// Shared test support: descriptor accounting and a pseudo-terminal pair of the test's own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

// The descriptors this process holds open, from /proc/self/fd.
inline std::set<int> open_fds() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) throw std::system_error(errno, std::generic_category(), "opendir");
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::stoi(e->d_name);
        if (fd != self) fds.insert(fd);
    }
    closedir(d);
    return fds;
}

// Reads from fd until needle has been seen or timeout_s passes; returns all that was read.
inline std::string read_until(int fd, const std::string& needle, double timeout_s = 10) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (got.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Reads everything until end of file (or EIO from a master), or until timeout_s passes.
inline std::string read_all(int fd, double timeout_s = 10) {
    return read_until(fd, std::string("\0never\0", 7), timeout_s);
}

// A pseudo-terminal pair that the test owns: it plays the user's terminal.
struct pty_pair {
    int master = -1;
    int slave = -1;
    pty_pair(int rows = 24, int cols = 80) {
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;
    ~pty_pair() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    termios mode() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
};

inline bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Waits for a process with a deadline; returns the raw status, or -1 when it did not end.
inline int wait_for(pid_t pid, double timeout_s = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) return -1;
        ::usleep(2000);
    }
}

}  // namespace test_support
