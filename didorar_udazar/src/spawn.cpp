// Construction of a spawn and the start of its child on a new pseudo-terminal.
#include "didorar_udazar/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "didorar_udazar/didorar_udazar.hpp"
#include "internal.hpp"

namespace didorar_udazar {

const char* const spawn::int_command_text =
    "Command is an int type. If this is a file descriptor then maybe you want to use "
    "fdzazadiv.fdspawn which takes an existing file descriptor instead of a command string.";

namespace {

bool platform_has(std::string_view word) {
    std::string lower(platform);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(word) != std::string::npos;
}

std::string identity_of(const spawn* s) {
    std::ostringstream os;
    os << "didorar_udazar::spawn object at " << static_cast<const void*>(s);
    return os.str();
}

// The C strings that the child's start is made of end at a NUL byte; a name with "=" or an
// empty one would read as another assignment. Such values are refused before anything
// happens, rather than cut short or passed on.
void refuse_unsafe_arguments(const std::string& command, const std::vector<std::string>& args,
                             const std::optional<std::string>& cwd,
                             const std::optional<environment>& env) {
    auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    auto refuse = [](const std::string& what) {
        throw std::invalid_argument("The argument, " + what + ".");
    };
    if (has_nul(command)) refuse("command, must not contain a NUL byte");
    for (std::size_t i = 0; i < args.size(); ++i)
        if (has_nul(args[i]))
            refuse("args, must not contain a NUL byte (element " + std::to_string(i) + ")");
    if (cwd && has_nul(*cwd)) refuse("cwd, must not contain a NUL byte");
    if (!env) return;
    std::size_t i = 0;
    for (const auto& [name, value] : *env) {
        if (has_nul(name))
            refuse("env, must not contain a NUL byte (the name of entry " + std::to_string(i) +
                   ")");
        if (name.empty()) refuse("env, must not hold an empty name");
        if (name.find('=') != std::string::npos)
            refuse("env, must not hold a name with \"=\": " + name);
        if (has_nul(value)) refuse("env, must not contain a NUL byte (the value of " + name + ")");
        ++i;
    }
}

// Closes every descriptor from 3 up, also those above a soft limit lowered after they were
// opened; without close_range, every number below the limit. Async-signal-safe: runs between
// fork and exec.
void close_inherited(rlim_t limit) {
#if defined(HAVE_CLOSE_RANGE)
    if (::close_range(3, ~0U, 0) == 0) return;
#endif
    rlim_t end = limit == RLIM_INFINITY ? 65536 : limit;
    for (rlim_t fd = 3; fd < end; ++fd) ::close(static_cast<int>(fd));
}

// fd on a number from 3 up, close-on-exec: in 0 to 2 the owner's own standard input and
// output would reach the child's terminal. Returns -1 with errno set, fd closed, on failure.
int above_standard(int fd) {
    if (fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

// The child's terminal pair, with the start's window size already set so that a size the
// owner sets right after the start is never undone. Both sides are close-on-exec from the
// first moment: a program that another thread starts meanwhile inherits neither.
void open_terminal_pair(int& master, int& tty) {
    auto fail = [&](int err, const char* call) {
        if (master >= 0) ::close(master);
        if (tty >= 0) ::close(tty);
        master = tty = -1;
        detail::throw_errno(err, call);
    };
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) fail(errno, "posix_openpt");
    if ((master = above_standard(master)) < 0) fail(errno, "fcntl");
    if (::grantpt(master) != 0) fail(errno, "grantpt");
    if (::unlockpt(master) != 0) fail(errno, "unlockpt");
    char name[128];
    if (int err = ::ptsname_r(master, name, sizeof name); err != 0) fail(err, "ptsname_r");
    // Without O_NOCTTY an owner that leads a session would take the terminal as its own.
    tty = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) fail(errno, "open");
    if ((tty = above_standard(tty)) < 0) fail(errno, "fcntl");
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ::ioctl(tty, TIOCSWINSZ, &ws);
}

// Everything the child needs, made before the fork so that the child only makes
// async-signal-safe calls until the execution.
struct exec_plan {
    std::vector<std::string> argv_store;
    std::vector<char*> argv;
    std::vector<std::string> envp_store;
    std::vector<char*> envp;
    std::vector<std::string> candidates;  // execve in turn; empty: exec `path` directly
    std::string path;
    bool with_env = false;

    exec_plan(const std::string& command, const std::vector<std::string>& args,
              const std::optional<environment>& env)
        : argv_store(args), path(command), with_env(env.has_value()) {
        for (auto& a : argv_store) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (!with_env) return;
        for (const auto& [k, v] : *env) envp_store.push_back(k + "=" + v);
        for (auto& e : envp_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (command.find('/') != std::string::npos) return;
        // A bare name is searched on the child's own PATH.
        std::string search = env->get("PATH").value_or("/bin:/usr/bin");
        std::size_t begin = 0;
        for (;;) {
            std::size_t colon = search.find(':', begin);
            std::string entry =
                search.substr(begin, colon == std::string::npos ? colon : colon - begin);
            candidates.push_back(entry.empty() || entry.back() == '/' ? entry + command
                                                                      : entry + "/" + command);
            if (colon == std::string::npos) break;
            begin = colon + 1;
        }
    }

    // Returns only on failure, with the error number to report.
    int exec() const {
        if (!with_env) {
            ::execv(path.c_str(), argv.data());
            return errno;
        }
        if (candidates.empty()) {
            ::execve(path.c_str(), argv.data(), envp.data());
            return errno;
        }
        int latest = ENOENT, kept = 0;
        for (const auto& c : candidates) {
            ::execve(c.c_str(), argv.data(), envp.data());
            latest = errno;
            if (latest != ENOENT && latest != ENOTDIR && kept == 0) kept = latest;
        }
        return kept ? kept : latest;
    }
};

}  // namespace

spawn::spawn(std::optional<std::string> command_, std::vector<std::string> args_,
             std::optional<double> timeout_, int maxread_,
             std::optional<std::ptrdiff_t> searchwindowsize_, std::ostream* logfile_,
             std::optional<std::string> cwd_, std::optional<environment> env_)
    : stdin(&std::cin),
      stdout(&std::cout),
      stderr(&std::cerr),
      timeout(timeout_),
      logfile(logfile_),
      maxread(maxread_),
      searchwindowsize(searchwindowsize_),
      name("<" + identity_of(this) + ">"),
      cwd(std::move(cwd_)),
      env(std::move(env_)) {
    _irix_hack = platform_has("irix");
    use_native_pty_fork = !(platform_has("solaris") || platform_has("sunos5"));
    if (!command_) {
        command = std::nullopt;
        args = std::nullopt;
        name = "<zazadiv factory incomplete>";
        return;
    }
    refuse_unsafe_arguments(*command_, args_, cwd, env);
    _spawn(*command_, args_);
}

void spawn::_spawn(const std::string& command_, const std::vector<std::string>& args_) {
    if (args_.empty()) {
        std::vector<std::string> split = split_command_line(command_);
        if (split.empty()) throw std::out_of_range("list index out of range");
        args = std::move(split);
        command = (*args)[0];
    } else {
        std::vector<std::string> v;
        v.reserve(args_.size() + 1);
        v.push_back(command_);
        v.insert(v.end(), args_.begin(), args_.end());
        args = std::move(v);
        command = command_;
    }

    if (cwd && !cwd->empty() && ::chdir(cwd->c_str()) != 0)
        *stdout << "Warning: Failed to change working directory\n";

    std::optional<std::string> found = which(*command);
    if (!found)
        throw ExceptionZazadiv("The command was not found or was not executable: " + *command +
                               ".");
    command = *found;
    (*args)[0] = *found;

    name = "<";
    for (std::size_t i = 0; i < args->size(); ++i) name += (i ? " " : "") + (*args)[i];
    name += ">";

    if (pid) throw std::logic_error("The pid member should be None.");

    exec_plan plan(*command, *args, env);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = 1024;
    sigset_t no_signals;
    sigemptyset(&no_signals);
    // What the streams hold would otherwise be written twice, once by the child's copy.
    stdout->flush();
    std::fflush(nullptr);

    int master = -1;
    pid_t child;
    if (use_native_pty_fork) {
        int tty = -1;
        try {
            open_terminal_pair(master, tty);
        } catch (const std::system_error& e) {
            throw ExceptionZazadiv(std::string("Error! pty.fork() failed: ") + e.what());
        }
        child = ::fork();
        if (child < 0) {
            std::system_error e(errno, std::generic_category(), "fork");
            ::close(master);
            ::close(tty);
            throw ExceptionZazadiv(std::string("Error! pty.fork() failed: ") + e.what());
        }
        if (child == 0) {
            // A session of its own with the terminal as its controlling one and on 0 to 2;
            // dup2 leaves those without close-on-exec.
            ::close(master);
            if (::setsid() < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0 || ::dup2(tty, 0) < 0 ||
                ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0)
                ::_exit(1);
        }
        ::close(tty);
    } else {
        std::tie(child, master) = _fork_pty();
    }
    pid = child;
    child_fd = master;
    if (child != 0) {
        terminated = false;
        closed = false;
        return;
    }

    // The child: a copy of the caller until the execution. Its terminal already has 24 rows
    // and 80 columns.
    child_fd = STDOUT_FILENO;
    close_inherited(lim.rlim_cur);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ign, nullptr);
    // An owner that handles signals in a thread of its own blocks them where it starts
    // children; the program would inherit that mask and never see an interrupt.
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    int err = plan.exec();
    // The failure travels the caller's own failure road inside the child.
    detail::throw_errno(err, plan.with_env ? "execve" : "execv");
}

void spawn::setwinsize(long r, long c) {
    if (r < 0 || r > 65535 || c < 0 || c > 65535)
        throw std::out_of_range("window size must lie from 0 to 65535");
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(r);
    ws.ws_col = static_cast<unsigned short>(c);
    if (::ioctl(child_fd, TIOCSWINSZ, &ws) != 0) detail::throw_errno("ioctl(TIOCSWINSZ)");
}

std::pair<int, int> spawn::getwinsize() const {
    winsize ws{};
    if (::ioctl(child_fd, TIOCGWINSZ, &ws) != 0) detail::throw_errno("ioctl(TIOCGWINSZ)");
    return {ws.ws_row, ws.ws_col};
}

}  // namespace didorar_udazar
