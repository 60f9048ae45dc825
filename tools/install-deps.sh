#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -eu
pkgs=(clang lld llvm cmake ninja-build g++ make python3 libgtest-dev libgmock-dev
      qemu-system-arm qemu-efi-aarch64 seabios mtools gdisk dosfstools fonts-jetbrains-mono
      libbenchmark-dev libclang-rt-14-dev)
# seabios ships vgabios-ramfb.bin, the option ROM QEMU loads for -device ramfb.
pkgs+=("$@")  # extra packages a target asks for (make bench: gforth)
missing=()
for p in "${pkgs[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$st" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
