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

work=$(mktemp -d /tmp/meta_bench.XXXXXX)
addr=127.77.$(( $$ % 250 )).1
server_pid=
cleanup() {
  for m in "$work/mnt" "$work/pt"; do
    if mountpoint -q "$m" 2>/dev/null; then fusermount -u "$m" 2>/dev/null || fusermount -u -z "$m" 2>/dev/null || true; fi
  done
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/root/shares/bench" "$work/home" "$work/mnt" "$work/local" "$work/pt"
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf 'bench:%s\n' "$password" >"$work/root/users"
chmod 600 "$work/root/users"
printf 'username=bench\npassword=%s\n' "$password" >"$work/creds"
chmod 600 "$work/creds"
if [ -n "$conf" ]; then
  mkdir -p "$work/home/.config/veverezu"
  tr ';' '\n' <<<"$conf" >"$work/home/.config/veverezu/OrvantaPlugin.conf"
fi

"$bdir/tools/ombrind/ombrind" --listen "$addr" --root "$work/root" >"$work/ombrind.out" 2>"$work/ombrind.log" &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/ombrind.out" 2>/dev/null && break; sleep 0.1; done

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
