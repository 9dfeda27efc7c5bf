# Sourced by scripts/test and scripts/demo: installs the Debian packages the
# project needs when they are missing, then configures and builds into build/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR="$ROOT/build"
PY=/usr/bin/python3

PACKAGES=(
  g++ cmake make pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libsecp256k1-dev libssl-dev
  libargon2-dev libgtest-dev
  python3 python3-pytest python3-aiohttp python3-argon2 python3-cryptography
  ocl-icd-libopencl1 opencl-c-headers pocl-opencl-icd
  clang libclang-rt-14-dev
)

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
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

# Quiet unless it fails: the output goes to build/build.log, shown on failure.
build_project() {
  mkdir -p "$BUILD_DIR"
  local log="$BUILD_DIR/build.log"
  echo "[setup] building into $BUILD_DIR (the first build takes a few minutes; log: $log)"
  {
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
      cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release
    fi
    cmake --build "$BUILD_DIR" -j "$(nproc)"
  } > "$log" 2>&1 || {
    tail -n 80 "$log" >&2
    echo "[setup] the build failed; the whole log is $log" >&2
    return 1
  }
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
  cmake --build "$dir" -j "$(nproc)" > "$dir/build.log" 2>&1 || {
    tail -n 80 "$dir/build.log" >&2
    return 1
  }
}
