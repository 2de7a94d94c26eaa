# Shared by the mount benchmarks (sourced, not run): a work directory with
# a server root holding share "bench" and a user with a random password, the
# daemon's credentials and configuration, two mount points, the server
# start, and the clean-up that unmounts both mounts, stops the server and
# removes everything.
#
#   mb_setup NAME CONF          sets work (/tmp/NAME.XXXXXX) and creates it
#   mb_start_server PROGRAM ADDR  starts the server, sets server_pid, waits
#   mb_unmount_all               unmounts $work/mnt and $work/pt, waits

# Whether a file system is mounted at $1, from the mount table: mountpoint(1)
# stats the directory, which fails while a daemon cannot answer (its server
# gone), and the mount would then be left behind.
mb_mounted() { awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/mounts; }

mb_unmount_all() {
  for m in "$work/mnt" "$work/pt"; do
    if mb_mounted "$m"; then fusermount -u "$m" 2>/dev/null || fusermount -u -z "$m" 2>/dev/null || true; fi
  done
  # The daemon ends after its unmount; wait for it so a next mount is clean.
  for _ in $(seq 100); do mb_mounted "$work/mnt" || mb_mounted "$work/pt" || break; sleep 0.1; done
}

mb_cleanup() {
  mb_unmount_all
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

mb_setup() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  server_pid=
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
  "$1" --listen "$2" --root "$work/root" >"$work/ombrind.out" 2>"$work/ombrind.log" &
  server_pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$work/ombrind.out" 2>/dev/null && break; sleep 0.1; done
}
