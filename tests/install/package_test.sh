#!/usr/bin/env bash
# The Debian package as a user gets it: built with cpack, unpacked under a
# temporary prefix, and run from an empty folder with the build tree and the
# checkout hidden (a tmpfs over each, in a mount namespace of the test's own),
# so that nothing can load from them. Checks what the loader picks (ldd, and
# the client library each program loaded as report.json records it), that the
# targets and configurations come from the installation's share folder (or
# TARNWICK_SHARE_DIR), and that the installed runner's quick suite ends as
# expected against the installed refserver and, where redis-server is
# installed, against Redis through the installed Redis client library.
#
# Usage: package_test.sh BUILD_DIR SOURCE_DIR CPACK. Needs root (unshare).
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
cpack=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root for unshare -n -m"

work=$(mktemp -d /tmp/tarnwick-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== cpack -G DEB"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/package/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
dpkg-deb --field "$deb" Package Version Depends Recommends
depends=$(dpkg-deb --field "$deb" Depends)
for package in 'libgrpc++' libprotobuf libsqlite3 libhiredis; do
  grep -q "$package" <<<"$depends" || fail "Depends names no $package package: $depends"
done
outside=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v -e '^\./$' -e '^\./usr/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

dpkg-deb -x "$deb" "$work/root"
prefix=$work/root/usr
for program in integrity_check pinned_check mixed_rw_check crash_inserter crash_verifier replication_check \
               replica_eviction_check multi_project_stress multi_project_replication_check \
               refserver tarnwick_probe tarnwick-suite; do
  [ -x "$prefix/bin/$program" ] || fail "no $prefix/bin/$program"
  [ -f "$prefix/share/man/man1/$program.1.gz" ] || fail "no man page for $program"
done
[ -f "$prefix/include/tarnwick/client.h" ] || fail "no client.h"
mkdir "$work/empty" "$work/own-share" "$work/own-share/targets"

# Everything below runs in namespaces of its own: loopback only (the fixed
# ports 9005 and 9006), a tmpfs on the fixed crash-log folder, and a tmpfs
# over the build tree and the checkout.
mkdir -p /tmp/tarnwick-loadtest-crash
export build source prefix work
unshare -n -m --propagation private bash -euo pipefail -c '
fail() { echo "FAIL: $*" >&2; exit 1; }
ip link set lo up
mount -t tmpfs none /tmp/tarnwick-loadtest-crash
mount -t tmpfs none "$build"
mount -t tmpfs none "$source"
cd "$work/empty"

echo "== ldd of every installed program"
for binary in "$prefix"/bin/*; do
  libraries=$(ldd "$binary")
  ! grep -q "not found" <<<"$libraries" || fail "$binary: $(grep "not found" <<<"$libraries")"
  ! grep -qF -e "$build" -e "$source" <<<"$libraries" || fail "$binary loads from the build tree: $libraries"
  client=$(grep -o "libtarnwick-db-client\.so\.[0-9] => [^ ]*" <<<"$libraries" || true)
  [ -n "$client" ] || continue
  revision=$(sed "s/^libtarnwick-db-client\.so\.\([0-9]\).*/\1/" <<<"$client")
  [ "$(realpath "${client##* }")" = "$prefix/lib/tarnwick/client/rev$revision/libtarnwick-db-client.so.$revision" ] ||
    fail "$binary: $client"
  echo "$(basename "$binary"): $client"
done

echo "== targets and configurations from the share folder"
set +e
out=$("$prefix/bin/tarnwick-suite" --target no-such-target 2>&1); status=$?
set -e
[ $status = 2 ] && grep -qF "no $prefix/share/tarnwick/targets/no-such-target.json); known: external redis refserver" <<<"$out" &&
  grep -q "^tarnwick-suite: " <<<"$out" || fail "status $status: $out"
set +e
out=$(TARNWICK_SHARE_DIR=$work/own-share "$prefix/bin/tarnwick-suite" --target no-such-target 2>&1); status=$?
set -e
[ $status = 2 ] && grep -qF "no $work/own-share/targets/no-such-target.json); known: external" <<<"$out" ||
  fail "TARNWICK_SHARE_DIR: status $status: $out"
# Installed, it names itself as it is typed.
"$prefix/bin/tarnwick-suite" --help | grep -q "^usage: tarnwick-suite \[--target" || fail "--help"

# The clientLibrary of every program in the run folder under $1 must be $2/libtarnwick-db-client.so.N.
check_loaded() {
  reports=("$1"/run-*/report.json)
  [ ${#reports[@]} = 1 ] && [ -f "${reports[0]}" ] || fail "no single report.json under $1"
  loaded=$(grep -o "\"clientLibrary\": *\"[^\"]*\"" "${reports[0]}" | sed "s/.*=> //; s/\"$//")
  [ -n "$loaded" ] || fail "no clientLibrary in ${reports[0]}"
  for library in $loaded; do
    [[ "$(realpath "$library")" == "$2"/rev[12]/libtarnwick-db-client.so.[12] ]] || fail "loaded $library, not from $2"
    echo "loaded $library"
  done
}

# pinned_check reads refserver'"'"'s pinned configuration from the share folder and
# loads revision 1; multi_project_replication_check runs a leader and a
# follower and loads revision 2. Both are short in a quick run.
echo "== tarnwick-suite --quick (refserver) from an empty folder"
"$prefix/bin/tarnwick-suite" --quick --only pinned_check,multi_project_replication_check >suite.log 2>&1 ||
  { cat suite.log; fail "the quick suite did not end as expected"; }
tail -n 11 suite.log
check_loaded results "$prefix/lib/tarnwick/client"

if command -v redis-server >/dev/null; then
  echo "== tarnwick-suite --target redis --quick"
  "$prefix/bin/tarnwick-suite" --target redis --quick --only integrity_check --results redis-results >redis.log 2>&1 ||
    { cat redis.log; fail "the quick suite on Redis did not end as expected"; }
  tail -n 8 redis.log
  check_loaded redis-results "$prefix/lib/tarnwick/backends/redis"
else
  echo "== no redis-server: the Redis target is not run"
fi
'
echo "== the installed suite ran from the package alone"
