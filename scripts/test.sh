#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   - all tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   - the threaded tests again under ThreadSanitizer,
#   - each libFuzzer harness for a short fixed run,
#   - the Windows build cross-built with mingw-w64 for 32-bit (i686) and
#     64-bit (x86_64) Windows, and its smoke test under Wine (wine64 for the
#     64-bit one),
#   - the normal build (agent, library, simulator, demo, benchmark, the Qt
#     face) compiles, the Qt face's dialogs are tested in process, and the
#     install and the Debian package are checked,
#   - the agent with its Qt face on a private Xvfb with a notification area,
#     driven by xdotool, with screenshots,
#   - the Windows program (both builds) under Wine on a private Xvfb with a
#     notification area: payments in both modes and its face, driven by
#     xdotool, with screenshots; and its installers: silent installs with
#     settings, logon start, upgrade during a payment, uninstall, and their
#     Korean pages,
#   - the client library for point-of-sale pages (clients/js): its message
#     format, its TypeScript declarations, and calls against the agent,
#   - the example page in chromium against the agent and the simulator
#     (the Node.js packages come from `npm ci`).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

jobs=$(nproc)
step() { printf '\n=== %s\n' "$*"; }

# Each ctest run's counts add up to one closing line for the whole job.
passed=0
failed=0
run_ctest() {
  local out
  out=$(mktemp)
  local rc=0
  ctest "$@" 2>&1 | tee "$out" || rc=$?
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1 || true)
  rm -f "$out"
  if [[ -n "$line" ]]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  if [[ $rc -ne 0 ]]; then
    echo "$passed passed, $((failed > 0 ? failed : 1)) failed"
    exit "$rc"
  fi
}

step "ASan + UBSan: build and run all tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
# The browser, race, client library and Windows program tests run once,
# against the normal and the Windows builds, once the Node.js packages are
# in (last steps).
run_ctest --preset asan -j "$jobs" -LE 'e2e|races|windows|client'

step "TSan: build and run the threaded tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
run_ctest --preset tsan -j "$jobs"

step "libFuzzer harnesses"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
run_ctest --preset fuzz

step "Windows cross-builds (i686, x86_64), their installers and Wine smoke tests"
for preset in mingw mingw64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  cmake --build --preset "$preset" --target installer
  run_ctest --preset "$preset"
done

step "Normal build: the exports, the desktop face's dialogs"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
run_ctest --preset default -R shared_library_exports
run_ctest --preset default -L 'qt|package' --no-tests=error

step "The desktop face under Xvfb"
run_ctest --preset default -L desktop --no-tests=error

# The pinned Node.js packages (the tests below are Node.js programs),
# installed again when the lock file changed.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi

step "The Windows program under Wine: payments, its face and its installers, both builds"
run_ctest --preset default -L windows --no-tests=error

step "The client library for point-of-sale pages: its messages, its types, against the agent"
run_ctest --preset default -L client --no-tests=error

step "Browser end-to-end tests"
run_ctest --preset default -L e2e --no-tests=error

step "Payments racing cancels, restarts and kills, against the real agent"
run_ctest --preset default -L races --no-tests=error

step "All runs"
echo "$passed passed, $failed failed"
