#!/usr/bin/env bash
# make_installation.sh BUILD_DIR DIR: lays out a test installation in DIR
# (console, simulator as the image server, default files, empty database).
set -euo pipefail
build=$1 dir=$2
cmake --install "$build" --prefix "$dir" >/dev/null
cmake --install "$build" --prefix "$dir" --component simulator >/dev/null
"$dir/bin/twadmin" --install "$dir" init >/dev/null
