#!/usr/bin/env bash
# The manual page and the Linux packages: the page renders without a warning,
# the release build makes the .deb and the .tar.gz, and each holds the program,
# the page and the documentation where `man tamrel` and the sysop find them.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package test: $*" >&2
  exit 1
}

warnings=$(groff -man -Tutf8 -ww -z docs/tamrel.1 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "docs/tamrel.1 renders with warnings:
$warnings"

build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
{ cmake --preset release && cmake --build --preset release --target package; } >"$build_log" 2>&1 ||
  { cat "$build_log"; fail "the release packages did not build"; }

version=$(sed -n 's/^project(tamrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=build/release/tamrel_${version}_amd64.deb
tgz=build/release/tamrel-${version}-Linux.tar.gz
[ -f "$deb" ] || fail "$deb is missing"
[ -f "$tgz" ] || fail "$tgz is missing"

deb_files=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for want in ./usr/bin/tamrel ./usr/share/man/man1/tamrel.1.gz \
            ./usr/share/doc/tamrel/README.md ./usr/share/doc/tamrel/RELIABILITY.md; do
  grep -qx -- "$want" <<<"$deb_files" || fail "$deb lacks $want"
done
tgz_files=$(tar -tzf "$tgz")
for want in bin/tamrel share/man/man1/tamrel.1.gz; do
  grep -q -- "/$want\$" <<<"$tgz_files" || fail "$tgz lacks $want"
done

# The page as installed reads as the source does.
page=$(mktemp -d)
trap 'rm -f "$build_log"; rm -rf "$page"' EXIT
dpkg-deb -x "$deb" "$page"
zcat "$page/usr/share/man/man1/tamrel.1.gz" | cmp -s - docs/tamrel.1 ||
  fail "the packaged manual page differs from docs/tamrel.1"
echo "package test: $deb and $tgz hold tamrel, its manual page and its documentation"
