// The interactive relay between the user's terminal and the child.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "didorar_udazar/spawn.hpp"
#include "internal.hpp"

namespace didorar_udazar {

namespace {

constexpr std::size_t chunk_size = 1000;
// A grandchild may keep the terminal open and go on writing: the drain after the child's end
// takes what the terminal can hold and no more than this.
constexpr std::size_t drain_limit = 1 << 20;
// How long to wait before reading again a master that reported a hang-up while the child
// still runs.
constexpr double hangup_retry = 0.05;
// Input that the child has not taken yet is kept up to about this much. Past it, a pipe or a
// file on standard input is not read until the child takes some, so none of it is lost; a
// terminal is read on, so that the escape is still seen, and what does not fit is dropped.
constexpr std::size_t input_limit = 1 << 20;

// The mode to give back when a signal ends the process during the relay. Read by the handler.
termios saved_mode;
volatile sig_atomic_t saved_fd = -1;

constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Gives the user's terminal back, then lets the signal end the process as it would have.
// Only async-signal-safe calls; TCSANOW so that a terminal that no longer drains cannot hold
// the process.
void restore_and_die(int sig) {
    if (saved_fd >= 0) {
        ::tcsetattr(saved_fd, TCSANOW, &saved_mode);
        ::tcflush(saved_fd, TCIFLUSH);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

// Raw mode for the user's terminal, with the mode to restore, and the signal handlers that
// restore it when the process is ended from outside. Both are undone on destruction.
class terminal_guard {
  public:
    explicit terminal_guard(int fd) : fd_(fd) {
        if (::tcgetattr(fd, &mode_) != 0) return;
        saved_ = true;
        termios raw{};
        if (::tcgetattr(fd, &raw) != 0) return;
        raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        raw.c_cflag |= CS8;
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        saved_mode = mode_;
        saved_fd = fd;
        // Only signals that would end the process with the terminal left raw; ignored
        // signals and the caller's own handlers stay in charge.
        for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
            struct sigaction old {};
            ::sigaction(fatal_signals[i], nullptr, &old);
            if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
            struct sigaction act {};
            act.sa_handler = restore_and_die;
            sigemptyset(&act.sa_mask);
            for (int s : fatal_signals) sigaddset(&act.sa_mask, s);
            ::sigaction(fatal_signals[i], &act, &old_[i]);
            installed_[i] = true;
        }
        ::tcsetattr(fd, TCSAFLUSH, &raw);
    }
    terminal_guard(const terminal_guard&) = delete;
    terminal_guard& operator=(const terminal_guard&) = delete;
    ~terminal_guard() {
        if (!saved_) return;
        ::tcsetattr(fd_, TCSAFLUSH, &mode_);
        for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
            if (installed_[i]) ::sigaction(fatal_signals[i], &old_[i], nullptr);
        saved_fd = -1;
    }

  private:
    int fd_;
    bool saved_ = false;
    termios mode_{};
    struct sigaction old_[std::size(fatal_signals)]{};
    bool installed_[std::size(fatal_signals)] = {};
};

// Writes all of data to fd, waiting where fd is non-blocking; throws on failure.
void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                detail::wait_ready(&p, 1, std::nullopt);
                continue;
            }
            detail::throw_errno("write");
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// One write that never waits, also on a blocking descriptor: the flag is set for this call
// alone, so the descriptor's own mode stays as it was.
ssize_t write_now(int fd, const char* data, std::size_t n) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    bool set = !(flags & O_NONBLOCK);
    if (set && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    ssize_t w;
    do {
        w = ::write(fd, data, n);
    } while (w < 0 && errno == EINTR);
    int err = errno;
    if (set) ::fcntl(fd, F_SETFL, flags);
    errno = err;
    return w;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

void spawn::interact(std::optional<std::string> escape_character, chunk_filter input_filter,
                     chunk_filter output_filter) {
    stdout->write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    stdout->flush();
    if (!*stdout) throw std::ios_base::failure("writing the pending output failed");
    buffer.clear();
    terminal_guard guard(STDIN_FILENO_);
    _interact_copy(escape_character, input_filter, output_filter);
}

std::string spawn::_interact_read(int fd) {
    char buf[chunk_size];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::size_t spawn::_interact_writen(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        if (!isalive()) return data.size();
        ssize_t n = write_now(fd, data.data() + off, data.size() - off);
        if (n < 0) return errno == EAGAIN ? off : data.size();
        off += static_cast<std::size_t>(n);
    }
    return off;
}

void spawn::_interact_copy(const std::optional<std::string>& escape_character,
                           const chunk_filter& input_filter, const chunk_filter& output_filter) {
    // Without a child, or with one collected before this call, there is nothing to relay:
    // what is left in the terminal was written before that end.
    if (!pid || terminated) return;
    // The master's number was let go of by a failed close; another file may hold it now.
    if (child_fd < 0) detail::throw_errno(EBADF, "poll");

    auto relay_output = [&](std::string chunk) {
        if (output_filter) chunk = output_filter(chunk);
        if (logfile) {
            logfile->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            logfile->flush();
        }
        write_all(STDOUT_FILENO_, chunk.data(), chunk.size());
    };

    // User input that the child has not taken yet, from pending_from on. It is written as the
    // master takes it, never waiting there, so that the child's output is read meanwhile.
    std::string pending;
    std::size_t pending_from = 0;
    auto kept = [&] { return pending.size() - pending_from; };
    auto keep = [&](const std::string& data, std::size_t n) {
        if (pending_from > 0 && pending_from >= kept()) {
            pending.erase(0, pending_from);
            pending_from = 0;
        }
        pending.append(data, 0, n);
    };
    auto pass_on = [&] {
        if (kept() == 0) return;
        pending_from += _interact_writen(child_fd, std::string_view(pending).substr(pending_from));
        if (pending_from == pending.size()) {
            pending.clear();
            pending_from = 0;
        }
    };
    // A full terminal input queue drops what is typed into it; so does a full relay, once the
    // master has had its chance to take some.
    auto keep_typed = [&](const std::string& data, std::size_t n) {
        if (kept() >= input_limit) pass_on();
        if (kept() < input_limit) keep(data, n);
    };
    const bool input_is_terminal = ::isatty(STDIN_FILENO_) == 1;

    // End of file on standard input stays: it is not polled again. A master that hangs up
    // while the child runs is read again only after a pause, so neither case spins.
    bool input_open = true;
    bool output_hung_up = false;
    // The child's end is watched through a process descriptor in the same wait as the data:
    // while it is not ready the child runs, and the liveness test, two status queries a
    // pass, is only asked once it is.
    int pidfd = open_pidfd(*pid);
    struct pidfd_closer {
        int fd;
        ~pidfd_closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{pidfd};
    bool ended = pidfd < 0 ? false : !isalive();

    while (!ended && (pidfd >= 0 || isalive())) {
        pollfd fds[3];
        std::size_t n = 0;
        int child_slot = -1, input_slot = -1, pid_slot = -1;
        std::optional<double> wait_for;
        if (!output_hung_up) {
            child_slot = static_cast<int>(n);
            fds[n++] = {child_fd, static_cast<short>(kept() ? POLLIN | POLLOUT : POLLIN), 0};
        }
        if (input_open && (kept() < input_limit || input_is_terminal)) {
            input_slot = static_cast<int>(n);
            fds[n++] = {STDIN_FILENO_, POLLIN, 0};
        }
        if (pidfd >= 0) {
            pid_slot = static_cast<int>(n);
            fds[n++] = {pidfd, POLLIN, 0};
        }
        if (output_hung_up) wait_for = pidfd >= 0 ? hangup_retry : hangup_retry / 10;
        detail::wait_ready(fds, n, wait_for);
        for (std::size_t i = 0; i < n; ++i)
            if (fds[i].revents & POLLNVAL) detail::throw_errno(EBADF, "poll");
        if (pid_slot >= 0 && fds[pid_slot].revents && !isalive()) break;
        output_hung_up = false;
        constexpr short ready = POLLIN | POLLHUP | POLLERR;

        if (child_slot >= 0 && (fds[child_slot].revents & ready)) {
            std::string chunk = _interact_read(child_fd);
            if (chunk.empty()) output_hung_up = true;
            relay_output(std::move(chunk));
        }
        if (input_slot >= 0 && (fds[input_slot].revents & ready)) {
            std::string chunk = _interact_read(STDIN_FILENO_);
            if (chunk.empty()) input_open = false;
            if (input_filter) chunk = input_filter(chunk);
            if (!escape_character)
                throw std::invalid_argument("the escape character must be a byte sequence");
            std::size_t i = chunk.rfind(*escape_character);
            if (i != std::string::npos) {
                // What the master does not take at once is dropped with the relay.
                keep_typed(chunk, i);
                pass_on();
                return;
            }
            keep_typed(chunk, chunk.size());
            pass_on();
        } else if (child_slot >= 0 && (fds[child_slot].revents & (POLLOUT | POLLERR))) {
            pass_on();
        }
    }

    // The child has ended: what it wrote before its end is still in the terminal.
    std::size_t drained = 0;
    while (drained < drain_limit) {
        pollfd p{child_fd, POLLIN, 0};
        if (detail::wait_ready(&p, 1, 0) == 0 || !(p.revents & POLLIN)) break;
        std::string chunk = _interact_read(child_fd);
        if (chunk.empty()) break;
        drained += chunk.size();
        relay_output(std::move(chunk));
    }
}

}  // namespace didorar_udazar
