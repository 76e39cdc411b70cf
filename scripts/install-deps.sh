#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the engine need.
# Idempotent: installs only what is missing and refreshes the package lists only then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache lld git
  libsqlite3-dev sqlite3 libzstd-dev zstd nlohmann-json3-dev libtomlplusplus-dev
  libboost1.81-dev libfmt-dev libssl-dev uuid-dev libicu-dev
  libzip-dev libdeflate-dev libpoppler-cpp-dev libturbojpeg0-dev libpng-dev libsndfile1-dev
  libsimdjson-dev libeigen3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  ffmpeg curl fonts-dejavu-core fonts-dejavu-extra fonts-liberation fonts-wqy-microhei
  python3 python3-jieba python3-numpy python3-onnx python3-blurhash python3-pil
  espeak-ng sox
  python3-openpyxl libxml2-utils libreoffice-calc-nogui
  debian-archive-keyring
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# scripts/fetch-runtimes.sh packs npm tarballs; any npm will do (Debian's, or one that came with nodejs).
if ! command -v npm >/dev/null; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
