#!/usr/bin/env bash
# Clip renderer benchmark: our bench_render against the ffmpeg tool doing the same work (the same
# seek, crop, scale and stack, libx264 and AAC at their defaults) on the one-hour 1920x1080 30 fps
# recording, in the same run, alternating, RUNS times; prints medians and ratios.
#   1. a 30 s "Top-Right" facecam clip from 30:00   (target: ours <= 1.05 x ffmpeg)
#   2. the same range in the plain layout            (target: ours <= 1.05 x ffmpeg)
#   3. a plain 30 s clip at 55:00 against one at 0:30 (target: within 10%)
#   RUNS=3 BUILD=build bench/run_render.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${RUNS:-3}
build=${BUILD:-build}
bin="$root/$build/bench/bench_render"
if [ ! -x "$bin" ]; then cmake --build "$build" --target bench_render; fi
src=$(realpath "$(bench/make_recording.sh 60)")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # the renderer writes temp-audio.m4a in the working directory

# Wall time of one command, in seconds.
timed() {
    local t0=$EPOCHREALTIME
    "$@" > /dev/null
    echo "$EPOCHREALTIME - $t0" | bc -l
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

ffmpeg_clip() {  # START END FILTER OUT
    ffmpeg -nostdin -nostats -v error -y -ss "$1" -to "$2" -i "$src" -filter_complex "$3" \
        -map "[v]" -map 0:a -c:v libx264 -c:a aac "$4"
}
facecam_graph="[0:v]split[a][b];[a]crop=640:360:1280:0,scale=1080:-2,crop=1080:576[fc];\
[b]scale=-2:1344,crop=1080:1344[gp];[fc][gp]vstack,format=yuv420p[v]"
# The plain layout's centred 9:16 window of 1920x1080: 1080 x 0.5625 = 607.5, rounded to 608.
plain_graph="[0:v]crop=608:1080:656:0,format=yuv420p[v]"

compare() {  # NAME START END POSITION GRAPH
    local name=$1 start=$2 end=$3 position=$4 graph=$5 ours=() theirs=()
    for i in $(seq "$runs"); do
        ours+=("$(timed "$bin" "$src" "$start" "$end" ours.mp4 "$position")")
        theirs+=("$(timed ffmpeg_clip "$start" "$end" "$graph" ffmpeg.mp4)")
    done
    local mo mf
    mo=$(printf '%s\n' "${ours[@]}" | median)
    mf=$(printf '%s\n' "${theirs[@]}" | median)
    printf '%-28s ours %7.2f s  ffmpeg %7.2f s  ratio %.3f   (runs: ours %s; ffmpeg %s)\n' \
        "$name" "$mo" "$mf" "$(echo "$mo / $mf" | bc -l)" "${ours[*]}" "${theirs[*]}"
}

echo "source: $src, $runs runs each, $(nproc) cores"
compare "facecam Top-Right 30:00" 1800 1830 Top-Right "$facecam_graph"
compare "plain 30:00" 1800 1830 None "$plain_graph"

late=() early=()
for i in $(seq "$runs"); do
    late+=("$(timed "$bin" "$src" 3300 3330 late.mp4 None)")
    early+=("$(timed "$bin" "$src" 30 60 early.mp4 None)")
done
ml=$(printf '%s\n' "${late[@]}" | median)
me=$(printf '%s\n' "${early[@]}" | median)
printf '%-28s 55:00 %7.2f s  0:30 %7.2f s  ratio %.3f   (runs: 55:00 %s; 0:30 %s)\n' \
    "plain clip position" "$ml" "$me" "$(echo "$ml / $me" | bc -l)" "${late[*]}" "${early[*]}"
