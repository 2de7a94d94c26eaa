/*
 * Runs a TCP server from configuration to shutdown and provides the matching stop command.
 * server_run checks the settings, then start probes the PID file, binds the port and, for a
 * background server, detaches. serve then takes the PID lock if needed, switches user and group,
 * and enters accept_loop, which handles a connection inline or hands it to a client thread. All of
 * these share one bv_server, which server_create makes and server_destroy releases. server_stop
 * works from another process: it finds the PID file, uses its lock to confirm who is running,
 * signals that process and waits for it to go.
 */
#include "lib_brisvane_c/server.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/pathname.h"
#include "lib_brisvane_c/pid_file.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/user.h"

namespace {

// server_create stores both marks, server_check and server_destroy compare them, and
// server_destroy zeroes them before the memory is released.
constexpr uint32_t kMagic1 = 0xC5F0033A;
constexpr uint32_t kMagic2 = 0x08FE3779;
constexpr int32_t kErrSuperuser = 50016;
constexpr int32_t kErrIdentity = 50011;
constexpr uint32_t kMaxPidCandidates = 50;

const char* K() { return bv_library_program_kind(); }
const char* U() { return bv_library_program_kind_cap(); }
const char* article(const char* word, bool capital) {
  // Setting bit 0x20 folds ASCII capitals to small letters: 'A' (0x41) becomes 'a' (0x61), so one
  // test covers both cases.
  char c = static_cast<char>(word[0] | 0x20);
  bool vowel = c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'h';
  return vowel ? (capital ? "An" : "an") : (capital ? "A" : "a");
}
// Optional ropes such as listen_ip, log_file and pid_file may be null, so they are read through
// this helper, which turns null into empty text.
const char* text(const rope* r) { return r ? rope_data_const(r) : ""; }
bool set(const rope* r) { return r != nullptr && !rope_is_empty(r); }

// Used for log lines only, so a failed conversion yields "<error>" and its error stack is dropped.
// The text is copied into the string before the rope is destroyed.
std::string address_text(const bv_net_addr_t* addr) {
  rope* r = rope_create_from_text("");
  error_stack* es = bv_net_addr_to_text(addr, 0, r);
  std::string out = es ? "<error>" : rope_data_const(r);
  if (es) errstack_destroy(es);
  rope_destroy(r);
  return out;
}

// ---- Identity --------------------------------------------------------------

struct Identity {
  // The flags are needed because 0 is a valid ID (the superuser's), so the number alone cannot say
  // "leave unchanged".
  bool change_group = false;
  uint32_t gid = 0;
  bool change_user = false;
  uint32_t uid = 0;
  std::string user;
};

// Accepts three forms: "*" keeps the current group, "group(name)" takes the group of that user,
// and other text is looked up as a group name. On failure change_group stays false and the caller
// owns the returned error.
error_stack* resolve_group(const char* group, const char* word, Identity* id) {
  if (std::strcmp(group, "*") == 0) return nullptr;
  error_stack* es = nullptr;
  if (rope* name_rope = us_group_text(group)) {
    const char* name = rope_data_const(name_rope);
    if (bv_user* u = us_lookup(name)) {
      id->gid = us_gid(u);
      us_destroy(u);
    } else {
      es = errstack_create(kErrInvalid, "The username \"%s\" specified in \"group(%s)\" does not exist.", name, name);
    }
    rope_destroy(name_rope);
  } else {
    // The 64-bit signed result keeps the negative "not found" answer apart from every 32-bit GID.
    int64_t gid = ms_get_group_id(group);
    if (gid < 0)
      es = errstack_create(kErrNoEntry, "The group \"%s\" does not exist.", group);
    else
      id->gid = static_cast<uint32_t>(gid);
  }
  if (es) {
    errstack_add(es, "Error changing %s %s process's GID.", word, K());
    return es;
  }
  id->change_group = true;
  return nullptr;
}

// Must run after resolve_group, because it reads change_group to decide whether the GID is still
// open. "*" leaves the user as it is.
error_stack* resolve_user(const char* user, const char* word, Identity* id) {
  if (std::strcmp(user, "*") == 0) return nullptr;
  ms_password_entry entry;
  if (ms_lookup_password_entry(user, &entry) == nullptr) {
    error_stack* es = errstack_create(kErrNoEntry, "The user \"%s\" does not exist.", user);
    errstack_add(es, "Error changing %s %s process's UID.", word, K());
    return es;
  }
  id->change_user = true;
  id->uid = entry.uid;
  id->user = entry.name;
  if (!id->change_group) id->gid = entry.gid;
  return nullptr;
}

// Builds the report for a GID that was found but could not be put in force. The caller owns the
// result.
error_stack* group_error(const char* group, uint32_t gid, const char* word) {
  error_stack* es;
  size_t n = std::strlen(group);
  // The 7 characters are "group(" plus the closing bracket. "group(bob)" has length 10, so 10 - 7
  // = 3 characters are copied from offset 6, giving "bob"; n > 7 keeps the name from being empty.
  if (n > 7 && std::strncmp(group, "group(", 6) == 0) {
    std::string name(group + 6, n - 7);
    struct group* g = ms_lookup_group_entry(gid);
    // A GID may have no entry in the group database, in which case "?" stands in for its name.
    es = errstack_create(kErrIdentity,
                         "The username \"%s\" specified in \"group(%s)\" exists.\nIts group is \"%s\" and its GID is "
                         "%lu.\nHowever, the process was unable to change to this GID.",
                         name.c_str(), name.c_str(), g ? g->gr_name : "?", static_cast<unsigned long>(gid));
  } else {
    es = errstack_create(kErrIdentity,
                         "The specified group \"%s\" exists and has a GID of %lu.\nHowever, the process was unable to "
                         "change to this GID.",
                         group, static_cast<unsigned long>(gid));
  }
  errstack_add(es, "Error changing %s %s process's GID.", word, K());
  return es;
}

// Group first, while the process may still change it; the supplementary
// groups are replaced before either, or a switched process would keep the
// groups of the user that started it.
error_stack* switch_identity(bv_server* s, const char* word) {
  Identity id;
  // Both names are resolved before anything is changed, so a misspelt user or group fails while
  // the process still has its starting identity.
  if (error_stack* es = resolve_group(text(s->group), word, &id)) return es;
  if (error_stack* es = resolve_user(text(s->user), word, &id)) return es;
  // Read once, before the switch: after ms_setuid the process may no longer be the superuser, and
  // asking again would skip the check of the supplementary groups below.
  bool root = ms_is_superuser();
  if (root && (id.change_group || id.change_user)) {
    bool ok = ms_set_supplementary_groups(id.change_user ? id.user.c_str() : nullptr, id.gid);
    if (!ok) return group_error(text(s->group), id.gid, word);
  }
  // A GID or UID is set only if the configuration asked for one, so with "*" for both the process
  // runs on as whoever started it.
  if (id.change_group && !ms_setgid(id.gid)) return group_error(text(s->group), id.gid, word);
  auto user_error = [&] {
    error_stack* es = errstack_create(kErrIdentity,
                                      "The user \"%s\" exists and has a UID of %lu.\nHowever, the process was unable "
                                      "to change to this UID.",
                                      text(s->user), static_cast<unsigned long>(id.uid));
    errstack_add(es, "Error changing %s %s process's UID.", word, K());
    return es;
  };
  if (id.change_user && !ms_setuid(id.uid)) return user_error();
  // What the switch left must be exactly what was asked for.
  if (id.change_group && ms_get_gid() != id.gid) return group_error(text(s->group), id.gid, word);
  if (root && (id.change_group || id.change_user) &&
      !ms_supplementary_groups_are(id.gid, id.change_user ? id.user.c_str() : nullptr))
    return group_error(text(s->group), id.gid, word);
  if (id.change_user && ms_get_uid() != id.uid) return user_error();
  return nullptr;
}

// ---- Accepting ---------------------------------------------------------------

void destroy_after_refusal(bv_client_server* cs) { cs_destroy(cs); }

// The server filter against this end's address, then the client filter
// against the peer's; a refused connection is closed here.
bool addresses_allowed(bv_server* s, bv_client_server* cs) {
  // Returns true with cs still open, or false with cs already destroyed, so after false the caller
  // must not touch it.
  const bv_net_addr_t* local = cs_get_local_addr(cs);
  const bv_net_addr_t* remote = cs_get_remote_addr(cs);
  struct Check {
    const bv_net_addr_t* addr;
    const rope* filter;
    bool server_side;
  };
  // The order matters for the log: when both addresses fail, only the server-side mismatch is
  // reported, because the first refusal returns.
  for (const Check& c : {Check{local, s->server_ip, true}, Check{remote, s->client_ip, false}}) {
    // A null or empty filter is treated as "*".
    const char* filter = set(c.filter) ? text(c.filter) : "*";
    bool matched = false;
    error_stack* es = bv_net_addr_match_filters(c.addr, filter, &matched);
    // A filter that cannot be evaluated counts as no match, so a malformed pattern refuses
    // connections instead of letting them in.
    if (es) {
      errstack_destroy(es);
      matched = false;
    }
    if (matched) continue;
    // The texts are made before the refusal destroys cs, since local and remote were obtained from
    // it.
    std::string peer = address_text(remote), here = address_text(local);
    if (c.server_side)
      BV_LOG(s->log, LOG_SEVERE,
             "The %s rejected a connection from %s to %s because the %s's IP address did not match the master %s's "
             "IP pattern of\"%s\".",
             K(), peer.c_str(), here.c_str(), K(), K(), filter);
    else
      BV_LOG(s->log, LOG_SEVERE,
             "The %s rejected a connection from %s to %s because the client's IP address did not match the master "
             "%s's Client IP pattern of \"%s\".",
             K(), peer.c_str(), here.c_str(), K(), filter);
    destroy_after_refusal(cs);
    return false;
  }
  return true;
}

// Runs on the accepting thread, so a slow callback delays new connections. The flush comes last so
// that it also covers what the callback logged.
void periodic_call(bv_server* s, uint64_t count) {
  ms_check_pending_signals(false);
  if (s->periodic) s->periodic(s, count);
  log_flush(s->log);
}

// Returns null when termination was requested and an error only when waiting on the listening
// socket fails. Trouble with a single connection is logged and the loop goes on.
error_stack* accept_loop(bv_server* s) {
  uint64_t count = 0;
  while (true) {
    bool ready = false;
    // The wait can end with ready still false. The loop then still tests for termination and calls
    // periodic_call, so an idle server keeps up its housekeeping.
    error_stack* es = bv_socket_wait_readable(s->listening, 1000000, &ready);
    if (es) {
      errstack_add(es, "Socket read poll error.");
      BV_LOG(s->log, LOG_SEVERE, "%s", errstack_to_text(es, kErrstackSingleLine));
      return es;
    }
    if (ms_termination_requested()) return nullptr;
    periodic_call(s, count);
    // Termination is tested again because the periodic callback may have taken a while; no
    // connection is accepted once a stop has been requested.
    if (!ready || ms_termination_requested()) continue;
    bv_client_server* cs = nullptr;
    es = cs_accept(s->listening, s->time_limit_ms, s->log, &cs);
    if (es) {
      BV_LOG(s->log, LOG_SEVERE, "Error accepting a TCP inbound connection (master %s). %s", K(),
             errstack_to_text(es, kErrstackSingleLine));
      errstack_destroy(es);
    }
    if (cs == nullptr) continue;
    if (!addresses_allowed(s, cs)) continue;
    // Admission is asked only of a connection that gets a place: what it
    // counts is given back when the connection ends, which a connection
    // turned away for the client limit never reaches.
    const uint32_t limit = __atomic_load_n(&s->max_clients, __ATOMIC_RELAXED);
    // A limit of 0 selects inline handling, where no client threads are started and there is
    // nothing to count.
    const uint32_t n = limit == 0 ? 0 : server_threads_active_count(s->threads);
    if ((limit == 0 || n < limit) && s->admit && !s->admit(s, cs)) {
      // Told as a full server is told: a client that retries a busy server
      // (many files opened at once by one mount) tries again, not fails.
      if (s->reject) s->reject(cs);
      cs_destroy(cs);
      continue;
    }
    // Counts connections that passed the address filters and admission, including those then
    // turned away for the client limit. The total goes to the periodic callback.
    ++count;
    // Inline mode: the loop accepts nobody else until the connection function returns, and cs is
    // destroyed here because no thread took it over.
    if (limit == 0) {
      s->connection(s, cs, s->log);
      cs_destroy(cs);
      continue;
    }
    if (n < limit) {
      // n excludes the new client, hence the + 1. With a mark of 4 and n = 4 the fifth client sets
      // the mark to 5; a later client arriving at n = 3 logs nothing.
      if (n >= s->high_watermark) {
        s->high_watermark = n + 1;
        BV_LOG(s->log, LOG_INFORMATION, "New %s client high watermark reached at %u (of %u).", K(), n + 1, limit);
      }
      // From here the connection belongs to the client thread, so unlike the other branches this
      // one must not destroy cs.
      server_threads_start_client(s->threads, cs, s->connection);
      continue;
    }
    BV_LOG(s->log, LOG_ERROR,
           "The master %s hit its client limit of %u. As a result, the master %s terminated a connection. To "
           "increase the client limit, increase the MaxClients setting in the master record of your %s %s "
           "configuration file.",
           K(), limit, K(), text(s->name), K());
    // The client must be told before the connection is destroyed, as the callback still needs cs.
    if (s->reject) s->reject(cs);
    cs_destroy(cs);
  }
}

// On success the lock is stored in pid_lock, which keeps it held until server_destroy releases it.
// A caller that gets an error back must not go on serving.
error_stack* take_pid_lock(bv_server* s) {
  pid_file_status status;
  uint32_t pid = 0;
  bv_file* file = nullptr;
  error_stack* es = pid_file_lock(text(s->pid_file), nullptr, &status, &pid, &file);
  if (status == PID_FILE_TAKEN) {
    s->pid_lock = file;
    return nullptr;
  }
  if (status == PID_FILE_FAILED) {
    errstack_add(es, "Error locking pidfile at %s.", text(s->pid_file));
    return es;
  }
  // The lock call may have left its own error; it is dropped in favour of the short message below.
  if (es) errstack_destroy(es);
  return errstack_create(kErrExists, "%s %s is already running!", article(K(), true), K());
}

// Runs in the foreground process or in the detached child. notify_fd is -1 when no parent is
// waiting for news.
error_stack* serve(bv_server* s, int notify_fd) {
  // A foreground start that already holds the lock skips this. The lock is taken before the
  // identity switch, while the process still has the file rights it was started with.
  if (set(s->pid_file) && s->pid_lock == nullptr)
    if (error_stack* es = take_pid_lock(s)) return es;
  if (error_stack* es = switch_identity(s, "master")) return es;
  // Called for any value but 0, so the -1 that server_create stores for "no limit" also reaches
  // the callback.
  if (s->max_memory != 0 && s->memory) s->memory(s->max_memory);
  // Comes after the identity switch, so the directory must be accessible to the configured user
  // and not merely to the one who started the server.
  if (set(s->server_dir)) {
    if (error_stack* es = ms_chdir(text(s->server_dir), rope_length(s->server_dir))) {
      errstack_add(es, "Error attempting to set the current directory to  \"%s\" as specified in the %s's "
                   "configuration.",
                   text(s->server_dir), K());
      return es;
    }
  }
  if (s->background && s->startup) {
    os_printf(s->startup, "The %s %s process was successfully started.\n", text(s->name), K());
    os_printf(s->startup, "The process ID of the master %s process is %lu.\n", K(),
              static_cast<unsigned long>(ms_get_pid()));
    os_flush(s->startup);
  }
  // Sent only now so that a parent does not hear of success before the PID lock, the identity and
  // the working directory are settled.
  if (notify_fd >= 0) ms_detach_notify_parent(notify_fd);
  // Every step that could still stop the server is behind it.
  if (s->listening_fn) s->listening_fn(s);
  // Must follow the detach in start, because a forked child keeps only the thread that called
  // fork.
  s->threads = server_threads_create(s->log, s->hard_timeout, s);
  // Gives the periodic callback one run with a count of 0 before the first wait for a client.
  periodic_call(s, 0);
  error_stack* es = accept_loop(s);
  // The listener is closed before the client threads are wound up, so no new client can connect
  // meanwhile. Clearing the pointer keeps server_run from closing it a second time.
  bv_socket_close(s->listening);
  s->listening = nullptr;
  if (ms_termination_requested()) {
    BV_LOG(s->log, LOG_NOTICE, ms_hard_termination_requested()
                                   ? "Received HARD termination signal. Immediately shutting down ..."
                                   : "Received SOFT termination signal. Cancelling operations before shutting down ...");
    rope* name = ms_signal_name(ms_termination_signal());
    BV_LOG(s->log, LOG_NOTICE, "Termination signal: %s.", rope_data_const(name));
    rope_destroy(name);
  }
  server_threads_destroy(s->threads);
  s->threads = nullptr;
  return es;
}

// Does the steps whose failure the person starting the server should see at once: rights, PID file
// and port. They come before the detach, so their errors return to the original process.
error_stack* start(bv_server* s) {
  if (s->needs_super && !ms_is_superuser())
    return errstack_create(kErrSuperuser,
                           "The %s configuration you specified requires superuser powers to operate effectively (see "
                           "the NeedsSuper field).\nThe current process does not have such powers and so the %s will "
                           "not be started.",
                           K(), K());
  if (set(s->pid_file)) {
    pid_file_status status;
    uint32_t pid = 0;
    bv_file* file = nullptr;
    error_stack* es = pid_file_lock(text(s->pid_file), nullptr, &status, &pid, &file);
    switch (status) {
      case PID_FILE_RUNNING:
        // The lock call's own error, if there is one, is replaced by a message that names the file
        // and the PID.
        if (es) errstack_destroy(es);
        es = errstack_create(kErrExists,
                             "The %s's PID file \"%s\" contains a PID value of %lu and a process with that PID "
                             "exists.\nIn addition, the PID file is locked.",
                             K(), text(s->pid_file), static_cast<unsigned long>(pid));
        errstack_add(es, "Cannot start %s as %s %s is already running!\n", K(), article(K(), false), K());
        return es;
      case PID_FILE_STALE:
        if (es) errstack_destroy(es);
        break;
      case PID_FILE_TAKEN:
        // In the foreground the lock stays held from here on, so that no
        // second server can slip in; a detached child takes it anew (record
        // locks do not pass to a child) before its parent reports success.
        if (s->background) {
          if (error_stack* e = pid_file_unlock(file, nullptr)) errstack_destroy(e);
        } else {
          s->pid_lock = file;
        }
        break;
      case PID_FILE_FAILED:
        errstack_add(es, "Error determining if server is already running.");
        return es;
    }
  }
  // The backlog is at least 20: max_clients of 5 or 0 gives 20, while 200 gives 200.
  unsigned long backlog = s->max_clients > 20 ? s->max_clients : 20;
  const char* host = set(s->listen_ip) ? text(s->listen_ip) : "*";
  int flags = BV_SOCKET_NODELAY | BV_SOCKET_REUSEADDR | BV_SOCKET_KEEPALIVE;
  error_stack* es = bv_socket_listen(host, s->port, backlog, flags, &s->listening);
  if (es && s->port_timeout > 0 && s->startup) {
    os_printf(s->startup, "Trying to acquire port %lu...\n", static_cast<unsigned long>(s->port));
    os_flush(s->startup);
  }
  // port_timeout counts the retries after the first attempt, with one pause before each. A value
  // of 3 allows up to four listen calls in all, and 0 gives up after the first.
  for (uint64_t attempt = 0; es && attempt < s->port_timeout; ++attempt) {
    // An interrupted pause ends the retries. es still holds the last listen error at this point,
    // so the start is reported as failed.
    if (error_stack* stop = ms_pause(1000)) {
      errstack_destroy(stop);
      break;
    }
    errstack_destroy(es);
    es = bv_socket_listen(host, s->port, backlog, flags, &s->listening);
  }
  if (es) {
    errstack_add(es, "Error creating server socket.");
    return es;
  }
  // The foreground case stays inside serve for the server's whole life; start returns only when
  // the server has ended.
  if (!s->background) return serve(s, -1);
  if (s->startup) {
    os_printf(s->startup, "%s %s will be started in the background.\n", text(s->name), K());
    os_flush(s->startup);
  }
  int notify = -1;
  if (error_stack* detach = ms_detach(&notify)) {
    errstack_add(detach, "Could not daemonise %s %s (the daemon() call failed).", text(s->name), K());
    return detach;
  }
  // Started after the detach, since a thread created earlier would not exist in the child.
  ms_start_signal_thread();
  return serve(s, notify);
}

}  // namespace

// Before server_run the caller must see to it that log, startup, diag and connection are set, as
// server_check insists on them and nothing here assigns them. The result is released with
// server_destroy.
bv_server* server_create() {
  auto* s = new bv_server{};
  s->magic1 = kMagic1;
  s->name = rope_create_from_text("Generic Server");
  s->server_ip = rope_create_from_text("*");
  // "*" matches any address in the filters, and for user and group below it means no change.
  s->client_ip = rope_create_from_text("*");
  s->server_dir = rope_create_from_text("");
  s->user = rope_create_from_text("*");
  s->group = rope_create_from_text("*");
  s->max_memory = -1;
  s->magic2 = kMagic2;
  return s;
}

// Catches wiring mistakes by assertion, not by a returned error. listen_ip, log_file and pid_file
// are left out because the code accepts null for them.
void server_check(const bv_server* s) {
  BV_ASSERT(s != nullptr, "Server is NULL.");
  BV_ASSERT(s->magic1 == kMagic1, "Server Mag1.");
  BV_ASSERT(s->name != nullptr, "Server name is NULL.");
  BV_ASSERT(s->log != nullptr, "Server log is NULL.");
  BV_ASSERT(s->startup != nullptr, "Server initerr is NULL.");
  BV_ASSERT(s->diag != nullptr, "Server diag is NULL.");
  BV_ASSERT(s->server_ip != nullptr, "Server IP is NULL.");
  BV_ASSERT(s->client_ip != nullptr, "Client IP is NULL.");
  BV_ASSERT(s->port <= 65535, "Server port not in [0,65535].");
  BV_ASSERT(s->server_dir != nullptr, "Server Dir is NULL.");
  BV_ASSERT(s->user != nullptr, "Server user is NULL.");
  BV_ASSERT(s->group != nullptr, "Server group is NULL.");
  BV_ASSERT(s->connection != nullptr, "Server connection is NULL.");
  BV_ASSERT(s->magic2 == kMagic2, "Server Mag2.");
}

// Blocks until the server ends; null means a normal stop. The caller owns a returned error.
error_stack* server_run(bv_server* s) {
  server_check(s);
  error_stack* es = start(s);
  // Still set only if start failed between binding the port and the end of serve, since serve
  // closes and clears it itself.
  if (s->listening) {
    bv_socket_close(s->listening);
    s->listening = nullptr;
  }
  if (es) errstack_add(es, "Error starting the server.");
  return es;
}

// Can be called while the server runs: accept_loop reads the value afresh for each connection.
// Lowering it disconnects nobody; new clients are refused until the count falls below the limit.
void server_set_max_clients(bv_server* s, uint32_t max_clients) {
  server_check(s);
  // 0 would switch accept_loop to inline handling, so it is not accepted as a new limit.
  BV_ASSERT(max_clients != 0, "Attempted to set MaxClients to 0.");
  // The exchange stores the new limit and fetches the old one in a single step, so the log line
  // shows the value that was really replaced.
  uint32_t old = __atomic_exchange_n(&s->max_clients, max_clients, __ATOMIC_RELAXED);
  BV_LOG(s->log, LOG_NOTICE, "Server setting MaxClients changed from %u to %u.", old, max_clients);
  BV_LOG(s->log, LOG_NOTICE, "Current server connection count is %u.",
         s->threads ? server_threads_running(s->threads) : 0u);
}

// Call it only after server_run has returned. It frees the ropes and the PID lock but not the log
// or the output streams, which stay with the caller.
void server_destroy(bv_server* s) {
  if (s == nullptr) return;
  BV_ASSERT(s->magic1 == kMagic1 && s->magic2 == kMagic2, "Server Mag1.");
  if (s->pid_lock) {
    if (error_stack* es = pid_file_unlock(s->pid_lock, nullptr)) {
      // An unlock failure is only logged, because the rest of the server must be released anyway.
      if (s->log) BV_LOG(s->log, LOG_WARNING, "%s\n", errstack_to_text(es, kErrstackSingleLine));
      errstack_destroy(es);
    }
    s->pid_lock = nullptr;
  }
  for (rope* r : {s->name, s->listen_ip, s->server_ip, s->client_ip, s->server_dir, s->log_file, s->pid_file, s->user,
                  s->group})
    if (r) rope_destroy(r);
  s->magic1 = s->magic2 = 0;
  delete s;
}

void server_log(bv_log* log, int level, const char* format, ...) {
  char wrapped[512];
  // The prefix becomes part of the format, so "done %u" turns into "[0] done %u" and the caller's
  // arguments still line up. The wrapped format is cut at 511 characters before the arguments are
  // expanded.
  std::snprintf(wrapped, sizeof wrapped, "[%d] %s", 0, format);
  va_list args;
  va_start(args, format);
  log_print_va(log, level, nullptr, nullptr, 0, wrapped, args);
  va_end(args);
}

namespace {

struct Parameter {
  const char* label;
  std::string value;
};

// One list feeds both the log and the printed form, so a new setting added here shows up in both.
// stream_form adds the hard timeout, which the log leaves out.
std::vector<Parameter> parameters(bv_server* s, bool stream_form) {
  // Scratch space for the memory text. Each value is a std::string holding its own copy, so the
  // list may outlive this buffer.
  char memory[MISC_TEXT_SIZE];
  std::vector<Parameter> p = {
      {"Server name", text(s->name)},
      {"Background?", s->background ? "Yes" : "No"},
      {"Listen IP", set(s->listen_ip) ? text(s->listen_ip) : "*"},
      {"Server IP", text(s->server_ip)},
      {"Client IP", text(s->client_ip)},
      {"Port", std::to_string(s->port)},
      {"Max clients", std::to_string(s->max_clients)},
      {"Max memory", s->max_memory == -1 ? "No limit" : misc_bytes_to_text(static_cast<uint64_t>(s->max_memory), memory)},
      {"Server dir", text(s->server_dir)},
      {"Logfile", text(s->log_file)},
      {"PID file", text(s->pid_file)},
      {"User", text(s->user)},
      {"Group", text(s->group)},
      {"Superuser?", s->needs_super ? "Yes" : "No"},
      {"Port timeout", std::to_string(s->port_timeout)},
      {"Timeout ms", std::to_string(s->time_limit_ms)},
  };
  if (stream_form) p.push_back({"HardTimeout s", std::to_string(s->hard_timeout)});
  p.push_back({"Periodic fn?", s->periodic ? "Yes" : "No"});
  p.push_back({"Setmem   fn?", s->memory ? "Yes" : "No"});
  return p;
}

}  // namespace

void server_log_started(bv_server* s) {
  BV_LOG(s->log, LOG_NOTICE, "==========(%s Master %s Started)==========", text(s->name), U());
  // The settings go out at debug level, so a log that filters out debug messages shows only the
  // banner.
  for (const Parameter& p : parameters(s, false))
    BV_LOG(s->log, LOG_DEBUG, "%-19s= %s", p.label, p.value.c_str());
}

void server_log_stopped(bv_server* s) {
  BV_LOG(s->log, LOG_NOTICE, "==========(%s Master %s Stopped)==========", text(s->name), U());
}

void server_print_parameters(o_stream* stream, bv_server* s) {
  os_write_text(stream, "Server Parameters\n");
  os_write_text(stream, "-----------------\n");
  for (const Parameter& p : parameters(s, true)) os_printf(stream, "%-14s= %s\n", p.label, p.value.c_str());
}

// ---- STOP --------------------------------------------------------------------

namespace {

// Only a message starting with "S: " raises the count, so a report split over several calls counts
// once if just its first part has the prefix. problems may be null when the caller wants no count.
void problem(o_stream* stream, uint64_t* problems, const std::string& message) {
  os_write_text(stream, message.c_str());
  if (problems && message.compare(0, 3, "S: ") == 0) ++*problems;
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, f);
  // Output is cut at 2047 characters, so a very long path shortens the message instead of
  // overrunning the buffer.
  std::vsnprintf(buffer, sizeof buffer, f, args);
  va_end(args);
  return buffer;
}

// The PID file named by an environment variable; false when the variable
// is not defined. *path is empty when it names no file (reported).
bool from_environment(o_stream* stream, uint64_t* problems, const char* variable, std::string* path) {
  // A null name counts as not defined, so a caller with a single variable can pass null for the
  // other.
  if (variable == nullptr) return false;
  rope* value = rope_create_from_text("");
  bool defined = ms_getenv(variable, value);
  if (defined) {
    // The file must be open to this process now; a variable that names a missing file is reported
    // instead of being ignored.
    if (file_can_open(rope_data_const(value))) {
      *path = rope_data_const(value);
    } else {
      problem(stream, problems, format("S: The environment variable %s was found\n", variable));
      problem(stream, problems, format("   and translated to \"%s\".\n", rope_data_const(value)));
      problem(stream, problems,
              "   However, that file does not exist.\n   This suggests that the environment variable\n   does not "
              "point to the PID file.\n");
      path->clear();
    }
  }
  rope_destroy(value);
  return defined;
}

// The first line of the file as a PID: 1 for an empty line, 0 on failure.
uint64_t read_pid(o_stream* stream, uint64_t* problems, const std::string& path) {
  bv_file* file = nullptr;
  error_stack* es = file_open(&file, path.c_str(), FILE_RDONLY | FILE_TEXT | FILE_BUFFERED);
  uint64_t pid = 0;
  if (!es) {
    rope* line = rope_create_from_text("");
    es = file_read_line(file, line, 80);
    // Code -1 is not treated as a failure: whatever was read before it is still parsed, which lets
    // a first line without a newline through.
    if (!es || errstack_code(es) == -1) {
      if (es) {
        errstack_destroy(es);
        es = nullptr;
      }
      rope_strip_trailing_char(line, '\n');
      // The lock holder pads the number with NUL bytes.
      std::string first(rope_data_const(line));
      // Building the string from a C pointer stops at the first NUL: "4711" followed by padding
      // gives "4711", and a file of nothing but NULs gives an empty string and so 1.
      if (first.empty()) {
        pid = 1;
      } else if (bv_string_to_u64(first.c_str(), &pid) != nullptr) {
        pid = 0;
        problem(stream, problems,
                format("S: An attempt was made to read the PID file \"%s\".\n   However, the PID file's first line "
                       "did not consist of a decimal\n   PID number. This suggests that the PID file is corrupted.\n",
                       path.c_str()));
      }
    }
    rope_destroy(line);
    // The file is closed whether or not the read worked, and a close error is joined to any
    // earlier one so that both are shown.
    if (error_stack* closing = file_close(file)) es = errstack_chain(es, closing);
  }
  if (es) {
    problem(stream, problems, format("S: %s", errstack_to_text(es, kErrstackDisplay)));
    errstack_destroy(es);
  }
  return pid;
}

}  // namespace

// Results are reported only through stream and problems. Each check that fails ends the call
// before a signal is sent, so the target is left untouched unless all of them pass.
void server_stop(o_stream* stream, uint64_t* problems, const char* const* names, uint32_t name_count,
                 const char* env_name, const char* env_name2, const char* server_name, int severity) {
  std::string path;
  bool by_env = from_environment(stream, problems, env_name, &path);
  if (!by_env) by_env = from_environment(stream, problems, env_name2, &path);
  // A variable that is defined but names no usable file ends the search: falling back to the
  // default places could stop a different server from the one the user pointed at.
  if (by_env && path.empty()) return;
  if (!by_env) {
    std::vector<std::string> candidates;
    auto add = [&](const std::string& c) {
      // Each name adds up to three places: current directory, home and, for the superuser,
      // /var/run. 16 names make 48 entries, which fits; 17 would make 51 and trip the assertion.
      BV_ASSERT(candidates.size() < kMaxPidCandidates, "Pathname array overflow.");
      candidates.push_back(c);
    };
    rope* cwd = rope_create_from_text("");
    if (error_stack* es = ms_get_cwd(cwd)) {
      errstack_destroy(es);
    } else {
      std::string dir = rope_data_const(cwd);
      if (dir.empty() || dir.back() != '/') dir.push_back('/');
      for (uint32_t i = 0; i < name_count; ++i) add(names[i][0] == '/' ? names[i] : dir + names[i]);
    }
    rope_destroy(cwd);
    ms_password_entry self;
    if (ms_lookup_password_entry_by_uid(ms_get_uid(), &self)) {
      std::string home = self.home;
      if (home.empty() || home.back() != '/') home.push_back('/');
      for (uint32_t i = 0; i < name_count; ++i) add(home + names[i]);
    }
    if (ms_is_superuser())
      for (uint32_t i = 0; i < name_count; ++i) add(std::string("/var/run/") + names[i]);
    // The first file that opens wins, so the current directory is preferred to home, and home to
    // /var/run.
    for (const std::string& c : candidates) {
      if (file_can_open(c.c_str())) {
        path = c;
        break;
      }
    }
    if (path.empty()) {
      problem(stream, problems,
              format("S: Could not find a PID file to identify the %s process to stop.\n   This suggests that either "
                     "the %s did not write a PID file, or\n   that the PID file was written in a non-obvious (to %s) "
                     "place.\n   searched the following places for the PID file:\n      The environment variable "
                     "%s (not defined).\n",
                     K(), K(), server_name, env_name ? env_name : ""));
      for (const std::string& c : candidates) problem(stream, problems, format("      \"%s\"\n", c.c_str()));
      problem(stream, problems,
              format("   The name of the %s PID file is determined by the PIDFile field\n   of the master record in "
                     "your %s configuration file. To use this\n   STOP command, you should set the field to be one "
                     "of the filenames\n   above or set the environment variable above to the PID filename\n   you "
                     "have chosen.\n",
                     server_name, K()));
      return;
    }
  }
  problem(stream, problems, format("Using PID file \"%s\".\n", path.c_str()));
  uint64_t pid = read_pid(stream, problems, path);
  if (pid == 0) return;
  if (pid == 1) {
    problem(stream, problems, format("S: The %s was not running (PID file is empty).\n", K()));
    return;
  }
  // A cheap first test that filters out PIDs of dead processes. It does not show that a live
  // process is the server; the lock below decides that.
  if (!ms_process_exists(static_cast<pid_t>(pid))) {
    problem(stream, problems,
            format("S: The PID file contained a PID value of %lu.\n   However, no process could be found with that "
                   "PID.\n   Either the %s has already terminated, or the\n   %s wrote its PID to a different PID "
                   "file.\n",
                   static_cast<unsigned long>(pid), K(), K()));
    return;
  }
  BV_ASSERT(severity == MS_SEVERITY_SOFT || severity == MS_SEVERITY_HARD, "Severity flag is invalid");
  // Only the process that holds the file's lock is the server: a file left
  // behind may name a process that has nothing to do with it.
  pid_file_status status;
  uint32_t holder = 0;
  bv_file* taken = nullptr;
  // The lock is requested only as a probe: getting it proves that no server holds it, and
  // PID_FILE_RUNNING is the one answer that allows a signal.
  error_stack* es = pid_file_lock(path.c_str(), nullptr, &status, &holder, &taken);
  if (status == PID_FILE_TAKEN) {
    // The probe must give the lock back at once, or it would block a server that is just starting.
    if (error_stack* e = pid_file_unlock(taken, nullptr)) errstack_destroy(e);
    problem(stream, problems,
            format("S: The PID file contained a PID value of %lu.\n   However, no process holds the PID file's "
                   "lock, so the %s is not running;\n   the process with that PID was left alone.\n",
                   static_cast<unsigned long>(pid), K()));
    return;
  }
  if (status != PID_FILE_RUNNING) {
    if (es) {
      problem(stream, problems, format("S: %s", errstack_to_text(es, kErrstackDisplay)));
      errstack_destroy(es);
    } else {
      problem(stream, problems,
              format("S: The PID file contained a PID value of %lu.\n   However, no process could be found with "
                     "that PID.\n   Either the %s has already terminated, or the\n   %s wrote its PID to a different "
                     "PID file.\n",
                     static_cast<unsigned long>(holder), K(), K()));
    }
    return;
  }
  if (es) errstack_destroy(es);
  // From here the PID reported with the lock is used, not the one read earlier, since the file may
  // have been rewritten in between.
  pid = holder;
  if (!ms_signal_process(static_cast<pid_t>(pid), severity)) {
    problem(stream, problems,
            format("S: The PID file contained a PID value of %lu.\n   A process was found with that PID. However, the\n "
                   "  attempt to terminate the process failed.\n   You should verify that the process is the %s\n   %s "
                   "and then attempt to terminate it yourself.\n",
                   static_cast<unsigned long>(pid), server_name, K()));
    return;
  }
  // No "S: " prefix, so progress messages are shown without counting as problems.
  problem(stream, problems,
          format(severity == MS_SEVERITY_SOFT ? "The %s will stop after cancelling any current operations...\n"
                                              : "The %s will stop immediately...\n",
                 K()));
  while (ms_process_exists(static_cast<pid_t>(pid))) ms_sleep_milliseconds(250);
  // Reached only once the process is gone. The wait above has no time limit, so a soft stop blocks
  // the caller for as long as the server takes to finish.
  problem(stream, problems,
          format("The %s %s (PID=%lu) was successfully stopped.\n", server_name, K(), static_cast<unsigned long>(pid)));
}

// ---- Line reader -------------------------------------------------------------

bool server_read_line(i_stream* input, rope* line) {
  // Returns true with a trimmed line, which may be empty. At end of input or on an overlong line
  // it returns false with line cleared, so a partial command is not handed on.
  rope_clear(line);
  while (true) {
    int c = is_peek(input);
    if (c == IS_END) {
      rope_clear(line);
      return false;
    }
    is_next_char(input);
    if (c == '\n') break;
    // 255 starts a Telnet command, which is dropped. Commands 251 to 254 (WILL, WONT, DO, DONT)
    // carry one option byte more: 255 251 1 followed by "ST" leaves "ST", while 255 241 loses just
    // two bytes.
    if (c == 255) {
      int command = is_peek(input);
      if (command == IS_END) continue;
      is_next_char(input);
      if (command >= 251 && command <= 254 && is_peek(input) != IS_END) is_next_char(input);
      continue;
    }
    // Only printable ASCII is kept. The carriage return (13) is dropped here, so lines ending in
    // CR LF and in LF read the same.
    if (c < 32 || c > 126) continue;
    // A line of exactly SERVER_LINE_LIMIT characters is still accepted; the next printable one
    // fails. Spaces count, as trimming happens only after the newline.
    if (rope_length(line) >= SERVER_LINE_LIMIT) {
      rope_clear(line);
      return false;
    }
    rope_append_char(line, static_cast<char>(c));
  }
  rope_trim_leading_space(line);
  rope_trim_trailing_space(line);
  return true;
}
