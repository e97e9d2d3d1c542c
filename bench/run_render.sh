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

# Runs one command; prints its wall time and its CPU time (user + system of it and its
# children), in seconds. The CPU time is the steadier figure when other work shares the machine.
cpu_of() {
    local out
    out=$(mktemp)
    /usr/bin/time -f "%e %U %S" -o "$out" "$@" > /dev/null
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$out"
    rm -f "$out"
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

# Runs A and B (two command lines given as function names) RUNS times, swapping which goes first
# on every run so that a change in the machine's load does not favour either; prints medians.
compare() {  # LABEL NAME_A NAME_B COMMAND_A COMMAND_B
    local label=$1 name_a=$2 name_b=$3 cmd_a=$4 cmd_b=$5
    local wa=() wb=() ca=() cb=() r
    for i in $(seq "$runs"); do
        if (( i % 2 )); then
            r=$(cpu_of $cmd_a); wa+=("${r% *}"); ca+=("${r#* }")
            r=$(cpu_of $cmd_b); wb+=("${r% *}"); cb+=("${r#* }")
        else
            r=$(cpu_of $cmd_b); wb+=("${r% *}"); cb+=("${r#* }")
            r=$(cpu_of $cmd_a); wa+=("${r% *}"); ca+=("${r#* }")
        fi
    done
    local mwa mwb mca mcb
    mwa=$(printf '%s\n' "${wa[@]}" | median); mwb=$(printf '%s\n' "${wb[@]}" | median)
    mca=$(printf '%s\n' "${ca[@]}" | median); mcb=$(printf '%s\n' "${cb[@]}" | median)
    printf '%-26s wall: %s %7.2f s  %s %7.2f s  ratio %.3f | cpu: %7.2f s  %7.2f s  ratio %.3f\n' \
        "$label" "$name_a" "$mwa" "$name_b" "$mwb" "$(echo "$mwa / $mwb" | bc -l)" \
        "$mca" "$mcb" "$(echo "$mca / $mcb" | bc -l)"
    printf '%-26s   runs %s: %s | %s: %s\n' "" "$name_a" "${wa[*]}" "$name_b" "${wb[*]}"
}

ours_facecam() { "$bin" "$src" 1800 1830 ours.mp4 Top-Right; }
ffmpeg_facecam() { ffmpeg_clip 1800 1830 "$facecam_graph" ffmpeg.mp4; }
ours_plain() { "$bin" "$src" 1800 1830 ours.mp4 None; }
ffmpeg_plain() { ffmpeg_clip 1800 1830 "$plain_graph" ffmpeg.mp4; }
ours_late() { "$bin" "$src" 3300 3330 late.mp4 None; }
ours_early() { "$bin" "$src" 30 60 early.mp4 None; }
export -f ours_facecam ffmpeg_facecam ours_plain ffmpeg_plain ours_late ours_early ffmpeg_clip
export bin src facecam_graph plain_graph

echo "source: $src, $runs runs each, $(nproc) cores"
compare "facecam Top-Right 30:00" ours ffmpeg "bash -c ours_facecam" "bash -c ffmpeg_facecam"
compare "plain 30:00" ours ffmpeg "bash -c ours_plain" "bash -c ffmpeg_plain"
compare "plain, 55:00 against 0:30" 55:00 0:30 "bash -c ours_late" "bash -c ours_early"
