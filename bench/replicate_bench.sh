#!/usr/bin/env bash
# Replication benchmark: two stand-in servers (ombrind) on loopback, each
# with its own pool; files are stored through the daemon's mount on the
# first, then pushed to the second with `ombrind-admin replicate`. Lines:
#
#   store      the mount's write rate into the source (the BLOB store the
#              push is measured against);
#   push new   push of the BLOBs of new random data: MB/s and bytes on the
#              wire per byte of the BLOBs;
#   push dup   push of a BLOB 99 % the same as one the target holds: bytes
#              on the wire as a share of its length.
#
# Goals: push new >= 0.8 x store; push dup <= 2 % of its length on the wire.
# Run as root (FUSE mounts).
#
#   bench/replicate_bench.sh [--mib N] [--no-build]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

mib=256
# shellcheck source=bench/mount_bench_lib.sh
. "$top/bench/mount_bench_lib.sh"
mb_mib_args "$@"
mb_build veverezu ombrind ombrind-admin
mb_setup replicate_bench ""
net=127.81.$(( $$ % 250 ))
src=$net.1
dst=$net.2
admin="$bdir/tools/ombrind-admin/ombrind-admin"

mkdir -p "$work/target/files" "$work/root/files"
cp "$work/root/users" "$work/target/users"
echo "$dst" >"$work/root/replication_targets.txt"
"$bdir/tools/ombrind/ombrind" --listen "$dst" --root "$work/target" >"$work/target.out" 2>"$work/target.log" &
target_pid=$!
trap 'kill $target_pid 2>/dev/null || true; wait $target_pid 2>/dev/null || true; mb_cleanup' EXIT
mb_start_server "$bdir/tools/ombrind/ombrind" "$src"
for _ in $(seq 300); do grep -q "listening on" "$work/target.out" 2>/dev/null && break; sleep 0.1; done

now() { date +%s.%N; }
tags() { "$admin" --root "$work/root" list --json | grep -o '"tag": "[0-9A-F]*"' | cut -d'"' -f4 | sort; }
# Pushes the BLOBs named; prints seconds, bytes of the BLOBs, bytes sent.
push() {
  local t0 t1 out
  t0=$(now)
  out=$("$admin" --root "$work/root" replicate --to-root "$work/target" "$@")
  t1=$(now)
  awk -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" '
    / -> / { n = split($0, f, " "); sent += substr(f[n - 1], 2) }
    END { printf "%s %d\n", s, sent }' <<<"$out"
}

# Random data made once, read from the page cache by every write.
head -c $((mib * 1048576)) /dev/urandom >"$work/local/new.bin"
cp "$work/local/new.bin" "$work/local/dup.bin"
# 1 % of the copy changed, in 64 KiB runs spread over it.
runs=$(( mib * 16 / 100 + 1 ))
for i in $(seq 0 $((runs - 1))); do
  dd if=/dev/urandom of="$work/local/dup.bin" bs=65536 count=1 seek=$(( i * mib * 16 / runs )) conv=notrunc \
    status=none
done
cat "$work/local/new.bin" "$work/local/dup.bin" >/dev/null

mb_mount "$src"
t0=$(now)
cp "$work/local/new.bin" "$work/mnt/new.bin"
sync -f "$work/mnt/new.bin" 2>/dev/null || true
t1=$(now)
mb_unmount_all
store=$(awk -v b=$((mib * 1048576)) -v a="$t0" -v c="$t1" 'BEGIN { printf "%.1f", b / 1048576 / (c - a) }')
echo "store      $store MB/s ($mib MiB through the mount)"

new_tags=$(tags)
read -r secs sent <<<"$(push $new_tags)"
awk -v b=$((mib * 1048576)) -v s="$secs" -v w="$sent" -v st="$store" 'BEGIN {
  r = b / 1048576 / s
  printf "push new   %.1f MB/s, %.3f bytes on the wire per byte (goal >= %.1f MB/s: %s)\n", r, w / b, 0.8 * st,
         (r >= 0.8 * st ? "met" : "missed") }'

mb_mount "$src"
cp "$work/local/dup.bin" "$work/mnt/dup.bin"
mb_unmount_all
dup_tags=$(comm -13 <(echo "$new_tags") <(tags))
read -r secs sent <<<"$(push $dup_tags)"
awk -v b=$((mib * 1048576)) -v w="$sent" 'BEGIN {
  printf "push dup   %d bytes on the wire, %.2f %% of its length (goal <= 2 %%: %s)\n", w, 100 * w / b,
         (w <= 0.02 * b ? "met" : "missed") }'
