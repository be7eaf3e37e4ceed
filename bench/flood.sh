#!/usr/bin/env bash
# flood.sh [MEGABYTES [ROUNDS]]: the console drains an image server that
# floods its standard output with 80-byte lines (default 800 MB, 10^6 bytes
# each), logging every line, side by side with `cat` copying the same flood
# into a file and with supervisord capturing it to its stdout log, and
# once more with its server log window open and following.
# The three take turns for ROUNDS rounds (default 5), so that a slow spell
# of the machine falls on all of them alike; the ratios are those of the
# medians. Prints a table, both ratios and, per round, the lateness of a
# 100 ms GUI timer during the console's flood. Each round also runs the
# console once more without its status file ([status] file empty), for
# what the status writes cost.
#
# The build directory is $TW_BENCH_BUILD (default build/); the installation
# is laid out in a temporary folder and removed afterwards.
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

mb=${1:-800}
rounds=${2:-5}
[[ $mb =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [MEGABYTES [ROUNDS]]" >&2; exit 2; }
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
span() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { printf '%s\n' "$@" | tw_median; }
range() { printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | paste -sd- -; }
# Each contender starts with no dirty pages of the one before waiting to be
# written back, which would otherwise slow whoever comes later.
settle() { sync; sleep 1; }

# --- cat: the pipe copied into a file ---------------------------------------
run_cat() {
  settle
  local t0 t1
  t0=$(now)
  (cd "$inst" && bin/kxserver.exe etc/tw.conf 2>/dev/null | cat >"$work/cat.out")
  t1=$(now)
  stdout_bytes=$(size "$work/cat.out")
  [ "$stdout_bytes" -gt "$bytes" ] || { echo "cat: only $stdout_bytes bytes of the flood" >&2; exit 1; }
  rm -f "$work/cat.out"
  cat_s+=("$(span "$t0" "$t1")")
}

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
run_supervisord() {
  settle
  local t0 t1 deadline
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
  rm -f "$work"/supervisor*.out "$work"/supervisor*.err "$work/supervisord.log"
  sup_s+=("$(span "$t0" "$t1")")
}

# --- the console --------------------------------------------------------------
mkdir -p "$work/xdg" "$work/run" && chmod 700 "$work/run"
get() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
status_file() { sed -i '/^\[status\]/,/^\[/ s|^file *=.*|file = '"$1"'|' "$inst/etc/tw.conf"; }
run_console_without_status() {
  status_file ""
  local kept=("${con_s[@]}")
  run_console
  nostatus_s+=("${con_s[-1]}")
  con_s=("${kept[@]}")
  unset 'results[-1]'
  status_file log/servermanager.prom
}
run_console() {  # run_console [--log-window]
  settle
  rm -f "$inst"/log/*
  local result status=0
  result=$(QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/xdg XDG_RUNTIME_DIR=$work/run \
    "$build/bench/flood_console" "$inst" "$bytes" "$@" 2> >(grep -v propagateSizeHints >&2)) || status=$?
  [ -n "$result" ] || { echo "flood_console failed ($status)" >&2; exit 1; }
  if [ "$status" -ne 0 ]; then
    echo "the console's log holds $(get logged_text_bytes "$result") of $(get text_bytes "$result") bytes of flood text" >&2
    exit 1
  fi
  if [ $# -eq 0 ]; then
    con_s+=("$(get seconds "$result")")
    results+=("$result")
  else
    log_s+=("$(get seconds "$result")")
    log_results+=("$result")
  fi
}

echo "Flood of $mb MB ($((bytes / 80)) lines of 80 bytes), $rounds rounds, build $build"
cat_s=() sup_s=() con_s=() nostatus_s=() results=() log_s=() log_results=()
for ((round = 1; round <= rounds; round++)); do
  run_cat
  run_supervisord
  # Alternate which goes first: the second of two runs finds the first's
  # log still being written back.
  if ((round % 2)); then run_console; run_console_without_status
  else run_console_without_status; run_console; fi
  run_console --log-window
done

cat_m=$(median "${cat_s[@]}") sup_m=$(median "${sup_s[@]}") con_m=$(median "${con_s[@]}")
nos_m=$(median "${nostatus_s[@]}") log_m=$(median "${log_s[@]}")
printf '\n%-12s %9s %9s %13s\n' contender median MB/s "range (s)"
printf '%-12s %9s %9s %13s\n' cat "$cat_m" "$(rate "$cat_m")" "$(range "${cat_s[@]}")" \
  supervisord "$sup_m" "$(rate "$sup_m")" "$(range "${sup_s[@]}")" \
  console "$con_m" "$(rate "$con_m")" "$(range "${con_s[@]}")" \
  "no status" "$nos_m" "$(rate "$nos_m")" "$(range "${nostatus_s[@]}")" \
  "console+log" "$log_m" "$(rate "$log_m")" "$(range "${log_s[@]}")"
echo
echo "console/cat         $(ratio "$cat_m" "$con_m")  (target >= 0.85)"
echo "console/supervisord $(ratio "$sup_m" "$con_m")  (target >= 1)"
echo "status file cost    $(awk -v a="$con_m" -v b="$nos_m" 'BEGIN { printf "%+.1f %%", 100 * (a - b) / b }')" \
  "of the drain time (console with / without the status file; target <= 1 %)"
echo "log window open/closed $(ratio "$con_m" "$log_m")  (drain rate; target >= 0.90)"
echo
for ((i = 0; i < rounds; i++)); do
  r=${results[i]}
  echo "round $((i + 1)): cat ${cat_s[i]} s, supervisord ${sup_s[i]} s, console ${con_s[i]} s" \
    "(console/cat $(ratio "${cat_s[i]}" "${con_s[i]}")), without the status file ${nostatus_s[i]} s;" \
    "console logged $(get logged_text_bytes "$r") of $(get text_bytes "$r") bytes of flood text;" \
    "CPU: GUI thread $(get gui_cpu_s "$r") s, other threads (log writer) $(get other_cpu_s "$r") s;" \
    "GUI timer (100 ms) late p50 $(get late_p50_ms "$r") / p99 $(get late_p99_ms "$r") / max $(get late_max_ms "$r") ms" \
    "over $(get ticks "$r") ticks"
done
for ((i = 0; i < rounds; i++)); do
  r=${log_results[i]}
  echo "round $((i + 1)) with the log window: ${log_s[i]} s; console logged $(get logged_text_bytes "$r") of" \
    "$(get text_bytes "$r") bytes; GUI timer late p50 $(get late_p50_ms "$r") / p99 $(get late_p99_ms "$r") /" \
    "max $(get late_max_ms "$r") ms"
done
echo "(target for the GUI timer: p99 <= 50 ms late, also with the log window)"
