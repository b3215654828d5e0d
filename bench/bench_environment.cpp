// Building an environment mapping: one set of each of n names, then one more set of each that
// replaces its value in place. A mapping that grows linearly takes about 10 times as long for
// 100,000 names as for 10,000. The launcher's reading of ENV words fills such a mapping too.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "didorar_udazar/utilities.hpp"
#include "launcher.hpp"

namespace {

std::vector<std::string> names(std::int64_t n) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) out.push_back("VARIABLE_" + std::to_string(i));
    return out;
}

void environment_build(benchmark::State& state) {
    const std::vector<std::string> all = names(state.range(0));
    for (auto _ : state) {
        didorar_udazar::environment env;
        for (const auto& name : all) env.set(name, "first");
        for (const auto& name : all) env.set(name, "second");
        benchmark::DoNotOptimize(env);
    }
    state.counters["names"] = static_cast<double>(all.size());
}

// The floor that memory sets: the same pairs appended to a plain vector, with no lookup.
void plain_vector(benchmark::State& state) {
    const std::vector<std::string> all = names(state.range(0));
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& name : all) items.emplace_back(name, "first");
        for (auto& item : items) item.second = "second";
        benchmark::DoNotOptimize(items);
    }
}

void launcher_env_words(benchmark::State& state) {
    std::vector<std::string> words{"ENV"};
    for (const auto& name : names(state.range(0))) words.push_back(name + "=value");
    words.insert(words.end(), {"--", "/bin/true"});
    for (auto _ : state) {
        launcher::command_line cl = launcher::parse(words);
        benchmark::DoNotOptimize(cl);
    }
    state.counters["words"] = static_cast<double>(words.size() - 3);
}

BENCHMARK(environment_build)
    ->Name("environment_10000")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(environment_build)
    ->Name("environment_100000")
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(plain_vector)
    ->Name("plain_vector_10000")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(plain_vector)
    ->Name("plain_vector_100000")
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(launcher_env_words)
    ->Name("launcher_env_6000")
    ->Arg(6000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(launcher_env_words)
    ->Name("launcher_env_60000")
    ->Arg(60000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
