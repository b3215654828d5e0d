// send of 1 MiB in 1 KiB pieces, with no pause before each send and no log objects, to a child
// that reads all of it, against a bare write loop on a master to the same child. The time runs
// from the first piece until the child reports the last byte read.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "didorar_udazar/spawn.hpp"

namespace {

namespace du = didorar_udazar;

// Times pushing 1 MiB into a child's terminal through the library's send and through plain write
// calls. The child signals with two marks: a pass waits for R before it starts the clocks, sends
// total / piece_size = 1024 pieces and stops the clocks after D. send_all repeats one kind of
// pass, reports its wall time as the iteration time and derives both counters from the sums. A
// pass that fails throws, and send_all turns that into a benchmark error.
constexpr std::size_t piece_size = 1024;
constexpr std::size_t total = 1024 * 1024;
// The child's argument, which must equal total: were it larger, the child would wait for more
// bytes and D would not come.
constexpr const char* total_text = "1048576";
constexpr double mib = 1024.0 * 1024.0;

// User plus system time of this process only; the child's reading is not in it. 1 s and 500000
// microseconds make 1.5.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

struct pass_result {
    double cpu = 0, wall = 0;
};

// Reads until the mark turns up anywhere in a chunk, and drops the text around it. The 10 seconds
// are passed anew with each read, unlike the single deadline in raw_until.
void library_until(du::spawn& child, char mark) {
    for (;;) {
        std::string got = child.read_nonblocking(64, 10.0);
        if (got.find(mark) != std::string::npos) return;
    }
}

pass_result library_pass() {
    du::spawn child(SINK_PATH, {total_text});
    // A pause before each send would enter the figure at least 1024 times.
    child.delaybeforesend = 0;
    child.delayafterclose = 0;
    child.delayafterterminate = 0;
    // Bytes sent before the child has switched to raw mode could be echoed or held back for a line
    // break, so sending waits for R.
    library_until(child, 'R');
    const std::string piece(piece_size, 'x');
    pass_result r;
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < total; sent += piece_size) {
        // send may take only part of the piece: after 1000 of 1024 bytes, the inner loop sends the
        // last 24.
        std::ptrdiff_t n = child.send(piece);
        while (n < static_cast<std::ptrdiff_t>(piece_size))
            n += child.send(piece.substr(static_cast<std::size_t>(n)));
    }
    // Waiting for D makes the time cover the child's reading, not merely the handing over of bytes
    // to the terminal's buffer.
    library_until(child, 'D');
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    try {
        child.wait();
    } catch (const du::ExceptionZazadiv&) {
    }
    child.close();
    return r;
}

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void raw_until(int fd, char mark) {
    // One deadline covers the whole wait. Each round gives poll only the time left, so
    // interruptions and output without the mark don't extend it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[64];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        // The cast truncates, so less than 1 ms left counts as expired.
        if (left <= 0) throw std::runtime_error("the child did not answer in time");
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) fail("poll");
        // A poll that was interrupted or ran out of time goes back to the deadline check.
        if (r <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) fail("read");
        if (std::string(buf, static_cast<std::size_t>(n)).find(mark) != std::string::npos) return;
    }
}

pass_result raw_pass() {
    char* argv[] = {const_cast<char*>(SINK_PATH), const_cast<char*>(total_text), nullptr};
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) fail("forkpty");
    if (pid == 0) {
        close_range(3, ~0U, 0);
        execv(argv[0], argv);
        _exit(127);
    }
    pass_result r;
    try {
        raw_until(master, 'R');
        const std::string piece(piece_size, 'x');
        double cpu0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; sent < total; sent += piece_size) {
            std::size_t done = 0;
            while (done < piece_size) {
                ssize_t n = ::write(master, piece.data() + done, piece_size - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    fail("write");
                }
                done += static_cast<std::size_t>(n);
            }
        }
        raw_until(master, 'D');
        r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.cpu = cpu_seconds() - cpu0;
    } catch (...) {
        ::kill(pid, SIGKILL);
        // The child may still be waiting for input, so it is killed before this blocking wait; the
        // failure then goes on to send_all.
        waitpid(pid, nullptr, 0);
        ::close(master);
        throw;
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    return r;
}

template <pass_result (*pass)()>
void send_all(benchmark::State& state) {
    pass_result sum;
    try {
        for (auto _ : state) {
            pass_result r = pass();
            state.SetIterationTime(r.wall);
            sum.wall += r.wall;
            sum.cpu += r.cpu;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // Five iterations make 5 MiB, so 0.1 s of summed wall time gives 20 ms per MiB.
    double mibs = static_cast<double>(total) / mib * static_cast<double>(state.iterations());
    state.counters["ms_per_MiB"] = sum.wall * 1e3 / mibs;
    state.counters["cpu_ms_per_MiB"] = sum.cpu * 1e3 / mibs;
}

BENCHMARK(send_all<library_pass>)
    ->Name("library_send")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(send_all<raw_pass>)
    ->Name("raw_write")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
