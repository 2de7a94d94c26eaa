/*
 * Opens a client session and tries to move it to a better-ranked address of the same server. Two
 * process-wide settings steer this: a mutex-guarded list of excluded names and addresses, and an
 * atomic probe time-out. The session first goes through the exclusion and protocol checks, then
 * the server's addresses are fetched, ranked and, unless the primary already ranks best, probed in
 * parallel. Those that answer are tried best first, and the original connection stays open until a
 * replacement has returned the expected server id, so there is a session to fall back to.
 */
#include "common/pgn_path_optimization.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/com_util.h"
#include "common/log.h"
#include "common/mi_comm.h"
#include "common/pgn_mi.h"
#include "lib/os_wrappers.h"
#include "lib/ost_mi.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_blacklist;  // guarded by g_mutex
std::atomic<int64_t> g_probe_timeout_ms{1000};

}  // namespace

void path_opt_set_blacklist(std::string_view text) {
  std::vector<std::string> items = split_list(text);
  if (items.size() >= 2) {
    for (const std::string& item : items) {
      if (item == "*") {
        // The break below has to follow at once, because this assignment replaces the elements the
        // loop is walking over. "a, *, b" ends up as the single item that path_opt_session tests
        // for.
        items = {"*"};
        break;
      }
    }
  }
  // Taken only after the parsing, so readers are held up just for the move.
  std::lock_guard<std::mutex> guard(g_mutex);
  g_blacklist = std::move(items);
}

bool path_opt_blacklisted(std::string_view text) {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (const std::string& item : g_blacklist) {
    if (item == text) return true;
  }
  return false;
}

std::string path_opt_blacklist_text() {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::string out;
  for (size_t i = 0; i < g_blacklist.size(); ++i) {
    if (i > 0) out += ", ";
    out += g_blacklist[i];
  }
  return out;
}

std::vector<std::string> path_opt_blacklist() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_blacklist;
}

void path_opt_set_probe_timeout(std::string_view text) {
  std::string value(text);
  const char* error = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(value.c_str(), &end, 10);
  // "abc" leaves end at the start, a number beyond 64 bits gives ERANGE, and "0" parses but fails
  // the range check; in each case the old time-out stays.
  if (end == value.c_str()) {
    error = "stoll";
  } else if (errno == ERANGE) {
    error = "stoll";
  } else if (n <= 0) {
    error = "Value must be greater than zero";
  }
  if (error != nullptr) {
    PGN_LOG(3,
            "APO: Unable to parse \"%s\" as an acceptable value for "
            "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (%s.)\n",
            value.c_str(), error);
    return;
  }
  g_probe_timeout_ms.store(n);
}

int64_t path_opt_get_probe_timeout() { return g_probe_timeout_ms.load(); }

// ---- Automatic path optimisation ----

namespace {

// An address with the two numbers it is ranked by. With (first, second), (10, 5) goes before (10,
// 7), and both go before (1, 1).
struct Record {
  std::string address;
  uint64_t first;
  uint64_t second;
};

// The monotonic clock keeps deadlines and measured times unaffected when the wall clock is set.
int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A greater first number wins, then a smaller second, then the primary.
bool ranks_before(const Record& a, const Record& b, const std::string& primary) {
  if (a.first != b.first) return a.first > b.first;
  if (a.second != b.second) return a.second < b.second;
  return !primary.empty() && a.address == primary && b.address != primary;
}

void sort_records(std::vector<Record>& v, const std::string& primary) {
  std::stable_sort(v.begin(), v.end(),
                   [&](const Record& a, const Record& b) { return ranks_before(a, b, primary); });
}

bool log_above_info() { return LogGetDebugLevel(LogGetGlobal()) > 6; }

// One connection attempt in flight, which owns its socket: erasing it from the map, clearing the
// map or unwinding from an exception closes it. The record pointer refers into the vector passed
// to probe, which must not change while the attempt lives.
struct Probe {
  int sock = -1;
  int64_t start_ns = 0;
  int error = 0;
  const Record* record = nullptr;
  ~Probe() {
    if (sock >= 0) os_close(sock);
  }
};

// Probes every record at once; the ones that answered within the time-out,
// best first. Throws std::system_error when no socket can be made.
std::vector<Record> probe(const std::vector<Record>& records, const std::string& primary) {
  std::map<int, std::unique_ptr<Probe>> pending;
  std::vector<Record> answered;
  for (const Record& r : records) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPathOptProbePort);
    inet_pton(AF_INET, r.address.c_str(), &sa.sin_addr);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) throw std::system_error(errno, std::generic_category(), "Error creating socket");
    // Non-blocking mode lets the attempts overlap: three silent addresses with a time-out of 1000
    // ms cost about 1000 ms together, not one wait after another.
    os_set_nonblocking(sock);
    int64_t start = mono_ns();
    // Cleared because errno is read below whatever connect returned, and a successful call need
    // not reset it.
    errno = 0;
    int rc = connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    int e = errno;
    if (rc == 0 || e == 0) {
      PGN_LOG(7, "APO: Connection to address %s was immediately successful. No need to poll this one.\n",
              r.address.c_str());
      answered.push_back(r);
      os_close(sock);
    } else if (e == EAGAIN || e == EINPROGRESS) {
      PGN_LOG(7, "APO: Adding connection to address %s to poll set. connect() took ~%ldus.\n", r.address.c_str(),
              static_cast<long>((mono_ns() - start) / 1000));
      if (pending.count(sock) != 0) {
        os_close(sock);
        continue;
      }
      auto p = std::make_unique<Probe>();
      p->sock = sock;
      p->start_ns = start;
      p->record = &r;
      pending[sock] = std::move(p);
    } else {
      PGN_LOG(7, "APO: Connection to address %s failed with error %d.\n", r.address.c_str(), e);
      os_close(sock);
    }
  }
  // One deadline for all attempts, counted from when the last connect was started.
  const int64_t deadline = mono_ns() + path_opt_get_probe_timeout() * 1000000;
  while (!pending.empty()) {
    // The division truncates towards zero, so 1.9 ms left polls for 1 ms, and a deadline missed by
    // less than 1 ms still gets one last poll that does not wait.
    int64_t left_ms = (deadline - mono_ns()) / 1000000;
    if (left_ms < 0) break;
    std::vector<pollfd> set;
    // Rebuilt each round, since finished attempts have left the map and their descriptors are
    // closed.
    for (const auto& [sock, p] : pending) set.push_back(pollfd{sock, POLLOUT, 0});
    int n = os_poll(set.data(), set.size(), static_cast<int>(std::min<int64_t>(left_ms, INT32_MAX)));
    if (n < 0) {
      // The remaining time is computed again from the deadline, so signals do not lengthen the
      // wait.
      if (errno == EINTR) continue;
      PGN_LOG(3, "APO: poll failed with error %d.\n", errno);
      break;
    }
    if (n == 0) {
      PGN_LOG(7, "APO: poll timed out with %zu connections left in the poll set.\n", pending.size());
      break;
    }
    for (const pollfd& pf : set) {
      // A refused connection wakes the poll too; only SO_ERROR tells it from an established one.
      if (!(pf.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
      auto it = pending.find(pf.fd);
      Probe& p = *it->second;
      socklen_t len = sizeof p.error;
      if (getsockopt(p.sock, SOL_SOCKET, SO_ERROR, &p.error, &len) != 0) p.error = errno;
      PGN_LOG(7, "APO: poll reports connection to %s writeable after %ldus, error is %d.\n",
              p.record->address.c_str(), static_cast<long>((mono_ns() - p.start_ns) / 1000), p.error);
      if (p.error == 0) answered.push_back(*p.record);
      // Closes the socket and destroys what p refers to, so it has to come last in the round.
      pending.erase(it);
    }
  }
  pending.clear();
  // Answers were collected in order of arrival. The stable sort restores the ranking and leaves
  // equal records in that order.
  sort_records(answered, primary);
  if (log_above_info()) {
    std::string text = "Prioritized IPs:";
    for (const Record& r : answered) {
      text += " " + r.address + ": " + std::to_string(r.second) + ": " + std::to_string(r.first) + ", ";
    }
    if (!answered.empty()) text.resize(text.size() - 2);
    PGN_LOG(7, "APO: %s.\n", text.c_str());
  }
  return answered;
}

// Copies by length, so zero bytes inside an id survive; a null or empty array gives an empty
// string.
std::string bytes_of(const mi_byte_array& a) {
  return a.len > 0 && a.val != nullptr ? std::string(reinterpret_cast<const char*>(a.val), a.len) : std::string();
}

}  // namespace

std::string path_opt_id_text(const std::string& id) {
  if (id.empty()) return "<empty ID>";
  std::string out;
  // Room for two digits and the terminator; the bytes 0x0A 0xFF become "0AFF".
  char b[3];
  for (char c : id) {
    snprintf(b, sizeof b, "%02hhX", static_cast<unsigned char>(c));
    out += b;
  }
  return out;
}

ost_mi_client_t* path_opt_session(const char* host, int port, void* log_ctx, ProgramLogFuncPtr_t log_fn,
                                  const char* ssl_dir, bool ssl_required, int* errp) {
  ost_mi_client_t* first = ost_mi_session(host, port, log_ctx, log_fn, ssl_dir, ssl_required, errp);
  if (first == nullptr) return nullptr;
  const std::vector<std::string> blacklist = path_opt_blacklist();
  // One comparison is enough, as the setter reduces a longer list containing "*" to that item.
  if (blacklist.size() == 1 && blacklist[0] == "*") {
    PGN_LOG(6, "APO: Path optimization is disabled by our configuration.\n");
    return first;
  }
  if (path_opt_blacklisted(host)) {
    PGN_LOG(6, "APO: Path optimization for %s is disabled by our configuration.\n", host);
    return first;
  }
  // The host was compared as the caller wrote it; the connected address is compared as well, so an
  // entry in either form takes effect.
  const std::string primary = ost_mi_client_remote_addr(first);
  if (path_opt_blacklisted(primary)) {
    PGN_LOG(6, "APO: Path optimization for %s (%s) is disabled by our configuration.\n", host, primary.c_str());
    return first;
  }
  pgn_server_version_t v = get_server_version(first, pgn_max_version);
  if (v.status != 0) return first;
  if (v.mi_protocol <= 9) {
    PGN_LOG(7, "APO: Not attempting path optimization for %s, MI proto %d does not support it.\n", host,
            v.mi_protocol);
    return first;
  }

  std::vector<std::string> candidates;
  std::string expected_id;
  int error = 0;
  {
    mi_get_ip_addresses_reply rep{};
    int rc = miSendRequest(first, MI_GET_IP_ADDRESSES, nullptr, &rep);
    // A transport failure takes precedence, since the reply's status means something only when the
    // request went through.
    error = rc != 0 ? rc : rep.status;
    std::vector<Record> usable, excluded;
    if (error == 0) {
      expected_id = bytes_of(rep.server_id);
      for (uint32_t i = 0; i < rep.addresses.addresses_len; ++i) {
        const mi_ip_address& a = rep.addresses.addresses_val[i];
        Record r{a.address != nullptr ? a.address : "", a.a, a.b};
        (path_opt_blacklisted(r.address) ? excluded : usable).push_back(r);
      }
    }
    // The id and the addresses were copied into strings above, so nothing used later points into
    // the reply.
    miFreeReply(MI_GET_IP_ADDRESSES, &rep);
    if (error == 0) {
      if (!excluded.empty() && log_above_info()) {
        std::string list;
        for (const Record& r : excluded) list += (list.empty() ? "" : ", ") + r.address;
        PGN_LOG(7, "APO: blacklist excluded %s.\n", list.c_str());
      }
      sort_records(usable, primary);
      auto p = std::find_if(usable.begin(), usable.end(), [&](const Record& r) { return r.address == primary; });
      // A tie goes to the primary: with (10, 2) on both sides no probe is made, while a rival with
      // (10, 1) leads to probing. A primary absent from the server's list also leads to probing.
      bool primary_best = p != usable.end() && std::none_of(usable.begin(), usable.end(), [&](const Record& r) {
                            return ranks_before(r, *p, primary);
                          });
      if (primary_best) {
        PGN_LOG(6, "APO: Primary IP %s is obviously best. Ignoring others.\n", primary.c_str());
        // As the only candidate it makes the loop below return the first connection at once.
        candidates.push_back(primary);
      } else {
        std::vector<Record> answered;
        try {
          answered = probe(usable, primary);
        } catch (...) {
          // Nothing may outlive the failed attempt: the caller gets no client.
          ost_mi_shutdown(first);
          throw;
        }
        for (const Record& r : answered) candidates.push_back(r.address);
      }
    }
  }
  if (error != 0) {
    if (error == MI_STS_ENOTENABLED || error == EIO) {
      PGN_LOG(7,
              "APO: Error %d attempting to get server IP addresses. No server support? Will stick with primary "
              "address %s.\n",
              error, host);
    } else {
      PGN_LOG(4, "APO: Error %d attempting to get server IP addresses. Will stick with primary address %s.\n", error,
              host);
    }
    PGN_LOG(7, "APO: Staying with original connection to primary address %s.\n", host);
    return first;
  }
  // Reaching the primary ends the search, because that connection is already open. With candidates
  // A, primary, B, a failed A leads back to the first connection and B is not tried.
  for (const std::string& c : candidates) {
    if (c == primary) {
      PGN_LOG(7, "APO: Primary address %s is the \"best\" interface.\n", host);
      return first;
    }
    PGN_LOG(7, "APO: Attempting to redirect session for %s (%s) to %s.\n", host, primary.c_str(), c.c_str());
    // Kept apart from *errp, so a failed redirect does not show up as an error of the session that
    // is returned.
    int err = 0;
    ost_mi_client_t* next = ost_mi_session(c.c_str(), port, log_ctx, log_fn, ssl_dir, ssl_required, &err);
    if (next == nullptr) continue;
    std::string received;
    mi_identity_reply rep{};
    int rc = miSendRequest(next, MI_IDENTITY, nullptr, &rep);
    const std::string where = ost_mi_client_remote_addr(next);
    if (rc != 0) {
      PGN_LOG(3, "APO: Error %d executing MI_IDENTITY message against %s.\n", rc, where.c_str());
    } else if (rep.status != 0) {
      PGN_LOG(3, "APO: Server at %s responded to MI_IDENTITY message with error %d.\n", where.c_str(), rep.status);
    } else {
      received = bytes_of(rep.server_id);
    }
    miFreeReply(MI_IDENTITY, &rep);
    if (received == expected_id) {
      PGN_LOG(6, "APO: Connection to %s has been redirected to %s.\n", host, c.c_str());
      // Given up only now that the ids match; from here the caller owns the new client instead.
      ost_mi_shutdown(first);
      return next;
    }
    PGN_LOG(4, "APO: Expected server ID %s at address %s, got %s.\n", path_opt_id_text(expected_id).c_str(),
            c.c_str(), path_opt_id_text(received).c_str());
    // Another machine answered at this address, or its id could not be fetched; the next candidate
    // gets its turn.
    ost_mi_shutdown(next);
  }
  PGN_LOG(7, "APO: Staying with original connection to primary address %s.\n", host);
  return first;
}
