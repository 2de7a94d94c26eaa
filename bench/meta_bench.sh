#!/usr/bin/env bash
# Metadata benchmark: the daemon's mount against a real ombrind on loopback,
# beside passthrough_fs over a local directory (same libfuse, same mount
# options), in one run. Run as root (FUSE mounts).
#
#   bench/meta_bench.sh [-n N] [--threads 1,8] [--conf 'KEY=VALUE;...'] [--no-build]
#
# --conf writes the daemon's OrvantaPlugin.conf (lines separated by ';'),
# e.g. --conf 'TCP_NODELAY=0' to compare with Nagle's algorithm on; by
# default the mount runs with no configuration file at all.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

n=10000
threads=1,8
conf=
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    -n) n=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --conf) conf=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 [-n N] [--threads 1,8] [--conf 'KEY=VALUE;...'] [--no-build]" >&2; exit 2 ;;
  esac
done

bdir=${VV_BENCH_BUILD_DIR:-$top/build/bench}
if [ "$build" = 1 ]; then
  export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=1
  cmake -S "$top" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVV_BENCH=ON -DVV_TESTS=OFF >/dev/null
  cmake --build "$bdir" -j "${VV_JOBS:-4}" --target veverezu ombrind passthrough_fs meta_bench >/dev/null
fi

# shellcheck source=bench/mount_bench_lib.sh
. "$top/bench/mount_bench_lib.sh"
mb_setup meta_bench "$conf"
addr=127.77.$(( $$ % 250 )).1
mb_start_server "$bdir/tools/ombrind/ombrind" "$addr"

HOME=$work/home "$bdir/app/veverezu/veverezu" -o credentials="$work/creds" "$addr:bench" "$work/mnt" \
  >"$work/veverezu.out" 2>&1
"$bdir/bench/passthrough_fs" "$work/local" "$work/pt"
for _ in $(seq 100); do
  mountpoint -q "$work/mnt" && mountpoint -q "$work/pt" && break
  sleep 0.1
done
mountpoint -q "$work/mnt" || { cat "$work/veverezu.out" >&2; exit 1; }

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "mount options: $(grep " $work/mnt " /proc/mounts | cut -d' ' -f4)"
echo "configuration: ${conf:-none}"
start=$SECONDS
"$bdir/bench/meta_bench" --baseline "$work/pt" --candidate "$work/mnt" -n "$n" --threads "$threads" \
  --names passthrough,veverezu
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); whole run ${n} entries per phase: $(( SECONDS - start )) s"
