# Shared by scripts/test and scripts/run: installs what the build needs from
# Debian, once, and configures and builds one preset.
set -euo pipefail
VELTO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

VELTO_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libcli11-dev libfmt-dev libcpp-httplib-dev nlohmann-json3-dev
  iproute2 picocom python3 python3-serial
  clang libclang-rt-14-dev
  dpkg-dev groff-base systemd
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core desktop-file-utils
)

# The libFuzzer targets of the fuzz preset, as paths under build/fuzz.
VELTO_FUZZ_TARGETS=(
  portdriver/link_inbound_fuzz
  deviceserver/device_server_fuzz
)

# Installs only what is missing, so a second run costs a dpkg query.
velto_install_packages() {
  local missing=()
  for p in "${VELTO_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# velto_run_fuzz_targets SECONDS CORPUS_ROOT [LIBFUZZER_OPTION...]
# Runs every fuzz target for SECONDS on its corpus under CORPUS_ROOT and
# prints one summary line each; returns non-zero when a target failed (its
# input is kept in build/fuzz/artifacts).
velto_run_fuzz_targets() {
  local seconds="$1" corpus_root="$2"; shift 2
  local artifacts="$VELTO_ROOT/build/fuzz/artifacts" status=0
  mkdir -p "$artifacts"
  for target in "${VELTO_FUZZ_TARGETS[@]}"; do
    local name log corpus
    name="$(basename "$target")"
    corpus="$corpus_root/$name"
    log="$VELTO_ROOT/build/fuzz/$name.log"
    mkdir -p "$corpus"
    echo "== $name: ${seconds}s"
    # Inputs up to 16 KiB from the start: a run that fills a ring is a few
    # thousand bytes of datagrams.
    if ! "$VELTO_ROOT/build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -max_len=16384 -len_control=0 \
        -artifact_prefix="$artifacts/$name-" "$@" "$corpus" >"$log" 2>&1; then
      status=1
      echo "$name FAILED; the report ends:"
      grep -v '^#' "$log" | tail -40
    fi
    local done_line execs rate
    done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)"
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
    echo "$name: ${execs:-?} executions, ${rate:-?}/s, $(echo "$done_line" |
      grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+' || echo 'no coverage line')"
  done
  return $status
}

# velto_make_package BUILD_DIR
# Runs CPack on a configured and built tree (only the packaged targets need
# to be built) and prints the path of the .deb it made.
velto_make_package() {
  local build="$1" out="$1/package-out"
  rm -rf "$out"
  cpack --config "$build/CPackConfig.cmake" -B "$out" >"$build/cpack.log" 2>&1 || {
    cat "$build/cpack.log" >&2
    return 1
  }
  ls "$out"/*.deb
}

# velto_check_package DEB
# Checks what a package holds: the maintainer scripts and the library
# dependencies in its control part; every program in /usr/bin with --help
# working and a manual page that groff formats without a warning; velto-run's
# library where velto-run finds it; the unit, which systemd verifies when it
# is installed.
velto_check_package() {
  local deb="$1" root status=0
  root="$(mktemp -d)"
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -e "$deb" "$root/DEBIAN"
  for script in postinst prerm postrm; do
    [ -x "$root/DEBIAN/$script" ] || { echo "package: no $script" >&2; status=1; }
  done
  grep -q '^Depends:.*libc6' "$root/DEBIAN/control" ||
    { echo "package: Depends lacks the libraries" >&2; status=1; }
  for program in velto-host velto-devsim velto-reg velto-run; do
    [ -x "$root/usr/bin/$program" ] || { echo "package: no /usr/bin/$program" >&2; status=1; }
  done
  # velto-run finds its library where the package put it.
  local preload
  preload="$("$root/usr/bin/velto-run" sh -c 'echo "$LD_PRELOAD"' 2>&1)"
  [ -f "$preload" ] && [[ "$preload" == "$root"/usr/lib/* ]] ||
    { echo "package: velto-run preloads '$preload'" >&2; status=1; }
  for program in "$root"/usr/bin/*; do
    local name page warnings
    name="$(basename "$program")"
    "$program" --help >/dev/null || { echo "package: $name --help fails" >&2; status=1; }
    page="$root/usr/share/man/man1/$name.1.gz"
    if [ ! -f "$page" ]; then
      echo "package: no manual page for $name" >&2; status=1; continue
    fi
    warnings="$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)" || warnings="groff failed: $warnings"
    [ -z "$warnings" ] || { echo "package: $name.1: $warnings" >&2; status=1; }
  done
  local unit="$root/lib/systemd/system/velto-host.service"
  if [ ! -f "$unit" ]; then
    echo "package: no velto-host.service" >&2; status=1
  elif command -v systemd-analyze >/dev/null; then
    # The unit's program and manual pages as the package installs them.
    sed -i "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit"
    local verified
    verified="$(MANPATH="$root/usr/share/man" systemd-analyze verify "$unit" 2>&1)" || status=1
    [ -z "$verified" ] || { echo "package: $verified" >&2; status=1; }
  fi
  velto_check_desktop_entries "$root" || status=1
  rm -rf "$root"
  return $status
}

# velto_check_desktop_entries ROOT
# The desktop tools' menu entries in an unpacked package: each desktop tool
# in /usr/bin has one, each entry starts a program the package holds, and
# desktop-file-validate has nothing to say about it.
velto_check_desktop_entries() {
  local root="$1" apps="$1/usr/share/applications" status=0
  for tool in velto-ap morverui; do
    [ ! -e "$root/usr/bin/$tool" ] || [ -f "$apps/$tool.desktop" ] ||
      { echo "package: no desktop entry for $tool" >&2; status=1; }
  done
  for entry in "$apps"/*.desktop; do
    [ -f "$entry" ] || continue
    local name program complaints
    name="$(basename "$entry")"
    program="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")"
    [ -n "$program" ] && [ -x "$root/usr/bin/$program" ] ||
      { echo "package: $name starts '$program', which is not in /usr/bin" >&2; status=1; }
    command -v desktop-file-validate >/dev/null || continue
    complaints="$(desktop-file-validate "$entry" 2>&1)" || status=1
    [ -z "$complaints" ] || { echo "package: $complaints" >&2; status=1; }
  done
  return $status
}

# velto_build PRESET [TARGET...]
velto_build() {
  local preset="$1"; shift
  cmake --preset "$preset" -S "$VELTO_ROOT" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" --target "$@"
  else
    cmake --build --preset "$preset"
  fi
}
