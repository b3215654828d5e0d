#!/bin/sh
# Runs the benchmarks of a build and prints each figure next to its raw baseline, measured in
# the same run, with the ratio. Builds nothing: build the `benchmarks` target first.
# Usage: bench/run.sh <build-dir> [extra Google Benchmark flags...]
# The JSON of every binary is kept in $BENCH_OUT when it is set (a directory).
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 <build-dir> [benchmark flags...]" >&2
    exit 2
fi
bin=$(cd "$1" && pwd)/bench
shift
command -v jq >/dev/null || {
    echo "$0: needs jq" >&2
    exit 2
}

if [ -n "${BENCH_OUT:-}" ]; then
    out=$BENCH_OUT
    mkdir -p "$out"
else
    out=$(mktemp -d "${TMPDIR:-/tmp}/didorar_udazar_bench.XXXXXX")
    trap 'rm -rf "$out"' EXIT INT TERM
fi

missing=0
# Interleaving the repetitions of the library and its baseline spreads the machine's noise
# over both sides instead of charging it to whichever ran during a busy spell.
run() {
    name=$1
    shift
    if [ ! -x "$bin/bench_$name" ]; then
        echo "bench_$name: not built in $bin" >&2
        missing=1
        return 0
    fi
    "$bin/bench_$name" --benchmark_enable_random_interleaving=true \
        --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" \
        >"$out/$name.txt" 2>&1 || echo "bench_$name exited with status $?" >&2
}

# fig <binary> <benchmark name> <field>: the median of field ("time" for the real time).
fig() {
    [ -f "$out/$1.json" ] || {
        echo n/a
        return
    }
    jq -r --arg n "$2" --arg f "$3" '
        [.benchmarks[] | select((.run_name | split("/")[0]) == $n
                                and .aggregate_name == "median")][0]
        | if . == null then "n/a" elif $f == "time" then .real_time else .[$f] end
        | if type == "number" then (. * 100 | round / 100) else . end' "$out/$1.json"
}

# ratio <a> <b>: a / b, or n/a.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        if (a == "n/a" || b == "n/a" || b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b }'
}

# Benchmarks that failed say why here.
errors() {
    [ -f "$out/$1.json" ] || return 0
    jq -r '.benchmarks[] | select(.error_occurred == true)
           | "   \(.run_name): \(.error_message)"' "$out/$1.json" | sort -u
}

for b in start split relay isalive read send expect search; do
    run "$b" "$@"
done
# Interleaved, the small environment would run on the warm heap that the large one left
# behind, while the large one takes fresh pages each time; in sequence both build on memory
# as a fresh process does.
run environment "$@" --benchmark_enable_random_interleaving=false

line() {
    printf '%-44s %-16s %-16s %s\n' "$1" "$2" "$3" "$4"
}
line figure library baseline ratio

lib=$(fig start library_start time)
bare=$(fig start bare_start_one_request time)
loop=$(fig start bare_start_close_loop time)
limit=$(fig start library_start soft_limit)
line "1. start /bin/true and reap (us)" "$lib" "$bare" "$(ratio "$lib" "$bare") (target <= 1.2)"
line "1b. close fds, soft limit $limit (us)" "loop $loop" "range $bare" "$(ratio "$loop" "$bare")"
nearer=$(awk -v l="$lib" -v r="$bare" -v p="$loop" 'BEGIN {
    if (l == "n/a" || r == "n/a" || p == "n/a") print "n/a";
    else { dr = l - r; dp = l - p; if (dr < 0) dr = -dr; if (dp < 0) dp = -dp;
           print (dr <= dp ? "one close_range request" : "one close per number") } }')
echo "    the library's start is nearer the bare child that uses: $nearer"
errors start

small=$(fig split split_64KiB time)
large=$(fig split split_1MiB time)
line "2. split_command_line 1 MiB vs 64 KiB (ms)" "$large" "$small" "$(ratio "$large" "$small") (linear: about 16)"
errors split

lrel=$(fig relay launcher_relay MiB_per_s)
rrel=$(fig relay raw_relay MiB_per_s)
line "3. relay 32 MiB to a file (MiB/s)" "$lrel" "$rrel" "$(ratio "$lrel" "$rrel") (target >= 0.8)"
errors relay

lal=$(fig isalive library_isalive time)
ral=$(fig isalive raw_waitpid time)
allocs=$(fig isalive library_isalive allocs_per_call)
line "4. isalive, per call (ns)" "$lal" "$ral" "$(ratio "$lal" "$ral") (about the system calls per call)"
line "4b. isalive, allocations per call" "$allocs" "0" "-"
errors isalive

lrd=$(fig read library_read_nonblocking cpu_ms_per_MiB)
rrd=$(fig read raw_poll_read cpu_ms_per_MiB)
line "5. read_nonblocking CPU (ms per MiB)" "$lrd" "$rrd" "$(ratio "$lrd" "$rrd") (target <= 1.2)"
errors read

lsd=$(fig send library_send ms_per_MiB)
rsd=$(fig send raw_write ms_per_MiB)
line "6. send 1 KiB pieces (ms per MiB)" "$lsd" "$rsd" "$(ratio "$lsd" "$rsd") (target <= 1.2)"
errors send

rbl=$(fig expect read_block_16MiB time)
rend=$(fig expect read_to_end_16MiB time)
line "7. read(16 MiB) vs read() to the end (ms)" "$rbl" "$rend" "$(ratio "$rbl" "$rend") (target <= 1.5)"
exact=$(fig expect expect_exact_END_16MiB time)
for w in expect_END expect_E.D readline; do
    big=$(fig expect "${w}_16MiB" time)
    small=$(fig expect "${w}_4MiB" time)
    line "8. $w 16 MiB vs expect_exact (ms)" "$big" "$exact" "$(ratio "$big" "$exact") (target <= 1.2)"
    line "8b. $w 16 MiB vs 4 MiB (ms)" "$big" "$small" "$(ratio "$big" "$small") (target <= 4.5)"
done
exact2=$(fig expect expect_exact_END_2MiB time)
empty=$(fig expect expect_empty_or_END_2MiB time)
line "8c. x?\$|END 2 MiB vs expect_exact (ms)" "$empty" "$exact2" "$(ratio "$empty" "$exact2") (target <= 1.2)"
utf=$(fig expect expect_UTF_END_2MiB time)
line "8d. (*UTF)END 2 MiB vs expect_exact (ms)" "$utf" "$exact2" "$(ratio "$utf" "$exact2") (target <= 1.2)"
errors expect


esmall=$(fig environment environment_10000 time)
elarge=$(fig environment environment_100000 time)
line "9. environment, 100k vs 10k names (ms)" "$elarge" "$esmall" "$(ratio "$elarge" "$esmall") (target <= 20)"
vsmall=$(fig environment plain_vector_10000 time)
vlarge=$(fig environment plain_vector_100000 time)
line "9a. plain vector, 100k vs 10k pairs (ms)" "$vlarge" "$vsmall" "$(ratio "$vlarge" "$vsmall") (the floor)"
lsmall=$(fig environment launcher_env_6000 time)
llarge=$(fig environment launcher_env_60000 time)
line "9b. launcher ENV, 60k vs 6k words (ms)" "$llarge" "$lsmall" "$(ratio "$llarge" "$lsmall") (linear: about 10)"
errors environment

speak=$(fig search search_peak_rss_16MiB peak_MiB)
sbase=$(fig search search_subject_rss_16MiB peak_MiB)
line "10. peak RSS, (a|b)*\$ on 16 MiB (MiB)" "$speak" "subject $sbase" "$(ratio "$speak" "$sbase") (target: peak <= 1300 MiB)"
sfail=$(fig search search_failing_1MiB time)
smatch=$(fig search search_matching_1MiB time)
line "11. (a|b)*\$ failing on 1 MiB (ms)" "$sfail" "match $smatch" "$(ratio "$sfail" "$smatch") (target: failure <= 30000 ms)"
errors search

exit "$missing"
