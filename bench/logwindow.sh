#!/usr/bin/env bash
# logwindow.sh [RUNS]: the server log window opened on a log of 10 rotated
# files of 50 MB each plus a current file of 20 MB, under Xvfb. Each run is
# a fresh console (build/bench/logwindow_open): the time from "Show server
# &log" to the view's first painted lines, and the console's resident
# memory before and 1 s after. Prints every run and the medians. The last
# run also saves three screenshots of the window (build/logwindow-*.png).
#
# Then the search (build/bench/logwindow_search): a filter for a text over
# the whole log, its first match on screen and its end, beside grep -F on
# the same files; "Go to time"; "Last crash", whose one crash line is the
# oldest file's first (the blocks' shutdown lines are the server's own
# words, not the console's crash line), so that it reads the whole log;
# and the GUI thread's p99 lateness during each. Its last run saves the
# find, level filter and long line shots.
#
# Last, content that must not hold the window (logwindow_open --watch):
# the window opened on a current file of 2 GB whose last line has no LF
# (a sparse file: its bytes are NULs but the last 64 MB), and followed
# for 4 s while 200 KiB of lines of piled combining marks are appended
# every 250 ms, beside the same bytes of ASCII lines.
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

# Each block is one minute of the log (@MINUTE@ is set per copy), so that
# the times rise through the files as in a real log.
/usr/bin/python3 - "$work/block" <<'EOF'
import sys
lines, n, size = [], 0, 0
while size < 1000000:
    n += 1
    if n % 997 == 0:
        text = "INFO [external task] stdout: Unexpected image server shutdown restarting it in 10 seconds"
    elif n % 211 == 0:
        text = "ERROR [database.c] InitialiseDatabase: database is locked, waiting"
    elif n % 401 == 0:
        text = "INFO [external task] stderr: WARNING: toner low in tray %d" % (n % 4)
    elif n % 53 == 0:
        text = "INFO [mail] sender: Mail to operator@example.com delivered"
    else:
        text = "INFO [external task] stdout: job %d page %d rendered at 600 dpi" % (n // 40, n % 40)
    lines.append(text)
    size += len(text) + 25
with open(sys.argv[1], "w") as out:
    for i, text in enumerate(lines):
        ms = i * 60000 // len(lines)
        out.write("@MINUTE@:%02d.%03d %s\n" % (ms // 1000, ms % 1000, text))
EOF
minute=0
make_file() {  # make_file PATH MEGABYTES
  local i
  for ((i = 0; i < $2; i++)); do
    sed "s/^@MINUTE@/$(date -u -d "2024-05-01 00:00 UTC + $minute min" '+%Y-%m-%d %H:%M')/" "$work/block"
    minute=$((minute + 1))
  done >"$1"
}
for n in $(seq 10 -1 1); do make_file "$inst/log/server.log.$n" 50; done
# The log's one crash line, at the start of the oldest file.
sed -i '1s/INFO \[external task\] stdout: .*/INFO [] Server Manager: Unexpected image server shutdown restarting it in 10 seconds/' "$inst/log/server.log.10"
make_file "$inst/log/server.log" 20
# A long line with a bidi control, for the scrolled shot.
printf '%s ERROR [external task] stderr: ERROR: %s \u202e%s\n' \
  "$(date -u -d "2024-05-01 00:00 UTC + $minute min" '+%Y-%m-%d %H:%M:00.000')" \
  "$(printf 'long diagnostic %.0s' $(seq 1 20))" "$(printf 'tail of the long line %.0s' $(seq 1 8))" >>"$inst/log/server.log"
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
# The whole log searched, beside grep on the same files (page cache warm for both).
needle="Unexpected image server shutdown"
files=$(ls "$inst"/log/server.log*)
cat $files >/dev/null
grep_ms=() first_ms=() search_ms=() search_late=() time_ms=() time_late=() crash_ms=() crash_late=() scroll_late=()
for ((r = 1; r <= runs; r++)); do
  t0=$(date +%s%N)
  grep_count=$(grep -F -c "$needle" $files | awk -F: '{ n += $NF } END { print n }')
  grep_ms+=("$(( ($(date +%s%N) - t0) / 1000000 ))")
  shots=()
  [ "$r" -eq "$runs" ] && shots=("$build/logwindow")
  result=$(QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$work/xdg XDG_RUNTIME_DIR=$work/run \
    "$build/bench/logwindow_search" "$inst" "$needle" "2024-05-01 04:10:30" "${shots[@]}")
  echo "search run $r: $result grep_ms=${grep_ms[-1]} grep_matches=$grep_count"
  first_ms+=("$(get first_match_ms "$result")")
  search_ms+=("$(get search_ms "$result")")
  search_late+=("$(get search_p99_late_ms "$result")")
  time_ms+=("$(get go_to_time_ms "$result")")
  time_late+=("$(get go_to_time_p99_late_ms "$result")")
  crash_ms+=("$(get last_crash_ms "$result")")
  crash_late+=("$(get last_crash_p99_late_ms "$result")")
  scroll_late+=("$(get scroll_p99_late_ms "$result")")
done
echo
echo "first match on screen: median $(printf '%s\n' "${first_ms[@]}" | tw_median) ms (target <= 300 ms)"
echo "whole search: median $(printf '%s\n' "${search_ms[@]}" | tw_median) ms; grep -F: median $(printf '%s\n' "${grep_ms[@]}" | tw_median) ms (target <= 2x grep)"
echo "GUI p99 lateness during the search: median $(printf '%s\n' "${search_late[@]}" | tw_median) ms (target <= 50 ms)"
echo "GUI p99 lateness scrolling about the matches (pages read again): median $(printf '%s\n' "${scroll_late[@]}" | tw_median) ms (target <= 50 ms)"
echo "go to time: median $(printf '%s\n' "${time_ms[@]}" | tw_median) ms (target <= 100 ms); GUI p99 lateness $(printf '%s\n' "${time_late[@]}" | tw_median) ms"
echo "last crash (the whole log read): median $(printf '%s\n' "${crash_ms[@]}" | tw_median) ms; GUI p99 lateness $(printf '%s\n' "${crash_late[@]}" | tw_median) ms (target <= 50 ms)"
echo "screenshots: $build/logwindow-find.png $build/logwindow-levels.png $build/logwindow-longline.png $build/logwindow-wrapped.png"

# Content that must not hold the window. The big log is done with.
rm -f "$inst"/log/server.log*
watch() {  # watch NAME: runs of the window opened and followed 4 s, medians
  local r result opened=() late=()
  for ((r = 1; r <= runs; r++)); do
    [ -n "${writer_kind:-}" ] && { /usr/bin/python3 "$work/writer.py" "$inst/log/server.log" "$writer_kind" 7 & writer=$!; }
    result=$(QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$work/xdg XDG_RUNTIME_DIR=$work/run \
      "$build/bench/logwindow_open" --watch 4 "$inst")
    [ -n "${writer_kind:-}" ] && wait "$writer"
    echo "$1 run $r: $result"
    opened+=("$(get open_ms "$result")")
    late+=("$(get p99_late_ms "$result")")
  done
  echo "$1: open median $(printf '%s\n' "${opened[@]}" | tw_median) ms; GUI p99 lateness median $(printf '%s\n' "${late[@]}" | tw_median) ms (target <= 50 ms)"
}
# 2 GB, the last line without an LF.
printf '2024-05-01 00:00:00.000 INFO [external task] stdout: before the long line\n' >"$inst/log/server.log"
truncate -s $((2048 * 1024 * 1024 - 64 * 1024 * 1024)) "$inst/log/server.log"
head -c $((64 * 1024 * 1024)) /dev/zero | tr '\0' 'x' >>"$inst/log/server.log"
writer_kind= watch "2 GB line without LF"
rm -f "$inst/log/server.log"
cat >"$work/writer.py" <<'EOF2'
import sys, time
path, kind, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
if kind == "marks":
    text = ("e" + "\u0301" * 30 + " ") * 15
else:
    text = ("e" + "a" * 60 + " ") * 15
line = ("2024-05-01 12:00:00.000 INFO [external task] stdout: " + text + "\n").encode()
burst = line * (200 * 1024 // len(line))
end = time.monotonic() + seconds
with open(path, "ab", buffering=0) as out:
    while time.monotonic() < end:
        out.write(burst)
        time.sleep(0.25)
EOF2
printf '2024-05-01 00:00:00.000 INFO [external task] stdout: start\n' >"$inst/log/server.log"
writer_kind=marks watch "combining marks, 200 KiB every 250 ms"
printf '2024-05-01 00:00:00.000 INFO [external task] stdout: start\n' >"$inst/log/server.log"
writer_kind=ascii watch "ASCII, 200 KiB every 250 ms"
