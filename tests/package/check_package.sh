#!/usr/bin/env bash
# check_package.sh DEB_DIR: Debian's own checks on the packages as they are
# shipped: lintian, the desktop entry, the AppStream data, the manual pages,
# the icons, the computed dependencies and twadmin's completion.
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
for library in libqt6widgets6 libqt6core6 libsqlite3-0 libcurl4 libinih1 libc6 adduser; do
  [[ $depends == *"$library "* || $depends == *"$library," || $depends == *"$library" ]] ||
    fail "corvane-console does not depend on $library"
done
[[ $(dpkg-deb -f "$simulator" Depends) == *"corvane-console (= $version)"* ]] ||
  fail "the simulator does not depend on its console"
[[ $(dpkg-deb -f "$simulator" Depends) != *libqt6* ]] || fail "the simulator depends on Qt, which it does not use"

echo "== desktop entry, AppStream"
desktop-file-validate "$share/applications/com.corvane.console.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$share/metainfo/com.corvane.console.metainfo.xml" ||
  fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$share/metainfo/com.corvane.console.metainfo.xml" ||
  fail "the AppStream release is not $version"

echo "== icons"
for size in 16 22 24 32 48 64 128 256 512; do
  png=$share/icons/hicolor/${size}x$size/apps/com.corvane.console.png
  # Width and height of a PNG: big-endian words at bytes 16 and 20.
  got=$(od -An -tu1 -j16 -N8 "$png" 2>/dev/null | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }')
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
commands|init inputs outputs destinations files mail status user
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
