#!/usr/bin/env bash
# Builds the Debian packages (debian/) with dpkg-buildpackage from a copy of
# this tree and checks them with lintian: no error and no warning may
# remain. The .deb files, the .changes file and the logs go to OUTDIR
# (default build-debian/); the copy is built in OUTDIR/src, so that
# dpkg-buildpackage writes nothing into the tree or next to it.
#
#   scripts/build-debian-packages.sh [OUTDIR]
#
# The project's tests are left to scripts/test.sh (DEB_BUILD_OPTIONS=nocheck)
# unless VORLANE_DEB_CHECK=1 asks dh_auto_test to run them in the package
# build too.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
out=$(realpath -m "${1:-build-debian}")

scripts/install-deps.sh debhelper dh-python lintian

rm -rf "$out"
mkdir -p "$out/src"
# The files git knows of or would add (tracked, changed or new, never what
# .gitignore leaves out such as build trees), as they are on disk.
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$out/src"

options="parallel=2"
profiles=""
if [ "${VORLANE_DEB_CHECK:-0}" != 1 ]; then
  options="nocheck $options"
  profiles="-Pnocheck"
fi
echo "dpkg-buildpackage -b ($options), log in $out/build.log"
if ! (cd "$out/src" && DEB_BUILD_OPTIONS="$options" \
      dpkg-buildpackage -b -us -uc $profiles) >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log"
  echo "dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
fi
# dpkg-buildpackage writes its results next to the tree it builds: in $out.
changes=$(ls "$out"/*.changes)

echo "lintian $(basename "$changes")"
# Info and pedantic tags are shown for the reader but fail nothing.
if ! lintian --fail-on error,warning --display-info --pedantic "$changes" >"$out/lintian.log" 2>&1
then
  cat "$out/lintian.log"
  echo "lintian found errors or warnings" >&2
  exit 1
fi
grep -v '^running with root privileges' "$out/lintian.log" || true

for deb in "$out"/*.deb; do
  printf '%-40s Installed-Size %5s KB\n' "$(basename "$deb")" "$(dpkg-deb -f "$deb" Installed-Size)"
done
