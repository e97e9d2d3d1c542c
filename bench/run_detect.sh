#!/usr/bin/env bash
# Voice-band detector against decoding the audio alone with the ffmpeg tool (the floor for any
# detector that reads the whole track), on the one-hour benchmark recording, in the same run.
# Prints the median times, their ratio and the detector's peak memory.
#   bench/run_detect.sh [FILE]            RUNS=5 by default; BUILD=build by default
#   LONG=240 bench/run_detect.sh          also compares peak memory with a 4-hour recording
#                                         (made once by bench/make_recording.sh 240, ~10 GB)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
build=${BUILD:-build}
file=${1:-$(bench/make_recording.sh 60)}
bench_bin="$build/bench/bench_detect"
if [ ! -x "$bench_bin" ]; then
    cmake --build "$build" --target bench_detect >/dev/null
fi

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
now() { date +%s.%N; }

# Prints "seconds peak_rss_mb" of one detector run.
detect_once() {
    "$bench_bin" "$1" smart 2>&1 >/dev/null | sed -n 's/^seconds=\([0-9.]*\) peak_rss_mb=\([0-9.]*\).*/\1 \2/p'
}

# Runs the reference once; prints its peak RSS in MB.
reference_once() {
    /usr/bin/time -f '%M' -o "$tmp/ref_rss" ffmpeg -nostdin -v error -i "$1" -map 0:a -f null -
    echo "$(cat "$tmp/ref_rss") / 1024" | bc -l
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ref_times=(); ref_rss=(); det_times=(); det_rss=()
for i in $(seq "$runs"); do
    t0=$(now)
    r=$(reference_once "$file")
    t1=$(now)
    ref_times+=("$(echo "$t1 - $t0" | bc -l)"); ref_rss+=("$r")
    # Whole process against whole process: program start-up counts on both sides.
    t0=$(now)
    read -r _ rss < <(detect_once "$file")
    t1=$(now)
    s=$(echo "$t1 - $t0" | bc -l)
    det_times+=("$s"); det_rss+=("$rss")
    printf 'run %d: ffmpeg %.3f s (peak RSS %.1f MB), detector %.3f s (peak RSS %.1f MB)\n' \
        "$i" "${ref_times[-1]}" "$r" "$s" "$rss"
done

ref=$(printf '%s\n' "${ref_times[@]}" | median)
det=$(printf '%s\n' "${det_times[@]}" | median)
rss=$(printf '%s\n' "${det_rss[@]}" | median)
echo "file: $file"
printf 'ffmpeg decode-only median: %.3f s\n' "$ref"
printf 'voice-band detector median: %.3f s\n' "$det"
printf 'ratio detector/ffmpeg: %.3f (target <= 1.25)\n' "$(echo "$det / $ref" | bc -l)"
printf 'detector peak RSS median: %.1f MB (target < 100); ffmpeg: %.1f MB\n' "$rss" \
    "$(printf '%s\n' "${ref_rss[@]}" | median)"

if [ -n "${LONG:-}" ]; then
    long_file=$(bench/make_recording.sh "$LONG")
    read -r s long_rss < <(detect_once "$long_file")
    printf '%s min recording: detector %.3f s, peak RSS %.1f MB, growth %.1f%% (target < 10%%)\n' \
        "$LONG" "$s" "$long_rss" "$(echo "($long_rss - $rss) * 100 / $rss" | bc -l)"
    # The same comparison for the reference: most of the growth is the demuxer's sample tables.
    ref_long=$(reference_once "$long_file")
    ref_med=$(printf '%s\n' "${ref_rss[@]}" | median)
    printf '%s min recording: ffmpeg peak RSS %.1f MB, growth %.1f%%\n' \
        "$LONG" "$ref_long" "$(echo "($ref_long - $ref_med) * 100 / $ref_med" | bc -l)"
fi
