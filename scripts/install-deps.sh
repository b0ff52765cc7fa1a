#!/usr/bin/env bash
# Installs the Debian packages the project builds with, only those missing.
# Safe to run again; needs root (or sudo) only when something is missing.
set -euo pipefail

# libthrift-dev and thrift-compiler carry the wire protocol; Thrift's headers
# include Boost's (libboost-dev), which the package does not pull in.
# libsimdjson-dev checks the documents refserver is sent, ahead of nlohmann's parser.
# libhiredis-dev and redis-server serve the Redis target: its client library
# and the servers the suite starts itself (the package's own service is unused).
# postgresql and libpq-dev serve the PostgreSQL target (its servers are
# started by the suite, as the user postgres when it runs as root; the
# package's own cluster is unused). fuse3 and libfuse3-dev serve lossyfs, the file system layer of the power-cut
# nemesis; nftables (nft) and iproute2 (tc, ip) apply the network nemeses inside
# the runner's own network namespace. openssh-server and openssh-client serve
# the test of a server on a simulated second host, controlled over ssh (the
# package's own service is unused: the test starts an sshd of its own).
packages=(g++ cmake pkg-config libthrift-dev thrift-compiler libboost-dev nlohmann-json3-dev libsimdjson-dev libsqlite3-dev libgtest-dev
          libxml2-utils gnuplot-nox libhiredis-dev redis-server postgresql libpq-dev fuse3 libfuse3-dev
          nftables iproute2 openssh-server openssh-client)

# --with-fuzzing adds clang and its libFuzzer runtime; --with-browser adds
# Chromium for the test that opens the run's page.
for option in "$@"; do
  case "$option" in
    --with-fuzzing) packages+=(clang libclang-rt-14-dev) ;;
    --with-browser) packages+=(chromium) ;;
    *) echo "install-deps: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
