#!/usr/bin/env bash
# The Debian package as a user gets it: built with cpack, unpacked under a
# temporary prefix, and run from an empty folder with the build tree and the
# checkout hidden (a tmpfs over each, in a mount namespace of the test's own),
# so that nothing can load from them. Checks what the loader picks (ldd, and
# the client library each program loaded as report.json records it), that the
# targets and configurations come from the installation's share folder (or
# TARNWICK_SHARE_DIR), and that the installed runner's quick suite ends as
# expected against the installed refserver and, where redis-server is
# installed, against Redis through the installed Redis client library. A
# library author's side, from the installed tree alone: the installed kit
# holds for the installed library on the installed refserver, and a small
# client library (the kit's fixture, tests/contract/broken_client.cc, copied
# in before the checkout is hidden) builds in an empty folder against the
# installed client.h and client_common/ and, where redis-server is
# installed, passes the kit, and fails it by the rule it breaks.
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
for package in libthrift libsqlite3 libsimdjson libhiredis; do
  grep -q "$package" <<<"$depends" || fail "Depends names no $package package: $depends"
done
outside=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v -e '^\./$' -e '^\./usr/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

dpkg-deb -x "$deb" "$work/root"
prefix=$work/root/usr
for program in integrity_check pinned_check mixed_rw_check crash_inserter crash_verifier replication_check \
               replica_eviction_check multi_project_stress multi_project_replication_check \
               refserver tarnwick_probe tarnwick_latency_probe tarnwick-suite tarnwick-client-check; do
  [ -x "$prefix/bin/$program" ] || fail "no $prefix/bin/$program"
  [ -f "$prefix/share/man/man1/$program.1.gz" ] || fail "no man page for $program"
done
[ -f "$prefix/include/tarnwick/client.h" ] || fail "no client.h"
for header in rules.h project_of.h retry_pauses.h calls.h; do
  [ -f "$prefix/include/tarnwick/client_common/$header" ] || fail "no client_common/$header"
done
for revision in 1 2; do
  [ -x "$prefix/lib/tarnwick/contract/tarnwick_client_check_rev$revision" ] || fail "no checker of revision $revision"
done
[ -f "$prefix/share/doc/tarnwick-suite/client-contract.md" ] || fail "no client-contract.md"
mkdir "$work/empty" "$work/own-share" "$work/own-share/targets" "$work/author"
cp "$source/tests/contract/broken_client.cc" "$work/author/"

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
[ $status = 2 ] && grep -qF "no $prefix/share/tarnwick/targets/no-such-target.json); known: external postgres redis refserver" <<<"$out" &&
  grep -q "^tarnwick-suite: " <<<"$out" || fail "status $status: $out"
set +e
out=$(TARNWICK_SHARE_DIR=$work/own-share "$prefix/bin/tarnwick-suite" --target no-such-target 2>&1); status=$?
set -e
[ $status = 2 ] && grep -qF "no $work/own-share/targets/no-such-target.json); known: external" <<<"$out" ||
  fail "TARNWICK_SHARE_DIR: status $status: $out"
# Installed, it names itself as it is typed. The help is read whole before it
# is searched: grep -q leaves at the first match, and under pipefail the
# SIGPIPE of the writer would fail the line at random.
help=$("$prefix/bin/tarnwick-suite" --help)
grep -q "^usage: tarnwick-suite \[--target" <<<"$help" || fail "--help: $help"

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

# Waits until something accepts connections on 127.0.0.1:$1.
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on 127.0.0.1:$1"
}

echo "== tarnwick-client-check --target refserver on the installed refserver"
"$prefix/bin/refserver" --listen 127.0.0.1:9107 --data-dir "$work/kit-data" >refserver-kit.log 2>&1 &
refserver_pid=$!
wait_for_port 9107
set +e
"$prefix/bin/tarnwick-client-check" --target refserver --address 127.0.0.1:9107 >kit.log 2>&1; status=$?
set -e
kill "$refserver_pid"; wait "$refserver_pid" || true
[ $status = 0 ] && [ "$(tail -n 1 kit.log)" = "client contract: holds in revisions 1 and 2" ] &&
  grep -qx "rev1 library $prefix/lib/tarnwick/client/rev1/libtarnwick-db-client.so.1" kit.log &&
  grep -qx "rev2 library $prefix/lib/tarnwick/client/rev2/libtarnwick-db-client.so.2" kit.log ||
  { cat kit.log; fail "the kit on the installed library: status $status"; }
grep " summary: " kit.log
help=$("$prefix/bin/tarnwick-client-check" --help)
grep -q "^usage: tarnwick-client-check (--library-dir" <<<"$help" || fail "kit --help: $help"

echo "== a client library built from the installed tree alone"
cd "$work/author"
for revision in 1 2; do
  mkdir -p "lib/rev$revision"
  g++ -std=c++20 -O1 -shared -fPIC -Wall -Wextra -Werror -DTARNWICK_CLIENT_REVISION=$revision \
    -I"$prefix/include/tarnwick" -Wl,-soname,libtarnwick-db-client.so.$revision \
    -o "lib/rev$revision/libtarnwick-db-client.so.$revision" broken_client.cc ||
    fail "the library of revision $revision does not build against the installed headers"
done
if command -v redis-server >/dev/null; then
  redis-server --port 9108 --bind 127.0.0.1 --save "" --appendonly no --dir "$work/author" >redis.log 2>&1 &
  redis_pid=$!
  wait_for_port 9108
  set +e
  "$prefix/bin/tarnwick-client-check" --library-dir lib/rev1 --library-dir lib/rev2 --address 127.0.0.1:9108 \
    >author-kit.log 2>&1; status=$?
  TARNWICK_BROKEN_CLIENT=get-throws-on-missing "$prefix/bin/tarnwick-client-check" --library-dir lib/rev1 \
    --library-dir lib/rev2 --address 127.0.0.1:9108 >broken-kit.log 2>&1; broken_status=$?
  set -e
  kill "$redis_pid"; wait "$redis_pid" || true
  [ $status = 0 ] && [ "$(tail -n 1 author-kit.log)" = "client contract: holds in revisions 1 and 2" ] &&
    grep -qx "rev1 library $work/author/lib/rev1/libtarnwick-db-client.so.1" author-kit.log ||
    { cat author-kit.log; fail "the kit on the author'"'"'s library: status $status"; }
  grep " summary: " author-kit.log
  [ $broken_status = 1 ] && [ "$(tail -n 1 broken-kit.log)" = "client contract: does not hold: get-missing-is-empty" ] ||
    { cat broken-kit.log; fail "the kit on the broken library: status $broken_status"; }
  tail -n 1 broken-kit.log
else
  echo "== no redis-server: the author'"'"'s library is built, not checked"
fi
'
echo "== the installed suite ran from the package alone"
