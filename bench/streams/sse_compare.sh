#!/usr/bin/env bash
# SSE parsing speed: our reader (build/bench/streams/sse_parse) against eventsource-parser on Node, on the same
# recorded stream (64 MiB), fed in chunks of 64 B, 16 KiB and 1 MiB. The two run interleaved, one after the
# other for each chunk size in each round; the script prints the median of the rounds for each side (MiB/s)
# and the ratio ours / reference. eventsource-parser is installed with npm from the exact version in
# reference/package-lock.json.
#   bench/streams/sse_compare.sh [ROUNDS]      (default 5; build the dev preset's sse_parse target first)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
rounds="${1:-5}"
ours="${SSE_PARSE:-$root/build/bench/streams/sse_parse}"
if [ ! -x "$ours" ]; then
  echo "sse_compare: $ours is missing: cmake --build --preset dev --target sse_parse" >&2
  exit 1
fi
if [ ! -d "$here/reference/node_modules/eventsource-parser" ]; then
  (cd "$here/reference" && npm ci --no-audit --no-fund --silent)
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stream="$work/stream.sse"
"$ours" --write "$stream"

sizes=(64 16384 1048576)
declare -A ours_runs ref_runs
for ((r = 1; r <= rounds; r++)); do
  for size in "${sizes[@]}"; do
    # Alternate which side goes first, so that neither always runs on a warmer machine.
    if ((r % 2)); then
      o=$("$ours" "$stream" "$size" 5)
      n=$(node "$here/reference/parse.mjs" "$stream" "$size" 5)
    else
      n=$(node "$here/reference/parse.mjs" "$stream" "$size" 5)
      o=$("$ours" "$stream" "$size" 5)
    fi
    oe=${o#* }; ne=${n#* }; ne=${ne%% *}
    if [ "$oe" != "$ne" ]; then
      echo "sse_compare: event counts differ at $size B: ours $oe, reference $ne" >&2
      exit 1
    fi
    ours_runs[$size]+="${o%% *} "
    ref_runs[$size]+="${n%% *} "
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '%-10s %14s %26s %8s\n' "chunk" "ours MiB/s" "eventsource-parser MiB/s" "ratio"
for size in "${sizes[@]}"; do
  o=$(echo "${ours_runs[$size]}" | median)
  n=$(echo "${ref_runs[$size]}" | median)
  printf '%-10s %14.1f %26.1f %8.2f\n' "$size" "$o" "$n" "$(awk -v a="$o" -v b="$n" 'BEGIN {print a / b}')"
done
echo "(medians of $rounds interleaved rounds, $(node --version), eventsource-parser $(node -p "require('$here/reference/node_modules/eventsource-parser/package.json').version"))"
