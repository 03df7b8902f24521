#!/usr/bin/env bash
# Installs the Debian packages that scripts/build-debian-packages.sh wrote to
# OUTDIR on this machine with apt, uses them as their users would, purges
# them and checks that they left nothing behind. Needs root (or sudo); run by
# CI (.ci/run) after the tests.
#
#   tests/install/run_debian_install_test.sh [OUTDIR]
#
# Checked from the installed packages alone, with no build tree, PATH,
# LD_LIBRARY_PATH, PKG_CONFIG_PATH or PYTHONPATH pointing anywhere else:
# - the packages' contents: the library in the multiarch directory, the
#   command without RUNPATH and with its manual page, the fields asked of
#   each package;
# - /usr/bin/vorlane plans a file;
# - a C program built with `pkg-config --cflags --libs vorlane`, and one
#   built with CMake's find_package(vorlane), run;
# - /usr/bin/python3 imports vorlane (and vorlane.dask when Dask is there),
#   finding the library by its SONAME;
# - after `apt-get purge`, no package is known to dpkg, no file of theirs is
#   on disk, and the loader's cache no longer lists the library.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath "${1:-$source_dir/build-debian}")
packages=(libvorlane1 libvorlane-dev vorlane python3-vorlane libvorlane1-dbgsym vorlane-dbgsym)
max_library_kb=400

fail() { echo "debian install test: $*" >&2; exit 1; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || fail "needs root or password-less sudo to install packages"
  SUDO="sudo -n"
fi
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
debs=()
for p in "${packages[@]}"; do
  a=$arch
  [ "$p" = python3-vorlane ] && a=all
  deb="$out/${p}_${version}_${a}.deb"
  [ -f "$deb" ] || fail "no $deb (run scripts/build-debian-packages.sh first)"
  debs+=("$deb")
done

# ---- the packages as built
field() { dpkg-deb -f "$out/$1_${version}_$2.deb" "$3"; }
contents() { dpkg-deb -c "$out/$1_${version}_$2.deb" | awk '{ print $6 }' | sed 's|^\./|/|'; }
size=$(field libvorlane1 "$arch" Installed-Size)
[ "$size" -le "$max_library_kb" ] || fail "libvorlane1 is $size KB installed, over $max_library_kb KB"
[ "$(field libvorlane1 "$arch" Multi-Arch)" = same ] || fail "libvorlane1 is not Multi-Arch: same"
case "$(field libvorlane1 "$arch" Depends)" in
  *libc6*) ;;
  *) fail "libvorlane1 Depends names no libc6: $(field libvorlane1 "$arch" Depends)" ;;
esac
case "$(field vorlane "$arch" Depends)" in
  *"libvorlane1 (>= "*) ;;
  *) fail "vorlane does not depend on libvorlane1: $(field vorlane "$arch" Depends)" ;;
esac
case "$(field python3-vorlane all Depends)" in
  *"libvorlane1 (>= $version)"*python3*) ;;
  *) fail "python3-vorlane Depends: $(field python3-vorlane all Depends)" ;;
esac
[ "$(field python3-vorlane all Recommends)" = "python3-dask, python3-distributed, python3-pandas" ] ||
  fail "python3-vorlane Recommends: $(field python3-vorlane all Recommends)"
contents libvorlane1 "$arch" | grep -qx "/usr/lib/$multiarch/libvorlane.so.1" ||
  fail "libvorlane1 has no /usr/lib/$multiarch/libvorlane.so.1"
for p in libvorlane-dev vorlane python3-vorlane; do
  a=$arch
  [ "$p" = python3-vorlane ] && a=all
  if contents "$p" "$a" | grep -q "/libvorlane\.so\.1"; then fail "$p holds the library"; fi
done
for path in /usr/include/vorlane.h "/usr/lib/$multiarch/libvorlane.so" \
            "/usr/lib/$multiarch/pkgconfig/vorlane.pc" "/usr/lib/$multiarch/cmake/vorlane/vorlaneConfig.cmake"
do
  contents libvorlane-dev "$arch" | grep -qx "$path" || fail "libvorlane-dev has no $path"
done
contents vorlane "$arch" | grep -qx /usr/share/man/man1/vorlane.1.gz || fail "vorlane has no manual page"
dpkg-deb -e "$out/libvorlane1_${version}_$arch.deb" "$out/control-libvorlane1"
grep -q "^ vorlane_open@Base 1.0.5" "$out/control-libvorlane1/symbols" ||
  fail "libvorlane1 has no symbols file: $(ls "$out/control-libvorlane1")"

# ---- install, and purge whatever happens next
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
    fail "$p is already on this machine: this test would remove it; purge it first"
  fi
done
# Every path the packages hold, and which of them (shared directories) this
# machine had before: after the purge, only those may remain.
all_paths=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done | awk '{ print $6 }' |
            sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort -u)
existed=$(while IFS= read -r path; do
            if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
          done <<<"$all_paths")
apt_get() {
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"
}
# Purges those of the packages dpkg knows of (apt knows no other).
purge() {
  local known=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qvx not-installed && known+=("$p")
  done
  [ ${#known[@]} -eq 0 ] || apt_get purge "${known[@]}" >"$out/purge.log" 2>&1
}
trap 'purge || true' EXIT
apt_get install --no-install-recommends "${debs[@]}" >"$out/install.log" 2>&1 ||
  fail "apt-get install failed: $(tail -n 20 "$out/install.log")"

work=$(mktemp -d)
trap 'purge || true; rm -rf "$work"' EXIT
cd "$work"
export LC_ALL=C.UTF-8
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PYTHONPATH VORLANE_LIBRARY CMAKE_PREFIX_PATH
PATH=/usr/sbin:/usr/bin:/sbin:/bin
printf 'a\nbb\nccc\ndddd\n' >sample.txt
expected='0 5
5 9
9 14'

# ---- the command
readelf -d /usr/bin/vorlane | grep -qE 'RPATH|RUNPATH' && fail "/usr/bin/vorlane has a RUNPATH"
out_plan=$(vorlane plan sample.txt --partitions 4) || fail "vorlane plan failed"
[ "$(printf '%s\n' "$out_plan" | cut -f2,3 | tr '\t' ' ')" = "$expected" ] ||
  fail "vorlane plan printed: $out_plan"
vorlane --version | grep -q "^vorlane ${version%%-*} " || fail "vorlane --version: $(vorlane --version)"

# ---- C programs against libvorlane-dev
cc "$source_dir/tests/install/consumer/consumer.c" -o pkg-config-consumer \
   $(pkg-config --cflags --libs vorlane) || fail "building with pkg-config failed"
[ "$(./pkg-config-consumer sample.txt)" = "$expected" ] || fail "the pkg-config consumer failed"
[ "$(pkg-config --modversion vorlane)" = "${version%%-*}" ] || fail "pkg-config --modversion vorlane"
cmake -S "$source_dir/tests/install/consumer" -B cmake-consumer >cmake-consumer.log 2>&1 &&
  cmake --build cmake-consumer >>cmake-consumer.log 2>&1 ||
  fail "the CMake consumer did not build: $(tail -n 20 cmake-consumer.log)"
[ "$(./cmake-consumer/consumer sample.txt)" = "$expected" ] || fail "the CMake consumer failed"

# ---- the Python package under Debian's interpreter
py_out=$(/usr/bin/python3 -c '
import sys, vorlane
print(vorlane.__file__)
print(vorlane.library_path())
print(vorlane.__version__)
for start, end in vorlane.plan_partition_ranges(sys.argv[1], 4):
    print(start, end)' sample.txt) || fail "import vorlane failed"
[ "$(printf '%s\n' "$py_out" | sed -n 1p)" = /usr/lib/python3/dist-packages/vorlane/__init__.py ] ||
  fail "python3 imported vorlane from $(printf '%s\n' "$py_out" | sed -n 1p)"
[ "$(printf '%s\n' "$py_out" | sed -n 2p)" = libvorlane.so.1 ] ||
  fail "vorlane loaded $(printf '%s\n' "$py_out" | sed -n 2p), not libvorlane.so.1 from the loader"
[ "$(printf '%s\n' "$py_out" | sed -n 3p)" = "${version%%-*}" ] || fail "vorlane.__version__"
[ "$(printf '%s\n' "$py_out" | tail -n +4)" = "$expected" ] || fail "vorlane printed: $py_out"
if /usr/bin/python3 -c 'import dask, distributed, pandas' 2>/dev/null; then
  /usr/bin/python3 -c 'import vorlane.dask' || fail "import vorlane.dask failed"
fi

# ---- purge: nothing may stay
purge || fail "apt-get purge failed: $(tail -n 20 "$out/purge.log")"
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || echo not-installed)
  [ "$status" = not-installed ] || fail "$p is $status after purge"
done
left=$(while IFS= read -r path; do
         if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
       done <<<"$all_paths" | grep -vxF -f <(printf '%s\n' "$existed") || true)
[ -z "$left" ] || fail "left behind after purge: $left"
[ ! -e /usr/lib/python3/dist-packages/vorlane ] || fail "byte-compiled files left behind"
if ldconfig -p | grep -q libvorlane; then fail "the loader's cache still lists libvorlane"; fi
if dpkg -S vorlane >/dev/null 2>&1; then fail "dpkg still knows files: $(dpkg -S vorlane)"; fi

echo "debian install test: ${packages[*]} installed, used and purged without a trace"
