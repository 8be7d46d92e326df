#!/usr/bin/env bash
# The document-text worker (the application executable behind "--corvanelle-extract-pdf", reading the
# document on standard input) against pdftotext (poppler-utils) on the same PDF, in the same run,
# interleaved: a 400-page PDF and a 1-page PDF. Prints the median wall time of RUNS runs (default 11) of
# each, the ratio ours / pdftotext (goals: <= 1.05 on 400 pages, <= 1.5 on 1 page), the shared objects the
# executable maps in worker mode and links in application mode, and the worker's time on a 10,000-row XLSX.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs="${RUNS:-11}"
cmake --preset dev >/dev/null
cmake --build --preset dev -j4 --target corvanelle pdf_bench_documents >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/pdf/pdf_bench_documents "$work"
exe=build/corvanelle

elapsed_us() {  # wall time of "$@" in microseconds, output discarded (no helper process is timed)
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  t1=$EPOCHREALTIME
  echo $((${t1/./} - ${t0/./}))
}
ours() { "$exe" --corvanelle-extract-pdf <"$1"; }
reference() { pdftotext -q "$1" -; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

compare() {  # label, document
  local doc=$2 a=() b=()
  ours "$doc" >/dev/null; reference "$doc" >/dev/null  # warm the page cache for both
  for _ in $(seq "$runs"); do
    a+=("$(elapsed_us ours "$doc")")
    b+=("$(elapsed_us reference "$doc")")
  done
  local mo mr
  mo=$(printf '%s\n' "${a[@]}" | median)
  mr=$(printf '%s\n' "${b[@]}" | median)
  printf '%-14s ours %8.1f ms   pdftotext %8.1f ms   ratio %s   (text: ours %s bytes, pdftotext %s bytes)\n' "$1" \
    "$(awk -v v="$mo" 'BEGIN {print v / 1000}')" "$(awk -v v="$mr" 'BEGIN {print v / 1000}')" \
    "$(awk -v a="$mo" -v b="$mr" 'BEGIN {printf "%.2f", a / b}')" \
    "$(ours "$doc" | wc -c)" "$(reference "$doc" | wc -c)"
}

echo "median of $runs runs, interleaved"
compare "400-page PDF" "$work/pages400.pdf"
compare "1-page PDF" "$work/page1.pdf"

xlsx=()
for _ in $(seq "$runs"); do xlsx+=("$(elapsed_us ours "$work/rows10000.xlsx")"); done
printf '%-14s ours %8.1f ms\n' "10,000-row XLSX" "$(awk -v v="$(printf '%s\n' "${xlsx[@]}" | median)" 'BEGIN {print v / 1000}')"

# Objects the worker maps (ld.so's own count of what it loads), and what application mode links.
mapped=$(LD_DEBUG=files "$exe" --corvanelle-extract-pdf <"$work/page1.pdf" 2>&1 >/dev/null | grep -c 'generating link map' || true)
echo "shared objects loaded in worker mode: $mapped"
gui=$(find build -maxdepth 1 -name 'libcorvanelle-gui.so*' -print -quit)
if [[ -n "$gui" ]]; then
  echo "shared objects linked in application mode: $( (ldd "$exe"; ldd "$gui") | awk '{print $1}' | sort -u | wc -l) (with $(basename "$gui"))"
else
  echo "shared objects linked in application mode: $(ldd "$exe" | wc -l)"
fi
