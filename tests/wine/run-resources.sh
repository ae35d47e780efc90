#!/usr/bin/env bash
# Runs resources_win32_test.exe under Wine, in a fresh prefix that is
# thrown away afterwards, against the built OVTelquin.exe: the program's
# windows, menu and icons against the tables of agent/resources/resources.h.
#
#   run-resources.sh <win32|win64> <OVTelquin.exe> <resources_win32_test.exe>
#
# Prints one line per check and "N passed, M failed" at the end. Exit code:
# 0 all passed, 1 a check failed, 77 Wine for the architecture is missing
# (the test is skipped).
set -euo pipefail

if [[ $# -ne 3 || ( $1 != win32 && $1 != win64 ) ]]; then
  echo "usage: $0 <win32|win64> <OVTelquin.exe> <resources_win32_test.exe>" >&2
  exit 2
fi
arch=$1
agent_exe=$2
test_exe=$3

export WINEARCH=$arch
if [[ $arch == win64 ]]; then
  # /usr/bin/wine runs the 32-bit loader whenever wine32 is installed; a
  # 64-bit program needs the 64-bit loader itself.
  wine=${WINE64:-/usr/lib/wine/wine64}
  export WINELOADER=$wine
else
  wine=${WINE:-}
  [[ -n $wine && -x $wine ]] || wine=$(command -v wine || true)
fi
if [[ -z $wine || ! -x $wine ]]; then
  echo "wine for $arch not found; skipping"
  exit 77
fi
if ! version=$("$wine" --version 2>&1); then
  if [[ $version == *"Exec format error"* ]]; then
    echo "this kernel runs no 32-bit programs (32-bit emulation is off); skipping"
    exit 77
  fi
fi
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")

export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ovt-resources-wine.XXXXXX")
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Resources are read, not shown: no display needed.
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
  WINEPREFIX=$WINEPREFIX "$wineserver" -k 2>/dev/null || true
  rm -rf -- "$WINEPREFIX"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP

"$wine" wineboot -i >/dev/null 2>&1 || true
work=$WINEPREFIX/drive_c/res
mkdir -p "$work"
cp -- "$agent_exe" "$work/OVTelquin.exe"
cp -- "$test_exe" "$work/resources_win32_test.exe"

output=$WINEPREFIX/resources.out
status=0
(cd "$work" && "$wine" 'C:\res\resources_win32_test.exe' 'C:\res\OVTelquin.exe') \
  >"$output" 2>&1 || status=$?
tr -d '\r' <"$output"
summary=$(tr -d '\r' <"$output" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -1 || true)
if [[ -z $summary ]]; then
  echo "FAIL resources_win32_test.exe ended without its summary (exit $status)"
  exit 1
fi
[[ $status -eq 0 && $summary == *", 0 failed" ]]
