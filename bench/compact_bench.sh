#!/usr/bin/env bash
# Compaction benchmark: the daemon's mount against the stand-in server
# ombrind on loopback. Three figures, one line each:
#
#   copy       the pool's cluster body files copied on the same disk (cp),
#              the disk's own rate for reading and rewriting bodies;
#   compact    the server's background compaction of what deleted files
#              left (its log gives clusters, bytes reclaimed and seconds),
#              with no client writing, on 1 and on 4 threads
#              (CompactThreadCount), clusters wholly emptied (truncated);
#              then on 1 and on 4 threads clusters left half used, which it
#              must read and write again (rate: their bodies' bytes per
#              second);
#   write      the mount's write rate into a new file, once with nothing
#              else running and once while a background compaction runs.
#
# Goals: compact >= 0.5 x copy; write during compaction >= 0.7 x write alone.
# Run as root (FUSE mounts).
#
#   bench/compact_bench.sh [--mib N] [--no-build]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

mib=512
# shellcheck source=bench/mount_bench_lib.sh
. "$top/bench/mount_bench_lib.sh"
mb_mib_args "$@"
mb_build veverezu ombrind ombrind-admin
mb_setup compact_bench ""
addr=127.79.$(( $$ % 250 )).1

start_server() {
  "$bdir/tools/ombrind/ombrind" --listen "$addr" --root "$work/root" "$@" \
    >"$work/ombrind.out" 2>>"$work/ombrind.log" &
  server_pid=$!
  for _ in $(seq 300); do grep -q "listening on" "$work/ombrind.out" 2>/dev/null && break; sleep 0.1; done
}
now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / (s > 0 ? s : 1e-9) }'; }

# Random data made once, read from the page cache by every write.
head -c $(( mib << 20 )) /dev/urandom >"$work/local/data"
write_file() {  # NAME: writes the random data through the mount; prints seconds
  local t0 t1
  t0=$(now)
  dd if="$work/local/data" of="$work/mnt/$1" bs=1M status=none conv=fsync
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
# Fills the pool with N files of distinct data and deletes them.
fill_and_delete() {
  for i in $(seq 4); do
    head -c $(( mib << 18 )) /dev/urandom >"$work/mnt/junk$i"
  done
  rm -f "$work/mnt"/junk*
}
last_compaction() { grep "background compaction:" "$work/ombrind.log" | tail -1; }
wait_compaction() {  # waits for a new log line of a finished compaction
  local before=$1
  for _ in $(seq 1200); do
    [ "$(grep -c "background compaction:" "$work/ombrind.log" || true)" -gt "$before" ] && return 0
    sleep 0.5
  done
  return 1
}

start_server --compact-above 1 --release-grace-ms 300
mb_mount "$addr"

# 1. write alone
alone=$(write_file w1)
echo "write      alone           $(rate $(( mib << 20 )) "$alone") MB/s"

# MB/s of bytes reclaimed by a compaction's log line (empty when it has none).
reclaimed_rate() {
  local bytes mult
  bytes=$(sed -n 's/.*compacted, \([0-9.]*\)\([KMGT]\?\).* reclaimed in \([0-9.]*\) s.*/\1 \2 \3/p' <<<"$1")
  [ -n "$bytes" ] || return 0
  set -- $bytes
  mult=1; case "$2" in K) mult=1024 ;; M) mult=1048576 ;; G) mult=1073741824 ;; T) mult=1099511627776 ;; esac
  awk -v v="$1" -v m="$mult" -v s="$3" 'BEGIN { printf "%.1f", v * m / 1048576 / (s > 0 ? s : 1e-9) }'
}

# 2. compaction alone, on 1 and on 4 threads
compact_alone() {  # THREADS
  "$bdir/tools/ombrind-admin/ombrind-admin" --root "$work/root" pool set "CompactThreadCount=$1" >/dev/null
  local n line r
  n=$(grep -c "background compaction:" "$work/ombrind.log" || true)
  fill_and_delete
  wait_compaction "$n" || { echo "no compaction logged" >&2; exit 1; }
  line=$(last_compaction)
  echo "compact    $1 thread(s)     ${line#*background compaction: }"
  r=$(reclaimed_rate "$line")
  [ -z "$r" ] || echo "compact    reclaimed rate  $r MB/s"
}
compact_alone 1
compact_alone 4
"$bdir/tools/ombrind-admin/ombrind-admin" --root "$work/root" pool set CompactThreadCount=1 >/dev/null

# 2b. compaction that rewrites: 1 MiB files written one after another share
# clusters; every other one goes, so each cluster keeps half its data and is
# read and written again rather than truncated. The release may start more
# than one compaction; their figures are summed once none has followed for
# 5 s. The rate counts the bodies gone through: twice the bytes reclaimed.
compact_rewrite() {  # THREADS
  local n i m
  "$bdir/tools/ombrind-admin/ombrind-admin" --root "$work/root" pool set "CompactThreadCount=$1" >/dev/null
  for i in $(seq $(( mib / 2 ))); do head -c 1048576 /dev/urandom >"$work/mnt/half$1-$i"; done
  n=$(grep -c "background compaction:" "$work/ombrind.log" || true)
  for i in $(seq 1 2 $(( mib / 2 ))); do rm -f "$work/mnt/half$1-$i"; done
  wait_compaction "$n" || { echo "no compaction logged" >&2; exit 1; }
  m=-1
  while [ "$m" != "$(grep -c "background compaction:" "$work/ombrind.log")" ]; do
    m=$(grep -c "background compaction:" "$work/ombrind.log")
    sleep 5
  done
  grep "background compaction:" "$work/ombrind.log" | tail -n +$(( n + 1 )) |
    sed -n 's/.*: \([0-9]*\) clusters compacted, \([0-9.]*\)\([KMGT]\?\).* reclaimed in \([0-9.]*\) s.*/\1 \2 \3 \4/p' |
    awk -v t="$1" '{ m = $3 == "K" ? 1024 : $3 == "M" ? 1048576 : $3 == "G" ? 1073741824 : 1
           c += $1; b += $2 * m; s += $4 }
         END { printf "compact    rewrite %d thr.  %d clusters, %.1f MiB reclaimed in %.1f s\n", t, c, b / 1048576, s
               printf "compact    rewrite rate    %.1f MB/s of half-used bodies\n", 2 * b / 1048576 / (s > 0 ? s : 1e-9) }'
}
compact_rewrite 1
compact_rewrite 4
"$bdir/tools/ombrind-admin/ombrind-admin" --root "$work/root" pool set CompactThreadCount=1 >/dev/null

# 3. copy of the body files on the same disk
sync
t0=$(now)
cp -r "$work/root/pool/clusters" "$work/copy"
sync
t1=$(now)
size=$(du -sb "$work/copy" | cut -f1)
echo "copy       bodies          $(rate "$size" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')") MB/s ($size bytes)"
rm -rf "$work/copy"

# 4. write beside a background compaction
n=$(grep -c "background compaction:" "$work/ombrind.log" || true)
fill_and_delete
sleep 1  # the release's grace; the compaction starts after it
during=$(write_file w2)
echo "write      during compact  $(rate $(( mib << 20 )) "$during") MB/s"
wait_compaction "$n" || true
echo "           $(last_compaction | sed 's/.*background compaction: //')"
echo "load       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
