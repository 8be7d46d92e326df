#!/usr/bin/env bash
# Generation time of the embedded asset table for a synthetic front end of 1016 files, and lookup +
# decompression time per request. Usage: bench/config/assets.sh [work folder]
# Reference: a 9 MB front end must embed in seconds (no C array literal to compile).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-${root}/bench/results/config}"
mkdir -p "${work}"
fe="${work}/frontend"
rm -rf "${fe}"
python3 "${root}/bench/config/make_frontend.py" "${fe}"
echo "synthetic front end: $(find "${fe}" -type f | wc -l) files, $(du -sb "${fe}" | cut -f1) bytes"

# A build of its own, embedding the synthetic front end.
bdir="${work}/build"
cmake -S "${root}" -B "${bdir}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANELLE_BUILD_BENCH=ON \
  -DCORVANELLE_BUILD_TESTS=OFF -DCORVANELLE_BUILD_GUI=OFF -DCORVANELLE_FRONTEND_DIR="${fe}" >/dev/null
cmake --build "${bdir}" --target corvanelle_asset_gen -j4 >/dev/null

# (Quality 9 is left out: on this synthetic text it took over 200 s, far slower than 11.)
for q in 11 5; do
  start=$(date +%s.%N)
  "${bdir}/tools/asset_gen/corvanelle_asset_gen" --dir "${fe}" --name bench_assets --out "${work}/q${q}" --quality "${q}"
  end=$(date +%s.%N)
  echo "generation at quality ${q} (4 threads): $(echo "${end} - ${start}" | bc) s"
done

# The embedded table as the build makes it: generator + compiling the index + linking.
start=$(date +%s.%N)
cmake --build "${bdir}" --target corvanelle_config -j4 >/dev/null
end=$(date +%s.%N)
echo "build step (generate + compile index + archive): $(echo "${end} - ${start}" | bc) s"
cmake --build "${bdir}" --target config_assets_bench -j4 >/dev/null
"${bdir}/bench/config/config_assets_bench" --benchmark_min_time=0.5
