#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a C program against it through pkg-config.
#   install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_CFLAGS...]
set -euo pipefail
build=$1 src=$2; shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
pc_dir=$(dirname "$(find "$prefix" -name zovi-updater.pc)")
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs --static zovi-updater)
"${CC:-cc}" -std=c11 -Wall -Wextra -Werror "$@" -o "$prefix/consumer" "$src/tests/install/consumer.c" $flags
out=$("$prefix/consumer" "$prefix/VERSION")
[ "$out" = 42 ] || { echo "consumer printed '$out'"; exit 1; }
grep -qx 'buildnumber=42' "$prefix/VERSION"
echo "installed headers and libraries build and run"
