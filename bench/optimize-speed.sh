#!/usr/bin/env bash
# The whole headless Smart Optimize (force, default preset: probes, motion, in-process HEVC
# re-encode, timeline and SSIM checks) of a 60 s 1080p30 H.264 clip at about 11.8 Mbit/s against
# `ffmpeg -c:v libx265` at the same preset, bit rate and key-frame interval, with no B-frames and
# the sound copied, run in turn A B B A … after one warm-up of each. Prints every pair's times and
# ratio, the re-encode's own time (the run's "stage encode=running/done" lines) against ffmpeg's,
# then the median ratios and the machine's load.
#
#   bench/optimize-speed.sh [RUNS]            (default 2 counted pairs: A B, B A)
#
# Pin it to the same cores as any run it is compared with: `taskset -c 6,7 bench/optimize-speed.sh`
# (both commands inherit the pinning).
#
# Variables: KIVO_BIN (default build/kivo-video), KIVO_BENCH_CACHE (the clip's folder, default
# kivo-bench-optimize-60s under the temporary folder; the clip is made once and kept),
# KIVO_BENCH_SECONDS (clip length, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-2}
bin=${KIVO_BIN:-build/kivo-video}
tmp=${TMPDIR:-/tmp}
cache=${KIVO_BENCH_CACHE:-$tmp/kivo-bench-optimize-60s}
seconds=${KIVO_BENCH_SECONDS:-60}

[ -x "$bin" ] || { echo "no app at $bin: build it first (KIVO_BUILD_TARGET=kivo-video ./scripts/build)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }
command -v ffprobe >/dev/null || { echo "ffprobe is missing" >&2; exit 1; }

# A phone-like clip: moving pictures with light grain (the new file passes the SSIM check), H.264
# at about 11.8 Mbit/s, AAC stereo. Written
# under a partial name and renamed when complete.
mkdir -p "$cache"
clip="$cache/clip.mp4"
if [ ! -s "$clip" ]; then
  echo "making $clip" >&2
  ffmpeg -nostdin -v error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$seconds,noise=alls=4:allf=t" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v 11800k -maxrate 11800k -bufsize 11800k \
    -c:a aac -b:a 128k -ac 2 -shortest "$clip.part.mp4"
  mv "$clip.part.mp4" "$clip"
fi

trace="$cache/optimize-trace.log"
work="$cache/work"
cli_output="$cache/ffmpeg-x265.mp4"

now() { echo "$EPOCHREALTIME"; }

# Each run optimizes its own copy of the clip in a fresh folder, so no earlier output is found.
run_optimize() {
  rm -rf "$work"
  mkdir -p "$work"
  ln "$clip" "$work/clip.mp4" 2>/dev/null || cp "$clip" "$work/clip.mp4"
  local status=0
  QT_QPA_PLATFORM=offscreen KIVOVIDEO_SMOKE=1 KIVOVIDEO_SMOKE_MODULE=optimize KIVOVIDEO_SMOKE_INPUTS="$work/clip.mp4" \
    KIVOVIDEO_SMOKE_OPT_MODE=force KIVOVIDEO_SMOKE_LOG="$trace" "$bin" >/dev/null 2>&1 || status=$?
  if [ "$status" -ne 0 ] || ! grep -q '^smoke case ok: ' "$trace" || ! grep -q 'route=native' "$trace"; then
    echo "the headless Smart Optimize failed or did not re-encode natively (status $status); its trace:" >&2
    grep -v '^progress ' "$trace" >&2
    exit 1
  fi
}

# The re-encode's own seconds: from "stage encode=running t=…" to "stage encode=done t=…".
encode_seconds() {
  awk '/stage encode=running t=/ { sub(/.*encode=running t=/, ""); a = $1 + 0 }
       /stage encode=done t=/ { sub(/.*encode=done t=/, ""); b = $1 + 0 }
       END { printf "%.3f", b - a }' "$trace"
}

# The re-encode's key-frame interval: two seconds of frames.
fps=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$clip" | awk -F/ '{ printf "%d", ($2 ? $1 / $2 : $1) + 0.5 }')
keyint=$((2 * fps))

run_cli() {
  rm -f "$cli_output"
  ffmpeg -nostdin -v error -y -i "$clip" -map 0:v:0 -map '0:a?' -c:v libx265 -preset ultrafast \
    -x265-params log-level=error:bframes=0 -profile:v main -tag:v hvc1 -b:v "$bitrate" -g "$keyint" \
    -pix_fmt yuv420p -c:a copy "$cli_output"
  rm -f "$cli_output"
}

timed() {
  local start end
  start=$(now)
  "$@"
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  cpus allowed: $(taskset -pc $$ | sed 's/.*: //')"
run_optimize
# The plan's bit rate, as the warm-up's output reached it (the encoder aims at the plan's rate;
# over a minute it lands within a few per cent), to the nearest 100 kbit/s; KIVO_BENCH_RATE
# (e.g. 5500k) gives it instead.
encoded=$(find "$work" -maxdepth 1 -name '*.mp4' ! -name clip.mp4 | head -1)
reached=$(ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate,codec_name,codec_tag_string,has_b_frames -of compact=p=0 "$encoded")
bitrate=${KIVO_BENCH_RATE:-$(echo "$reached" | sed -n 's/.*bit_rate=\([0-9]*\).*/\1/p' | awk '{ printf "%dk", int($1 / 100000 + 0.5) * 100 }')}
echo "warm-up re-encode $(encode_seconds)s, output: $reached"
echo "ffmpeg side: libx265 -preset ultrafast -b:v $bitrate -g $keyint, no B-frames"
run_cli

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratios=()
encode_ratios=()
for ((n = 1; n <= runs; n++)); do
  # A B B A: each pair swaps which command goes first.
  if ((n % 2)); then
    run_time=$(timed run_optimize)
    cli_time=$(timed run_cli)
  else
    cli_time=$(timed run_cli)
    run_time=$(timed run_optimize)
  fi
  encode_time=$(encode_seconds)
  ratio=$(awk -v a="$run_time" -v b="$cli_time" 'BEGIN { printf "%.2f", a / b }')
  encode_ratio=$(awk -v a="$encode_time" -v b="$cli_time" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$ratio")
  encode_ratios+=("$encode_ratio")
  echo "run $n: optimize ${run_time}s (re-encode ${encode_time}s)  ffmpeg libx265 ${cli_time}s  ratio $ratio  re-encode ratio $encode_ratio  (load $(cut -d' ' -f1 /proc/loadavg))"
done
rm -rf "$work"
echo "median ratio whole forced run / ffmpeg libx265: $(median "${ratios[@]}")"
echo "median ratio re-encode / ffmpeg libx265: $(median "${encode_ratios[@]}")  (load after: $(cut -d' ' -f1-3 /proc/loadavg))"
