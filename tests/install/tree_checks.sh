# Checks of an installed tree (a prefix given to `cmake --install`): its
# layout, and its use by the command and a pkg-config consumer. Sourced by
# run_install_test.sh; expects fail(), VERSION,
# BUILD_DIR, SOURCE_DIR, WORK_DIR, LIBDIR, C_COMPILER, SANITIZE_FLAGS,
# HAVE_TOOL, SKIP_INSTALL_RPATH, PC_RELOCATABLE and CONFIGURED_PREFIX.

major=${VERSION%%.*}

# The real library file, its two links and the public header.
check_library_layout() {  # LIBDIR_PATH HEADER_PATH
  [ -f "$1/libvorlane.so.$VERSION" ] && [ ! -L "$1/libvorlane.so.$VERSION" ] ||
    fail "missing $1/libvorlane.so.$VERSION"
  [ "$(readlink "$1/libvorlane.so.$major")" = "libvorlane.so.$VERSION" ] ||
    fail "libvorlane.so.$major should link to libvorlane.so.$VERSION"
  [ "$(readlink "$1/libvorlane.so")" = "libvorlane.so.$major" ] ||
    fail "libvorlane.so should link to libvorlane.so.$major"
  cmp -s "$2" "$BUILD_DIR/include/vorlane.h" || fail "$2 is not the public header"
}

# A small file and its plan into 4 partitions, worked out by hand.
sample="$WORK_DIR/sample.txt"
printf 'a\nbb\nccc\ndddd\n' >"$sample"
expected_ranges='0 5
5 9
9 14'

# The command, finding its library through its RUNPATH alone; in a build
# that installs without one (CMAKE_SKIP_INSTALL_RPATH, as Debian's packages
# are built, the library then being where the loader looks), through
# LD_LIBRARY_PATH pointing at the tree's library directory.
check_command() {  # BINDIR_PATH LIBDIR_PATH
  [ "$HAVE_TOOL" = ON ] || return 0
  case "${SKIP_INSTALL_RPATH:-OFF}" in
    1|ON|TRUE|YES|Y|on|true|yes|y) out=$(LD_LIBRARY_PATH="$2" "$1/vorlane" plan "$sample" --partitions 4) ;;
    *) out=$(env -u LD_LIBRARY_PATH "$1/vorlane" plan "$sample" --partitions 4) ;;
  esac || fail "$1/vorlane failed"
  [ "$(printf '%s\n' "$out" | cut -f2,3 | tr '\t' ' ')" = "$expected_ranges" ] ||
    fail "$1/vorlane printed: $out"
}

# A C consumer built with the tree's pkg-config file, run in WORK_DIR. A file
# that names its configured prefix (VORLANE_PC_RELOCATABLE=OFF, as Debian's
# build writes it) is pointed at the tree with --define-variable, after
# checking that it names that prefix.
check_pkg_config_consumer() {  # LIBDIR_PATH
  PKG_CONFIG_PATH="$1/pkgconfig"
  export PKG_CONFIG_PATH
  relocate=""
  case "${PC_RELOCATABLE:-ON}" in
    0|OFF|FALSE|NO|N|off|false|no|n)
      [ "$(pkg-config --variable=prefix vorlane)" = "${CONFIGURED_PREFIX:-}" ] ||
        fail "vorlane.pc names prefix $(pkg-config --variable=prefix vorlane), not ${CONFIGURED_PREFIX:-}"
      relocate="--define-variable=prefix=${1%/"$LIBDIR"}" ;;
  esac
  # shellcheck disable=SC2046,SC2086
  $C_COMPILER $SANITIZE_FLAGS "$SOURCE_DIR/tests/install/consumer/consumer.c" \
    -o "$WORK_DIR/pkg-config-consumer" $(pkg-config $relocate --cflags --libs vorlane) \
    -Wl,-rpath,"$(pkg-config $relocate --variable=libdir vorlane)" ||
    fail "building with pkg-config failed"
  out=$("$WORK_DIR/pkg-config-consumer" "$sample") || fail "the pkg-config consumer failed"
  [ "$out" = "$expected_ranges" ] || fail "the pkg-config consumer printed: $out"
}
