// ombrind: the stand-in storage server's command line and start.
//
//   ombrind --listen ADDR[:PORT] --root DIR [--mi-protocol N] [--verbose]
//           [--tls-required] [--data-encryption sha-none|sha-aes|sha256-aes256]
//           [--no-admin-alerts] [--space-reserve-mb N] [--ip-address ADDR[,N1,N2]]...
//           [--server-id HEX]
//           [--max-connections N] [--max-unauth-per-peer N] [--auth-timeout SECS]
//           [--max-reply-bytes N] [--tcp-nodelay on|off] [--no-pool]
//           [--compact-above MiB|off] [--release-grace-ms MS]
//           [--mi-threads N] [--commit-interval SECS]
//           [--new-pool-no-refcounts] [--pool-compression NAME]
//           [--new-pool-settings FILE]
//           [--tunnel-socket PATH]... [--dm [--dm-reserve-mb N]]
//   ombrind --stats --root DIR
//
// Serves the MI protocol on ADDR:PORT (port 10002 by default) for the users
// in DIR/users, under TLS when DIR/tls holds cacert.pem, cert.pem and
// key.pem, and the blob-store protocol on ADDR:1062 as ROOT/revireraz_config.txt
// says (written on first start), from the deduplicating pool in DIR/pool
// (made on first start; --no-pool refuses file data instead). SIGINT asks
// for a soft, SIGTERM for a hard stop; both end both services. --stats
// prints the counters of the pool in DIR/pool and exits (the server may be
// running). BLOBs no file names any more leave the pool and, once the bytes
// awaiting compaction reach --compact-above MiB (64 by default; off: only
// on an administrator's request), the pool compacts in the background.
// --mi-threads sets how many threads run MI requests (8 by
// default). --commit-interval is how long a change of the extent maps or
// holds may wait in the server's journals before it is synced to disk (5
// seconds by default; 0 syncs each before its answer); MI_FSYNC syncs at
// once. --new-pool-no-refcounts makes the pool of a first start one that
// keeps no reference counts (its space comes back by liberation), and
// --pool-compression (None, LZJB, Toofast, FastGZip, GZip or BZip2) the
// coder its blocklets are stored with; --new-pool-settings FILE names a
// settings text whose settings (its parser, lengths, tags, ...) that pool
// takes instead; an existing pool keeps its own. Each
// --tunnel-socket names a Unix socket an administrator on this host may
// reach through the blob-store connection (none by default). --dm also
// serves the files beneath DIR/dm to data-mover clients on ADDR:5900 (see
// dm_service.h), reserving space in steps of --dm-reserve-mb MiB (0, the
// default: none).
#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/ombrind/server_main.h"

#include "lib/dm.h"
#include "lib_brisvane_c/bv_idle_trim.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/miscsys.h"
#include "revireraz/api/bfst2.h"
#include "tools/ombrind/blob_store.h"
#include "tools/ombrind/data_path.h"
#include "tools/ombrind/dm_service.h"
#include "tools/ombrind/file_handles.h"
#include "tools/ombrind/mi_server.h"
#include "tools/ombrind/namespace.h"
#include "tools/ombrind/pool_commit.h"
#include "tools/ombrind/space_release.h"

namespace {

// Set by the watcher and the blob-store thread; read by the MI loop.
std::atomic<int> g_stop{0};

// The numeric form of the listen host (the blob-store configuration takes
// addresses only).
std::string numeric_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "1062", &hints, &found) != 0 || found == nullptr) return host;
  char text[INET6_ADDRSTRLEN] = {};
  getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(found);
  return text;
}

void usage() {
  fprintf(stderr,
          "usage: ombrind --listen ADDR[:PORT] --root DIR [--mi-protocol N]\n"
          "               [--tls-required] [--data-encryption sha-none|sha-aes|sha256-aes256]\n"
          "               [--no-admin-alerts] [--space-reserve-mb N] [--ip-address ADDR[,N1,N2]]...\n"
          "               [--server-id HEX]\n"
          "               [--max-connections N] [--max-unauth-per-peer N] [--auth-timeout SECS]\n"
          "               [--max-reply-bytes N] [--tcp-nodelay on|off] [--no-pool]\n"
          "               [--compact-above MiB|off] [--release-grace-ms MS]\n"
          "               [--mi-threads N] [--commit-interval SECS]\n"
          "               [--new-pool-no-refcounts] [--pool-compression NAME]\n"
          "               [--new-pool-settings FILE]\n"
          "               [--tunnel-socket PATH]... [--dm [--dm-reserve-mb N]]\n"
          "       ombrind --stats --root DIR\n");
}

// A whole decimal number in [lo, hi], or exit status 2 with a message.
long number(const char* option, const char* text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) {
    fprintf(stderr, "ombrind: %s must be a number from %ld to %ld\n", option, lo, hi);
    exit(2);
  }
  return v;
}

}  // namespace

int ombrind::server_main(int argc, char** argv) {
  std::string listen, root;
  int protocol = 11;
  int mi_threads = 8;
  int commit_interval = 5;
  ombrind::Limits limits;
  bool serve_pool = true;
  bool reference_counts = true;
  int64_t pool_compression = -1;
  std::string pool_settings;
  std::vector<std::string> tunnel_sockets;
  bool stats = false;
  int nodelay = 1;
  bool tls_required = false;
  std::string server_id_hex;
  bool dm = false;
  ombrind::DmOptions dm_opt;
  ombrind::DataPathConfig& data = ombrind::data_path_config();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "ombrind: %s needs a value\n", name);
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      listen = value("--listen");
    } else if (a == "--root") {
      root = value("--root");
    } else if (a == "--mi-protocol") {
      protocol = static_cast<int>(number("--mi-protocol", value("--mi-protocol"), 1, 0xFFFF));
    } else if (a == "--mi-threads") {
      mi_threads = static_cast<int>(number("--mi-threads", value("--mi-threads"), 1, 256));
    } else if (a == "--commit-interval") {
      commit_interval = static_cast<int>(number("--commit-interval", value("--commit-interval"), 0, 3600));
    } else if (a == "--tls-required") {
      tls_required = true;
    } else if (a == "--data-encryption") {
      std::string v = value("--data-encryption");
      if (v == "sha-none") data.open_flags = 0;
      else if (v == "sha-aes") data.open_flags = 0x6;
      else if (v == "sha256-aes256") data.open_flags = 0xA;
      else {
        fprintf(stderr, "ombrind: --data-encryption must be sha-none, sha-aes or sha256-aes256\n");
        return 2;
      }
    } else if (a == "--no-admin-alerts") {
      data.admin_alerts = false;
    } else if (a == "--space-reserve-mb") {
      // In MiB; the byte count must still fit.
      long mb = number("--space-reserve-mb", value("--space-reserve-mb"), 0, LONG_MAX >> 20);
      data.space_reserve = static_cast<uint64_t>(mb) << 20;
    } else if (a == "--ip-address") {
      ombrind::IpAddress ip;
      if (!ombrind::parse_ip_address(value("--ip-address"), &ip) || data.addresses.size() >= 64) {
        fprintf(stderr, "ombrind: bad --ip-address (ADDR or ADDR,N1,N2; at most 64)\n");
        return 2;
      }
      data.addresses.push_back(ip);
    } else if (a == "--server-id") {
      server_id_hex = value("--server-id");
      if (!ombrind::valid_tag_text(server_id_hex.c_str())) {
        fprintf(stderr, "ombrind: --server-id must be hexadecimal digits, an even number of them\n");
        return 2;
      }
    } else if (a == "--max-connections") {
      // The transport's 16-bit slot numbers bound how many can be served.
      limits.max_connections = static_cast<int>(number("--max-connections", value("--max-connections"), 1, 16384));
    } else if (a == "--max-unauth-per-peer") {
      limits.max_unauth_per_peer =
          static_cast<int>(number("--max-unauth-per-peer", value("--max-unauth-per-peer"), 1, 16384));
    } else if (a == "--auth-timeout") {
      limits.auth_timeout_secs = static_cast<int>(number("--auth-timeout", value("--auth-timeout"), 1, 3600));
    } else if (a == "--max-reply-bytes") {
      // At least a few replies, so that a login can always complete.
      limits.max_reply_bytes =
          static_cast<size_t>(number("--max-reply-bytes", value("--max-reply-bytes"), 65536, 1L << 30));
    } else if (a == "--serve-pool") {
      serve_pool = true;  // the default; kept for older scripts
    } else if (a == "--compact-above") {
      if (!ombrind::parse_compact_above(value("--compact-above"), &ombrind::space_options().compact_above)) {
        fprintf(stderr, "ombrind: --compact-above must be off or a number of MiB from 1\n");
        return 2;
      }
    } else if (a == "--release-grace-ms") {
      ombrind::space_options().grace_ms =
          static_cast<uint32_t>(number("--release-grace-ms", value("--release-grace-ms"), 0, 3600000));
    } else if (a == "--no-pool") {
      serve_pool = false;
    } else if (a == "--new-pool-no-refcounts") {
      reference_counts = false;
    } else if (a == "--pool-compression") {
      uint32_t algorithm = 0;
      if (!ombrind::parse_pool_compression(value("--pool-compression"), &algorithm)) {
        fprintf(stderr, "ombrind: --pool-compression must be one of None, LZJB, Toofast, FastGZip, GZip, BZip2\n");
        return 2;
      }
      pool_compression = algorithm;
    } else if (a == "--new-pool-settings") {
      pool_settings = value("--new-pool-settings");
    } else if (a == "--tunnel-socket") {
      const std::string path = value("--tunnel-socket");
      if (path.empty() || path[0] != '/' || path.size() > 4096) {
        fprintf(stderr, "ombrind: --tunnel-socket must name a Unix socket by its absolute path\n");
        return 2;
      }
      tunnel_sockets.push_back(path);
    } else if (a == "--dm") {
      dm = true;
    } else if (a == "--dm-reserve-mb") {
      dm_opt.reserve_mb = static_cast<uint16_t>(number("--dm-reserve-mb", value("--dm-reserve-mb"), 0, 65535));
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "--tcp-nodelay") {
      std::string v = value("--tcp-nodelay");
      if (v != "on" && v != "off") {
        fprintf(stderr, "ombrind: --tcp-nodelay must be on or off\n");
        return 2;
      }
      nodelay = v == "on" ? 1 : 0;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      fprintf(stderr, "ombrind: unknown argument '%s'\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (stats) {
    if (root.empty()) {
      usage();
      return 2;
    }
    char* init_error = nullptr;
    if (bfst2_initialize("ombrind", &init_error) != BFST2_SUCCESS) {
      fprintf(stderr, "ombrind: %s\n", init_error ? init_error : "cannot initialise the blob-store library");
      return 1;
    }
    const int rc = ombrind::print_pool_stats(root, stdout);
    bfst2_finalize(&init_error);
    return rc;
  }
  if (listen.empty() || root.empty()) {
    usage();
    return 2;
  }
  std::string host = listen;
  std::string port = "10002";
  size_t colon = listen.rfind(':');
  if (colon != std::string::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    char* end = nullptr;
    long p = strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 1 || p > 65535) {
      fprintf(stderr, "ombrind: bad port in '%s'\n", listen.c_str());
      return 2;
    }
  }

  if (dm) {
    // Before anything listens: the data mover has no login.
    dm_opt.root = root;
    dm_opt.host = host;
    const std::string why = ombrind::dm_service_check(dm_opt);
    if (!why.empty()) {
      fprintf(stderr, "ombrind: %s\n", why.c_str());
      return 2;
    }
  }

  signal(SIGPIPE, SIG_IGN);
  // Both services run from one directory: name it absolutely before the
  // blob-store server changes into it.
  if (char* absolute = realpath(root.c_str(), nullptr)) {
    root = absolute;
    free(absolute);
  }
  // One server per root: a second one, even one that fails to start, would
  // fold the extent journal and rewrite the holds under the first, whose
  // later records would then go to files no longer there. The lock goes
  // with the process however it ends; its descriptor stays open till then.
  const std::string lock_path = root + "/ombrind.lock";
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (lock_fd >= 0 && errno == EWOULDBLOCK) {
      // The holder keeps its process id, and "stopping" once it is told
      // to stop, in the lock file.
      char holder[64] = {};
      const ssize_t n = pread(lock_fd, holder, sizeof holder - 1, 0);
      long pid = 0;
      char state[16] = {};
      const int fields = n > 0 ? sscanf(holder, "%ld %15s", &pid, state) : 0;
      if (fields == 2 && strcmp(state, "stopping") == 0)
        fprintf(stderr,
                "ombrind: %s is in use by another ombrind (process %ld), which is stopping; try again once it has "
                "ended\n",
                root.c_str(), pid);
      else if (fields >= 1)
        fprintf(stderr, "ombrind: %s is in use by another ombrind (process %ld); stop that one first\n",
                root.c_str(), pid);
      else
        fprintf(stderr, "ombrind: %s is in use by another ombrind; stop that one first\n", root.c_str());
    } else {
      fprintf(stderr, "ombrind: cannot lock %s: %s\n", lock_path.c_str(), strerror(errno));
    }
    return 1;
  }
  auto note_lock_state = [lock_fd](const char* state) {
    char text[64];
    const int n = snprintf(text, sizeof text, "%ld %s\n", static_cast<long>(getpid()), state);
    if (ftruncate(lock_fd, 0) == 0) (void)!pwrite(lock_fd, text, static_cast<size_t>(n), 0);
  };
  note_lock_state("running");
  // Every thread started from here on leaves signals to the signal thread,
  // which starts once the library has its identity (the thread logs with it).
  bv_thread_block_signals();
  // What a burst of data connections left in the heap goes back to the
  // system once the last one has gone.
  bv_idle_trim_heap();
  char* bfst_error = nullptr;
  if (bfst2_initialize("ombrind", &bfst_error) != BFST2_SUCCESS) {
    fprintf(stderr, "ombrind: %s\n", bfst_error ? bfst_error : "cannot initialise the blob-store library");
    return 1;
  }
  ms_start_signal_thread();
  std::string blob_err;
  if (!ombrind::load_data_connection_password(root, &blob_err) ||
      !ombrind::write_blob_store_config(root, numeric_host(host), &blob_err) ||
      (serve_pool && !ombrind::prepare_pool(root, &blob_err, reference_counts, pool_compression, pool_settings))) {
    fprintf(stderr, "ombrind: %s\n", blob_err.c_str());
    return 1;
  }
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (!finished && !ms_termination_requested()) ms_sleep_milliseconds(50);
    note_lock_state("stopping");
    g_stop = 1;
  });
  int blob_rc = 0;
  bp_server_limits blob_limits = ombrind::BlobStoreLimits(limits);
  // The pool is opened at start, not by the first client (which waits for
  // it if it comes sooner; a pool that cannot open says so at once in the
  // log).
  blob_limits.open_pools_at_start = serve_pool;
  blob_limits.tunnel_sockets = tunnel_sockets;
  if (!ombrind::load_replication_targets(root, &blob_limits.replication_targets, &blob_err)) {
    fprintf(stderr, "ombrind: %s\n", blob_err.c_str());
    return 1;
  }
  // MI is served only once the data port listens: a client whose first
  // open came between the two would find the data side refused and fail.
  std::atomic<int> blob_state{0};  // 1 listening, 2 ended
  blob_limits.listening = [](void* arg) { static_cast<std::atomic<int>*>(arg)->store(1); };
  blob_limits.listening_arg = &blob_state;
  // Space of BLOBs no file names goes back to the pool, on a thread that
  // works on the pool beside the clients.
  // Its stores share one pool commit an interval (pool_commit.h).
  struct Serving {
    const std::string* root;
    int commit_interval;
  } serving{&root, commit_interval};
  if (serve_pool) {
    blob_limits.serving = [](bp_server_context* context, void* arg) {
      const Serving* s = static_cast<const Serving*>(arg);
      ombrind::pool_commit_start(context, *s->root, s->commit_interval);
      ombrind::space_release_start(context, *s->root);
    };
    blob_limits.stopping = [](void*) {
      ombrind::space_release_stop();
      ombrind::pool_commit_stop();
    };
    blob_limits.serving_arg = &serving;
  }
  std::thread blob_store([&] {
    blob_rc = ombrind::run_blob_store(root, blob_limits);
    if (blob_rc != 0) g_stop = 1;
    blob_state = 2;
  });
  auto stop_all = [&](int rc) {
    // A stop of the MI service ends the blob-store service too.
    if (!ms_termination_requested()) ms_request_hard_termination(SIGTERM);
    finished = true;
    blob_store.join();
    watcher.join();
    bfst2_finalize(&bfst_error);
    return rc != 0 ? rc : blob_rc;
  };
  while (blob_state == 0 && !ms_termination_requested()) ms_sleep_milliseconds(10);
  if (blob_state != 1) return stop_all(ms_termination_requested() ? 0 : 1);

  ombrind::Server srv;
  srv.root = root;
  srv.mi_protocol = protocol;
  srv.mi_threads = mi_threads;
  srv.limits = limits;
  // Applies to the listening and every accepted socket.
  (void)dm_set_option(DM_OPT_TCP_NODELAY, &nodelay, sizeof nodelay);
  std::string err;
  if (!ombrind::load_users(root + "/users", &srv.users, &err)) {
    fprintf(stderr, "ombrind: %s\n", err.c_str());
    return stop_all(1);
  }
  // Shares live under ROOT/shares; the directory is made on first start.
  std::string shares = root + "/shares";
  if (mkdir(shares.c_str(), 0755) < 0 && errno != EEXIST) {
    fprintf(stderr, "ombrind: cannot create %s: %s\n", shares.c_str(), strerror(errno));
    return stop_all(1);
  }
  // MI over TLS whenever the root holds certificates.
  struct stat tls_st {};
  if (stat((root + "/tls").c_str(), &tls_st) == 0 && S_ISDIR(tls_st.st_mode)) srv.tls_dir = root + "/tls";
  if (tls_required && srv.tls_dir.empty()) {
    fprintf(stderr, "ombrind: --tls-required needs certificates in %s/tls\n", root.c_str());
    return stop_all(1);
  }
  srv.tls_required = tls_required;
  if (!server_id_hex.empty()) {
    data.server_id.clear();
    for (size_t i = 0; i < server_id_hex.size(); i += 2)
      data.server_id.push_back(static_cast<char>(std::stoi(server_id_hex.substr(i, 2), nullptr, 16)));
  } else if (!ombrind::load_server_id(root, &data.server_id, &err)) {
    fprintf(stderr, "ombrind: %s\n", err.c_str());
    return stop_all(1);
  }
  // Without a list the server names only the address it listens on.
  if (data.addresses.empty()) data.addresses.push_back(ombrind::IpAddress{host, 0, 0});
  if (!ombrind::register_data_path_handlers(srv, &err)) {
    fprintf(stderr, "ombrind: %s\n", err.c_str());
    return stop_all(1);
  }
  ombrind::register_session_handlers();
  ombrind::register_namespace_handlers();
  ombrind::register_file_handlers(srv);
  ombrind::start_commit_thread(commit_interval);
  // The data mover listens before MI says it does.
  std::atomic<int> dm_state{0};
  std::thread dm_thread;
  if (dm) {
    dm_opt.root = root;
    dm_opt.host = host;
    dm_thread = std::thread([&] { (void)ombrind::run_dm_service(dm_opt, &g_stop, &dm_state); });
    while (dm_state == 0) ms_sleep_milliseconds(10);
    if (dm_state != 1) {
      dm_thread.join();
      ombrind::stop_commit_thread();
      return stop_all(1);
    }
  }
  const int rc = ombrind::run(srv, port + "@" + host, &g_stop);
  g_stop = 1;
  if (dm_thread.joinable()) dm_thread.join();
  ombrind::stop_commit_thread();  // what was answered reaches the disk before the exit
  return stop_all(rc);
}
