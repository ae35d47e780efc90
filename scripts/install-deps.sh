#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing.
#   scripts/install-deps.sh build   what building and running needs (Qt 6
#                                   Widgets for the desktop face, a Korean
#                                   font for its texts, dpkg-dev for the
#                                   package's dependencies)
#   scripts/install-deps.sh test    that, plus the sanitizer/fuzzer runtime,
#                                   the Windows cross-compilers (i686 and
#                                   x86_64), Wine for 32-bit and 64-bit
#                                   Windows programs,
#                                   Node.js, npm and chromium for the
#                                   browser tests, and an X server with a
#                                   notification area and the tools that
#                                   drive and photograph the desktop tests,
#                                   makensis for the Windows installers, and
#                                   the Korean locale their tests show them in
#   scripts/install-deps.sh windows what the Windows installers need: the
#                                   cross-compilers and makensis
set -euo pipefail

build_packages=(cmake ninja-build g++ libgtest-dev libboost-dev qt6-base-dev fonts-nanum
                dpkg-dev)
windows_packages=(cmake ninja-build g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix nsis)
test_packages=(clang-14 libclang-rt-14-dev python3 "${windows_packages[@]}" wine wine64 wine32:i386
               xvfb trayer xdotool x11-utils imagemagick desktop-file-utils locales)
# Package and the command it brings. A command already on the PATH will do:
# a Node.js from elsewhere ships its own npm and conflicts with Debian's.
test_commands=(nodejs:node npm:npm chromium:chromium)

case "${1:-build}" in
  build) want=("${build_packages[@]}") ;;
  test) want=("${build_packages[@]}" "${test_packages[@]}") ;;
  windows) want=("${windows_packages[@]}") ;;
  *) echo "usage: $0 [build|test|windows]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [[ "${1:-build}" == test ]]; then
  for entry in "${test_commands[@]}"; do
    command -v "${entry#*:}" >/dev/null || missing+=("${entry%%:*}")
  done
fi
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)

# Wine takes the language of a program's texts from LANG, and only from a
# locale the system has: the installer tests show the Korean pages.
korean_locale() {
  if [[ "${1:-build}" == test ]] && ! locale -a 2>/dev/null | grep -qix 'ko_KR.utf-\?8'; then
    "${sudo[@]}" localedef -i ko_KR -f UTF-8 ko_KR.UTF-8
  fi
}

if [[ ${#missing[@]} -eq 0 ]]; then
  korean_locale "${1:-build}"
  exit 0
fi

echo "Installing: ${missing[*]}"
# The 32-bit Wine runtime comes from the i386 architecture.
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
   ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
korean_locale "${1:-build}"
