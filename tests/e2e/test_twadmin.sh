#!/usr/bin/env bash
# twadmin round trips on a fresh installation, and its refusals: a bad
# argument gives exit code 2 and one line on stderr, a broken or
# unreadable database exit code 1 and one line; neither changes a byte.
set -uo pipefail
: "${TWADMIN:?TWADMIN names the twadmin program}"

work=$(mktemp -d /tmp/tw_twadmin_XXXXXX)
trap 'rm -rf "$work"' EXIT
inst=$work/inst
failures=0
# Runs as another user below take twadmin from here, where that user can
# reach it: the checkout may lie in a folder only its owner can enter (a
# Debian home is 0700).
install -D -m 0755 "$TWADMIN" "$work/bin/twadmin"
TWADMIN=$work/bin/twadmin

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The user twadmin runs as: none but this one, unless a case sets it.
as=()

# run ARGS...: runs twadmin on the installation; sets out, err, code.
run() {
  out=$("${as[@]}" "$TWADMIN" --install "$inst" "$@" 2>"$work/stderr"); code=$?
  err=$(cat "$work/stderr")
}

# expect WANTED_OUTPUT ARGS...: exit code 0, exactly this on stdout, nothing on stderr.
expect() {
  local want=$1; shift
  run "$@"
  [ "$code" -eq 0 ] || fail "twadmin $*: exit code $code ($err)"
  [ -z "$err" ] || fail "twadmin $*: wrote to stderr: $err"
  [ "$out" = "$want" ] || fail "twadmin $*: printed [$out], wanted [$want]"
}

state() { sha256sum "$inst/db/server.db" "$inst/etc/tw.conf"; ls "$inst/db"; }

# refused CODE ARGS...: the exit code, one line on stderr, nothing on
# stdout, and the database and configuration exactly as they were.
refused() {
  local want=$1; shift
  local before; before=$(state)
  run "$@"
  [ "$code" -eq "$want" ] || fail "twadmin $*: exit code $code, wanted $want"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && [ -n "$err" ] || fail "twadmin $*: wanted one line on stderr, got [$err]"
  [ -z "$out" ] || fail "twadmin $*: printed [$out]"
  [ "$(state)" = "$before" ] || fail "twadmin $*: changed the installation"
}

# --- init lays out the installation, and again changes nothing ---------
run init
[ "$code" -eq 0 ] || fail "init: exit code $code ($err)"
for d in bin etc lib/images lock log db; do [ -d "$inst/$d" ] || fail "init: no $d/"; done
[ -f "$inst/etc/tw.conf" ] || fail "init: no etc/tw.conf"
[ "$(stat -c %a "$inst/db/server.db")" = 640 ] || fail "init: database mode $(stat -c %a "$inst/db/server.db")"
echo "# kept" >>"$inst/etc/tw.conf"
before=$(state)
run init
[ "$code" -eq 0 ] && [ "$(state)" = "$before" ] || fail "second init changed the installation ($err)"

# --- round trips ---------------------------------------------------------
expect $'server: (not set)\nsender: (not set)' mail show
expect "" mail set --server smtp.example.org:2525 --sender console@example.org
expect $'server: smtp.example.org:2525\nsender: console@example.org' mail show
expect "" mail set --server mail.example.org
expect $'server: mail.example.org\nsender: console@example.org' mail show

expect "" user list
expect "" user add alice --email alice@example.org --notify 3,1
expect "" user add bob --notify 2
expect "" user add "Carol Ng" --email carol@example.org
expect $'alice\talice@example.org\t3,1\nbob\t-\t2\nCarol Ng\tcarol@example.org\t-' user list
expect "" user remove bob
expect $'alice\talice@example.org\t3,1\nCarol Ng\tcarol@example.org\t-' user list

for kind in inputs outputs destinations; do
  expect "" "$kind" list
  expect "" "$kind" add "first $kind" 1.0
  expect "" "$kind" add second "v 2"
  expect "first $kind"$'\t1.0\nsecond\tv 2' "$kind" list
done

run files list
[ "$code" -eq 0 ] || fail "files list: exit code $code"
for want in "^type	fileId	fileRef	name$" "^12 (output drivers)	" "^18 (input filters)	" "^22 (destinations)	" \
            "^29 (system settings)	[0-9]*	[0-9]*	system settings$" "^80 (user list)	[0-9]*	[0-9]*	user list$"; do
  grep -q "$want" <<<"$out" || fail "files list: no line matching $want in [$out]"
done
[ "$(grep -c '^80 ' <<<"$out")" -eq 1 ] || fail "files list: the user list is not one file"

# --- help on every level -------------------------------------------------
for words in "--help" "mail --help" "user --help" "user add --help" "mail set --help" "init --help" "files list --help"; do
  # shellcheck disable=SC2086
  run $words
  [ "$code" -eq 0 ] && grep -q "^Usage: twadmin" <<<"$out" || fail "twadmin $words: no usage ($code)"
done

# --- refusals: bad arguments (2) ----------------------------------------
while IFS='|' read -r args; do
  [ -n "$args" ] || continue
  eval "set -- $args"
  refused 2 "$@"
done <<'CASES'
frobnicate
mail
mail frobnicate
mail show extra
mail set
mail set --server
mail set --server ""
mail set --server "smtp.example.org:0"
mail set --server "smtp.example.org:65536"
mail set --server "smtp.example.org:25x"
mail set --server "smtp.example.org:"
mail set --server "-bad.example.org"
mail set --server "bad..example.org"
mail set --server "$(printf 'evil.org\r\nRCPT TO:<x@y>')"
mail set --sender "no-at-sign"
mail set --sender "a@b@example.org"
mail set --sender "@example.org"
mail set --sender "$(printf 'ops@example.org\nBcc: x@y.org')"
mail set --sender "a b@example.org"
mail set --sender "<ops@example.org>"
mail set --server smtp.example.org --server other.example.org
mail set --server smtp.example.org --colour red
user add
user add a b
user add alice --email
user add alice --email "not an address"
user add alice --email "$(printf 'a@example.org\r\nX: y')"
user add alice --notify ""
user add alice --notify 0
user add alice --notify 1,,2
user add alice --notify 4294967296
user add alice --notify -1
user add alice --notify one
user add "$(printf 'line\nbreak')"
user add ""
user remove
user remove a b
inputs add onlyname
inputs add a b c
inputs add "" 1.0
outputs add name "$(printf 'v\t1')"
destinations add
files list extra
init extra
CASES

# --- refusals: state (1) --------------------------------------------------
refused 1 user add alice --email other@example.org
refused 1 user remove nobody-here
refused 1 inputs add second 3.0

# --- a broken or unreadable database is refused and left as it is --------
cp "$inst/db/server.db" "$work/good.db"
head -c 8192 /dev/urandom >"$inst/db/server.db"
for args in "user list" "mail show" "user add dave" "files list" "init"; do
  # shellcheck disable=SC2086
  refused 1 $args
done
cp "$work/good.db" "$inst/db/server.db"

chmod 0600 "$inst/db/server.db"
chmod 0755 "$work" "$inst" "$inst/etc" "$inst/db"   # init makes them 0750
chmod 0644 "$inst/etc/tw.conf"
if [ "$(id -u)" -eq 0 ]; then
  # root reads any file: ask as an unprivileged user instead.
  unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  unprivileged=()
  chmod 0000 "$inst/db/server.db"
fi
before=$(state 2>/dev/null)
out=$("${unprivileged[@]}" "$TWADMIN" --install "$inst" user list 2>"$work/stderr"); code=$?
err=$(cat "$work/stderr")
[ "$code" -eq 1 ] || fail "unreadable database: exit code $code"
[ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && grep -qi "permission denied" <<<"$err" || fail "unreadable database: [$err]"
chmod 0640 "$inst/db/server.db"
[ "$(state)" = "$before" ] || fail "unreadable database: changed"

# The database still holds everything stored above.
expect $'alice\talice@example.org\t3,1\nCarol Ng\tcarol@example.org\t-' user list

# --- a database this user may read but not write -------------------------
# Neither the file nor its folder is writable, so SQLite can make no -shm
# index: the listing commands read it anyway, creating nothing, with and
# without a writer holding it open; the writing ones say why they cannot.
users_now=$'alice\talice@example.org\t3,1\nCarol Ng\tcarol@example.org\t-'
inputs_now=$'first inputs\t1.0\nsecond\tv 2'
files_now=$("$TWADMIN" --install "$inst" files list)
if [ "$(id -u)" -eq 0 ]; then
  chgrp 65534 "$inst/db/server.db" "$inst/etc/tw.conf"   # the reader is of the installation's group
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  chmod 0440 "$inst/db/server.db"; chmod 0555 "$inst/db"
fi
read_only_listings() {
  local when=$1 before; before=$(state)
  expect "$users_now" user list
  expect $'server: mail.example.org\nsender: console@example.org' mail show
  expect "No mail is waiting." mail queue
  expect "$inputs_now" inputs list
  expect "$files_now" files list
  [ "$(state)" = "$before" ] || fail "read-only listings $when: changed the database or its folder"
  for args in "user add dave" "user remove alice" "mail set --server other.example.org" "inputs add third 1"; do
    # shellcheck disable=SC2086
    refused 1 $args
    grep -q "Cannot write database" <<<"$err" || fail "twadmin $args on a read-only database $when: [$err]"
  done
}
read_only_listings "at rest"

# A writer holds it open, with a commit still in its WAL (its open read
# transaction keeps the checkpoint from moving it into the database).
mkfifo "$work/hold"
/usr/bin/python3 -c '
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN"); c.execute("SELECT count(*) FROM db_files").fetchall()
print("ready", flush=True); sys.stdin.read()' "$inst/db/server.db" <"$work/hold" >"$work/ready" &
holder=$!
exec 7>"$work/hold"
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.05; done
[ "$(id -u)" -eq 0 ] || { chmod 0640 "$inst/db/server.db"; chmod 0755 "$inst/db"; }
"$TWADMIN" --install "$inst" user add erin >/dev/null || fail "user add erin beside the holder"
[ "$(id -u)" -eq 0 ] || { chmod 0440 "$inst/db/server.db"; chmod 0555 "$inst/db"; }
[ -s "$inst/db/server.db-wal" ] || fail "no WAL beside the open database"
users_now+=$'\nerin\t-\t-'
read_only_listings "beside a writer"
exec 7>&-
wait "$holder"
as=()
chmod 0640 "$inst/db/server.db"; chmod 0755 "$inst/db"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all twadmin checks passed"
