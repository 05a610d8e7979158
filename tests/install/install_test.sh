#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a C program against it with the README's own
# compile line, run as it stands there.
#   install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_CFLAGS...]
set -euo pipefail
build=$1 src=$2; shift 2
extra=("$@")
line=$(grep -m1 -E '^    cc .*pkg-config --cflags --libs zovi-updater' "$src/README.md") ||
    { echo "README.md shows no compile line with pkg-config"; exit 1; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name zovi-updater.pc)")
export PKG_CONFIG_PATH
# The README's "cc": the build's own C compiler, strict, with the build's sanitizers if it has them.
cc() { "${CC:-cc}" -std=c11 -Wall -Wextra -Werror "${extra[@]}" "$@"; }
cp "$src/tests/install/consumer.c" "$prefix/program.c"
(cd "$prefix" && eval "$line") || { echo "the README's line failed: $line"; exit 1; }
out=$("$prefix/program" "$prefix/VERSION")
[ "$out" = 42 ] || { echo "the program printed '$out'"; exit 1; }
grep -qx 'buildnumber=42' "$prefix/VERSION"
echo "installed headers and libraries build and run with: $line"
