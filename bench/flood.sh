#!/usr/bin/env bash
# flood.sh [MEGABYTES]: the console drains an image server that floods its
# standard output with 80-byte lines (default 800 MB, 10^6 bytes each),
# logging every line, side by side in one run with `cat` copying the same
# flood into a file and with supervisord capturing it to its stdout log.
# Prints a table, both ratios and the lateness of a 100 ms GUI timer during
# the console's flood.
#
# The build directory is $TW_BENCH_BUILD (default build/); the installation
# is laid out in a temporary folder and removed afterwards.
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

mb=${1:-800}
[[ $mb =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [MEGABYTES]" >&2; exit 2; }
bytes=$((mb * 1000000))
build=${TW_BENCH_BUILD:-$TW_ROOT/build}

tw_ensure_packages
tw_build "$build" >/dev/null

work=$(mktemp -d /tmp/tw-flood-XXXXXX)
supervisord_pid=
cleanup() {
  [ -n "$supervisord_pid" ] && kill "$supervisord_pid" 2>/dev/null && wait "$supervisord_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
inst=$work/inst
"$TW_ROOT/tests/support/make_installation.sh" "$build" "$inst"
# One log file for the whole flood, so that every logged line can be counted.
sed -i 's/^\(max_size *= *\).*/\11000000000000/' "$inst/etc/tw.conf"

# The simulator's scenario for all three: at once to the flood, then exit.
# It ignores stop requests: the quit event is system-wide, and a test that
# runs meanwhile would otherwise cut the flood short.
export KXSIM_STEP_MS=0 KXSIM_SPEED_MS=0 KXSIM_FLOOD_BYTES=$bytes KXSIM_EXIT_WHEN_DONE=1 KXSIM_EXIT_CODE=0 \
  KXSIM_IGNORE_STOP=1
trap 'echo "flood.sh: failed at line $LINENO" >&2' ERR

now() { date +%s.%N; }
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
# Each contender starts with no dirty pages of the one before waiting to be
# written back, which would otherwise slow whoever comes later.
settle() { sync; sleep 1; }

echo "Flood of $mb MB ($((bytes / 80)) lines of 80 bytes), build $build"

# --- cat: the pipe copied into a file ---------------------------------------
settle
t0=$(now)
(cd "$inst" && bin/kxserver.exe etc/tw.conf 2>/dev/null | cat >"$work/cat.out")
t1=$(now)
stdout_bytes=$(size "$work/cat.out")
[ "$stdout_bytes" -gt "$bytes" ] || { echo "cat: only $stdout_bytes bytes of the flood" >&2; exit 1; }
rm -f "$work/cat.out"
cat_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')

# --- supervisord: [program:] with stdout_logfile -----------------------------
# Timed from the first byte in its log to the last, so that the start of
# its own interpreter is not counted against it.
cat >"$work/supervisord.conf" <<EOF
[supervisord]
nodaemon=true
logfile=$work/supervisord.log
pidfile=$work/supervisord.pid
childlogdir=$work

[program:kxsim]
command=$inst/bin/kxserver.exe etc/tw.conf
directory=$inst
autostart=true
autorestart=false
startsecs=0
stdout_logfile=$work/supervisor.out
stdout_logfile_maxbytes=0
stderr_logfile=$work/supervisor.err
stderr_logfile_maxbytes=0
EOF
settle
supervisord -c "$work/supervisord.conf" >/dev/null 2>&1 &
supervisord_pid=$!
until [ "$(size "$work/supervisor.out")" -gt 0 ]; do sleep 0.005; done
t0=$(now)
deadline=$((SECONDS + 600))
until [ "$(size "$work/supervisor.out")" -ge "$stdout_bytes" ]; do
  [ $SECONDS -lt $deadline ] || { echo "supervisord: log incomplete after 600 s" >&2; exit 1; }
  sleep 0.005
done
t1=$(now)
kill "$supervisord_pid"; wait "$supervisord_pid" 2>/dev/null || true
supervisord_pid=
rm -f "$work/supervisor.out"
sup_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')

# --- the console --------------------------------------------------------------
mkdir -p "$work/xdg" "$work/run" && chmod 700 "$work/run"
settle
console_status=0
result=$(QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/xdg XDG_RUNTIME_DIR=$work/run \
  "$build/bench/flood_console" "$inst" "$bytes" 2> >(grep -v propagateSizeHints >&2)) || console_status=$?
[ -n "$result" ] || { echo "flood_console failed ($console_status)" >&2; exit 1; }
get() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$result"; }
con_s=$(get seconds)

printf '\n%-12s %9s %9s\n' contender seconds MB/s
printf '%-12s %9s %9s\n' cat "$cat_s" "$(rate "$cat_s")" supervisord "$sup_s" "$(rate "$sup_s")" \
  console "$con_s" "$(rate "$con_s")"
echo
awk -v c="$con_s" -v k="$cat_s" -v s="$sup_s" 'BEGIN {
  printf "console/cat         %.2f  (target >= 0.85)\n", k / c
  printf "console/supervisord %.2f  (target >= 1)\n", s / c }'
echo "console logged $(get logged_text_bytes) of $(get text_bytes) bytes of flood text ($(get lines) lines)"
echo "CPU during the drain: GUI thread $(get gui_cpu_s) s, other threads (log writer) $(get other_cpu_s) s"
echo "GUI timer (100 ms) lateness: p50 $(get late_p50_ms) ms, p99 $(get late_p99_ms) ms, max $(get late_max_ms) ms over $(get ticks) ticks (target p99 <= 50)"
[ "$console_status" -eq 0 ] || { echo "the console's log is missing flood text" >&2; exit 1; }
