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

tw_build "$BUILD" >/dev/null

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

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -ac -noreset -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
XVFB=$!
read -r -u "$fd" num
export DISPLAY=":$num"
export XDG_RUNTIME_DIR="$WORK"

# run PROGRAM TITLE: prints "milliseconds-to-window rss-kB". The program's
# children (the console's image server) are ended with it, so that no
# server holds the lock into the next run.
run() {
  local start end pid rss kids id=""
  rm -rf "$WORK/config"
  mkdir "$WORK/config"
  start=$(date +%s%N)
  XDG_CONFIG_HOME="$WORK/config" "$1" >/dev/null 2>&1 &
  pid=$!
  until [ -n "$id" ]; do
    id=$(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -1) || true
    kill -0 "$pid" 2>/dev/null || { echo "$1 ended before showing its window" >&2; exit 1; }
  done
  end=$(date +%s%N)
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  kids=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  for k in $kids; do
    kill "$k" 2>/dev/null || true
    while kill -0 "$k" 2>/dev/null; do sleep 0.01; done
  done
  echo "$(( (end - start) / 1000000 )) $rss"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$WORK/console.txt"; : > "$WORK/minimal.txt"; : > "$WORK/label.txt"
run "$WORK/inst/bin/servermanager" Corvane >/dev/null   # warm the caches once each
run "$WORK/minimal" MinimalWindow >/dev/null
run "$WORK/label" MinimalWindow >/dev/null
for i in $(seq "$RUNS"); do   # alternate, so drift hits all alike
  run "$WORK/inst/bin/servermanager" Corvane >> "$WORK/console.txt"
  run "$WORK/minimal" MinimalWindow >> "$WORK/minimal.txt"
  run "$WORK/label" MinimalWindow >> "$WORK/label.txt"
done

ct=$(cut -d' ' -f1 "$WORK/console.txt" | median); cm=$(cut -d' ' -f2 "$WORK/console.txt" | median)
mt=$(cut -d' ' -f1 "$WORK/minimal.txt" | median); mm=$(cut -d' ' -f2 "$WORK/minimal.txt" | median)
lt=$(cut -d' ' -f1 "$WORK/label.txt" | median); lm=$(cut -d' ' -f2 "$WORK/label.txt" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "console:                        bin/servermanager in a fresh demo installation, first-run settings, server started on launch"
echo "minimal:                        QApplication + QMainWindow, same compiler flags, same Xvfb"
echo "measured:                       from fork to the window being mapped (xdotool), VmRSS at that moment"
echo "label:                          the minimal window with one QLabel of text (for comparison, no target)"
echo "runs each:                      $RUNS (alternating, after one warm-up run each)"
echo "start-up to window (median ms): console $ct, minimal $mt, ratio $(ratio "$ct" "$mt") (target <= 1.3); label $lt, ratio $(ratio "$lt" "$mt")"
echo "resident memory (median kB):    console $cm, minimal $mm, ratio $(ratio "$cm" "$mm") (target <= 1.3); label $lm, ratio $(ratio "$lm" "$mm")"
