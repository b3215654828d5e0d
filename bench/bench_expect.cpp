// Pattern waits over large output: a child writes N bytes of "a" and then "END" and a line
// break, and each wait runs until it has found its pattern. The regular-expression waits
// and readline() are measured against expect_exact() on the same output, and against
// themselves at a quarter of the size; read(N) against read() of the same N bytes to their
// end. Every figure is the wall time of the wait alone, with the library's default maxread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "didorar_udazar/spawn.hpp"

namespace {

namespace du = didorar_udazar;

constexpr std::size_t mib = 1024 * 1024;

enum class wait_kind {
    expect_end,
    expect_e_dot_d,
    expect_empty_or_end,
    expect_utf_end,
    exact_end,
    readline,
    block_read,
    read_to_end
};

std::string script(wait_kind kind, std::size_t n) {
    std::string as = "head -c " + std::to_string(n) + " /dev/zero | tr '\\000' a";
    if (kind == wait_kind::block_read || kind == wait_kind::read_to_end) return as;
    return as + "; printf 'END\\n'";
}

double one_wait(wait_kind kind, std::size_t n) {
    du::spawn child("/bin/sh", {"-c", script(kind, n)}, std::nullopt);
    child.delayafterclose = 0;
    child.delayafterterminate = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::size_t got = 0;
    switch (kind) {
        case wait_kind::expect_end:
            child.expect(std::string("END"));
            break;
        case wait_kind::expect_e_dot_d:
            child.expect(std::string("E.D"));
            break;
        case wait_kind::expect_empty_or_end:
            child.expect(std::string("x?$|END"));
            break;
        case wait_kind::expect_utf_end:
            child.expect(std::string("(*UTF)END"));
            break;
        case wait_kind::exact_end:
            child.expect_exact(std::string("END"));
            break;
        case wait_kind::readline:
            got = child.readline().size();
            break;
        case wait_kind::block_read:
            got = child.read(static_cast<std::ptrdiff_t>(n)).size();
            break;
        case wait_kind::read_to_end:
            got = child.read().size();
            break;
    }
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if ((kind == wait_kind::block_read || kind == wait_kind::read_to_end) && got != n)
        throw std::runtime_error("read " + std::to_string(got) + " bytes");
    if (kind == wait_kind::readline && got != n + 5)
        throw std::runtime_error("line of " + std::to_string(got) + " bytes");
    child.close(true);
    return t;
}

void wait_bench(benchmark::State& state, wait_kind kind, std::size_t n) {
    try {
        for (auto _ : state) state.SetIterationTime(one_wait(kind, n));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void add(const char* name, wait_kind kind, std::size_t n) {
    benchmark::RegisterBenchmark(name, wait_bench, kind, n)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    add("expect_END_4MiB", wait_kind::expect_end, 4 * mib);
    add("expect_END_16MiB", wait_kind::expect_end, 16 * mib);
    add("expect_E.D_4MiB", wait_kind::expect_e_dot_d, 4 * mib);
    add("expect_E.D_16MiB", wait_kind::expect_e_dot_d, 16 * mib);
    add("readline_4MiB", wait_kind::readline, 4 * mib);
    add("readline_16MiB", wait_kind::readline, 16 * mib);
    add("expect_exact_END_16MiB", wait_kind::exact_end, 16 * mib);
    // A pattern that also matches empty at the end, and one led by a setting.
    add("expect_empty_or_END_2MiB", wait_kind::expect_empty_or_end, 2 * mib);
    add("expect_UTF_END_2MiB", wait_kind::expect_utf_end, 2 * mib);
    add("expect_exact_END_2MiB", wait_kind::exact_end, 2 * mib);
    add("read_block_16MiB", wait_kind::block_read, 16 * mib);
    add("read_to_end_16MiB", wait_kind::read_to_end, 16 * mib);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
