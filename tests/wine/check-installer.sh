#!/usr/bin/env bash
# The installer of a Windows build is made again from the same program
# files, once as they are and once from copies with other dates, and must
# come out byte for byte the same as the build's; the program files in it
# carry no time of their making in their PE headers (which would make two
# builds of one commit differ); and it is a program of the build's
# architecture (the x64 one runs where only 64-bit Windows code runs, and
# the x86 one on 32-bit Windows).
#
#   check-installer.sh ARCH INSTALLER STAGE NSI VERSION OBJDUMP
set -euo pipefail
arch=$1 installer=$2 stage=$3 nsi=$4 version=$5 objdump=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_installer() {
  makensis -V1 -WX "-DVERSION=$version" "-DARCH=$arch" "-DSTAGE=$1" "-DOUTFILE=$2" "$nsi"
}

make_installer "$stage" "$work/again.exe"
mkdir "$work/stage"
cp "$stage"/* "$work/stage/"
touch -d '2001-02-03 04:05:06' "$work/stage"/*
TZ=Asia/Seoul make_installer "$work/stage" "$work/other-dates.exe"

# TimeDateStamp: 8 bytes into the PE header, whose offset is at 0x3c.
pe_time() {
  local header
  header=$(od -An -tu4 -j 60 -N 4 "$1" | tr -d ' ')
  od -An -tu4 -j $((header + 8)) -N 4 "$1" | tr -d ' '
}
for file in "$stage"/*; do
  stamp=$(pe_time "$file")
  if [[ "$stamp" != 0 ]]; then
    echo "$(basename "$file") carries the time $stamp in its PE header" >&2
    exit 1
  fi
done

cmp "$installer" "$work/again.exe"
cmp "$installer" "$work/other-dates.exe"

format=$("$objdump" -f "$installer" | sed -n 's/.*file format //p')
case "$arch" in
  x64) expected=pei-x86-64 ;;
  x86) expected=pei-i386 ;;
esac
if [[ "$format" != "$expected" ]]; then
  echo "the $arch installer is $format, not $expected" >&2
  exit 1
fi
echo "$(basename "$installer"): $(stat -c %s "$installer") bytes, $format, made again the same"
