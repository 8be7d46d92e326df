#!/usr/bin/env bash
# Peak resident memory of saving a 200 MiB download to disk (streamed through a staging file) against
# the in-memory download of the same body (the reference: one whole copy held). SIZE_MIB overrides 200.
set -euo pipefail
cd "$(dirname "$0")/../.."
size="${SIZE_MIB:-200}"
cmake --preset dev >/dev/null
cmake --build --preset dev -j4 --target files_bench_rss >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/files/files_bench_rss save "$size" "$work/saved.bin"
build/bench/files/files_bench_rss download "$size" "$work/unused.bin"
