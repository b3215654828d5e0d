// Shared test support: descriptor accounting and a pseudo-terminal pair of the test's own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Writes all of s, going on after interrupted and partial writes; stops at an error.
inline void write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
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

// Reads a child's standard output and standard error pipes until both close or timeout_s
// passes, closes them, then reaps the child, killing it when it has not ended within
// reap_s. A descriptor of -1 is a pipe already closed. Returns the raw status, or -1 when
// the child had to be killed.
inline int collect_and_reap(pid_t pid, int out_fd, int err_fd, std::string& out, std::string& err,
                            double timeout_s = 20, double reap_s = 5) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sink[2] = {&out, &err};
    int open_count = (out_fd >= 0) + (err_fd >= 0);
    while (open_count > 0 && std::chrono::steady_clock::now() < end) {
        if (::poll(p, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                sink[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(p[i].fd);
                p[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& x : p)
        if (x.fd >= 0) ::close(x.fd);
    int status = wait_for(pid, reap_s);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return status;
}

}  // namespace test_support
