#!/usr/bin/env bash
# Highlights-only runs against the full download: the command-line program on the same address
# (the one-hour 1920x1080 30 fps VOD of make_hls_vod.sh, served as HLS by
# tests/support/media_server.py on 127.0.0.1, capped at RATE bytes a second shared by every
# connection, each answer held back LATENCY seconds) with the same settings, once as usual
# (yt-dlp downloads the whole VOD) and once with "highlights_only": true, each in a working
# folder of its own, RUNS times, alternating which goes first. Prints the wall time from start to the last clip, the bytes the server sent,
# the time each step took, whether the clips are the same (names, length, frame count, every
# decoded picture and the decoded sound), and the ratios against the targets
# (highlights only: at most 0.2 of the full run's time and 15% of its bytes).
# KEEP=1 keeps the working folders (logs, request logs, clips) and says where they are.
#   [BUILD=build] [RUNS=1] [RATE=50000000] [LATENCY=0] [MAX_SHORTS=3] [FACECAM=None] [KEEP=0] \
#   bench/run_highlights_only.sh
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD:-build}
runs=${RUNS:-1}
rate=${RATE:-50000000}
latency=${LATENCY:-0}
max_shorts=${MAX_SHORTS:-3}
facecam=${FACECAM:-None}
cli="$root/$build/zazava-cli"
[ -x "$cli" ] || cmake --build "$build" --target zazava-cli
vod=$(realpath "$(bench/make_hls_vod.sh)")

# The full download writes the whole VOD: keep it beside the data rather than in a small /tmp.
work=$(mktemp -d "$root/bench/data/highlights_only_run.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    if [ "${KEEP:-0}" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

python3 tests/support/media_server.py --root "$vod" --port-file "$work/port" \
    --log "$work/requests.log" --rate "$rate" --latency "$latency" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/master.m3u8"
: > "$work/requests.log"

# Runs the program in a fresh folder WORK/NAME with config.json holding CONFIG; every line it
# prints is kept in NAME/log.txt behind the seconds since the start. Prints "<wall s> <bytes>
# <CPU s>": the bytes are what the server sent during the run, from its request log; the CPU
# time is the program's and its children's (yt-dlp and the remux it runs), the steadier figure
# on a shared machine.
run_cli() {  # NAME CONFIG
    local dir="$work/$1" from start_us
    rm -rf "$dir"
    mkdir -p "$dir"
    printf '%s\n' "$2" > "$dir/config.json"
    from=$(($(wc -l < "$work/requests.log") + 1))
    start_us=${EPOCHREALTIME/./}
    (cd "$dir" && /usr/bin/time -f "%U %S" -o "$dir/cpu" "$cli" "$url" 2>&1) | while IFS= read -r line; do
        local t=$((${EPOCHREALTIME/./} - start_us))
        printf '%d.%02d %s\n' $((t / 1000000)) $((t % 1000000 / 10000)) "$line"
    done > "$dir/log.txt"
    local t=$((${EPOCHREALTIME/./} - start_us))
    sleep 0.5  # the server notes a request once its answer is sent
    tail -n +"$from" "$work/requests.log" > "$dir/requests.log"
    printf '%d.%03d %s %s\n' $((t / 1000000)) $((t % 1000000 / 1000)) \
        "$(awk '{s += $3} END {printf "%.0f", s}' "$dir/requests.log")" \
        "$(tail -n 1 "$dir/cpu" | awk '{printf "%.2f", $1 + $2}')"
}

config_full=$(printf '{"max_shorts": %d, "facecam_position": "%s"}' "$max_shorts" "$facecam")
config_hl=$(printf '{"max_shorts": %d, "facecam_position": "%s", "highlights_only": true}' \
    "$max_shorts" "$facecam")

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
mb() { awk -v b="$1" 'BEGIN {printf "%.1f MB", b / 1e6}'; }

# Seconds between the first log line matching FROM and the first after it matching TO.
span() {  # LOG FROM TO
    awk -v a="$2" -v b="$3" 'index($0, a) && t0 == "" {t0 = $1; next}
        t0 != "" && index($0, b) {printf "%.1f", $1 - t0; exit}' "$1"
}
# What each step took: getting the source (download or resolve), the analysis, each clip.
steps() {  # LOG
    local log=$1
    printf '    source %s s, analysis %s s, clips' "$(span "$log" "Processing Source:" "Step 2b:")" \
        "$(span "$log" "Step 2b:" "potential highlights")"
    awk '/Processing Clip [0-9]+\//' "$log" | awk '{print $1}' > "$log.clip_starts"
    awk '/Done! Check/ {print $1}' "$log" >> "$log.clip_starts"
    awk 'NR > 1 {printf " %.1f s", $1 - prev} {prev = $1}' "$log.clip_starts"
    echo
}

# A clip's identity: length, frame count, digests of its first picture, of every picture and
# of its sound.
fingerprint() {  # CLIP
    ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames:format=duration -of compact=p=0:nk=1 "$1" | tr '\n' ' '
    ffmpeg -nostdin -v error -i "$1" -map 0:v:0 -frames:v 1 -f md5 - | tr '\n' ' '
    ffmpeg -nostdin -v error -i "$1" -map 0:v:0 -f md5 - | tr '\n' ' '
    ffmpeg -nostdin -v error -i "$1" -map 0:a:0 -f md5 -
}

compare_clips() {  # DIR_A DIR_B; prints "identical" or what differs
    local a=$1 b=$2 names_a names_b differ=""
    names_a=$(ls "$a/output" 2>/dev/null | grep '\.mp4$' || true)
    names_b=$(ls "$b/output" 2>/dev/null | grep '\.mp4$' || true)
    if [ "$names_a" != "$names_b" ]; then
        echo "different names: [$(echo $names_a)] against [$(echo $names_b)]"
        return
    fi
    if [ -z "$names_a" ]; then echo "no clips"; return; fi
    for name in $names_a; do
        [ "$(fingerprint "$a/output/$name")" = "$(fingerprint "$b/output/$name")" ] ||
            differ="$differ $name"
    done
    if [ -z "$differ" ]; then
        echo "identical ($(echo "$names_a" | wc -l) clips: $(echo $names_a))"
    else
        echo "different content:$differ"
    fi
}

# Of the video segments the highlights-only run fetched, those it fetched more than once: the
# renderer's picture and sound passes each read the clip's range.
repeats() {  # REQUEST_LOG
    awk '$2 ~ /\/video_[0-9]+\.ts/ {n[$2]++; b[$2] += $3; all += $3}
        END {for (k in n) if (n[k] > 1) {segs++; extra += b[k] * (n[k] - 1) / n[k]}
             printf "video segments: %s fetched, %d of them more than once (%.1f MB again)\n",
                 sprintf("%.1f MB", all / 1e6), segs, extra / 1e6}' "$1"
}

echo "VOD: $vod ($(du -sh "$vod" | cut -f1), $(ls "$vod" | grep -c '^video_') video segments)," \
    "served at $(mb "$rate")/s shared, ${latency} s before each answer; $runs run(s) each," \
    "$(nproc) cores"
echo "settings: $config_full (+ \"highlights_only\": true)"
full_t=() full_b=() full_c=() hl_t=() hl_b=() hl_c=()
for i in $(seq "$runs"); do
    for which in $( ((i % 2)) && echo "full hl" || echo "hl full"); do
        if [ "$which" = full ]; then
            read -r t b c < <(run_cli full "$config_full")
            full_t+=("$t"); full_b+=("$b"); full_c+=("$c")
            printf 'run %d, full download:   %8.2f s (CPU %.2f s), %s fetched\n' "$i" "$t" "$c" \
                "$(mb "$b")"
            steps "$work/full/log.txt"
        else
            read -r t b c < <(run_cli hl "$config_hl")
            hl_t+=("$t"); hl_b+=("$b"); hl_c+=("$c")
            printf 'run %d, highlights only: %8.2f s (CPU %.2f s), %s fetched (%s)\n' "$i" "$t" "$c" \
                "$(mb "$b")" \
                "$(grep -o 'Fetched .* over the network' "$work/hl/log.txt" || echo 'no count')"
            steps "$work/hl/log.txt"
            printf '    '; repeats "$work/hl/requests.log"
        fi
    done
    printf '    clips: %s\n' "$(compare_clips "$work/full" "$work/hl")"
    for which in full hl; do
        if ! grep -q "Done! Check" "$work/$which/log.txt" || grep -q '\[ERROR\]' "$work/$which/log.txt"; then
            echo "    the $which run did not end cleanly:"; tail -n 5 "$work/$which/log.txt" | sed 's/^/      /'
        fi
    done
done

mt_full=$(median "${full_t[@]}"); mt_hl=$(median "${hl_t[@]}")
mb_full=$(median "${full_b[@]}"); mb_hl=$(median "${hl_b[@]}")
time_ratio=$(awk -v a="$mt_hl" -v b="$mt_full" 'BEGIN {printf "%.3f", a / b}')
byte_ratio=$(awk -v a="$mb_hl" -v b="$mb_full" 'BEGIN {printf "%.3f", a / b}')
verdict() { awk -v r="$1" -v t="$2" 'BEGIN {print (r <= t) ? "met" : "MISSED"}'; }
printf 'median wall: full %.2f s, highlights only %.2f s, ratio %s (target <= 0.2: %s)\n' \
    "$mt_full" "$mt_hl" "$time_ratio" "$(verdict "$time_ratio" 0.2)"
printf 'median CPU: full %.2f s, highlights only %.2f s, ratio %.3f\n' "$(median "${full_c[@]}")" \
    "$(median "${hl_c[@]}")" "$(awk -v a="$(median "${hl_c[@]}")" -v b="$(median "${full_c[@]}")" 'BEGIN {print a / b}')"
printf 'median bytes: full %s, highlights only %s, ratio %s (target <= 0.15: %s)\n' \
    "$(mb "$mb_full")" "$(mb "$mb_hl")" "$byte_ratio" "$(verdict "$byte_ratio" 0.15)"
