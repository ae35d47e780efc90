#!/usr/bin/env bash
# Builds both Windows installers (what they do: README.md, "Installing on
# Windows"):
#
#   scripts/package-windows.sh  ->  build/mingw/OVTelquin-<version>-setup-x86.exe
#                                   build/mingw64/OVTelquin-<version>-setup-x64.exe
#
# It installs what is missing (the mingw-w64 cross-compilers, makensis),
# cross-builds the presets mingw (i686) and mingw64 (x86_64) and makes the
# installer of each. The program files carry no link time and the
# installer no dates, so the same commit gives the same two files.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh windows
for preset in mingw mingw64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target installer
done
ls -l build/mingw/OVTelquin-*-setup-x86.exe build/mingw64/OVTelquin-*-setup-x64.exe
