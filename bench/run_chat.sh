#!/usr/bin/env bash
# Chat analysis speed: analyze_chat (bench/bench_chat) against the reference, Python's json
# module reading every line and sorting the times, on the same one-million-message JSON-lines
# replay (bench/make_chat.py), RUNS times each (default 5), interleaved. Prints the medians,
# the ratio and our peak memory.
#   [BUILD=build] [RUNS=5] bench/run_chat.sh
set -euo pipefail
export LC_ALL=C  # a decimal point in EPOCHREALTIME and awk
cd "$(dirname "$0")/.."
build=${BUILD:-build}
runs=${RUNS:-5}
bin="$build/bench/bench_chat"
[ -x "$bin" ] || cmake --build "$build" --target bench_chat
file=$(python3 bench/make_chat.py)
reference='import json,sys; t=[json.loads(l)["content_offset_seconds"] for l in open(sys.argv[1]) if l.strip()]; t.sort()'

elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.4f", b - a}'; }

cat "$file" > /dev/null  # both sides read from the page cache
ours=() ref=() rss=""
for i in $(seq "$runs"); do
    start=$EPOCHREALTIME
    python3 -c "$reference" "$file"
    ref+=("$(elapsed "$start")")
    start=$EPOCHREALTIME
    out=$("$bin" "$file" 1 2>/dev/null)
    ours+=("$(elapsed "$start")")
    rss=$(echo "$out" | awk '/^peak_rss_mb/ {print $2}')
    printf 'run %d: reference %.3f s, ours %.3f s\n' "$i" "${ref[-1]}" "${ours[-1]}"
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
m_ref=$(median "${ref[@]}")
m_ours=$(median "${ours[@]}")
size_mb=$(( $(stat -c %s "$file") / 1048576 ))
lines=$(wc -l < "$file")
printf 'chat replay: %s (%d MB, %d messages)\n' "$file" "$size_mb" "$lines"
printf 'median of %d runs: reference %.3f s, analyze_chat %.3f s, ratio %.1fx (target >= 8x)\n' \
    "$runs" "$m_ref" "$m_ours" "$(awk -v a="$m_ref" -v b="$m_ours" 'BEGIN {print a / b}')"
printf 'analyze_chat peak resident memory: %s MB\n' "$rss"
