# Shared by scripts/demo, scripts/test and the benchmark scripts: installs
# what the project needs from Debian's packages and builds incrementally.
# Sourced, not run.

TW_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TW_JOBS=${TW_JOBS:-$(nproc)}

TW_PACKAGES=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libsqlite3-dev libcurl4-openssl-dev libinih-dev
  libgtest-dev libbenchmark-dev
  xvfb xauth x11-apps x11-utils imagemagick xdotool libxcb1-dev
  python3 python3-aiosmtpd supervisor openssl
  util-linux procps passwd faketime systemd
  prometheus
  dpkg-dev lintian desktop-file-utils appstream man-db librsvg2-bin bash-completion adduser apt debootstrap
)

tw_ensure_packages() {
  local missing=() p
  for p in "${TW_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing packages. Run as root:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# tw_build DIR [cmake options...] [-- build options...]: configures DIR
# with the options (every time, so that changed options reach a build
# folder made before; cmake re-runs only what changed), then builds
# incrementally, everything or what the build options name (--target ...).
tw_build() {
  local dir=$1; shift
  local configure=() build=()
  while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then
      shift
      build=("$@")
      break
    fi
    configure+=("$1")
    shift
  done
  cmake -S "$TW_ROOT" -B "$dir" "${configure[@]}" >/dev/null
  cmake --build "$dir" -j "$TW_JOBS" "${build[@]}"
}

# tw_build_preset NAME: configures and builds one of the builds of
# CMakePresets.json (default, asan, tsan), every time with its options.
tw_build_preset() {
  (cd "$TW_ROOT" && cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$TW_JOBS")
}

# tw_start_xvfb: a private Xvfb display for the demo and the benchmarks;
# exports DISPLAY and sets XVFB to the server's pid. -noreset: by default
# the server resets whenever its last client goes and refuses a client
# that connects meanwhile.
tw_start_xvfb() {
  local fd num
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -ac -noreset -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
  XVFB=$!
  read -r -u "$fd" num
  exec {fd}>&-
  export DISPLAY=":$num"
}

# tw_median: the median of the numbers on standard input, one per line.
tw_median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# tw_installation BUILD DIR: a working installation with the image-server
# simulator in DIR (for the demo, the tests and the benchmarks).
tw_installation() {
  local build=$1 dir=$2
  cmake --install "$build" --prefix "$dir" >/dev/null
  cmake --install "$build" --prefix "$dir" --component simulator >/dev/null
  "$dir/bin/twadmin" --install "$dir" init >/dev/null
}
