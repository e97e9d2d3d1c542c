#!/usr/bin/env bash
# Makes the highlights-only benchmark's VOD: the one-hour 1920x1080 30 fps recording of
# make_recording.sh with a fresh one-hour sound track (a quiet noise bed with six bursts of
# voice-band noise, each of a different loudness, so that the best moments are no tie), served
# as HLS the way a VOD host does: master.m3u8 names video.m3u8 (picture and sound) and
# audio.m3u8 (sound only), in 10 s segments. The picture and the sound are copied, not
# re-encoded. Prints the folder. Reuses an existing one.
#   bench/make_hls_vod.sh [OUT_DIR]
set -euo pipefail
out_dir=${1:-"$(dirname "$0")/data"}
vod="$out_dir/hls_vod_60min"
if [ -s "$vod/master.m3u8" ]; then echo "$vod"; exit 0; fi

recording=$(realpath "$("$(dirname "$0")/make_recording.sh" 60 "$out_dir")")

# Burst times (s) and gains: the three loudest are at 7:05, 52:30 and 23:15.
bursts="425:0.6 880:0.25 1395:0.45 1910:0.15 2420:0.35 3150:0.5"
gain="0"
for b in $bursts; do gain="if(between(t,${b%%:*},${b%%:*}+3),${b#*:},$gain)"; done
sound="$out_dir/bursts_60min.m4a"
if [ ! -s "$sound" ]; then
    ffmpeg -nostdin -y -v error \
        -f lavfi -i "anoisesrc=color=pink:amplitude=0.04:sample_rate=48000:duration=3600" \
        -f lavfi -i "anoisesrc=color=white:amplitude=1:sample_rate=48000:duration=3600:seed=7" \
        -filter_complex "[1:a]bandpass=f=1200:width_type=h:w=1600,volume='$gain':eval=frame[b];\
[0:a][b]amix=inputs=2:duration=first:normalize=0,pan=stereo|c0=c0|c1=c0[a]" \
        -map "[a]" -c:a aac -b:a 128k -ar 48000 -ac 2 "$sound.tmp.m4a"
    mv "$sound.tmp.m4a" "$sound"
fi

rm -rf "$vod.tmp"
mkdir -p "$vod.tmp"
ffmpeg -nostdin -y -v error -i "$recording" -i "$sound" \
    -map 0:v -map 1:a -map 1:a -c copy -shortest \
    -f hls -hls_time 10 -hls_playlist_type vod -master_pl_name master.m3u8 \
    -var_stream_map "v:0,a:0,name:video a:1,name:audio" \
    -hls_segment_filename "$vod.tmp/%v_%04d.ts" "$vod.tmp/%v.m3u8"
rm -rf "$vod"
mv "$vod.tmp" "$vod"
echo "$vod"
