// The command-line splitter on long lines. Both lines repeat the same 64 KiB block, so a
// splitter that grows linearly takes about 16 times as long for the 1 MiB line.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <iterator>
#include <string>

#include "didorar_udazar/utilities.hpp"

namespace {

constexpr std::size_t block_size = 64 * 1024;

// Whole pieces only, padded with blanks, so that every block starts outside any quote.
std::string make_block() {
    static const char* const pieces[] = {
        "word",
        "\"double quoted words\"",
        "'single quoted'",
        "back\\ slash",
        "--opt=value",
        "mix\"ed q\"uote's'",
        "caf\xc3\xa9",
        "\t\t",
        "\"\"",
        "''",
        "a\\\"b",
        "x",
        "/usr/bin/env",
        "\"it's\"",
        "'say \"hi\"'",
        "  ",
    };
    std::string block;
    for (std::size_t i = 0;; ++i) {
        std::string piece = pieces[i % std::size(pieces)];
        if (block.size() + piece.size() + 1 > block_size) break;
        block += piece;
        block += ' ';
    }
    block.resize(block_size, ' ');
    return block;
}

void split(benchmark::State& state) {
    const std::string block = make_block();
    std::string line;
    for (int64_t i = 0; i < state.range(0); ++i) line += block;
    std::size_t words = 0;
    for (auto _ : state) {
        auto args = didorar_udazar::split_command_line(line);
        words = args.size();
        benchmark::DoNotOptimize(args);
    }
    state.counters["KiB"] = static_cast<double>(line.size() / 1024);
    state.counters["words"] = static_cast<double>(words);
}

BENCHMARK(split)
    ->Name("split_64KiB")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(split)
    ->Name("split_1MiB")
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
