#!/usr/bin/env bash
# File data benchmark: the daemon's mount against the stand-in server
# ombrind and its deduplicating pool on loopback, beside passthrough_fs
# --null-data (the null file system: same libfuse, same mount options, data
# goes nowhere), in one run. Writes, then remounts both and reads back; the
# pool's counters before, after the writes and after the reads tell the
# bytes on the wire and the pool's growth. Last, the big files are written
# into a plain directory beside the pool, again beside the null file
# system. Run as root (FUSE mounts).
#
# --small-rows adds, in a run of its own after these, the small-file rows
# beside a pass-through of a local directory (and sshfs where it can be
# installed), each with its ratio and the load: 2,000 files of 16 KiB
# written by one writer and by eight (and read back after a remount), and
# `tar x` and `rm -rf` of a tree of about 20,000 small files made from
# /usr/include and /usr/share/doc. They are bench/meta_bench.sh's files and
# tree workloads, run on the same build.
#
#   bench/data_bench.sh [--big-mib N] [--small N] [--small-kib K] [--conf 'KEY=VALUE;...'] [--small-rows]
#                       [--no-build]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=bench/mount_bench_lib.sh
. "$top/bench/mount_bench_lib.sh"
big=256
small=1000
small_kib=16
conf=
build=1
small_rows=0
mb_args "[--big-mib N] [--small N] [--small-kib K] [--conf 'KEY=VALUE;...'] [--small-rows] [--no-build]" \
  --big-mib big --small small --small-kib small_kib --conf conf --small-rows small_rows=1 --no-build build=0 \
  -- "$@"

mb_build veverezu ombrind passthrough_fs data_bench
if [ "$small_rows" = 1 ]; then
  # Its own server, mounts and work directory; this run's follow once it
  # has cleaned up.
  VV_BENCH_BUILD_DIR=$bdir "$top/bench/meta_bench.sh" --only files,tree --no-build ${conf:+--conf "$conf"}
fi
mb_setup data_bench "$conf"
addr=127.78.$(( $$ % 250 )).1
mb_start_server "$bdir/tools/ombrind/ombrind" "$addr"

# The null file system at $work/pt.
mount_null() {
  "$bdir/bench/passthrough_fs" --null-data "$work/local" "$work/pt"
  for _ in $(seq 100); do mb_mounted "$work/pt" && break; sleep 0.1; done
}
mount_all() {
  mb_mount "$addr"
  mount_null
}

# The pool's bytes on disk and the blocklet data it received from clients
# (written as each transaction ends: read after an unmount).
counters() {
  "$bdir/tools/ombrind/ombrind" --stats --root "$work/root" |
    grep -E '^BP_STAT_(DISK|REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE|REPLICATE_BLOB_DATA_RECEIVED_SIZE) ' | tr '\n' ' '
}

# CPU seconds (user + system) of a process so far, from /proc.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat" 2>/dev/null || echo "?"
}
# Minor page faults of a process so far (fresh memory touched), from /proc.
faults_of() {
  awk '{ sub(/^.*\) /, ""); print $8 }' "/proc/$1/stat" 2>/dev/null || echo "?"
}
daemon_cpu() {
  local pid
  pid=$(pgrep -f -x ".*/veverezu -o credentials=$work/creds $addr:bench $work/mnt" | head -1)
  echo "daemon CPU seconds ($1): ${pid:+$(cpu_of "$pid")}, minor faults ${pid:+$(faults_of "$pid")};" \
    "null FUSE: $(cpu_of "$(pgrep -f -x ".*/passthrough_fs --null-data $work/local $work/pt" | head -1)")"
}

echo "pool before: $(counters)"
mount_all
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "mount options: $(grep " $work/mnt " /proc/mounts | cut -d' ' -f4)"
echo "configuration: ${conf:-none}"
start=$SECONDS
args=(--baseline "$work/pt" --candidate "$work/mnt" --big-mib "$big" --small "$small" --small-kib "$small_kib"
      --names null-fuse,veverezu --null-baseline yes)
"$bdir/bench/data_bench" "${args[@]}" --phase write
daemon_cpu writes
mb_unmount_all
echo "pool after the writes: $(counters)"
mount_all
"$bdir/bench/data_bench" "${args[@]}" --phase read
daemon_cpu reads
mb_unmount_all
echo "pool after the reads: $(counters)"
echo "server CPU seconds: $(cpu_of "$server_pid")"
# What this machine's own file system does with the same new bytes, beside
# the null file system again: a plain directory next to the pool, written
# through the page cache (no FUSE, no network, nothing synced). The pool
# puts every new byte through that page cache too: a machine slow to give
# out fresh memory slows both.
mkdir -p "$work/plain"
mount_null
"$bdir/bench/data_bench" --baseline "$work/pt" --candidate "$work/plain" --phase write --big-mib "$big" --small 0 \
  --names null-fuse,local-file --null-baseline yes
mb_unmount_all
rm -rf "$work/plain"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); whole run: $(( SECONDS - start )) s"
