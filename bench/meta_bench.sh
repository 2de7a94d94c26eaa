#!/usr/bin/env bash
# Small files, listings, metadata and random I/O: the daemon's mount against
# a real ombrind on loopback, beside passthrough_fs over a local directory
# (same libfuse, same mount options) and, where sshfs and openssh-server can
# be installed, sshfs over loopback, in one run. Run as root (FUSE mounts).
#
#   bench/meta_bench.sh [-n N] [--threads 1,8] [--files N] [--list N] [--tree N]
#                       [--fio-seconds S] [--only WORKLOADS] [--no-sshfs]
#                       [--conf 'KEY=VALUE;...'] [--no-build]
#
# Workloads (--only takes a comma list of them; all by default):
#   files  N files of 16 KiB (--files, 2000) written by one writer and by
#          eight, each timing including the closes; read back after a
#          remount of every side
#   list   `ls -l` and `find -ls` of a directory of N entries (--list,
#          10000), cold (just after a remount) and warm (at once again)
#   tree   `tar x` and `rm -rf` of a tree of about N small files (--tree,
#          20000) taken at run time from /usr/include, /usr/share/doc and,
#          to reach N, more of /usr/share
#   meta   meta_bench: N mkdir, stat, rename, listing, rmdir (-n, 10000) on
#          each thread count of --threads
#   fio    fio 4 KiB random writes, then random reads, over a 1 GiB file with
#          four jobs for S seconds each (--fio-seconds, 30): IOPS and the
#          slowest single request
#
# Each line says the rate on each side, its ratio to the pass-through and
# the machine's load (one-minute average) when the line was measured.
# sshd, when used, listens on 127.0.0.1 only and is stopped at the end;
# installing sshfs, openssh-server and fio is this script's doing, the
# project does not need them.
#
# --conf writes the daemon's OrvantaPlugin.conf (lines separated by ';'),
# e.g. --conf 'TCP_NODELAY=0' to compare with Nagle's algorithm on; by
# default the mount runs with no configuration file at all.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

n=10000
threads=1,8
files=2000
list=10000
tree=20000
fio_seconds=30
only=files,list,tree,meta,fio
sshfs=1
conf=
build=1
usage="usage: $0 [-n N] [--threads 1,8] [--files N] [--list N] [--tree N] [--fio-seconds S] [--only WORKLOADS] [--no-sshfs] [--conf 'KEY=VALUE;...'] [--no-build]"
while [ $# -gt 0 ]; do
  case "$1" in
    -n) n=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --list) list=$2; shift 2 ;;
    --tree) tree=$2; shift 2 ;;
    --fio-seconds) fio_seconds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --no-sshfs) sshfs=0; shift ;;
    --conf) conf=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
wants() { [[ ",$only," == *",$1,"* ]]; }

# shellcheck source=bench/mount_bench_lib.sh
. "$top/bench/mount_bench_lib.sh"
mb_build veverezu ombrind passthrough_fs meta_bench data_bench

need_packages=()
if wants fio && ! command -v fio >/dev/null; then need_packages+=(fio); fi
if [ "$sshfs" = 1 ] && ! { command -v sshfs && [ -x /usr/sbin/sshd ]; } >/dev/null; then
  need_packages+=(sshfs openssh-server)
fi
if [ ${#need_packages[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need_packages[@]}" >/dev/null 2>&1 ||
    echo "could not install ${need_packages[*]}; going on without them" >&2
fi
if [ "$sshfs" = 1 ] && ! { command -v sshfs && [ -x /usr/sbin/sshd ]; } >/dev/null; then sshfs=0; fi
if wants fio && ! command -v fio >/dev/null; then only=${only//fio/}; fi

mb_setup meta_bench "$conf"
addr=127.77.$(( $$ % 250 )).1
mb_start_server "$bdir/tools/ombrind/ombrind" "$addr"
sides=(pt mnt)
names=(pass-through veverezu)
if [ "$sshfs" = 1 ]; then
  mb_start_sshd
  sides+=(ssh)
  names+=(sshfs)
fi

mount_all() {
  HOME=$work/home "$bdir/app/veverezu/veverezu" -o credentials="$work/creds" "$addr:bench" "$work/mnt" \
    >"$work/veverezu.out" 2>&1
  "$bdir/bench/passthrough_fs" "$work/local" "$work/pt"
  if [ "$sshfs" = 1 ]; then mb_mount_sshfs; fi
  for _ in $(seq 100); do
    mountpoint -q "$work/mnt" && mountpoint -q "$work/pt" && break
    sleep 0.1
  done
  mountpoint -q "$work/mnt" || { cat "$work/veverezu.out" >&2; exit 1; }
}
remount_all() { mb_unmount_all; mount_all; }

# Seconds a command takes, to the microsecond.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

# One line of the table: what, unit, then one rate per side.
row() {
  local what=$1 unit=$2
  shift 2
  awk -v what="$what" -v unit="$unit" -v ssh="$sshfs" -v load="$(load)" 'BEGIN {
    base = ARGV[1]; mount = ARGV[2]
    line = sprintf("%-34s %11.1f %11.1f %-9s ratio %5.2f", what, base, mount, unit, base > 0 ? mount / base : 0)
    if (ssh == 1) line = line sprintf("   sshfs %11.1f  mount/sshfs %5.2f", ARGV[3], ARGV[3] > 0 ? mount / ARGV[3] : 0)
    print line sprintf("   load %s", load)
  }' "$@"
}
load() { cut -d' ' -f1 /proc/loadavg; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0 ? n / s : 0) }'; }
ls_l() { ls -l "$1"; }
find_ls() { find "$1" -ls; }

mount_all
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "mount options: $(grep " $work/mnt " /proc/mounts | cut -d' ' -f4)"
echo "configuration: ${conf:-none}"
echo "sides: ${names[*]}"
start=$SECONDS
printf '%-34s %11s %11s\n' "" "${names[0]}" "${names[1]}"

# One line of small files: PHASE (write or read) with W threads on every side.
small_files_row() {
  local r=() s
  for s in "${sides[@]}"; do
    r+=("$("$bdir/bench/data_bench" --side "$work/$s" --phase "$1" --small "$files" --writers "$2" \
      --small-dir "w$2" | sed -n 's/^files\/s //p')")
  done
  row "$files x 16 KiB $1, $2 thread(s)" files/s "${r[@]}"
}

if wants files; then
  for w in 1 8; do small_files_row write $w; done
  remount_all
  for w in 1 8; do small_files_row read $w; done
  for s in "${sides[@]}"; do rm -rf "$work/$s/w1" "$work/$s/w8"; done
fi

if wants list; then
  for s in "${sides[@]}"; do
    mkdir "$work/$s/list"
    (cd "$work/$s/list" && seq -f 'entry%g' "$list" | xargs touch)
  done
  for cmd in ls_l find_ls; do
    remount_all
    cold=() warm=()
    for s in "${sides[@]}"; do
      cold+=("$(rate "$list" "$(seconds $cmd "$work/$s/list")")")
      warm+=("$(rate "$list" "$(seconds $cmd "$work/$s/list")")")
    done
    what=$([ $cmd = ls_l ] && echo "ls -l" || echo "find -ls")
    row "$what of $list entries, cold" entries/s "${cold[@]}"
    row "$what of $list entries, warm" entries/s "${warm[@]}"
  done
  for s in "${sides[@]}"; do rm -rf "$work/$s/list"; done
fi

if wants tree; then
  # Small files first from the two trees a developer copies, then from the
  # rest of /usr/share until there are enough.
  { find /usr/include /usr/share/doc /usr/share -xdev -type f -size -64k 2>/dev/null || true; } |
    awk -v n="$tree" '!seen[$0]++ { print; if (++kept == n) exit }' >"$work/tree.list"
  tar cf "$work/tree.tar" --no-recursion -T "$work/tree.list" 2>/dev/null || true
  entries=$(tar tf "$work/tree.tar" | wc -l)
  echo "tree: $entries files, $(du -m "$work/tree.tar" | cut -f1) MiB"
  x=() d=()
  for s in "${sides[@]}"; do
    mkdir "$work/$s/tree"
    x+=("$(rate "$entries" "$(seconds tar xf "$work/tree.tar" -C "$work/$s/tree")")")
  done
  remount_all
  for s in "${sides[@]}"; do
    d+=("$(rate "$entries" "$(seconds rm -rf "$work/$s/tree")")")
  done
  row "tar x of $entries files" files/s "${x[@]}"
  row "rm -rf of them after a remount" files/s "${d[@]}"
fi

# meta_bench's own lines, each with the load when it was printed.
with_load() { while IFS= read -r line; do printf '%s   load %s\n' "$line" "$(load)"; done; }
if wants meta; then
  "$bdir/bench/meta_bench" --baseline "$work/pt" --candidate "$work/mnt" -n "$n" --threads "$threads" \
    --names pass-through,veverezu | with_load
  if [ "$sshfs" = 1 ]; then
    "$bdir/bench/meta_bench" --baseline "$work/pt" --candidate "$work/ssh" -n "$n" --threads "$threads" \
      --names pass-through,sshfs | with_load
  fi
fi

if wants fio; then
  iops_w=() lat_w=() iops_r=() lat_r=()
  for i in "${!sides[@]}"; do
    s=${sides[$i]}
    for rw in randwrite randread; do
      fio --name=rand --directory="$work/$s" --filename=fio.dat --size=1g --bs=4k --rw=$rw --numjobs=4 \
        --ioengine=psync --time_based --runtime="$fio_seconds" --group_reporting --output-format=json \
        >"$work/fio.json" 2>"$work/fio.err" &
      fio_pid=$!
      # Laying out the file comes first; a side that hangs (sshfs has) is
      # reported as 0 once the run is far past its time.
      for _ in $(seq $(( fio_seconds + 600 ))); do kill -0 $fio_pid 2>/dev/null || break; sleep 1; done
      if kill -0 $fio_pid 2>/dev/null; then
        echo "fio $rw on ${names[$i]} did not end; counted as 0" >&2
        if [ "$s" = ssh ]; then kill -9 "$sshfs_pid" 2>/dev/null || true; fi
        kill -9 $fio_pid 2>/dev/null || true
      fi
      wait $fio_pid || { cat "$work/fio.err" >&2; echo '{}' >"$work/fio.json"; }
      read -r iops maxms < <(python3 -c '
import json, sys
j = json.load(open(sys.argv[1])); k = sys.argv[2]
job = (j.get("jobs") or [{}])[0].get(k, {})
print("%.1f %.1f" % (job.get("iops", 0), job.get("clat_ns", {}).get("max", 0) / 1e6))' "$work/fio.json" \
        "$([ $rw = randwrite ] && echo write || echo read)")
      if [ $rw = randwrite ]; then iops_w+=("$iops"); lat_w+=("$maxms"); else iops_r+=("$iops"); lat_r+=("$maxms"); fi
    done
    rm -f "$work/$s/fio.dat" 2>/dev/null || true
  done
  row "fio 4 KiB random write, 4 jobs" IOPS "${iops_w[@]}"
  row "  slowest single write" ms "${lat_w[@]}"
  row "fio 4 KiB random read, 4 jobs" IOPS "${iops_r[@]}"
  row "  slowest single read" ms "${lat_r[@]}"
fi

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); whole run: $(( SECONDS - start )) s"
