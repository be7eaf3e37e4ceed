#!/usr/bin/env bash
# flood.sh [MEGABYTES [ROUNDS [ROWS]]]: the console drains an image server
# that floods its standard output with 80-byte lines (MEGABYTES of 10^6
# bytes per row, default 256), logging every line with the installation's
# default configuration (the log rotated at 50 MB, 10 backups), side by
# side with `cat` copying the same flood into a file and with supervisord
# capturing it to its stdout log at its own defaults (rotated at 50 MB,
# 10 backups).
# The server is bench/flood_writer; each row of the table is one flood
# (ROWS, default "line 4K 64K 1M tags progress steady big"):
#   line, 4K, 64K, 1M  free text, one line per write(2), 4 KiB (stdio's
#                      block on a pipe), 64 KiB and 1 MiB writes;
#   tags               4 KiB writes, one line in 20 tagged (progress,
#                      status, speed);
#   progress           4 KiB writes of progress lines only;
#   steady             4 KiB writes of free text paced to 10 MB/s
#                      ($FLOOD_STEADY_MB, default 100 MB);
#   big                4 KiB writes of free text, $FLOOD_BIG_MB (default
#                      800 MB): the log rotated past its backups.
# Per row the contenders take turns for ROUNDS rounds (default 5), so that
# a slow spell of the machine falls on all of them alike; the ratios are
# those of the medians. Each round also runs the console without its
# status file ([status] file empty) and with its server log window open and
# following; the first round also sends the console SIGTERM halfway
# through its drain and times how soon its event loop ends. Every run
# proves the whole flood arrived: the console's log and its rotated files
# hold every byte of its free text. Prints the table (with each
# contender's CPU seconds per GB and the console's peak RSS), then per
# round the CPU of the console's threads and the lateness of a 100 ms GUI
# timer during the flood, and the CPU time the host took away (steal).
#
# The build directory is $TW_BENCH_BUILD (default build/); the installation
# is laid out in a temporary folder and removed afterwards.
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

mb=${1:-256}
rounds=${2:-5}
read -ra row_names <<<"${3:-line 4K 64K 1M tags progress steady big}"
steady_mb=${FLOOD_STEADY_MB:-100}
big_mb=${FLOOD_BIG_MB:-800}
[[ $mb =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ && $steady_mb =~ ^[1-9][0-9]*$ &&
   $big_mb =~ ^[1-9][0-9]*$ ]] ||
  { echo "usage: $0 [MEGABYTES [ROUNDS [ROWS]]]" >&2; exit 2; }
for name in "${row_names[@]}"; do
  [[ $name =~ ^(line|[0-9]+[KM]?|tags|progress|steady|big)$ ]] ||
    { echo "$0: no row $name (line, a write size, tags, progress, steady, big)" >&2; exit 2; }
done
build=${TW_BENCH_BUILD:-$TW_ROOT/build}

tw_ensure_packages
tw_build "$build" -DTW_BUILD_BENCH=ON >/dev/null
build=$(cd "$build" && pwd)   # the server's wrapper runs elsewhere

work=$(mktemp -d /tmp/tw-flood-XXXXXX)
supervisord_pid=
cleanup() {
  [ -n "$supervisord_pid" ] && kill "$supervisord_pid" 2>/dev/null && wait "$supervisord_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
inst=$work/inst
"$TW_ROOT/tests/support/make_installation.sh" "$build" "$inst"
# The installation's image server is the writer, whatever the console
# passes it: the same command for all three contenders.
writer=$inst/bin/kxserver.exe
printf '#!/bin/sh\nexec %q "$FLOOD_WRITE_SIZE" "$FLOOD_BYTES" "$FLOOD_KIND" "$FLOOD_RATE"\n' \
  "$build/bench/flood_writer" >"$writer"
chmod 755 "$writer"
trap 'echo "flood.sh: failed at line $LINENO" >&2' ERR

now() { date +%s.%N; }
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
span() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
per_gb() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.2f", s / (b / 1e9) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { printf '%s\n' "$@" | tw_median; }
# CPU time the hypervisor gave to others while this machine's CPUs were
# busy (the "steal" of /proc/stat, in ms): a slow run with much of it
# was slowed by the host, not by the contender.
clock_ticks=$(getconf CLK_TCK)
steal_ms() { awk -v hz="$clock_ticks" '/^cpu / { print int($9 * 1000 / hz) }' /proc/stat; }
# Each contender starts with no dirty pages of the one before waiting to be
# written back, which would otherwise slow whoever comes later.
settle() { sync; sleep 1; }

# --- cat: the pipe copied into a file ---------------------------------------
run_cat() {
  settle
  local t0 t1 s0
  s0=$(steal_ms) t0=$(now)
  (cd "$inst" && "$writer" etc/tw.conf 2>/dev/null |
    /usr/bin/time -f '%U %S' -o "$work/cat.cpu" cat >"$work/cat.out")
  t1=$(now)
  cat_cpu+=("$(awk '{ print $1 + $2 }' "$work/cat.cpu")")
  cat_steal+=($(($(steal_ms) - s0)))
  stdout_bytes=$(size "$work/cat.out")
  [ "$stdout_bytes" -eq "$bytes" ] || { echo "cat: $stdout_bytes bytes of the flood" >&2; exit 1; }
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

[program:flood]
command=$writer etc/tw.conf
directory=$inst
autostart=true
autorestart=false
startsecs=0
stdout_logfile=$work/supervisor.out
stderr_logfile=$work/supervisor.err
EOF
# Bytes in its log and the rotated ones; past what they keep (the big
# row), the bytes it has written.
supervisor_bytes() {
  if [ -n "${FLOOD_COUNT_LOGGED:-}" ]; then
    awk '/^wchar:/ { print $2 }' "/proc/$supervisord_pid/io"
  else
    du -cb "$work"/supervisor.out* 2>/dev/null | tail -1 | cut -f1
  fi
}
# CPU seconds (user and system) a running process has used.
proc_cpu() { awk -v hz="$clock_ticks" '{ sub(/.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' "/proc/$1/stat"; }
run_supervisord() {
  settle
  local t0 t1 s0 deadline
  supervisord -c "$work/supervisord.conf" >/dev/null 2>&1 &
  supervisord_pid=$!
  until [ "$(size "$work/supervisor.out")" -gt 0 ]; do sleep 0.005; done
  s0=$(steal_ms) t0=$(now) c0=$(proc_cpu "$supervisord_pid")
  deadline=$((SECONDS + 600))
  until [ "$(supervisor_bytes)" -ge "$bytes" ]; do
    [ $SECONDS -lt $deadline ] || { echo "supervisord: log incomplete after 600 s" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(now)
  sup_cpu+=("$(awk -v a="$c0" -v b="$(proc_cpu "$supervisord_pid")" 'BEGIN { printf "%.3f", b - a }')")
  sup_steal+=($(($(steal_ms) - s0)))
  [ -n "${FLOOD_COUNT_LOGGED:-}" ] || [ "$(supervisor_bytes)" -eq "$bytes" ] ||
    { echo "supervisord: $(supervisor_bytes) bytes of the flood" >&2; exit 1; }
  kill "$supervisord_pid"; wait "$supervisord_pid" 2>/dev/null || true
  supervisord_pid=
  rm -f "$work"/supervisor.out* "$work"/supervisor.err* "$work/supervisord.log"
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
run_console_sigterm() {  # run_console_sigterm MS
  rm -f "$inst"/log/*
  settle
  local result
  result=$(FLOOD_SIGTERM_MS=$1 QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/xdg XDG_RUNTIME_DIR=$work/run \
    "$build/bench/flood_console" "$inst" "$bytes" 2> >(grep -v propagateSizeHints >&2)) ||
    { echo "flood_console with SIGTERM failed" >&2; exit 1; }
  sigterm=$(get sigterm_ms "$result")
}
run_console() {  # run_console [--log-window]
  # The last run's logs go before the settling, as the other contenders'
  # outputs do: freeing their blocks is no part of this run.
  rm -f "$inst"/log/*
  settle
  local result status=0
  result=$(QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/xdg XDG_RUNTIME_DIR=$work/run \
    "$build/bench/flood_console" "$inst" "$bytes" "$@" 2> >(grep -v propagateSizeHints >&2)) || status=$?
  [ -n "$result" ] || { echo "flood_console failed ($status)" >&2; exit 1; }
  if [ "$status" -ne 0 ]; then
    echo "the console's log holds $(get logged_text_bytes "$result") of $(get text_bytes "$result") bytes of flood text" >&2
    exit 1
  fi
  if [ $# -eq 0 ]; then
    con_steal+=("$(get steal_ms "$result")")
    con_cpu+=("$(awk -v a="$(get gui_cpu_s "$result")" -v b="$(get other_cpu_s "$result")" \
      'BEGIN { printf "%.3f", a + b }')")
    con_rss+=("$(get rss_peak_kb "$result")")
    con_s+=("$(get seconds "$result")")
    results+=("$result")
  else
    log_s+=("$(get seconds "$result")")
    log_results+=("$result")
  fi
}

# One row: the contenders in turn, then the medians.
rows=() details=()
run_row() {
  local size=4K kind=text rate=0 row_mb=$mb
  case $1 in
    tags) kind=tags ;;
    progress) kind=progress ;;
    steady) rate=10 row_mb=$steady_mb ;;
    big) row_mb=$big_mb ;;
    *) size=$1 ;;
  esac
  bytes=$((row_mb * 1000000))
  export FLOOD_WRITE_SIZE=$size FLOOD_KIND=$kind FLOOD_RATE=$rate FLOOD_BYTES=$bytes FLOOD_COUNT_LOGGED=
  # More than the logs' 11 files of 50 MB keep: counted as written.
  ((row_mb <= 500)) || FLOOD_COUNT_LOGGED=1
  cat_s=() sup_s=() con_s=() nostatus_s=() results=() log_s=() log_results=()
  cat_steal=() sup_steal=() con_steal=() cat_cpu=() sup_cpu=() con_cpu=() con_rss=()
  sigterm=
  for ((round = 1; round <= rounds; round++)); do
    run_cat
    run_supervisord
    # Alternate which goes first: the second of two runs finds the first's
    # log still being written back.
    if ((round % 2)); then run_console; run_console_without_status
    else run_console_without_status; run_console; fi
    run_console --log-window
    ((round > 1)) || run_console_sigterm "$(awk -v s="${con_s[0]}" 'BEGIN { printf "%d", s * 500 }')"
  done
  local cat_m sup_m con_m nos_m log_m r l i p99=() lmax=()
  cat_m=$(median "${cat_s[@]}") sup_m=$(median "${sup_s[@]}") con_m=$(median "${con_s[@]}")
  nos_m=$(median "${nostatus_s[@]}") log_m=$(median "${log_s[@]}")
  for r in "${results[@]}" "${log_results[@]}"; do
    p99+=("$(get late_p99_ms "$r")") lmax+=("$(get late_max_ms "$r")")
  done
  rows+=("$(printf '%-8s %5s %7s %7s %7s %7s %6s %6s %7s %6s %6s %6s %6s %6s %6s %7s %7s' "$1" "$row_mb" \
    "$cat_m" "$sup_m" "$con_m" "$(rate "$con_m")" "$(ratio "$sup_m" "$con_m")" "$(ratio "$cat_m" "$con_m")" \
    "$(awk -v a="$con_m" -v b="$nos_m" 'BEGIN { printf "%+.1f%%", 100 * (a - b) / b }')" \
    "$(ratio "$con_m" "$log_m")" "$(printf '%s\n' "${p99[@]}" | sort -g | tail -1)" \
    "$(printf '%s\n' "${lmax[@]}" | sort -g | tail -1)" \
    "$(per_gb "$(median "${cat_cpu[@]}")")" "$(per_gb "$(median "${sup_cpu[@]}")")" \
    "$(per_gb "$(median "${con_cpu[@]}")")" \
    "$(awk -v k="$(median "${con_rss[@]}")" 'BEGIN { printf "%.1f", k / 1024 }')" "${sigterm:-na}")")
  for ((i = 0; i < rounds; i++)); do
    r=${results[i]} l=${log_results[i]}
    details+=("$1 round $((i + 1)): cat ${cat_s[i]} s, supervisord ${sup_s[i]} s, console ${con_s[i]} s," \
      "without the status file ${nostatus_s[i]} s, with the log window ${log_s[i]} s;" \
      "host's steal: cat ${cat_steal[i]} ms, supervisord ${sup_steal[i]} ms, console ${con_steal[i]} ms;" \
      "CPU: cat ${cat_cpu[i]} s, supervisord ${sup_cpu[i]} s, console ${con_cpu[i]} s" \
      "(GUI thread $(get gui_cpu_s "$r") s, other threads $(get other_cpu_s "$r") s);" \
      "peak RSS $(get rss_peak_kb "$r") kB;" \
      "GUI timer late p50 $(get late_p50_ms "$r") / p99 $(get late_p99_ms "$r") / max $(get late_max_ms "$r") ms" \
      "(log window: p99 $(get late_p99_ms "$l") / max $(get late_max_ms "$l") ms)")
  done
}

echo "Floods of 80-byte lines, $mb MB per row unless the row says, $rounds rounds, build $build"
for name in "${row_names[@]}"; do run_row "$name"; done

echo
echo "Medians in seconds; every run's log held every byte of the flood's free text."
printf '%-8s %5s %7s %7s %7s %7s %6s %6s %7s %6s %6s %6s %6s %6s %6s %7s %7s\n' row MB cat superv console \
  "MB/s" "c/sup" "c/cat" status logwin p99ms maxms "cat" "sup" "con" "RSS MB" "SIGTERM"
printf '%s\n' "${rows[@]}"
echo "(c/sup and c/cat: the drain rates' ratios, targets >= 1.0 and >= 0.9; status: what the status file"
echo " adds to the drain time, target <= 1 %; logwin: drain rate with the log window open / without,"
echo " target >= 0.90; p99ms and maxms: the GUI timer's lateness, the worst of the row's console runs,"
echo " targets <= 50 and <= 100 ms; cat, sup, con: CPU seconds per GB of the flood (median), target for the"
echo " steady row con <= 1.5 x cat; RSS MB: the console's peak RSS (median), target for tags within 10 MB of"
echo " 4K; SIGTERM: ms from the signal to the end of the event loop, once per row, target <= 1000)"
echo
printf '%s\n' "${details[@]}"
