#!/usr/bin/env bash
# Launch-to-page-loaded time and summed PSS (the process and its web/network processes) of the application,
# against a bare GTK + WebKitGTK window loading a one-line page, built here and run in the same session.
# The application is the real executable with the end-to-end fixture front end, whose page records
# "main.loaded" in store.json once its script has run and its first commands have answered.
# Also: start-up cost of the document-text worker mode on an empty input.
# Prints the median of RUNS runs (default 5). Targets: time <= 1.3x, memory <= 1.2x the reference.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
if [[ -z "${CORVANELLE_BENCH_INNER:-}" ]]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j4 --target corvanelle corvanelle_e2e_app pdf_bench_worker >/dev/null
  export CORVANELLE_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$0" "$@"
fi
runs="${RUNS:-5}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/bare" bench/shell/bare_window.c $(pkg-config --cflags --libs webkit2gtk-4.1)

now_ms() { echo $(($(date +%s%N) / 1000000)); }

descendants() {  # the pid and every descendant
  local p=$1
  echo "$p"
  for c in $(pgrep -P "$p" || true); do descendants "$c"; done
}

pss_kib() {  # summed PSS in KiB of the pid and its descendants
  local total=0 v
  for p in $(descendants "$1"); do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

stop_tree() {
  local pids
  pids=$(descendants "$1" | tac)
  kill $pids 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -9 $pids 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

settle() { sleep "${SETTLE:-2}"; }  # let both sides finish their first paint before memory is read

bare_once() {
  local out="$work/bare.out" t0 t1 pid
  : >"$out"
  t0=$(now_ms)
  "$work/bare" >"$out" 2>/dev/null &
  pid=$!
  until grep -q loaded "$out"; do sleep 0.005; done
  t1=$(now_ms)
  settle
  echo "$((t1 - t0)) $(pss_kib "$pid")"
  stop_tree "$pid"
}

app_once() {
  local home="$work/home" t0 t1 pid store
  rm -rf "$home"
  mkdir -p "$home"
  store="$home/data/ai.corvanelle.desktop/store.json"
  t0=$(now_ms)
  HOME="$home" XDG_DATA_HOME="$home/data" build/tests/e2e/corvanelle_e2e_app >/dev/null 2>&1 &
  pid=$!
  until [[ -f "$store" ]] && grep -q '"main.loaded":true' "$store"; do sleep 0.005; done
  t1=$(now_ms)
  settle
  echo "$((t1 - t0)) $(pss_kib "$pid")"
  stop_tree "$pid"
}

declare -a bt bm at am
for _ in $(seq "$runs"); do
  read -r t m < <(bare_once); bt+=("$t"); bm+=("$m")
  read -r t m < <(app_once); at+=("$t"); am+=("$m")
done
bare_t=$(printf '%s\n' "${bt[@]}" | median); bare_m=$(printf '%s\n' "${bm[@]}" | median)
app_t=$(printf '%s\n' "${at[@]}" | median); app_m=$(printf '%s\n' "${am[@]}" | median)
echo "launch to page loaded: app ${app_t} ms, bare GTK+WebKitGTK window ${bare_t} ms, ratio $(awk -v a="$app_t" -v b="$bare_t" 'BEGIN {printf "%.2f", a / b}') (target <= 1.30)"
echo "summed PSS after load: app $((app_m / 1024)) MiB, bare window $((bare_m / 1024)) MiB, ratio $(awk -v a="$app_m" -v b="$bare_m" 'BEGIN {printf "%.2f", a / b}') (target <= 1.20)"

# The worker mode is the same executable (GTK and WebKitGTK are in the library it loads only as the application);
# a worker-only build is the reference.
worker_ms() {
  local t0 t1 all=()
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    "$@" </dev/null >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    all+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${all[@]}" | median
}
full=$(worker_ms build/corvanelle --corvanelle-extract-pdf)
lean=$(worker_ms build/bench/pdf/pdf_bench_worker)
echo "worker start on empty input: corvanelle --corvanelle-extract-pdf ${full} us, worker-only executable ${lean} us"
echo "shared libraries loaded: corvanelle $(ldd build/corvanelle | wc -l), worker-only $(ldd build/bench/pdf/pdf_bench_worker | wc -l)"
