// The child's life cycle: liveness, waiting, signals, termination and closing.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "didorar_udazar/spawn.hpp"
#include "internal.hpp"

namespace didorar_udazar {

namespace {

pid_t waitpid_retrying(pid_t pid, int* status, int options) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

// How long the liveness test waits, once the end of the output was met, for the child's end to
// follow. A child that ends with its output is reported a moment later; one that let go of its
// terminal and runs on must not hold up its owner.
constexpr double end_after_output = 0.1;

// Ends pid at once and collects its end, unless it has ended and been collected already (by
// anyone), when the number may not be this object's child any more.
void end_and_collect(pid_t pid) {
    int st = 0;
    if (waitpid_retrying(pid, &st, WNOHANG) != 0) return;
    ::kill(pid, SIGKILL);
    waitpid_retrying(pid, &st, 0);
}

const char* const stopped_in_isalive =
    "isalive() encountered condition where child process is stopped. This is not supported. Is "
    "some other process attempting job control with our child pid?";

}  // namespace

namespace detail {

void await_end(pid_t pid, std::optional<double> bound) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        struct closer {
            int fd;
            ~closer() { ::close(fd); }
        } guard{fd};
        pollfd p{fd, POLLIN, 0};
        wait_ready(&p, 1, bound);
        return;
    }
#endif
    // Without process descriptors: look every millisecond.
    const double deadline = bound ? now() + *bound : 0;
    for (;;) {
        siginfo_t si{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            si.si_pid == pid || (bound && now() >= deadline))
            return;
        pause_for(0.001);
    }
}

}  // namespace detail

bool spawn::isalive() {
    if (terminated) return false;
    int st = 0;
    pid_t r = waitpid_retrying(*pid, &st, WNOHANG);
    if (r < 0) {
        if (errno == ECHILD)
            throw ExceptionZazadiv(
                "isalive() encountered condition where \"terminated\" is 0, but there was no "
                "child process. Did someone else call waitpid() on our process?");
        detail::throw_errno("waitpid");
    }
    if (r == 0) {
        if (flag_eof) detail::await_end(*pid, end_after_output);
        r = waitpid_retrying(*pid, &st, WNOHANG);
        if (r < 0) {
            if (errno == ECHILD)
                throw ExceptionZazadiv(
                    "isalive() encountered condition that should never happen. There was no "
                    "child process. Did someone else call waitpid() on our process?");
            detail::throw_errno("waitpid");
        }
        if (r == 0) return true;
    }
    if (WIFEXITED(st)) {
        status = st;
        exitstatus = WEXITSTATUS(st);
        signalstatus = std::nullopt;
        terminated = true;
        return false;
    }
    if (WIFSIGNALED(st)) {
        status = st;
        exitstatus = std::nullopt;
        signalstatus = WTERMSIG(st);
        terminated = true;
        return false;
    }
    throw ExceptionZazadiv(stopped_in_isalive);
}

std::optional<int> spawn::wait() {
    if (!isalive()) throw ExceptionZazadiv("Cannot wait for dead child process.");
    int st = 0;
    if (waitpid_retrying(*pid, &st, 0) < 0) detail::throw_errno("waitpid");
    exitstatus = WEXITSTATUS(st);
    if (WIFEXITED(st)) {
        status = st;
        exitstatus = WEXITSTATUS(st);
        signalstatus = std::nullopt;
        terminated = true;
    } else if (WIFSIGNALED(st)) {
        status = st;
        exitstatus = std::nullopt;
        signalstatus = WTERMSIG(st);
        terminated = true;
    } else if (WIFSTOPPED(st)) {
        throw ExceptionZazadiv(
            "Wait was called for a child process that is stopped. This is not supported. Is "
            "some other process attempting job control with our child pid?");
    }
    return exitstatus;
}

void spawn::kill(int sig) {
    if (isalive() && ::kill(*pid, sig) != 0) detail::throw_errno("kill");
}

bool spawn::terminate(bool force) {
    if (!isalive()) return true;
    try {
        for (int sig : {SIGHUP, SIGCONT, SIGINT}) {
            kill(sig);
            detail::pause_for(delayafterterminate);
            if (!isalive()) return true;
        }
        if (!force) return false;
        kill(SIGKILL);
        detail::pause_for(delayafterterminate);
        return !isalive();
    } catch (const std::system_error&) {
        detail::pause_for(delayafterterminate);
        return !isalive();
    }
}

void spawn::close(bool force) {
    if (closed) return;
    flush();
    if (!fd_released_) {
        int r = ::close(child_fd);
        int err = errno;
        // Linux releases the number even when close reports an interruption, and a bad
        // descriptor means the number is not this object's: either way it is never closed again,
        // nor used by any other call, since a file opened later may take it.
        fd_released_ = true;
        child_fd = -1;
        if (r != 0) detail::throw_errno(err, "close");
    }
    detail::pause_for(delayafterclose);
    if (isalive() && !terminate(force))
        throw ExceptionZazadiv("close() could not terminate the child using terminate()");
    child_fd = -1;
    closed = true;
    fd_released_ = false;
}

spawn::~spawn() {
    if (closed) return;
    try {
        close();
    } catch (...) {
    }
    // The close failed, for instance on a pause that is no number: no one is left to end and
    // collect the child but this object.
    if (!closed && pid && !terminated) end_and_collect(*pid);
}

bool spawn::isatty() const {
    return ::isatty(child_fd) == 1;
}

}  // namespace didorar_udazar
