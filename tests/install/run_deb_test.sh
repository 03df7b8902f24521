#!/bin/sh
# Packs the build with `cpack -G DEB`, checks the package's fields and
# files, extracts it with `dpkg-deb -x` into a temporary root and runs from
# there the command, a C consumer built with the packaged pkg-config file,
# and the Python package. Settings come from the environment (see
# tests/install/CMakeLists.txt).
set -eu

fail() { echo "debian package test: $*" >&2; exit 1; }

: "${BUILD_DIR:?}" "${WORK_DIR:?}" "${SOURCE_DIR:?}" "${LIBDIR:?}" "${BINDIR:?}" "${INCLUDEDIR:?}"
: "${VERSION:?}" "${C_COMPILER:?}" "${CPACK:?}"
SANITIZE_FLAGS=${SANITIZE_FLAGS:-}
PYTHON=${PYTHON:-}
PYTHON_SYSTEM_DIR=${PYTHON_SYSTEM_DIR:-}
PYTHON_INSTALL_PYTHON=${PYTHON_INSTALL_PYTHON:-OFF}
PYTHON_PRELOAD=${PYTHON_PRELOAD:-}
HAVE_TOOL=${HAVE_TOOL:-OFF}

command -v pkg-config >/dev/null 2>&1 || fail "pkg-config is not installed"

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
cd "$WORK_DIR"
"$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$WORK_DIR/out" >cpack.log 2>&1 ||
  fail "cpack -G DEB failed; see $WORK_DIR/cpack.log"
arch=$(dpkg --print-architecture)
deb="$WORK_DIR/out/vorlane_${VERSION}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$WORK_DIR/out")"

# ---- the package's fields
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vorlane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
case "$(field Depends)" in
  *libc6*) ;;
  *) fail "Depends does not name libc6: $(field Depends)" ;;
esac
dpkg-deb -e "$deb" control
. "$SOURCE_DIR/tests/install/tree_checks.sh"
grep -q "^libvorlane $major vorlane (>= $VERSION)" control/shlibs ||
  fail "shlibs: $(cat control/shlibs 2>/dev/null)"

# ---- its files, under /usr
root="$WORK_DIR/root"
dpkg-deb -x "$deb" "$root"
usr="$root/usr"
lib="$usr/$LIBDIR"
check_library_layout "$lib" "$usr/$INCLUDEDIR/vorlane.h"
soname=$(objdump -p "$lib/libvorlane.so.$VERSION" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libvorlane.so.$major" ] || fail "SONAME is '$soname'"
for file in "$lib/cmake/vorlane/vorlaneConfig.cmake" "$lib/cmake/vorlane/vorlaneConfigVersion.cmake" \
            "$lib/pkgconfig/vorlane.pc"; do
  [ -f "$file" ] || fail "missing $file"
done

# ---- the command, finding the packaged library through its RUNPATH
check_command "$usr/$BINDIR"

# ---- a C consumer, built with the packaged pkg-config file
check_pkg_config_consumer "$lib"

# ---- the Python package, where Debian's python3 imports system packages,
# loading the library packaged with it
if [ "$PYTHON_INSTALL_PYTHON" = ON ] && [ -n "$PYTHON" ]; then
  site="$usr/$PYTHON_SYSTEM_DIR"
  [ -f "$site/vorlane/py.typed" ] || fail "missing $site/vorlane/py.typed"
  "$PYTHON" -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "/usr/$PYTHON_SYSTEM_DIR" ||
    fail "$PYTHON does not search /usr/$PYTHON_SYSTEM_DIR"
  preload=""
  [ -z "$PYTHON_PRELOAD" ] || preload="LD_PRELOAD=$PYTHON_PRELOAD ASAN_OPTIONS=detect_leaks=0"
  # shellcheck disable=SC2086
  out=$(env -u VORLANE_LIBRARY -u LD_LIBRARY_PATH $preload PYTHONPATH="$site" "$PYTHON" -B -c '
import sys, vorlane
print(vorlane.library_path())
with vorlane.open(sys.argv[1]) as f:
    f.partition(4)
    for start, end in f.ranges():
        print(start, end)' "$sample") || fail "the packaged Python package failed"
  loaded=$(printf '%s\n' "$out" | head -n 1)
  [ "$loaded" = "$lib/libvorlane.so.$major" ] ||
    fail "the packaged Python package loaded $loaded, not $lib/libvorlane.so.$major"
  [ "$(printf '%s\n' "$out" | tail -n +2)" = "$expected_ranges" ] ||
    fail "the packaged Python package printed: $out"
fi

echo "debian package test: $deb unpacked and used from $root"
