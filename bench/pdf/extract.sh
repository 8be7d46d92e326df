#!/usr/bin/env bash
# Worker extraction time of a generated 400-page PDF and a 10,000-row XLSX, with pdftotext (poppler-utils)
# on the same PDF in the same run as the reference. Prints the best of RUNS runs (default 5) of each.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs="${RUNS:-5}"
cmake --preset dev >/dev/null
cmake --build --preset dev -j4 --target pdf_bench_worker pdf_bench_documents >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/pdf/pdf_bench_documents "$work"

best_ms() {  # best wall time in ms of "$@" over $runs runs, stdout discarded
  local best=""
  for _ in $(seq "$runs"); do
    local t0 t1 ms
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    ms=$(((t1 - t0) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

worker=build/bench/pdf/pdf_bench_worker
pdf_bytes=$(stat -c %s "$work/pages400.pdf")
xlsx_bytes=$(stat -c %s "$work/rows10000.xlsx")
worker_pdf=$(best_ms sh -c "$worker < '$work/pages400.pdf'")
pdftotext_pdf=$(best_ms pdftotext -q "$work/pages400.pdf" -)
worker_xlsx=$(best_ms sh -c "$worker < '$work/rows10000.xlsx'")
text_bytes=$($worker <"$work/pages400.pdf" | wc -c)
ref_bytes=$(pdftotext -q "$work/pages400.pdf" - | wc -c)

echo "document                     bytes      program      best of $runs"
printf "400-page PDF       %12s      worker       %6s ms  (%s bytes of text)\n" "$pdf_bytes" "$worker_pdf" "$text_bytes"
printf "400-page PDF       %12s      pdftotext    %6s ms  (%s bytes of text)\n" "$pdf_bytes" "$pdftotext_pdf" "$ref_bytes"
printf "10,000-row XLSX    %12s      worker       %6s ms\n" "$xlsx_bytes" "$worker_xlsx"
