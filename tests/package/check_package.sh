#!/usr/bin/env bash
# check_package.sh DEB_DIR: Debian's own checks on the packages as they are
# shipped: lintian, the desktop entry, the AppStream data and its
# screenshots, the manual pages, the icons, the computed dependencies and
# twadmin's completion; what each package owns; and that the build carries
# the commit's time and packaging it again gives the same bytes.
set -uo pipefail
debs=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

main=$(ls "$debs"/corvane-console_*.deb)
simulator=$(ls "$debs"/corvane-console-simulator_*.deb)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$main" "$tree"
share=$tree/usr/share

for deb in "$main" "$simulator"; do
  dpkg-deb -c "$deb"
done

echo "== lintian"
lintian --fail-on error --display-info "$main" "$simulator" 2>&1 | grep -v "running with root privileges"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian reports errors"

echo "== version and dependencies"
product_field() { sed -n "s/.*$1\[\] = \"\(.*\)\";/\1/p" "$root/serverGUI/product.h"; }
version=$(product_field kProductVersion).$(product_field kBuildNumber)
[ "$(basename "$main")" = "corvane-console_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "package named $(basename "$main"), not after version $version"
depends=$(dpkg-deb -f "$main" Depends)
echo "Depends: $depends"
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g')
for library in libqt6widgets6 libqt6core6 libsqlite3-0 libcurl4 libinih1 libc6 adduser ca-certificates; do
  grep -qx "$library" <<<"$depends_names" || fail "corvane-console does not depend on $library"
done
[[ $(dpkg-deb -f "$simulator" Depends) == *"corvane-console (= $version)"* ]] ||
  fail "the simulator does not depend on its console"
[[ $(dpkg-deb -f "$simulator" Depends) != *libqt6* ]] || fail "the simulator depends on Qt, which it does not use"

echo "== what the packages own"
# Neither lists /opt, which is the system's: dpkg would remove it with the
# last purge. The simulator has its two programs alone in the installation:
# the data folders are postinst's.
for deb in "$main" "$simulator"; do
  ! grep -qx '\./opt/' <<<"$(dpkg-deb -c "$deb" | awk '{ print $NF }')" || fail "$(basename "$deb") lists /opt"
done
sim_files=$(dpkg-deb -c "$simulator" | awk '{ print $NF }' | grep '^\./opt/' | tr '\n' ' ')
[ "$sim_files" = "./opt/corvane/ ./opt/corvane/bin/ ./opt/corvane/bin/kxserver.exe ./opt/corvane/bin/kxslave.exe " ] ||
  fail "the simulator ships in /opt/corvane: $sim_files"
main_files=$(dpkg-deb -c "$main" | awk '{ print $NF }')
for folder in etc lock log db; do
  ! grep -q "^\./opt/corvane/$folder/" <<<"$main_files" || fail "corvane-console ships $folder/"
done

echo "== the service's unit"
unit=$tree/lib/systemd/system/corvane-server.service
if [ -f "$unit" ]; then
  # Verified against the programs of the package's own tree.
  sed "s#/opt/corvane/bin/#$tree/opt/corvane/bin/#" "$unit" >"$tree/corvane-server.service"
  verify=$(systemd-analyze verify --man=no "$tree/corvane-server.service" 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify says: $verify"
  ! grep -q '/etc/systemd/' <<<"$main_files" || fail "the package enables the service"
else
  fail "no lib/systemd/system/corvane-server.service"
fi

echo "== built from the commit's time, the same each time"
# The epoch scripts/package built with: a commit's time (commits may have
# come since the build), or the changelog's date outside git.
epoch=$(cat "$debs/source-date-epoch")
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  grep -qx "$epoch" <<<"$(git -C "$root" log --format=%ct)" || fail "built at $epoch, no commit's time"
else
  [ "$epoch" = "$(date -d "$(sed -n 's/^ -- .*>  //p' "$root/packaging/debian/changelog" | head -1)" +%s)" ] ||
    fail "built at $epoch, not at the changelog's date"
fi
# __DATE__ and __TIME__ as GCC makes them from SOURCE_DATE_EPOCH.
built_date=$(LC_ALL=C date -u -d "@$epoch" '+%b %e %Y')
built_time=$(date -u -d "@$epoch" '+%T')
console=$tree/opt/corvane/bin/servermanager
grep -qaF "$built_date" "$console" && grep -qaF "$built_time" "$console" ||
  fail "servermanager does not say it was built at $built_date $built_time"
again=$(mktemp -d)
SOURCE_DATE_EPOCH=$epoch "$root/scripts/package" --build "$debs" --out "$again" >/dev/null ||
  fail "packaging the build again failed"
for deb in "$main" "$simulator"; do
  cmp "$deb" "$again/$(basename "$deb")" || fail "$(basename "$deb") differs when packaged again"
done
rm -rf "$again"

echo "== desktop entry, AppStream"
desktop-file-validate "$share/applications/com.corvane.console.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$share/metainfo/com.corvane.console.metainfo.xml" ||
  fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$share/metainfo/com.corvane.console.metainfo.xml" ||
  fail "the AppStream release is not $version"
# Each screenshot the AppStream data names is shipped, of the size it says.
# Width and height of a PNG: big-endian words at bytes 16 and 20.
png_size() { od -An -tu1 -j16 -N8 "$1" 2>/dev/null | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }'; }
shots=$(sed -n 's|.*<image type="source" width="\([0-9]*\)" height="\([0-9]*\)">.*/\([^/<]*\)</image>.*|\3 \1x\2|p' \
  "$share/metainfo/com.corvane.console.metainfo.xml")
[ "$(wc -l <<<"$shots")" -ge 2 ] || fail "the AppStream data names fewer than two screenshots"
while read -r name size; do
  got=$(png_size "$share/corvane-console/screenshots/$name")
  [ "$got" = "$size" ] || fail "screenshot $name is ${got:-not shipped}, the AppStream data says $size"
done <<<"$shots"

echo "== icons"
for size in 16 22 24 32 48 64 128 256 512; do
  png=$share/icons/hicolor/${size}x$size/apps/com.corvane.console.png
  got=$(png_size "$png")
  [ "$got" = "${size}x$size" ] || fail "icon ${size}x$size is ${got:-missing}"
done
[ -s "$share/icons/hicolor/scalable/apps/com.corvane.console.svg" ] || fail "no SVG icon"

echo "== manual pages"
for page in servermanager twadmin; do
  file=$share/man/man1/$page.1.gz
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>"$tree/warnings")
  [ $? -eq 0 ] && [ ! -s "$tree/warnings" ] || fail "man -l $page: $(cat "$tree/warnings")"
  [[ $text == *"NAME"*"$page - "*"EXIT STATUS"* ]] || fail "$page(1) has no name or exit status"
done
# Every command of twadmin's help is described in its manual page.
twadmin=$tree/opt/corvane/bin/twadmin
page_text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$share/man/man1/twadmin.1.gz" 2>/dev/null)
commands=$("$twadmin" --help | sed -n 's/^  \([a-z]\+\( [a-z]\+\)\?\) .*/\1/p' | sed 's/ lay$//')
[ -n "$commands" ] || fail "no commands read from twadmin --help"
while read -r command; do
  grep -q "^       $command\b" <<<"$page_text" || fail "twadmin.1 does not describe '$command'"
done <<<"$commands"

echo "== bash completion"
completion=$share/bash-completion/completions/twadmin
results=$(PATH=$tree/opt/corvane/bin:$PATH bash -c '
  source /usr/share/bash-completion/bash_completion
  source "$1"
  complete_line() {
    COMP_WORDS=($2) COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$2 COMP_POINT=${#2}
    [ "${2: -1}" = " " ] && { COMP_WORDS+=(""); COMP_CWORD=$((COMP_CWORD + 1)); }
    COMPREPLY=()
    _twadmin
    echo "$1|${COMPREPLY[*]}"
  }
  complete_line commands "twadmin "
  complete_line prefix "twadmin us"
  complete_line subcommands "twadmin user "
  complete_line after-install "twadmin --install /tmp ma"
  complete_line options "twadmin user add bob --"
  complete_line option-prefix "twadmin mail set --se"
  complete_line one-word "twadmin init --"
  complete_line unknown "twadmin bogus "
  complete_line folder "twadmin --install /us"
  complete_line top-options "twadmin -"
' completion "$completion")
while IFS='|' read -r name want; do
  got=$(grep "^$name|" <<<"$results" | cut -d'|' -f2)
  [ "$got" = "$want" ] || fail "completion $name: '$got', expected '$want'"
done <<'EOF'
commands|init inputs outputs destinations files mail status start stop restart user
prefix|user
subcommands|add list remove
after-install|mail
options|--email --notify --help
option-prefix|--server --sender
one-word|--help
unknown|
folder|/usr
top-options|--install --help
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
