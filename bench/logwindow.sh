#!/usr/bin/env bash
# logwindow.sh [RUNS]: the server log window opened on a log of 10 rotated
# files of 50 MB each plus a current file of 20 MB, under Xvfb. Each run is
# a fresh console (build/bench/logwindow_open): the time from "Show server
# &log" to the view's first painted lines, and the console's resident
# memory before and 1 s after. Prints every run and the medians. The last
# run also saves three screenshots of the window (build/logwindow-*.png).
#
# The build directory is $TW_BENCH_BUILD (default build/).
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

runs=${1:-5}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }
build=${TW_BENCH_BUILD:-$TW_ROOT/build}
tw_ensure_packages
tw_build "$build" -DTW_BUILD_BENCH=ON >/dev/null

work=$(mktemp -d /tmp/tw-logwindow-XXXXXX)
XVFB=
cleanup() { [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
inst=$work/inst
"$TW_ROOT/tests/support/make_installation.sh" "$build" "$inst"

# One MB of lines as the console writes them: mostly the server's output,
# console and library messages, now and then an error and a crash.
/usr/bin/python3 - "$work/block" <<'EOF'
import sys
out, n, size = open(sys.argv[1], "w"), 0, 0
while size < 1000000:
    n += 1
    if n % 997 == 0:
        line = "2024-05-01 12:00:%02d.%03d INFO [] Server Manager: Unexpected image server shutdown restarting it in 10 seconds\n" % (n % 60, n % 1000)
    elif n % 211 == 0:
        line = "2024-05-01 12:00:%02d.%03d ERROR [database.c] InitialiseDatabase: database is locked, waiting\n" % (n % 60, n % 1000)
    elif n % 53 == 0:
        line = "2024-05-01 12:00:%02d.%03d INFO [mail] sender: Mail to operator@example.com delivered\n" % (n % 60, n % 1000)
    else:
        line = "2024-05-01 12:00:%02d.%03d INFO [external task] stdout: job %d page %d rendered at 600 dpi\n" % (n % 60, n % 1000, n // 40, n % 40)
    out.write(line)
    size += len(line)
EOF
make_file() {  # make_file PATH MEGABYTES
  local i
  for ((i = 0; i < $2; i++)); do cat "$work/block"; done >"$1"
}
for n in $(seq 1 10); do make_file "$inst/log/server.log.$n" 50; done
make_file "$inst/log/server.log" 20
echo "Log: $(du -shc "$inst"/log/server.log* | tail -1 | cut -f1) in $(ls "$inst"/log/server.log* | wc -l) files; $runs runs, build $build"

tw_start_xvfb
mkdir -p "$work/xdg" "$work/run" && chmod 700 "$work/run"
get() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
open_ms=() growth=()
for ((r = 1; r <= runs; r++)); do
  shots=()
  [ "$r" -eq "$runs" ] && shots=("$build/logwindow")
  result=$(QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$work/xdg XDG_RUNTIME_DIR=$work/run \
    "$build/bench/logwindow_open" "$inst" "${shots[@]}")
  echo "run $r: $result"
  open_ms+=("$(get open_ms "$result")")
  growth+=("$(get rss_growth_kb "$result")")
done
echo
echo "tail on screen: median $(printf '%s\n' "${open_ms[@]}" | tw_median) ms (target <= 300 ms)"
echo "memory added by the window: median $(printf '%s\n' "${growth[@]}" | tw_median) kB (target <= 51200 kB)"
echo "screenshots: $build/logwindow-following.png $build/logwindow-filtered.png $build/logwindow-lastcrash.png"
