#!/usr/bin/env bash
# Pool space and ingest speed per compression, beside borg, in one run.
# Three versions of a real tree are made now: v1 a copy of the source
# directories, v2 the same with the files of one subdirectory edited in
# place (a span in the middle of each rewritten, sizes kept), v3 that plus
# files added; each is tarred. The three tars go through the mount, in
# order, into a fresh pool once per compression a pool can be made with;
# then borg create (compression lz4, its default) takes the same tars into
# a fresh repository. Per version and in total: the pool's growth on disk,
# the unique bytes (after deduplication, before compression), their
# compression factor (unique bytes / growth), the ingest rate (copy and
# unmount, which finishes the store) and the CPU seconds of ombrind and of
# the daemon; for borg its repository's growth, its unique bytes and
# compression factor (as borg info counts them) and its CPU seconds. Run as root (FUSE mounts); borgbackup is
# installed from the Debian archive when missing (outside any network
# namespace; --no-borg leaves it out).
#
#   bench/compress_bench.sh [--src DIR]... [--edit SUBDIR] [--add DIR] [--coders LIST]
#                           [--no-borg] [--no-build]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=bench/mount_bench_lib.sh
. "$top/bench/mount_bench_lib.sh"
srcs=()
edit=
add=
coders="LZJB,None,Toofast,FastGZip,GZip,BZip2"
borg=1
build=1
mb_args "[--src DIR]... [--edit SUBDIR] [--add DIR] [--coders LIST] [--no-borg] [--no-build]" \
  --src srcs+ --edit edit --add add --coders coders --no-borg borg=0 --no-build build=0 -- "$@"
[ ${#srcs[@]} -gt 0 ] || srcs=(/usr/include /usr/share/doc)
# The edited subdirectory, relative to the first source; the added files.
edit=${edit:-linux}
add=${add:-/usr/share/perl5}
if [ "$borg" = 1 ] && ! command -v borg >/dev/null; then
  apt-get install -y -q borgbackup >/dev/null || { echo "cannot install borgbackup (try --no-borg)" >&2; exit 1; }
fi

mb_build veverezu ombrind
mb_setup compress_bench ""
addr=127.79.$(( $$ % 250 )).1
ombrind=$bdir/tools/ombrind/ombrind
# The trees and tars live in memory: the disk then sees only the pool.
data=$(mktemp -d /dev/shm/compress_bench.XXXXXX)
trap 'mb_cleanup; rm -rf "$data"' EXIT

# v1, v2 (in-place edits of one subdirectory), v3 (files added).
mkdir -p "$data/v1"
for s in "${srcs[@]}"; do cp -a "$s" "$data/v1/"; done
first=$(basename "${srcs[0]}")
cp -a "$data/v1" "$data/v2"
edited=$(python3 - "$data/v2/$first/$edit" <<'EOF'
import os, sys
changed = 0
for root, _, files in os.walk(sys.argv[1]):
    for f in sorted(files):
        p = os.path.join(root, f)
        if os.path.islink(p) or os.path.getsize(p) < 1024:
            continue
        size = os.path.getsize(p)
        n = min(256, size // 4)
        with open(p, "r+b") as fh:
            fh.seek(size // 2)
            span = fh.read(n)
            fh.seek(size // 2)
            fh.write(bytes(c ^ 0x20 if 0x41 <= (c & 0xDF) <= 0x5A else c for c in span))
        changed += n
print(changed)
EOF
)
cp -a "$data/v2" "$data/v3"
cp -a "$add" "$data/v3/$first/$(basename "$add")-added"
for v in 1 2 3; do tar -C "$data/v$v" -cf "$data/v$v.tar" .; rm -rf "$data/v$v"; done

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "sources: ${srcs[*]}; v2: $edited bytes edited in place in $first/$edit; v3: $add added"
for v in 1 2 3; do echo "v$v.tar: $(stat -c %s "$data/v$v.tar") bytes"; done

cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0
}
stat_of() { "$ombrind" --stats --root "$work/root" | awk -v n="$1" '$1 == n { print $2 }'; }
pool_bytes() { du -sb "$work/root/pool" | cut -f1; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
line() { printf '%-9s %-6s %10s %10s %7s %8s %8s %8s\n' "$@"; }
# Unique bytes before compression: the serialised blocklets less their
# 4-byte length prefixes.
unique_now() {
  echo $(( $(stat_of BP_STAT_SERIALISED_PRE_DATA_BYTES) - 4 * $(stat_of BP_STAT_DATA_BLOCKLETS) ))
}

users=$(cat "$work/root/users")
line coder version growth_MB unique_MB factor MB/s srv_cpu dmn_cpu
for coder in ${coders//,/ }; do
  # A fresh root and pool for each coder.
  rm -rf "$work/root"
  mkdir -p "$work/root/shares/bench"
  printf '%s\n' "$users" >"$work/root/users"
  chmod 600 "$work/root/users"
  mb_start_server "$ombrind" "$addr" --pool-compression "$coder"
  tot_stored=0 tot_unique=0 tot_bytes=0 tot_secs=0 tot_srv=0 tot_dmn=0
  for v in 1 2 3; do
    before_pool=$(pool_bytes) before_unique=$(unique_now) before_srv=$(cpu_of "$server_pid")
    mb_mount "$addr"
    dpid=$(pgrep -f -x ".*/veverezu -o credentials=$work/creds $addr:bench $work/mnt" | head -1)
    start=$(date +%s.%N)
    cp "$data/v$v.tar" "$work/mnt/v$v.tar"
    dmn=$(cpu_of "$dpid")
    mb_unmount_all
    secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    srv=$(awk -v a="$before_srv" -v b="$(cpu_of "$server_pid")" 'BEGIN { printf "%.2f", b - a }')
    stored=$(( $(pool_bytes) - before_pool ))
    unique=$(( $(unique_now) - before_unique ))
    bytes=$(stat -c %s "$data/v$v.tar")
    line "$coder" "v$v" "$(mb "$stored")" "$(mb "$unique")" "$(ratio "$unique" "$stored")" \
      "$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')" "$srv" "$dmn"
    tot_stored=$(( tot_stored + stored )) tot_unique=$(( tot_unique + unique )) tot_bytes=$(( tot_bytes + bytes ))
    tot_secs=$(awk -v a="$tot_secs" -v b="$secs" 'BEGIN { print a + b }')
    tot_srv=$(awk -v a="$tot_srv" -v b="$srv" 'BEGIN { print a + b }')
    tot_dmn=$(awk -v a="$tot_dmn" -v b="$dmn" 'BEGIN { print a + b }')
  done
  line "$coder" total "$(mb "$tot_stored")" "$(mb "$tot_unique")" "$(ratio "$tot_unique" "$tot_stored")" \
    "$(awk -v b="$tot_bytes" -v s="$tot_secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')" "$tot_srv" "$tot_dmn"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done

if [ "$borg" = 1 ]; then
  export BORG_BASE_DIR=$work/borghome BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
  borg init -e none "$work/borg"
  tot_stored=0 tot_bytes=0 tot_secs=0 tot_cpu=0
  for v in 1 2 3; do
    before=$(du -sb "$work/borg" | cut -f1)
    start=$(date +%s.%N)
    cpu=$( { TIMEFORMAT='%U %S'; time borg create --compression lz4 "$work/borg::v$v" "$data/v$v.tar" >/dev/null; } 2>&1 |
           awk '{ printf "%.2f", $1 + $2 }')
    secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    stored=$(( $(du -sb "$work/borg" | cut -f1) - before ))
    bytes=$(stat -c %s "$data/v$v.tar")
    line borg-lz4 "v$v" "$(mb "$stored")" - - \
      "$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')" "$cpu" -
    tot_stored=$(( tot_stored + stored )) tot_bytes=$(( tot_bytes + bytes ))
    tot_secs=$(awk -v a="$tot_secs" -v b="$secs" 'BEGIN { print a + b }')
    tot_cpu=$(awk -v a="$tot_cpu" -v b="$cpu" 'BEGIN { print a + b }')
  done
  read -r unique kept < <(borg info --json "$work/borg" |
    python3 -c 'import json,sys; s = json.load(sys.stdin)["cache"]["stats"]; print(s["unique_size"], s["unique_csize"])')
  line borg-lz4 total "$(mb "$tot_stored")" "$(mb "$unique")" "$(ratio "$unique" "$kept")" \
    "$(awk -v b="$tot_bytes" -v s="$tot_secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')" "$tot_cpu" -
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
