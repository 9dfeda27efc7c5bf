# Sourced by scripts/test and scripts/demo: installs the Debian packages the
# project needs when they are missing, then configures and builds into build/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR="$ROOT/build"
PY=/usr/bin/python3

# What a build and the dev node need (the demo installs no more)...
DEMO_PACKAGES=(
  g++ cmake make pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libsecp256k1-dev libssl-dev libtomlplusplus-dev
  libargon2-dev libgtest-dev ocl-icd-libopencl1 opencl-c-headers
  python3 python3-aiohttp python3-argon2 python3-cryptography
)
# ...what the tests add: pytest, PoCL (an OpenCL device on the processor)
# and a browser for the status page...
PACKAGES=("${DEMO_PACKAGES[@]}" python3-pytest python3-pytest-xdist pocl-opencl-icd chromium)
# ...and what only the full standing checks need: the fuzzers' compiler and
# the tools the monitoring files are checked with.
FULL_PACKAGES=(clang libclang-rt-14-dev prometheus systemd logrotate)

ensure_packages() {
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local cmd="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Run as root:" >&2
    echo "  $cmd" >&2
    exit 1
  fi
  echo "[setup] installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# run_logged LOG LABEL COMMAND...: runs COMMAND with its output in LOG and
# says how far it got: the build's percentage when it moves (at most every
# 5 s), and a line at least every 20 s, so a long build never looks stuck.
run_logged() {
  local log=$1 label=$2
  shift 2
  "$@" > "$log" 2>&1 &
  local pid=$! started=$SECONDS last_said=$SECONDS said_pct="" pct
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    pct=$(grep -o '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[] ') || true
    if { [ -n "$pct" ] && [ "$pct" != "$said_pct" ] && [ $((SECONDS - last_said)) -ge 5 ]; } ||
       [ $((SECONDS - last_said)) -ge 20 ]; then
      echo "[setup] $label: ${pct:-configuring}, $((SECONDS - started)) s"
      said_pct=$pct
      last_said=$SECONDS
    fi
  done
  wait "$pid"
}

configure_and_build() {
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    # ZEMBREL_CMAKE_ARGS: more settings for a first configuration, e.g.
    # -DZEMBREL_CUDA_ALL_ARCHS=ON (CI builds every supported card).
    # shellcheck disable=SC2086
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release ${ZEMBREL_CMAKE_ARGS:-}
  fi
  cmake --build "$BUILD_DIR" -j "$(nproc)" "$@"
}

# build_project [TARGET...]: configures build/ once and builds the targets
# (everything when none are named). The whole output goes to build/build.log,
# shown when the build fails.
build_project() {
  mkdir -p "$BUILD_DIR"
  local log="$BUILD_DIR/build.log"
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  echo "[setup] building into $BUILD_DIR (the first build takes a few minutes; log: $log)"
  if ! run_logged "$log" build configure_and_build "${targets[@]}"; then
    tail -n 80 "$log" >&2
    echo "[setup] the build failed; the whole log is $log" >&2
    return 1
  fi
}

# build_variant DIR CMAKE_ARGS...: a second build of the project (sanitizers,
# fuzzers) beside the main one, configured once.
build_variant() {
  local dir=$1
  shift
  mkdir -p "$dir"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$dir/configure.log" 2>&1 || {
      cat "$dir/configure.log" >&2
      return 1
    }
  fi
  # VARIANT_TARGETS: only what the variant's checks run (default: everything).
  run_logged "$dir/build.log" "$(basename "$dir")" cmake --build "$dir" -j "$(nproc)" \
    ${VARIANT_TARGETS:+--target $VARIANT_TARGETS} || {
    tail -n 80 "$dir/build.log" >&2
    return 1
  }
}
