#!/usr/bin/env bash
# Start-up time to the first shown window and resident memory of the
# console, side by side with a minimal Qt 6 widgets window built here, in
# the same run and on the same Xvfb display. Prints the medians and the
# ratios console / minimal (targets: both at most 1.3), and the figures of
# the minimal window with one line of text, for comparison.
#
# The console runs in a demo installation (with the image-server
# simulator), with first-run settings, so it starts the server on launch
# as an operator's first start does. Both programs get a fresh, empty
# settings folder for every run; the runs alternate.
#
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]     (defaults: build, 15)
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"
BUILD=${1:-$TW_ROOT/build}
RUNS=${2:-15}
WORK=$(mktemp -d /tmp/tw-bench-startup.XXXXXX)
trap 'kill "${XVFB:-}" 2>/dev/null || true; rm -rf "$WORK"' EXIT

tw_build "$BUILD" -DTW_BUILD_BENCH=ON >/dev/null

tw_installation "$BUILD" "$WORK/inst"

# The minimal window, compiled with the same compiler and optimisation;
# built a second time with one line of text in it (-DWITH_LABEL), for a
# figure that shows what the first text costs: the font stack.
cat > "$WORK/minimal.cpp" <<'CPP'
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle("MinimalWindow");
#ifdef WITH_LABEL
    window.setCentralWidget(new QLabel("One line of text"));
#endif
    window.resize(503, 300);
    window.show();
    return app.exec();
}
CPP
for variant in minimal:"" label:-DWITH_LABEL; do
  g++ -O2 -g -fPIC -std=c++20 ${variant#*:} "$WORK/minimal.cpp" -o "$WORK/${variant%%:*}" \
    $(pkg-config --cflags --libs Qt6Widgets)
done

tw_start_xvfb
export XDG_RUNTIME_DIR="$WORK"

# run PROGRAM TITLE: prints "milliseconds-to-window rss-kB-at-map
# rss-kB-settled". The time is from the fork to the display's map event
# (first_window), with nothing polling beside the program; the settled
# memory is taken 1 s after the map, once the first paint, the server's
# start and the first tick are done. The program's children (the
# console's image server) are ended with it, so that no server holds the
# lock into the next run.
run() {
  local out pid kids settled
  rm -rf "$WORK/config"
  mkdir "$WORK/config"
  out=$(XDG_CONFIG_HOME="$WORK/config" "$BUILD/bench/first_window" "$2" "$1") ||
    { echo "$1 did not show its window" >&2; exit 1; }
  pid=${out##* }
  sleep 1
  settled=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  kids=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
  kill "$pid"
  while [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; do sleep 0.01; done
  for k in $kids; do
    kill "$k" 2>/dev/null || true
    while kill -0 "$k" 2>/dev/null; do sleep 0.01; done
  done
  echo "${out% *} $settled"
}

: > "$WORK/console.txt"; : > "$WORK/minimal.txt"; : > "$WORK/label.txt"
run "$WORK/inst/bin/servermanager" Corvane >/dev/null   # warm the caches once each
run "$WORK/minimal" MinimalWindow >/dev/null
run "$WORK/label" MinimalWindow >/dev/null
for i in $(seq "$RUNS"); do   # alternate, so drift hits all alike
  run "$WORK/inst/bin/servermanager" Corvane >> "$WORK/console.txt"
  run "$WORK/minimal" MinimalWindow >> "$WORK/minimal.txt"
  run "$WORK/label" MinimalWindow >> "$WORK/label.txt"
done

for p in console minimal label; do
  for f in 1 2 3; do declare "${p}_$f=$(cut -d' ' -f$f "$WORK/$p.txt" | tw_median)"; done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
line() {  # line WHAT FIELD UNIT TARGET
  local c="console_$2" m="minimal_$2" l="label_$2"
  printf '%-41s console %s, minimal %s, ratio %s%s; label %s, ratio %s\n' "$1 (median $3):" "${!c}" "${!m}" \
    "$(ratio "${!c}" "${!m}")" "$4" "${!l}" "$(ratio "${!l}" "${!m}")"
}
echo "console:  bin/servermanager in a fresh demo installation, first-run settings, server started on launch"
echo "minimal:  QApplication + QMainWindow, same compiler flags, same Xvfb"
echo "label:    the minimal window with one QLabel of text (for comparison, no target)"
echo "measured: from the fork to the display's map event of the window; VmRSS at the map and 1 s later"
echo "runs:     $RUNS each (alternating, after one warm-up run each)"
line "start-up to the window" 1 ms " (target <= 1.3)"
line "resident memory at the map" 2 kB ""
line "resident memory 1 s later" 3 kB " (target <= 1.3)"
