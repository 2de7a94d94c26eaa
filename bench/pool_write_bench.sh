#!/usr/bin/env bash
# The pool's own cost of small files: N files of K KiB (distinct random
# bytes) written through a mount of the daemon, one writer, each closed
# (not fsynced); after the server's commit interval the pool's counters
# tell the bytes it wrote and read of its files (BP_STAT_WRITE_BYTES,
# BP_STAT_READ_BYTES) and how much it grew (BP_STAT_DISK, and du of the
# pool directory), each per byte stored. Run as root (FUSE mount).
#
#   bench/pool_write_bench.sh [--files N] [--kib K] [--commit-interval S] [--no-build]
#
# VV_BENCH_BUILD_DIR picks another build (a test build counts the same
# bytes, only slower).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

files=2000
kib=16
interval=5
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --kib) kib=$2; shift 2 ;;
    --commit-interval) interval=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 [--files N] [--kib K] [--commit-interval S] [--no-build]" >&2; exit 2 ;;
  esac
done

# shellcheck source=bench/mount_bench_lib.sh
. "$top/bench/mount_bench_lib.sh"
mb_build veverezu ombrind
mb_setup pool_write_bench ""
addr=127.79.$(( $$ % 250 )).1
"$bdir/tools/ombrind/ombrind" --listen "$addr" --root "$work/root" --commit-interval "$interval" \
  >"$work/ombrind.out" 2>"$work/ombrind.log" &
server_pid=$!
for _ in $(seq 300); do grep -q "listening on" "$work/ombrind.out" 2>/dev/null && break; sleep 0.1; done

counter() {
  "$bdir/tools/ombrind/ombrind" --stats --root "$work/root" | awk -v k="$1" '$1 == k { print $2 }'
}
pool_du() { du -sb "$work/root/pool" | cut -f1; }

HOME=$work/home "$bdir/app/veverezu/veverezu" -o credentials="$work/creds" "$addr:bench" "$work/mnt" \
  >"$work/veverezu.out" 2>&1
for _ in $(seq 300); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
mountpoint -q "$work/mnt" || { cat "$work/veverezu.out" >&2; exit 1; }

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# One warm file: the data connection and the pool's first cluster.
head -c $(( kib * 1024 )) /dev/urandom >"$work/mnt/warm"
sleep $(( interval + 2 ))
w0=$(counter BP_STAT_WRITE_BYTES); r0=$(counter BP_STAT_READ_BYTES); d0=$(counter BP_STAT_DISK); u0=$(pool_du)
start=$SECONDS
mkdir "$work/mnt/small"
for i in $(seq "$files"); do head -c $(( kib * 1024 )) /dev/urandom >"$work/mnt/small/f$i"; done
took=$(( SECONDS - start ))
# The last files' headers, states and statistics reach the pool's files
# with the next commit.
sleep $(( interval + 2 ))
w1=$(counter BP_STAT_WRITE_BYTES); r1=$(counter BP_STAT_READ_BYTES); d1=$(counter BP_STAT_DISK); u1=$(pool_du)
stored=$(( files * kib * 1024 ))
awk -v n="$files" -v k="$kib" -v t="$took" -v s="$stored" -v w=$(( w1 - w0 )) -v r=$(( r1 - r0 )) \
  -v d=$(( d1 - d0 )) -v u=$(( u1 - u0 )) 'BEGIN {
  printf "%d files of %d KiB in %d s: pool wrote %d bytes (%.2f per byte stored), read %d (%.2f), grew %d by its counter (%.2fx), %d by du (%.2fx)\n",
    n, k, t, w, w / s, r, r / s, d, d / s, u, u / s }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
