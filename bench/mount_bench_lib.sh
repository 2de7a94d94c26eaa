# Shared by the mount benchmarks (sourced, not run): a work directory with
# a server root holding share "bench" and a user with a random password, the
# daemon's credentials and configuration, two mount points, the server
# start, and the clean-up that unmounts both mounts, stops the server and
# removes everything.
#
#   mb_args USAGE SPEC... -- ARG...  reads the arguments as SPEC says: pairs
#                                of an option and what it does, "--opt var"
#                                stores its value in var, "--opt var+"
#                                appends it to the array var, "--opt
#                                var=value" (no value given) sets var; any
#                                other argument prints "usage: SCRIPT USAGE"
#                                and exits 2
#   mb_mib_args ARG...          reads the arguments [--mib N] [--no-build]
#                                into mib (its default set before) and build
#   mb_build TARGET...          sets bdir (the Release build with the
#                                benchmarks) and, unless build is 0, builds
#                                the targets there
#   mb_setup NAME CONF          sets work (/tmp/NAME.XXXXXX) and creates it
#   mb_start_server PROGRAM ADDR [ARG...]  starts the server (with further
#                                arguments), sets server_pid, waits
#   mb_mount ADDR               mounts share bench of the server at ADDR on
#                                $work/mnt with the daemon, waits; fails,
#                                showing the daemon's output, when no mount
#                                appears
#   mb_unmount_all               unmounts $work/mnt, $work/pt and $work/ssh, waits
#   mb_start_sshd                starts sshd on 127.0.0.1 (a free port) for
#                                sshfs, with a key of the run's own
#   mb_mount_sshfs               mounts $work/sshroot at $work/ssh with sshfs

# Whether a file system is mounted at $1, from the mount table: mountpoint(1)
# stats the directory, which fails while a daemon cannot answer (its server
# gone), and the mount would then be left behind.
mb_mounted() { awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/mounts; }

mb_unmount_all() {
  if [ -n "${sshfs_pid:-}" ] && mb_mounted "$work/ssh"; then
    fusermount -u "$work/ssh" 2>/dev/null || { kill -9 "$sshfs_pid" 2>/dev/null; fusermount -u -z "$work/ssh"; } || true
  fi
  for m in "$work/mnt" "$work/pt" "$work/ssh"; do
    if mb_mounted "$m"; then fusermount -u "$m" 2>/dev/null || fusermount -u -z "$m" 2>/dev/null || true; fi
  done
  # The daemon ends after its unmount; wait for it so a next mount is clean.
  for _ in $(seq 100); do
    mb_mounted "$work/mnt" || mb_mounted "$work/pt" || mb_mounted "$work/ssh" || break
    sleep 0.1
  done
}

mb_cleanup() {
  mb_unmount_all
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "${sshd_pid:-}" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

mb_args() {
  local usage=$1 target
  local -A spec=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do spec[$1]=$2; shift 2; done
  shift
  while [ $# -gt 0 ]; do
    target=
    [ -z "$1" ] || target=${spec[$1]:-}
    case "$target" in
      '') ;;
      *=*) printf -v "${target%%=*}" '%s' "${target#*=}"; shift; continue ;;
      *+) if [ $# -ge 2 ]; then eval "${target%+}+=(\"\$2\")"; shift 2; continue; fi ;;
      *) if [ $# -ge 2 ]; then printf -v "$target" '%s' "$2"; shift 2; continue; fi ;;
    esac
    echo "usage: $0 $usage" >&2
    exit 2
  done
}

mb_mib_args() {
  build=1
  mb_args "[--mib N] [--no-build]" --mib mib --no-build build=0 -- "$@"
}

mb_build() {
  bdir=${VV_BENCH_BUILD_DIR:-$top/build/bench}
  [ "${build:-1}" = 1 ] || return 0
  export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=1
  cmake -S "$top" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVV_BENCH=ON -DVV_TESTS=OFF >/dev/null
  cmake --build "$bdir" -j "${VV_JOBS:-4}" --target "$@" >/dev/null
}

mb_setup() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  server_pid=
  sshfs_pid=
  sshd_pid=
  trap mb_cleanup EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$work/root/shares/bench" "$work/home" "$work/mnt" "$work/local" "$work/pt"
  local password
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf 'bench:%s\n' "$password" >"$work/root/users"
  chmod 600 "$work/root/users"
  printf 'username=bench\npassword=%s\n' "$password" >"$work/creds"
  chmod 600 "$work/creds"
  if [ -n "$2" ]; then
    mkdir -p "$work/home/.config/veverezu"
    tr ';' '\n' <<<"$2" >"$work/home/.config/veverezu/OrvantaPlugin.conf"
  fi
}

mb_start_server() {
  "$1" --listen "$2" --root "$work/root" "${@:3}" >"$work/ombrind.out" 2>"$work/ombrind.log" &
  server_pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$work/ombrind.out" 2>/dev/null && break; sleep 0.1; done
}

mb_mount() {
  if HOME=$work/home "$bdir/app/veverezu/veverezu" -o credentials="$work/creds" "$1:bench" "$work/mnt" \
    >"$work/veverezu.out" 2>&1; then
    for _ in $(seq 100); do mb_mounted "$work/mnt" && return 0; sleep 0.1; done
  fi
  cat "$work/veverezu.out" >&2
  return 1
}

mb_start_sshd() {
  mkdir -p "$work/sshd" "$work/sshroot" "$work/ssh" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/user_key"
  cp "$work/sshd/user_key.pub" "$work/sshd/authorized_keys"
  sshd_port=$(( 20000 + $$ % 20000 ))
  printf '%s\n' "ListenAddress 127.0.0.1" "Port $sshd_port" "HostKey $work/sshd/host_key" \
    "AuthorizedKeysFile $work/sshd/authorized_keys" "PermitRootLogin prohibit-password" \
    "PasswordAuthentication no" "KbdInteractiveAuthentication no" "UsePAM no" "StrictModes no" \
    "PidFile $work/sshd/pid" "Subsystem sftp internal-sftp" >"$work/sshd/config"
  /usr/sbin/sshd -D -f "$work/sshd/config" -E "$work/sshd/log" &
  sshd_pid=$!
  for _ in $(seq 50); do
    ssh -p "$sshd_port" -i "$work/sshd/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
      -o BatchMode=yes -o LogLevel=ERROR root@127.0.0.1 true 2>/dev/null && return 0
    sleep 0.2
  done
  echo "sshd did not start: $(tail -3 "$work/sshd/log")" >&2
  return 1
}

# In the foreground, so that sshfs_pid names it: a stuck sshfs can be
# stopped without touching anyone else's.
mb_mount_sshfs() {
  sshfs -f "root@127.0.0.1:$work/sshroot" "$work/ssh" -o port="$sshd_port",IdentityFile="$work/sshd/user_key" \
    -o StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR &
  sshfs_pid=$!
  for _ in $(seq 100); do mb_mounted "$work/ssh" && return 0; sleep 0.1; done
  return 1
}
