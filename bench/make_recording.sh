#!/usr/bin/env bash
# Makes the benchmark recording: a one-minute 1920x1080 30 fps H.264 clip with 48 kHz stereo
# AAC sound (synthetic speech over a noisy bed), joined N times (default 60: one hour) with the
# concat demuxer and -c copy. Prints the path. Reuses an existing file.
#   bench/make_recording.sh [MINUTES] [OUT_DIR]
set -euo pipefail
minutes=${1:-60}
out_dir=${2:-"$(dirname "$0")/data"}
mkdir -p "$out_dir"
unit="$out_dir/unit_1min.mp4"
out="$out_dir/recording_${minutes}min.mp4"
if [ -s "$out" ]; then echo "$out"; exit 0; fi

if [ ! -s "$unit" ]; then
    text="Welcome back to the stream everybody. Oh no, oh no, that was so close! Did you see that? \
Let us go, that is the best play of the night. Thank you for the follow and the subs. \
Chat, what do we do now? I think we go left. No, wait, right behind you! Incredible."
    ffmpeg -nostdin -y -v error \
        -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=60" \
        -f lavfi -i "flite=text='$text':voice=slt,aresample=48000,apad=whole_dur=60" \
        -f lavfi -i "anoisesrc=color=pink:amplitude=0.04:sample_rate=48000:duration=60" \
        -filter_complex "[1:a][2:a]amix=inputs=2:duration=longest:normalize=0,pan=stereo|c0=c0|c1=c0,atrim=0:60[a]" \
        -map 0:v -map "[a]" -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p \
        -c:a aac -b:a 128k -ar 48000 -ac 2 -t 60 "$unit.tmp.mp4"
    mv "$unit.tmp.mp4" "$unit"
fi

list="$out_dir/concat_${minutes}.txt"
: > "$list"
for _ in $(seq "$minutes"); do echo "file '$(realpath "$unit")'" >> "$list"; done
ffmpeg -nostdin -y -v error -f concat -safe 0 -i "$list" -c copy "$out.tmp.mp4"
mv "$out.tmp.mp4" "$out"
rm -f "$list"
echo "$out"
