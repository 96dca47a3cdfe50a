#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test: the unit and
# integration tests through CTest, the tests of the core packages again built
# with AddressSanitizer and UndefinedBehaviorSanitizer, short fixed-count runs
# of every fuzz target, and the browser tests when they exist.
# `scripts/test.sh sanitizers` runs only the sanitizer pass. Exits non-zero and
# names the step on the first failure.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

fuzz_runs="${LUMIVAR_FUZZ_RUNS:-20000}"

# Compiler cache entries are keyed on paths relative to the checkout, so a
# clone in another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

step() {
  local name="$1"
  shift
  echo
  echo "==> $name"
  if ! "$@"; then
    echo "test.sh: step '$name' failed" >&2
    exit 1
  fi
}

configure_and_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache &&
    cmake --build build -j2
}

# Every C++ file is formatted as .clang-format says.
format_check() {
  git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
}

run_ctest() {
  (cd build && ctest -j2 --output-on-failure)
}

# The sanitizer pass covers the packages where a memory or arithmetic fault
# reaches the stage or the security perimeter: the HTTP platform, the show
# store, the renderer, live control, OSC, and the owner package (credentials,
# card, maintenance requests). The whole suite under sanitizers would more
# than double the time of this command on a fresh machine.
sanitized_tests=(platform lighting render live osc owner)

sanitizer_build() {
  local targets=(lumivar) t
  for t in "${sanitized_tests[@]}"; do targets+=("test_$t"); done
  # -O1 keeps the instrumented build quick to compile and still fast to run.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DLUMIVAR_SANITIZE=ON -DLUMIVAR_BENCH=OFF &&
    cmake --build build-asan -j2 --target "${targets[@]}"
}

run_sanitizer_ctest() {
  local labels
  labels="^($(IFS='|'; echo "${sanitized_tests[*]}"))\$"
  (
    cd build-asan &&
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest -j2 --output-on-failure -L "$labels"
  )
}

fuzz_build() {
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DLUMIVAR_FUZZ=ON -DLUMIVAR_TESTS=OFF -DLUMIVAR_BENCH=OFF &&
    cmake --build build-fuzz -j2
}

fuzz_run() {
  local src name bin corpus scratch status=0
  shopt -s nullglob
  for src in fuzz/*.cpp; do
    name="$(basename "$src" .cpp)"
    bin="build-fuzz/fuzz/fuzz_$name"
    if [[ ! -x "$bin" ]]; then
      echo "fuzz target $name was not built" >&2
      status=1
      continue
    fi
    # New inputs go to a scratch folder; the seed corpus is only read.
    scratch="$(mktemp -d)"
    corpus=()
    [[ -d "fuzz/corpus/$name" ]] && corpus=("fuzz/corpus/$name")
    mkdir -p build-fuzz/artifacts
    echo "fuzz_$name: $fuzz_runs runs"
    if ! "$bin" -runs="$fuzz_runs" -artifact_prefix="build-fuzz/artifacts/$name-" \
      "$scratch" "${corpus[@]}" >"$scratch.log" 2>&1; then
      tail -n 40 "$scratch.log" >&2
      echo "fuzz target $name failed; the failing input is in build-fuzz/artifacts/" >&2
      status=1
    fi
    rm -rf "$scratch" "$scratch.log"
  done
  return "$status"
}

browser_tests() {
  (
    cd tests/browser &&
      if [[ -f package-lock.json ]]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi &&
      LUMIVAR_REAL=1 LUMIVAR_BIN="$root/build/lumivar" npm test
  )
}

step "install dependencies" "$root/scripts/install-deps.sh"
if [[ "${1:-}" == "sanitizers" ]]; then
  step "sanitizer build" sanitizer_build
  step "sanitizer tests" run_sanitizer_ctest
  echo
  echo "test.sh: sanitizer pass passed"
  exit 0
fi
step "format check" format_check
step "configure and build" configure_and_build
step "unit and integration tests" run_ctest
step "sanitizer build" sanitizer_build
step "sanitizer tests" run_sanitizer_ctest
step "fuzz build" fuzz_build
step "fuzz runs" fuzz_run
if [[ -f tests/browser/package.json ]]; then
  step "browser tests" browser_tests
fi
echo
echo "test.sh: all steps passed"
