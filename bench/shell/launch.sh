#!/usr/bin/env bash
# Launch-to-page-loaded time and summed PSS (the process and its web and network processes) of the application,
# against a bare GTK + WebKitGTK window of the main window's size loading a one-line page, built here and run in
# the same session, the two interleaved (alternating which goes first). The application is the real executable
# with the end-to-end fixture front end, whose page records "main.loaded" in store.json once its script has run
# and its first commands have answered; memory is read after SETTLE seconds of idle (default 5).
# Also: start-up cost of the document-text worker mode on an empty input.
# Prints medians of RUNS runs (default 7) with their range. Targets: time <= 1.3x, memory <= 1.15x the reference.
# PSS divides pages shared with other processes, so WebKit processes of other programs on the machine lower both
# sides' figures while they run: compare the two sides of one run, not figures of separate runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
if [[ -z "${CORVANELLE_BENCH_INNER:-}" ]]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j4 --target corvanelle corvanelle_e2e_app pdf_bench_worker >/dev/null
  export CORVANELLE_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$0" "$@"
fi
runs="${RUNS:-7}"
main_width=1280 main_height=832  # the main window's size in the built-in configuration
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/bare" bench/shell/bare_window.c $(pkg-config --cflags --libs webkit2gtk-4.1)

now_ms() { echo $(($(date +%s%N) / 1000000)); }

descendants() {  # the pid and every descendant
  local p=$1
  echo "$p"
  for c in $(pgrep -P "$p" || true); do descendants "$c"; done
}

# "total ui web network": PSS in KiB of the pid and its descendants, summed and split by process kind.
pss_kib() {
  local total=0 ui=0 web=0 net=0 v comm
  for p in $(descendants "$1"); do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    v=${v:-0}
    comm=$(cat "/proc/$p/comm" 2>/dev/null || echo "")
    total=$((total + v))
    case "$comm" in
      WebKitWebProces*) web=$((web + v)) ;;
      WebKitNetworkPr*) net=$((net + v)) ;;
      *) ui=$((ui + v)) ;;
    esac
  done
  echo "$total $ui $web $net"
}

stop_tree() {
  local pids
  pids=$(descendants "$1" | tac)
  kill $pids 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -9 $pids 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

settle() { sleep "${SETTLE:-5}"; }

bare_once() {
  local out="$work/bare.out" t0 t1 pid
  : >"$out"
  t0=$(now_ms)
  "$work/bare" "$main_width" "$main_height" >"$out" 2>/dev/null &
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

# One line per run: "bare_ms bare_total bare_ui bare_web bare_net app_ms app_total app_ui app_web app_net".
results="$work/results"
: >"$results"
for i in $(seq "$runs"); do
  if ((i % 2)); then
    b=$(bare_once); a=$(app_once)
  else
    a=$(app_once); b=$(bare_once)
  fi
  echo "$b $a" >>"$results"
done

# Median and range of column $1 (1-based), as "median min max".
stats() { awk -v c="$1" '{print $c}' "$results" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[1], a[NR]}'; }
# Median and range of the per-run ratio of column $1 to column $2.
ratio_stats() {
  awk -v a="$1" -v b="$2" '{printf "%.4f\n", $a / $b}' "$results" | sort -n |
    awk '{r[NR]=$1} END {printf "%.2f [%.2f-%.2f]", r[int((NR+1)/2)], r[1], r[NR]}'
}
mib() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }
read -r bt btl bth < <(stats 1); read -r at atl ath < <(stats 6)
read -r bm bml bmh < <(stats 2); read -r am aml amh < <(stats 7)
echo "launch to page loaded (median [range] of $runs): app ${at} ms [${atl}-${ath}], bare window ${bt} ms [${btl}-${bth}];" \
  "ratio of medians $(awk -v a="$at" -v b="$bt" 'BEGIN {printf "%.2f", a / b}'), per run $(ratio_stats 6 1) (target <= 1.30)"
echo "summed PSS after ${SETTLE:-5} s idle (median [range] of $runs): app $(mib "$am") MiB [$(mib "$aml")-$(mib "$amh")]," \
  "bare ${main_width}x${main_height} window $(mib "$bm") MiB [$(mib "$bml")-$(mib "$bmh")];" \
  "ratio of medians $(awk -v a="$am" -v b="$bm" 'BEGIN {printf "%.2f", a / b}'), per run $(ratio_stats 7 2) (target <= 1.15)"
echo "  by process (medians): app ui $(mib "$(stats 8 | cut -d' ' -f1)") + web $(mib "$(stats 9 | cut -d' ' -f1)")" \
  "+ network $(mib "$(stats 10 | cut -d' ' -f1)") MiB; bare ui $(mib "$(stats 3 | cut -d' ' -f1)")" \
  "+ web $(mib "$(stats 4 | cut -d' ' -f1)") + network $(mib "$(stats 5 | cut -d' ' -f1)") MiB"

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
  printf '%s\n' "${all[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
full=$(worker_ms build/corvanelle --corvanelle-extract-pdf)
lean=$(worker_ms build/bench/pdf/pdf_bench_worker)
echo "worker start on empty input: corvanelle --corvanelle-extract-pdf ${full} us, worker-only executable ${lean} us"
echo "shared libraries loaded: corvanelle $(ldd build/corvanelle | wc -l), worker-only $(ldd build/bench/pdf/pdf_bench_worker | wc -l)"
