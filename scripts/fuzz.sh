#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/: one per decoder of input from outside)
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz,
# then runs each one for FUZZ_SECONDS (default 60) on a scratch copy of its
# seed corpus. A crash, a leak or a sanitizer report fails the script; the
# reproducer lands in build-fuzz/fuzz-artifacts/ and belongs in
# fuzz/corpus/<target>/ once what it found is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
targets=(bin_message:bin soap_request:soap data_packet:data_packet delta:delta variant:variant
         sheet_reader:sheet_reader sheet_answer:sheet_answer)
# FUZZ_TARGETS="sheet_reader variant" runs only those.
if [ -n "${FUZZ_TARGETS:-}" ]; then
  chosen=()
  for pair in "${targets[@]}"; do
    for t in $FUZZ_TARGETS; do [ "${pair%%:*}" = "$t" ] && chosen+=("$pair"); done
  done
  targets=("${chosen[@]}")
fi

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTA_FUZZ=ON \
  -DCMAKE_C_FLAGS="$san -fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS="$san -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$san"
cmake --build "$build" --target fuzz_targets -j"$(nproc)"

mkdir -p "$build/fuzz-artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for pair in "${targets[@]}"; do
  target=${pair%%:*}
  corpus=${pair##*:}
  scratch=$(mktemp -d)
  cp fuzz/corpus/"$corpus"/* "$scratch"/
  # The field reports' crafted sheets seed the sheet reader too.
  [ "$target" = sheet_reader ] && cp tests/spreadsheet/fixtures/xls-faults/* "$scratch"/
  # Whole allocation stacks there, so that the suppressions (fuzz/lsan.supp)
  # can tell the libraries' own leaks from ours.
  unwind=1; [ "$target" = sheet_reader ] && unwind=0
  echo "== fuzz_$target for ${seconds}s"
  ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=$unwind "$build/fuzz-bin/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$target-" "$scratch"
  rm -rf "$scratch"
done
