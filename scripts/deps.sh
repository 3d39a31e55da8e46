#!/bin/sh
# Installs the Debian packages the build, the tests and their real peers need,
# only those that are missing.
set -eu
PKGS="cmake ninja-build g++ pkg-config make
libssl-dev openssl zlib1g-dev libtirpc-dev rpcsvc-proto libcrypt-dev
libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-dev
rpcbind nfs-ganesha nfs-ganesha-vfs
liblz4-dev libnfs-dev libnfs-utils
libcrypt-dev"
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
