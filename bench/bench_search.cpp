// The bounds of one search of "(a|b)*$", which keeps a backtracking frame for every byte it
// repeats over and, over "ab..." followed by "c", fails from every start.
// - Memory: the peak resident size of a child process that runs the search over 16 MiB of
//   "ab" (it ends with the heap limit, or matches when the limit allows that much), against a
//   child that only builds the same subject.
// - Work: the failing search over 1 MiB of "ab" and a "c" (it ends with the match limit,
//   counted over the whole search), against one successful search of the same 1 MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

#include "didorar_udazar/patterns.hpp"

namespace {

namespace du = didorar_udazar;

constexpr std::size_t mib = 1024 * 1024;

std::string ab_then(std::size_t size, const char* tail) {
    std::string s;
    s.reserve(size + 1);
    for (std::size_t i = 0; i < size; ++i) s += i % 2 ? 'b' : 'a';
    return s + tail;
}

// Exit status of the memory children: 0 when the run went as expected.
int memory_child(bool search) {
    std::string subject = ab_then(16 * mib, "");
    if (!search) return subject.size() == 16 * mib ? 0 : 1;
    try {
        du::regex("(a|b)*$").search(subject);
        return 2;  // the search fit within the limits
    } catch (const std::runtime_error& e) {
        return std::string(e.what()).find("heap limit") != std::string::npos ? 0 : 3;
    }
}

void peak_memory(benchmark::State& state, bool search) {
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid < 0) {
            state.SkipWithError("fork failed");
            return;
        }
        if (pid == 0) _exit(memory_child(search));
        int status = 0;
        rusage ru{};
        bool ended = wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status);
        if (!ended || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2)) {
            state.SkipWithError("the child failed");
            return;
        }
        // A search that fits within the limits is reported too: its peak is the figure.
        if (WEXITSTATUS(status) == 2) state.SetLabel("the search matched");
        state.counters["peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    }
}

void one_search(benchmark::State& state, bool failing) {
    const std::string subject = ab_then(mib, failing ? "c" : "");
    const du::regex re("(a|b)*$");
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::string outcome = "match";
        try {
            if (!re.search(subject)) outcome = "no match";
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        bool expected =
            failing ? outcome.find("match limit") != std::string::npos : outcome == "match";
        if (!expected) {
            state.SkipWithError(("unexpected outcome: " + outcome).c_str());
            return;
        }
    }
}

void add_memory(const char* name, bool search) {
    benchmark::RegisterBenchmark(name, peak_memory, search)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

void add_search(const char* name, bool failing) {
    benchmark::RegisterBenchmark(name, one_search, failing)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    add_memory("search_peak_rss_16MiB", true);
    add_memory("search_subject_rss_16MiB", false);
    add_search("search_failing_1MiB", true);
    add_search("search_matching_1MiB", false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
