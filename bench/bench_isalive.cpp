// The liveness test on a running child: cost per call against one bare status query, and
// the allocations it makes (global operator new is counted in this binary).
#include <benchmark/benchmark.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

#include "didorar_udazar/spawn.hpp"

namespace {
// Measures what asking a running child for its liveness costs, in time and in heap allocations.
// The replaced operator new forms add to one shared counter, and library_isalive reads it before
// and after its loop, so the difference belongs to the loop. raw_waitpid makes the same number of
// calls on a child of its own and supplies the baseline. Both need their child alive to the end of
// the loop and report an error if it is not.
std::atomic<unsigned long long> allocations{0};
}  // namespace

// Counting replacements, kept out of line: once inlined into a caller, GCC takes the
// malloc/free pairs for mismatched new/delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for zero bytes, which would look like exhausted memory here, so a
    // request for 0 asks for 1.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t al = static_cast<std::size_t>(a);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
    // at alignment 64 become (100 + 63) / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace {

namespace du = didorar_udazar;

// The children sleep for 1000 seconds, so a million calls fit into their lifetime as long as one
// takes less than about 1 ms.
constexpr int64_t calls = 1000000;

void library_isalive(benchmark::State& state) {
    try {
        du::spawn child("/bin/sleep", {"1000"});
        child.delayafterclose = 0;
        child.delayafterterminate = 0;
        bool alive = true;
        // Taken after the spawn, so that allocations made while starting the child are left out.
        unsigned long long before = allocations.load();
        for (auto _ : state) {
            alive = child.isalive();
            benchmark::DoNotOptimize(alive);
        }
        unsigned long long made = allocations.load() - before;
        state.counters["allocs_per_call"] =
            static_cast<double>(made) / static_cast<double>(state.iterations());
        if (!alive) state.SkipWithError("the child ended during the measurement");
        child.kill(SIGKILL);
        try {
            child.wait();
        } catch (const du::ExceptionZazadiv&) {
        }
        child.close();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void raw_waitpid(benchmark::State& state) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        state.SkipWithError("forkpty failed");
        return;
    }
    if (pid == 0) {
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("1000"), nullptr};
        close_range(3, ~0U, 0);
        execv(argv[0], argv);
        _exit(127);
    }
    pid_t got = 0;
    int st = 0;
    for (auto _ : state) {
        got = waitpid(pid, &st, WNOHANG);
        benchmark::DoNotOptimize(got);
    }
    // WNOHANG gives 0 while the child runs. Once it has been reaped, later calls give -1, so the
    // last result alone reveals an early end.
    if (got != 0) state.SkipWithError("the child ended during the measurement");
    ::kill(pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
}

BENCHMARK(library_isalive)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(calls)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(raw_waitpid)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(calls)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
