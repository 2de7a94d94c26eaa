// The stand-in server's data-mover service (ombrind --dm): files beneath
// ROOT/dm, moved with the data-mover commands (config, open, close, read,
// write, delete, the two syncs, set and get extended attribute) over the
// client transport on ADDR:5900.
//
// Paths are resolved beneath ROOT/dm (RESOLVE_BENEATH): a path that would
// leave it is answered EACCES. Attributes are the files' "user." extended
// attributes. The client's owner ids are ignored. Each connection has its
// own table of open files (its handles), closed with the connection; its
// requests are answered in the order they came, so a read sees every write
// the client sent before it.
//
// Space reservations: with --dm-reserve-mb N the server counts each file's
// writes as the client does (a write longer than what is left reserved
// starts a new step of N MiB) and reserves each step with fallocate before
// it writes; a step it cannot reserve is answered ENOSPC.
//
// The protocol has no login: the service runs only when asked (--dm), and
// without TLS certificates in ROOT/tls (then every client must present a
// certificate the server's CA signed) only on a loopback address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ombrind {

struct DmOptions {
  std::string root;  // the server's root; files live in ROOT/dm
  std::string host;  // listen address
  uint16_t reserve_mb = 0;
};

// The open files of one connection.
class DmSession {
 public:
  // dir_fd: ROOT/dm (borrowed; outlives the session).
  DmSession(int dir_fd, uint16_t reserve_mb);
  ~DmSession();
  DmSession(const DmSession&) = delete;
  DmSession& operator=(const DmSession&) = delete;

  // Answers one request body (data-mover header first). False when the
  // request cannot be answered at all (shorter than a header): the
  // connection is to be closed. Otherwise *reply holds the reply body.
  bool handle(const uint8_t* body, size_t len, std::vector<uint8_t>* reply);

 private:
  struct Open;
  int dir_fd_;
  uint16_t reserve_mb_;
  std::vector<std::unique_ptr<Open>> files_;
};

// "" when the service may start with these options, else why not.
std::string dm_service_check(const DmOptions& opt);
// Serves until *stop is set; *state becomes 1 once listening, 2 when the
// service ended (or could not start: then the result is non-zero and the
// reason was printed).
int run_dm_service(const DmOptions& opt, const std::atomic<int>* stop, std::atomic<int>* state);

}  // namespace ombrind
