#!/usr/bin/env bash
# The whole headless join (app start to exit: probes, concat copy, validation) of four 60 s
# 1080p clips against `ffmpeg -f concat -c copy` of the same clips, run in turn A B B A …
# after one warm-up of each; prints every pair's times and ratio, then the median ratio, the
# ratio of the summed times and the machine's load.
#
#   bench/join-speed.sh [RUNS]            (default 5 counted pairs)
#
# Variables: KIVO_BIN (default build/kivo-video), KIVO_BENCH_CACHE (the clips' folder, default
# kivo-bench-join-60s under the temporary folder; the clips are made once and kept),
# KIVO_BENCH_SECONDS (clip length, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
bin=${KIVO_BIN:-build/kivo-video}
tmp=${TMPDIR:-/tmp}
cache=${KIVO_BENCH_CACHE:-$tmp/kivo-bench-join-60s}
seconds=${KIVO_BENCH_SECONDS:-60}

[ -x "$bin" ] || { echo "no app at $bin: build it first (KIVO_BUILD_TARGET=kivo-video ./scripts/build)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }

# Four clips, each with its own tone; written under a partial name and renamed when complete.
mkdir -p "$cache"
clips=()
for i in 1 2 3 4; do
  clip="$cache/clip $i.mp4"
  if [ ! -s "$clip" ]; then
    echo "making $clip" >&2
    ffmpeg -nostdin -v error -y \
      -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$seconds" \
      -f lavfi -i "sine=frequency=$((200 + 100 * i)):sample_rate=48000:duration=$seconds" \
      -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2 -shortest "$clip.part.mp4"
    mv "$clip.part.mp4" "$clip"
  fi
  clips+=("$clip")
done

list="$cache/concat.txt"
: >"$list"
for clip in "${clips[@]}"; do
  printf "file '%s'\n" "${clip//\'/\'\\\'\'}" >>"$list"
done
cli_output="$cache/ffmpeg-concat.mp4"
trace="$cache/join-trace.log"
inputs=$(IFS=,; echo "${clips[*]}")

now() { echo "$EPOCHREALTIME"; }

run_cli() {
  rm -f "$cli_output"
  ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -c copy "$cli_output"
  rm -f "$cli_output"
}

run_join() {
  local status=0
  QT_QPA_PLATFORM=offscreen KIVOVIDEO_SMOKE=1 KIVOVIDEO_SMOKE_MODULE=join KIVOVIDEO_SMOKE_INPUTS="$inputs" \
    KIVOVIDEO_SMOKE_LOG="$trace" "$bin" >/dev/null 2>&1 || status=$?
  local written
  written=$(sed -n 's/^smoke join output=\(.*\) video=[0-9]* audio=.*/\1/p' "$trace" | tail -1)
  [ -n "$written" ] && rm -f "$written"
  if [ "$status" -ne 0 ] || ! grep -q '^smoke case ok: join' "$trace"; then
    echo "the headless join failed (status $status); its trace:" >&2
    cat "$trace" >&2
    exit 1
  fi
}

timed() {
  local start end
  start=$(now)
  "$@"
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
run_cli
run_join
ratios=()
for ((n = 1; n <= runs; n++)); do
  # Each pair swaps which command goes first: the run after a deleted 2 GB output can find the
  # machine's memory in another state, and that must not always fall on the same side.
  if ((n % 2)); then
    join_time=$(timed run_join)
    cli_time=$(timed run_cli)
  else
    cli_time=$(timed run_cli)
    join_time=$(timed run_join)
  fi
  ratio=$(awk -v a="$join_time" -v b="$cli_time" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$ratio")
  join_total=$(awk -v a="${join_total:-0}" -v b="$join_time" 'BEGIN { printf "%.3f", a + b }')
  cli_total=$(awk -v a="${cli_total:-0}" -v b="$cli_time" 'BEGIN { printf "%.3f", a + b }')
  echo "run $n: join ${join_time}s  ffmpeg concat ${cli_time}s  ratio $ratio  (load $(cut -d' ' -f1 /proc/loadavg))"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "median ratio join / ffmpeg concat copy: $median  (load after: $(cut -d' ' -f1-3 /proc/loadavg))"
# On a machine where the first or the second run of a pair is the slow one, the pairs' ratios
# split in two groups; the ratio of the summed times weighs both sides alike.
echo "summed times join / ffmpeg concat copy: $(awk -v a="$join_total" -v b="$cli_total" 'BEGIN { printf "%.2f", a / b }')"
