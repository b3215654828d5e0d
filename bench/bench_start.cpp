// Starting a child on a new pseudo-terminal and reaping it: the library's spawn against a bare
// forkpty start written here. A second pair shows what closing the inherited descriptors costs
// when it is done one number at a time up to the soft limit instead of in one request.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "didorar_udazar/spawn.hpp"

extern char** environ;

namespace {

namespace du = didorar_udazar;

enum class closing { one_request, one_call_per_number };

// A large soft limit is what makes the closing strategy visible; every figure of this binary
// runs under the same limit.
rlim_t raise_soft_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    rlim_t want = 20000;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur < want) {
        rl.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur;
}

const rlim_t soft_limit = raise_soft_limit();

void bare_start(closing how) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
    if (pid == 0) {
        if (how == closing::one_request) {
            close_range(3, ~0U, 0);
        } else {
            rlimit rl{};
            getrlimit(RLIMIT_NOFILE, &rl);
            for (rlim_t fd = 3; fd < rl.rlim_cur; ++fd) close(static_cast<int>(fd));
        }
        execve(argv[0], argv, environ);
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close(master);
}

void reap(du::spawn& child) {
    // close() alone would pause delayafterclose and could walk the signal ladder.
    child.delayafterclose = 0;
    child.delayafterterminate = 0;
    try {
        child.wait();
    } catch (const du::ExceptionZazadiv&) {
        // The liveness test inside wait() collected the end first.
    }
    child.close();
}

void library_start(benchmark::State& state) {
    try {
        for (auto _ : state) {
            du::spawn child("/bin/true");
            reap(child);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    state.counters["soft_limit"] = static_cast<double>(soft_limit);
}

void bare_start_one_request(benchmark::State& state) {
    try {
        for (auto _ : state) bare_start(closing::one_request);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    state.counters["soft_limit"] = static_cast<double>(soft_limit);
}

void bare_start_close_loop(benchmark::State& state) {
    try {
        for (auto _ : state) bare_start(closing::one_call_per_number);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    state.counters["soft_limit"] = static_cast<double>(soft_limit);
}

constexpr int repetitions = 9;

BENCHMARK(library_start)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(bare_start_one_request)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(bare_start_close_loop)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
