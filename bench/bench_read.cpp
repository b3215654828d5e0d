// read_nonblocking over 16 MiB of child output, 4096 bytes a call and no time limit, against a
// bare poll and read loop on the same kind of child. The figure is this process's CPU time
// per MiB: the child's own work is the same on both sides and is not counted.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "didorar_udazar/spawn.hpp"

namespace {

namespace du = didorar_udazar;

// Compares the processor time of two ways to drain a child's terminal. Each pass starts a fresh
// head process, reads until its output ends and returns the CPU time, wall time and byte count of
// the reading. read_all runs one kind of pass per iteration, hands the wall time to the benchmark
// as its manual time and sums all three figures for the counters. The amount is text because it
// goes straight into the child's argument list.
constexpr const char* amount = "16777216";
constexpr double mib = 1024.0 * 1024.0;

// Adds user and system time, since the kernel's share of each poll and read belongs to the cost.
// RUSAGE_SELF leaves out the children.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

struct pass_result {
    double cpu = 0, wall = 0, bytes = 0;
};

pass_result library_pass() {
    du::spawn child("/usr/bin/head", {"-c", amount, "/dev/zero"});
    child.delayafterclose = 0;
    child.delayafterterminate = 0;
    pass_result r;
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    try {
        // The loop has no exit of its own: the EOF_ exception ends it, and the bytes counted so
        // far stay in r.
        for (;;) r.bytes += static_cast<double>(child.read_nonblocking(4096, std::nullopt).size());
    } catch (const du::EOF_&) {
    }
    // Both clocks stop before the wait and close below, so those are not part of the figure.
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    try {
        child.wait();
    } catch (const du::ExceptionZazadiv&) {
        // Already collected by the liveness test of the last read.
    }
    child.close();
    return r;
}

pass_result raw_pass() {
    char* argv[] = {const_cast<char*>("/usr/bin/head"), const_cast<char*>("-c"),
                    const_cast<char*>(amount), const_cast<char*>("/dev/zero"), nullptr};
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
    if (pid == 0) {
        // Drops the descriptors inherited from the benchmark process and keeps only 0 to 2, which
        // forkpty tied to the terminal.
        close_range(3, ~0U, 0);
        execv(argv[0], argv);
        // _exit, unlike exit, runs no exit handlers and flushes no stdio buffers copied from the
        // parent.
        _exit(127);
    }
    pass_result r;
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A read may return fewer bytes than the buffer holds, so the total grows by n and not by
        // 4096.
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child's side is gone
        r.bytes += static_cast<double>(n);
    }
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    return r;
}

// The pass is a template argument, so each instance is a plain function that BENCHMARK can
// register.
template <pass_result (*pass)()>
void read_all(benchmark::State& state) {
    pass_result total;
    try {
        for (auto _ : state) {
            pass_result r = pass();
            state.SetIterationTime(r.wall);
            total.cpu += r.cpu;
            total.wall += r.wall;
            total.bytes += r.bytes;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // Divides the sums instead of averaging ratios: three passes of 16 MiB with 96 ms of CPU time
    // in total give 96 / 48 = 2.
    state.counters["cpu_ms_per_MiB"] = total.cpu * 1e3 / (total.bytes / mib);
    // Comes to 16 when each pass got the whole output; a smaller figure shows that one stopped
    // early.
    state.counters["MiB_read"] = total.bytes / mib / static_cast<double>(state.iterations());
}

BENCHMARK(read_all<library_pass>)
    ->Name("library_read_nonblocking")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(read_all<raw_pass>)
    ->Name("raw_poll_read")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
