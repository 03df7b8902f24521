#!/bin/sh
# Installs the build into a fresh prefix and uses it the ways a consumer
# would: the command, find_package(vorlane), pkg-config and the Python module.
# Settings come from the environment (see tests/install/CMakeLists.txt).
set -eu

fail() { echo "install test: $*" >&2; exit 1; }

: "${BUILD_DIR:?}" "${WORK_DIR:?}" "${SOURCE_DIR:?}" "${LIBDIR:?}" "${BINDIR:?}" "${INCLUDEDIR:?}"
: "${VERSION:?}" "${GENERATOR:?}" "${C_COMPILER:?}" "${CMAKE:?}"
SANITIZE_FLAGS=${SANITIZE_FLAGS:-}
PYTHON=${PYTHON:-}
PYTHON_MODULE_DIR=${PYTHON_MODULE_DIR:-}
PYTHON_PRELOAD=${PYTHON_PRELOAD:-}  # sanitizer runtime an instrumented library needs
HAVE_TOOL=${HAVE_TOOL:-OFF}

command -v pkg-config >/dev/null 2>&1 ||
  fail "pkg-config is not installed; install it (e.g. apt-get install pkg-config) to run this test"

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
prefix="$WORK_DIR/prefix"
"$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" >"$WORK_DIR/install.log" ||
  fail "cmake --install failed; see $WORK_DIR/install.log"

. "$SOURCE_DIR/tests/install/tree_checks.sh"

# ---- layout
lib="$prefix/$LIBDIR"
check_library_layout "$lib" "$prefix/$INCLUDEDIR/vorlane.h"

# ---- the command
check_command "$prefix/$BINDIR" "$prefix/$LIBDIR"

# ---- CMake consumer
"$CMAKE" -S "$SOURCE_DIR/tests/install/consumer" -B "$WORK_DIR/cmake-consumer" -G "$GENERATOR" \
  -DCMAKE_C_COMPILER="$C_COMPILER" -DCMAKE_C_FLAGS="$SANITIZE_FLAGS" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$WORK_DIR/cmake-consumer.log" 2>&1 ||
  fail "configuring the CMake consumer failed; see $WORK_DIR/cmake-consumer.log"
"$CMAKE" --build "$WORK_DIR/cmake-consumer" >>"$WORK_DIR/cmake-consumer.log" 2>&1 ||
  fail "building the CMake consumer failed; see $WORK_DIR/cmake-consumer.log"
out=$("$WORK_DIR/cmake-consumer/consumer" "$sample") || fail "CMake consumer failed"
[ "$out" = "$expected_ranges" ] || fail "CMake consumer printed: $out"

"$CMAKE" -S "$SOURCE_DIR/tests/install/version_check" -B "$WORK_DIR/version-check" \
  -DCMAKE_C_COMPILER="$C_COMPILER" -DVERSION="$VERSION" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$WORK_DIR/version-check.log" 2>&1 ||
  fail "version compatibility check failed: $(grep -m1 'found=' "$WORK_DIR/version-check.log")"

# ---- pkg-config consumer
check_pkg_config_consumer "$lib"
[ "$(pkg-config --modversion vorlane)" = "$VERSION" ] || fail "pkg-config --modversion vorlane"

# ---- the Python package, finding the library installed with it
if [ -n "$PYTHON" ] && [ -n "$PYTHON_MODULE_DIR" ]; then
  package="$prefix/$PYTHON_MODULE_DIR/vorlane"
  for file in __init__.py dask.py py.typed _installed.py; do
    [ -f "$package/$file" ] || fail "missing $package/$file"
  done
  # The same folder under /usr/local is one this interpreter searches, so
  # that `cmake --install` there needs no PYTHONPATH.
  if [ -z "${PYTHON_MODULE_DIR_GIVEN:-}" ]; then
    "$PYTHON" -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' \
      "/usr/local/$PYTHON_MODULE_DIR" ||
      fail "$PYTHON does not search /usr/local/$PYTHON_MODULE_DIR"
  fi
  preload=""
  [ -z "$PYTHON_PRELOAD" ] || preload="LD_PRELOAD=$PYTHON_PRELOAD ASAN_OPTIONS=detect_leaks=0"
  # shellcheck disable=SC2086
  out=$(env -u VORLANE_LIBRARY -u LD_LIBRARY_PATH $preload PYTHONPATH="$prefix/$PYTHON_MODULE_DIR" \
        "$PYTHON" -B -c '
import sys, vorlane
print(vorlane.library_path())
assert vorlane.__version__ == sys.argv[2], vorlane.__version__
for start, end in vorlane.plan_partition_ranges(sys.argv[1], 4):
    print(start, end)' "$sample" "$VERSION") || fail "installed Python module failed"
  loaded=$(printf '%s\n' "$out" | head -n 1)
  case "$loaded" in
    "$prefix"/*) ;;
    *) fail "installed Python module loaded $loaded, not the library in $prefix" ;;
  esac
  [ "$(printf '%s\n' "$out" | tail -n +2)" = "$expected_ranges" ] ||
    fail "installed Python module printed: $out"
fi

echo "install test: all consumers built and ran against $prefix"
