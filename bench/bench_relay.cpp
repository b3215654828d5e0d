// The launcher relaying 32 MiB of child output to a file, against a minimal relay of the same
// shape written here: the same child on a new pseudo-terminal, a wait on the master and on
// standard input, reads and writes of 1000 bytes, until the child ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

namespace {

// Measures how fast terminal output reaches a file, through the launcher and through a bare loop.
// Each pass truncates the shared output file, starts its process and returns the seconds from just
// before the fork until that process has been reaped, so start-up and teardown count on both
// sides. relay then takes the byte count from the file's size, not from the pass, and turns the
// sums into MiB per second. An exception thrown during a pass ends the run as a benchmark error.
constexpr const char* amount = "33554432";
constexpr double mib = 1024.0 * 1024.0;

// Reads errno, so it has to be called before anything else can change it.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// One output file in /tmp for the whole run, truncated before each pass.
struct output_file {
    std::string path;
    output_file() {
        // mkstemp writes the chosen name over the X's, so this must be a writable array.
        char name[] = "/tmp/bench_relay_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) fail("mkstemp");
        ::close(fd);
        path = name;
    }
    ~output_file() { ::unlink(path.c_str()); }
    // O_TRUNC makes a later size() count this pass alone, and O_CLOEXEC keeps the descriptor out
    // of the started program. The caller closes it.
    int open_truncated() const {
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) fail("open output");
        return fd;
    }
    double size() const {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) fail("stat output");
        return static_cast<double>(st.st_size);
    }
};

// Returns the raw status, for WIFEXITED and WEXITSTATUS to decode. A wait interrupted by a signal
// is repeated.
int wait_for(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) fail("waitpid");
    return st;
}

// write may take only part of the data: with 600 of 1000 bytes taken, p moves on by 600 and the
// next round offers the remaining 400.
void write_all(int fd, const char* p, ssize_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, static_cast<size_t>(n));
        if (w < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        p += w;
        n -= w;
    }
}

// One pass of the launcher: stdout to the file, stdin from /dev/null.
double launcher_pass(const output_file& out) {
    int out_fd = out.open_truncated();
    int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) fail("open /dev/null");
    const char* argv[] = {LAUNCHER_PATH, "ENV",  "--",        "--",   "/usr/bin/head",
                          "-c",          amount, "/dev/zero", nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // dup2 leaves close-on-exec off on the copies, so 0 and 1 survive the exec while the
        // originals close.
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int st = wait_for(pid);
    auto end = std::chrono::steady_clock::now();
    ::close(out_fd);
    ::close(in_fd);
    // Also catches a failed exec, which ends the child with 127.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        throw std::runtime_error("the launcher did not exit with status 0");
    return std::chrono::duration<double>(end - start).count();
}

// One pass of the minimal relay.
double raw_pass(const output_file& out) {
    int out_fd = out.open_truncated();
    int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) fail("open /dev/null");
    char* argv[] = {const_cast<char*>("/usr/bin/head"), const_cast<char*>("-c"),
                    const_cast<char*>(amount), const_cast<char*>("/dev/zero"), nullptr};
    char* envp[] = {nullptr};
    auto start = std::chrono::steady_clock::now();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) fail("forkpty");
    if (pid == 0) {
        close_range(3, ~0U, 0);
        execve(argv[0], argv, envp);
        _exit(127);
    }
    // Standard input comes second so that lowering nfds to 1 drops it while the master stays
    // watched.
    pollfd fds[2] = {{master, POLLIN, 0}, {in_fd, POLLIN, 0}};
    nfds_t nfds = 2;
    char buf[1000];
    for (;;) {
        if (::poll(fds, nfds, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        // Tests for any event, not just POLLIN: a hangup has to reach the read below, whose
        // failure ends the loop.
        if (fds[0].revents) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the child's side is gone
            write_all(out_fd, buf, n);
        }
        if (nfds == 2 && fds[1].revents) {
            // /dev/null gives end of input at the first read. It stays readable, so leaving it in
            // the set would make each later poll return at once.
            ssize_t n = ::read(in_fd, buf, sizeof buf);
            if (n <= 0)
                nfds = 1;  // end of input: stop waiting on it
            else
                write_all(master, buf, n);
        }
    }
    // Reaped before the clock stops, as in launcher_pass.
    wait_for(pid);
    auto end = std::chrono::steady_clock::now();
    ::close(master);
    ::close(out_fd);
    ::close(in_fd);
    return std::chrono::duration<double>(end - start).count();
}

template <double (*pass)(const output_file&)>
void relay(benchmark::State& state) {
    output_file out;
    double seconds = 0, bytes = 0;
    try {
        for (auto _ : state) {
            double s = pass(out);
            state.SetIterationTime(s);
            seconds += s;
            bytes += out.size();
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // For example, 32 MiB in 0.25 s give 128.
    state.counters["MiB_per_s"] = bytes / mib / seconds;
    state.counters["MiB_relayed"] = bytes / mib / static_cast<double>(state.iterations());
}

BENCHMARK(relay<launcher_pass>)
    ->Name("launcher_relay")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(relay<raw_pass>)
    ->Name("raw_relay")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
