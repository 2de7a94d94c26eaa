/*
 * Opens TCP sockets as clients, listeners or accepted connections and moves bytes over them, plain
 * or through TLS. Connect, listen and accept each build a descriptor and its addresses step by
 * step, undo them on failure, and use make_socket to fill the record that the remaining calls
 * take. Those calls verify the record's magic numbers before using it. Reads and writes meet in
 * transfer, which picks the TLS layer whenever the secure pointer is set; the secure calls fill
 * that pointer and bv_socket_unsecure clears it. System calls go through bv_os_net.
 */
#include "lib_brisvane_c/bv_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "lib_brisvane_c/bv_net_i.h"
#include "lib_brisvane_c/low/os_net.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint32_t kMagic1 = 0x859D88C4;
constexpr uint32_t kMagic2 = 0xD5C299CB;
// Each dead value is the bitwise complement of its live one, so bv_socket_check rejects a closed
// record for as long as the freed memory keeps its contents.
constexpr uint32_t kDeadMagic1 = 0x7A62773B;
constexpr uint32_t kDeadMagic2 = 0x2A3D6634;

constexpr int kSendBuffer = 998400;
constexpr int kReceiveBuffer = 1048576;
// The size of sockaddr_storage on Linux, so accept and getsockname can store an address of any
// family whole.
constexpr socklen_t kAddressBuffer = 128;

}  // namespace

struct bv_socket {
  uint32_t magic1;
  int descriptor;
  bv_secure_socket* secure;  // present while the socket carries TLS
  bv_socket_addr* remote;    // none for a listening socket
  bv_socket_addr* local;
  int flags;
  rope* dialled_host;  // host text given to connect; names the peer for TLS
  uint32_t magic2;
};

using bv::net::retry_eintr;

namespace {

// Frees the address on early returns; release() gives it up once a socket record takes it over.
struct AddrDeleter {
  void operator()(bv_socket_addr* addr) const { bv_socket_addr_destroy(addr); }
};
using AddrPtr = std::unique_ptr<bv_socket_addr, AddrDeleter>;

// Meant for error paths: restoring errno keeps a failing close from hiding the cause, and the
// result of the close itself is dropped.
void close_quietly(int descriptor) {
  int saved = errno;
  bv_os_net.close(descriptor);
  errno = saved;
}

// The format needs one %s, filled with the errno text by default.
error_stack* from_errno(int err, const char* format, const char* detail = nullptr) {
  error_stack* es = errstack_create(bv_error_code_from_errno(err), format,
                                    detail != nullptr ? detail : bv_error_text(err));
  return es;
}

void set_int_option(int descriptor, int level, int name, int value) {
  // Failures are ignored by design: an option is a hint, not a contract.
  (void)retry_eintr([&] {
    return bv_os_net.setsockopt(descriptor, level, name, &value, sizeof value);
  });
}

// NONBLOCK has no branch here; connect and accept set it separately because its failure must be
// reported. REUSEADDR has its effect at bind, hence the listening condition.
void apply_socket_options(int descriptor, int flags, bool listening) {
  if (flags & BV_SOCKET_NODELAY) set_int_option(descriptor, IPPROTO_TCP, TCP_NODELAY, 1);
  if (listening && (flags & BV_SOCKET_REUSEADDR))
    set_int_option(descriptor, SOL_SOCKET, SO_REUSEADDR, 1);
  if (flags & BV_SOCKET_KEEPALIVE) set_int_option(descriptor, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (flags & BV_SOCKET_SNDBUF) set_int_option(descriptor, SOL_SOCKET, SO_SNDBUF, kSendBuffer);
  if (flags & BV_SOCKET_RCVBUF)
    set_int_option(descriptor, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);
}

// Adds O_NONBLOCK; false (errno set) when the flag could not be read or set.
bool make_nonblocking(int descriptor) {
  int status = bv_os_net.fcntl(descriptor, F_GETFL, 0);
  if (status == -1) return false;
  if (status & O_NONBLOCK) return true;
  // F_SETFL replaces the whole set of status flags, so the ones just read are written back
  // together with the new bit.
  return bv_os_net.fcntl(descriptor, F_SETFL, status | O_NONBLOCK) != -1;
}

error_stack* nonblocking_error(int err) {
  return errstack_create(bv_error_code_from_errno(err),
                         "Error making socket non-blocking: %s.", bv_error_text(err));
}

// Where an option lives and how its value must compare once read back: kBoolean by zero or
// non-zero, kBuffer against twice the request, kExact by equality.
struct OptionSpec {
  int level;
  int name;
  enum Check { kNone, kBoolean, kBuffer, kExact } check;
};

// Kinds 0 and 4 have no entry and would end in the failing default, so apply_option_table deals
// with both before calling this.
OptionSpec option_spec(bv_socket_option_kind kind) {
  switch (kind) {
    case BV_SOCKET_OPTION_NODELAY: return {IPPROTO_TCP, TCP_NODELAY, OptionSpec::kBoolean};
    case BV_SOCKET_OPTION_REUSEADDR: return {SOL_SOCKET, SO_REUSEADDR, OptionSpec::kBoolean};
    case BV_SOCKET_OPTION_KEEPALIVE: return {SOL_SOCKET, SO_KEEPALIVE, OptionSpec::kBoolean};
    case BV_SOCKET_OPTION_SNDBUF: return {SOL_SOCKET, SO_SNDBUF, OptionSpec::kBuffer};
    case BV_SOCKET_OPTION_RCVBUF: return {SOL_SOCKET, SO_RCVBUF, OptionSpec::kBuffer};
    case BV_SOCKET_OPTION_KEEPCNT: return {IPPROTO_TCP, TCP_KEEPCNT, OptionSpec::kExact};
    case BV_SOCKET_OPTION_KEEPIDLE: return {IPPROTO_TCP, TCP_KEEPIDLE, OptionSpec::kExact};
    case BV_SOCKET_OPTION_KEEPINTVL: return {IPPROTO_TCP, TCP_KEEPINTVL, OptionSpec::kExact};
    default: BV_FAIL("Invalid socket option"); return {0, 0, OptionSpec::kNone};
  }
}

// Sets, reads back and verifies every entry of the option table.
error_stack* apply_option_table(int descriptor, hash_table* options) {
  // Entries are applied in the table's own order. The first failure stops the walk with earlier
  // options still set, so the caller has to close the descriptor.
  uint64_t index = 0;
  hash_table_first_index(options, &index);
  void* value_at = nullptr;
  for (const void* key_at = hash_table_entry_at(options, &index, &value_at); key_at != nullptr;
       key_at = hash_table_entry_at(options, &index, &value_at)) {
    uint32_t kind = 0;
    uint32_t requested = 0;
    std::memcpy(&kind, key_at, sizeof kind);
    std::memcpy(&requested, value_at, sizeof requested);
    if (kind == BV_SOCKET_OPTION_NONE) continue;
    if (kind == BV_SOCKET_OPTION_NONBLOCK) {
      if (!make_nonblocking(descriptor)) return nonblocking_error(errno);
      continue;
    }
    const OptionSpec spec = option_spec(kind);
    int value = static_cast<int>(requested);
    if (retry_eintr([&] {
          return bv_os_net.setsockopt(descriptor, spec.level, spec.name, &value, sizeof value);
        }) == -1) {
      int err = errno;
      return errstack_from_errno_value(err, "Failed to set socket option: %d", spec.name);
    }
    int got = 0;
    socklen_t got_length = sizeof got;
    if (retry_eintr([&] {
          return bv_os_net.getsockopt(descriptor, spec.level, spec.name, &got, &got_length);
        }) == -1) {
      int err = errno;
      return errstack_from_errno_value(err, "Failed to get socket option: %d", spec.name);
    }
    switch (spec.check) {
      case OptionSpec::kBoolean:
        // Any non-zero value counts as on: a request of 5 read back as 1 passes.
        if ((got != 0) != (value != 0))
          return errstack_create(50004, "Failed to verify boolean socket option: %d, expected %d, got %d",
                                 spec.name, value != 0 ? 1 : 0, got != 0 ? 1 : 0);
        break;
      // A request above the system limit is reduced without an error from setsockopt and comes to
      // light only here: with a limit of 212992, asking for 1000000 reads back as 425984 instead
      // of 2000000. The comparison is done in long long because twice an int can overflow.
      case OptionSpec::kBuffer:
        // The kernel reports twice the size asked for (its bookkeeping share).
        if (static_cast<long long>(got) != 2LL * value)
          return errstack_create(50004, "Failed to verify buffer socket option: %d, expected %lld, got %d",
                                 spec.name, 2LL * value, got);
        break;
      case OptionSpec::kExact:
        if (got != value)
          return errstack_create(50004, "Failed to verify socket option: %d, expected %d, got %d",
                                 spec.name, value, got);
        break;
      case OptionSpec::kNone:
        break;
    }
  }
  return nullptr;
}

// Takes ownership of both addresses. The memory comes straight from mem_alloc, so each field has
// to be assigned here, and a new field needs its own line.
bv_socket* make_socket(int descriptor, bv_socket_addr* remote, bv_socket_addr* local, int flags) {
  auto* socket = static_cast<bv_socket*>(mem_alloc(sizeof(bv_socket)));
  socket->magic1 = kMagic1;
  socket->descriptor = descriptor;
  socket->secure = nullptr;
  socket->remote = remote;
  socket->local = local;
  socket->flags = flags;
  socket->dialled_host = nullptr;
  socket->magic2 = kMagic2;
  return socket;
}


// Common part of the two wait calls. The division rounds toward zero: 1999 us waits 1 ms, 999 us
// becomes 0 and only looks, and -1000 us becomes -1, which poll takes as no limit.
error_stack* wait_for(bv_socket* socket, short events, long long timeout_us, bool* ready) {
  bv_socket_check(socket);
  if (ready == nullptr) BV_FAIL("p_available cannot be NULL.");
  *ready = false;
  struct pollfd entry {};
  entry.fd = socket->descriptor;
  entry.events = events;
  // Whole milliseconds; a longer wait than poll can express is capped.
  const long long whole_ms = timeout_us / 1000;
  const int timeout_ms = whole_ms > INT_MAX ? INT_MAX : static_cast<int>(whole_ms);
  // poll also wakes for POLLERR and POLLHUP without being asked, so ready can mean that the next
  // read or write will fail at once rather than move data.
  int count = retry_eintr([&] { return bv_os_net.poll(&entry, 1, timeout_ms); });
  if (count == -1) {
    int err = errno;
    return errstack_create(bv_error_code_from_errno(err), "%s", bv_error_text(err));
  }
  *ready = count > 0;
  return nullptr;
}

// One read or write: through TLS while the socket carries it (-1 on any
// error), else the plain call with -2 for "would block".
template <typename Secure, typename Plain>
ssize_t transfer(bv_socket* socket, Secure secure_call, Plain plain_call) {
  // The TLS error stack is freed here because the callers return only a number; its text is lost
  // and -1 remains.
  if (socket->secure != nullptr) {
    long count = 0;
    if (error_stack* es = secure_call(&count)) {
      errstack_destroy(es);
      return -1;
    }
    return count;
  }
  ssize_t n = retry_eintr(plain_call);
  // POSIX lets the two codes differ, so both are tested.
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
  return n;
}

}  // namespace

void bv_socket_check(const bv_socket* socket) {
  if (socket == nullptr) BV_FAIL("Socket object is NULL");
  else if (socket->magic1 != kMagic1) BV_FAIL("Invalid socket magic number 1");
  else if (socket->magic2 != kMagic2) BV_FAIL("Invalid socket magic number 2");
}

// The resolved address works as a cursor: bv_socket_addr_next moves the same object to the next
// candidate, so after the loop it holds the address that connected and can go into the record. The
// loop is left only with a connected descriptor, when candidates run out, or on a failing option
// table.
error_stack* bv_socket_connect(const char* host, unsigned long port, int flags,
                               hash_table* options, bv_socket** out, long connect_timeout_ms) {
  *out = nullptr;
  bv_socket_addr* resolved = nullptr;
  if (error_stack* es = bv_socket_addr_create_host(host, port, &resolved)) return es;
  AddrPtr remote(resolved);

  error_stack* first_error = nullptr;
  int descriptor = -1;
  for (;;) {
    descriptor = retry_eintr([&] {
      return bv_os_net.socket(bv_socket_addr_family(remote.get()),
                              bv_socket_addr_socktype(remote.get()),
                              bv_socket_addr_protocol(remote.get()));
    });
    if (descriptor == -1) {
      int err = errno;
      error_stack* es = from_errno(err, "Error creating client socket: %s.");
      first_error = errstack_chain(first_error, es);
    } else {
      apply_socket_options(descriptor, flags & ~BV_SOCKET_NONBLOCK, false);
      if (options != nullptr) {
        // A failing option ends the whole connect instead of passing to the next candidate, and
        // the errors gathered so far are dropped in its favour.
        if (error_stack* es = apply_option_table(descriptor, options)) {
          close_quietly(descriptor);
          if (first_error != nullptr) errstack_destroy(first_error);
          return es;
        }
      }
      const struct sockaddr* target = bv_socket_addr_sockaddr(remote.get());
      const socklen_t target_length = bv_socket_addr_length(remote.get());
      // A bounded connect runs non-blocking, so that a peer that never
      // answers cannot hold the caller longer than its limit.
      const bool bounded = connect_timeout_ms >= 0;
      int rc = 0;
      int err = 0;
      // If the flag cannot be set, connect is skipped and the failure takes the same path as a
      // refused connection.
      if (bounded && !make_nonblocking(descriptor)) {
        rc = -1;
        err = errno;
      } else {
        // A connect interrupted by a signal goes on in the background; it is
        // not restarted (that would fail with EALREADY) but waited for.
        rc = bv_os_net.connect(descriptor, target, target_length);
        err = errno;
      }
      if (rc == -1 && (err == EINTR || err == EINPROGRESS)) {
        struct pollfd entry {descriptor, POLLOUT, 0};
        // The limit applies to one candidate: three candidates at 2000 ms can take 6 seconds
        // together. A limit of 0 allows only a connect that is finished by the time of the poll.
        const int wait_ms = !bounded                       ? -1
                            : connect_timeout_ms > INT_MAX ? INT_MAX
                                                           : static_cast<int>(connect_timeout_ms);
        int n = retry_eintr([&] { return bv_os_net.poll(&entry, 1, wait_ms); });
        socklen_t len = sizeof err;
        // A descriptor turns writable when the connect fails too, so SO_ERROR decides. A refused
        // peer makes n = 1, getsockopt writes ECONNREFUSED into err and rc becomes -1; a silent
        // one makes n = 0 and err ETIMEDOUT; success leaves err and rc at 0.
        err = n == -1 ? errno : n == 0 ? ETIMEDOUT : 0;
        if (n > 0 &&
            bv_os_net.getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &err, &len) == -1) {
          err = errno;
        }
        rc = err == 0 ? 0 : -1;
      }
      if (rc == 0 && bounded && !(flags & BV_SOCKET_NONBLOCK)) {
        // The caller asked for a blocking socket; only the connect was not.
        const int status = bv_os_net.fcntl(descriptor, F_GETFL, 0);
        // Only the O_NONBLOCK bit is taken out. A failure counts as a failed connect, so the
        // descriptor is closed and the next candidate tried.
        if (status == -1 || bv_os_net.fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) == -1) {
          rc = -1;
          err = errno;
        }
      }
      if (rc == 0) {
        if (first_error != nullptr) errstack_destroy(first_error);
        first_error = nullptr;
        break;
      }
      error_stack* es = from_errno(err, "Error connecting socket: %s.");
      close_quietly(descriptor);
      descriptor = -1;
      first_error = errstack_chain(first_error, es);
    }
    if (!bv_socket_addr_next(remote.get())) return first_error;
  }

  if ((flags & BV_SOCKET_NONBLOCK) && !make_nonblocking(descriptor)) {
    // A blocking socket would escape every time limit of its users.
    error_stack* es = nonblocking_error(errno);
    close_quietly(descriptor);
    return es;
  }

  // Aligned for sockaddr_storage, so the cast to a sockaddr pointer is properly aligned for each
  // address family.
  alignas(struct sockaddr_storage) unsigned char buffer[kAddressBuffer];
  std::memset(buffer, 0, sizeof buffer);
  socklen_t length = sizeof buffer;
  if (retry_eintr([&] {
        return bv_os_net.getsockname(descriptor, reinterpret_cast<struct sockaddr*>(buffer),
                                     &length);
      }) == -1) {
    error_stack* es = from_errno(errno, "getsockname failed: %s");
    close_quietly(descriptor);
    return es;
  }
  bv_socket_addr* local = nullptr;
  if (error_stack* es =
          bv_socket_addr_create(reinterpret_cast<struct sockaddr*>(buffer), length, &local)) {
    errstack_add(es, "bv_socket_addr_create failed on already  connected socket.");
    close_quietly(descriptor);
    return es;
  }
  bv_socket* socket = make_socket(descriptor, remote.release(), local, flags);
  socket->dialled_host = rope_create_from_text(host);
  *out = socket;
  return nullptr;
}

error_stack* bv_socket_listen(const char* host, unsigned long port, unsigned long backlog,
                              int flags, bv_socket** out) {
  *out = nullptr;
  if (port > 65535) return errstack_create(-1, "Port (%lu) not in [0,65535]", port);
  if (backlog == 0) return errstack_create(-1, "Queuelen == 0.");
  bv_socket_addr* resolved = nullptr;
  if (error_stack* es = bv_socket_addr_create_listen(host, port, &resolved)) return es;
  AddrPtr local(resolved);

  int descriptor = retry_eintr([&] {
    return bv_os_net.socket(bv_socket_addr_family(local.get()),
                            bv_socket_addr_socktype(local.get()),
                            bv_socket_addr_protocol(local.get()));
  });
  if (descriptor == -1) return from_errno(errno, "Error creating server socket: %s.");
  // Must precede bind, which is where SO_REUSEADDR is consulted. On Linux, connections accepted
  // later inherit the buffer sizes.
  apply_socket_options(descriptor, flags & ~BV_SOCKET_NONBLOCK, true);
  if (retry_eintr([&] {
        return bv_os_net.bind(descriptor, bv_socket_addr_sockaddr(local.get()),
                              bv_socket_addr_length(local.get()));
      }) == -1) {
    error_stack* es = from_errno(errno, "Error binding socket: %s.");
    close_quietly(descriptor);
    return es;
  }
  // A plain cast could turn a large backlog negative: 3000000000 would become -1294967296 and is
  // held at 2147483647 instead.
  const int queue = backlog > 0x7FFFFFFFUL ? 0x7FFFFFFF : static_cast<int>(backlog);
  if (retry_eintr([&] { return bv_os_net.listen(descriptor, queue); }) == -1) {
    error_stack* es = from_errno(errno, "Error listening on socket: %s.");
    close_quietly(descriptor);
    return es;
  }
  *out = make_socket(descriptor, nullptr, local.release(), flags);
  return nullptr;
}

// Each accept failure but EINTR comes back as an error, so a listener that was made non-blocking
// and has nothing pending reports EAGAIN as an error stack, not as an empty success.
error_stack* bv_socket_accept(bv_socket* listening, int flags, bv_socket** out) {
  bv_socket_check(listening);
  *out = nullptr;
  alignas(struct sockaddr_storage) unsigned char buffer[kAddressBuffer];
  std::memset(buffer, 0, sizeof buffer);
  socklen_t length = sizeof buffer;
  int descriptor = retry_eintr([&] {
    return bv_os_net.accept(listening->descriptor, reinterpret_cast<struct sockaddr*>(buffer),
                            &length);
  });
  if (descriptor == -1) return from_errno(errno, "Error accepting socket connection: %s.");

  bv_socket_addr* peer = nullptr;
  if (error_stack* es =
          bv_socket_addr_create(reinterpret_cast<struct sockaddr*>(buffer), length, &peer)) {
    close_quietly(descriptor);
    return es;
  }
  AddrPtr remote(peer);

  std::memset(buffer, 0, sizeof buffer);
  // accept overwrote length with the size of the peer's address, and getsockname reads it as the
  // room it may fill.
  length = sizeof buffer;
  if (retry_eintr([&] {
        return bv_os_net.getsockname(descriptor, reinterpret_cast<struct sockaddr*>(buffer),
                                     &length);
      }) == -1) {
    error_stack* es = from_errno(errno, "Error getting local socket address: %s.");
    close_quietly(descriptor);
    return es;
  }
  bv_socket_addr* local = nullptr;
  if (error_stack* es =
          bv_socket_addr_create(reinterpret_cast<struct sockaddr*>(buffer), length, &local)) {
    close_quietly(descriptor);
    return es;
  }
  // The record now owns the descriptor and both addresses, so a failure below goes through
  // bv_socket_close; the error is built first because closing can change errno.
  bv_socket* socket = make_socket(descriptor, remote.release(), local, flags);
  if (!bv_socket_apply_options(socket, flags)) {
    // A blocking socket would escape every time limit of its users.
    error_stack* es = nonblocking_error(errno);
    bv_socket_close(socket);
    return es;
  }
  *out = socket;
  return nullptr;
}

// NONBLOCK comes last and its result is returned directly, so errno still belongs to the failed
// fcntl when bv_socket_accept builds its error.
bool bv_socket_apply_options(bv_socket* socket, int flags) {
  bv_socket_check(socket);
  apply_socket_options(socket->descriptor, flags & ~BV_SOCKET_REUSEADDR, false);
  if (flags & BV_SOCKET_NONBLOCK) return make_nonblocking(socket->descriptor);
  return true;
}

int bv_socket_handle(const bv_socket* socket) {
  bv_socket_check(socket);
  return socket->descriptor;
}

const bv_socket_addr* bv_socket_local_addr(const bv_socket* socket) {
  bv_socket_check(socket);
  return socket->local;
}

const bv_socket_addr* bv_socket_remote_addr(const bv_socket* socket) {
  bv_socket_check(socket);
  return socket->remote;
}

error_stack* bv_socket_wait_readable(bv_socket* socket, long long timeout_us, bool* ready) {
  return wait_for(socket, POLLIN, timeout_us, ready);
}

error_stack* bv_socket_wait_writable(bv_socket* socket, long long timeout_us, bool* ready) {
  return wait_for(socket, POLLOUT, timeout_us, ready);
}

ssize_t bv_socket_read(bv_socket* socket, void* buffer, ssize_t size) {
  bv_socket_check(socket);
  // Has to come before the cast, which would turn -1 into the largest size_t.
  if (size < 0) BV_FAIL("Length is negative.");
  const auto n = static_cast<size_t>(size);
  return transfer(
      socket, [&](long* count) { return bv_secure_socket_read(socket->secure, buffer, n, count); },
      [&] { return bv_os_net.read(socket->descriptor, buffer, n); });
}

// A plain write can take fewer bytes than asked, so the caller has to go on from the returned
// count.
ssize_t bv_socket_write(bv_socket* socket, const void* data, ssize_t length) {
  bv_socket_check(socket);
  if (length < 0) BV_FAIL("Length is negative.");
  const auto n = static_cast<size_t>(length);
  return transfer(
      socket, [&](long* count) { return bv_secure_socket_write(socket->secure, data, n, count); },
      [&] { return bv_os_net.write(socket->descriptor, data, n); });
}

// Acts on the descriptor beneath any TLS layer and leaves it open, so bv_socket_close is still due
// afterwards.
bool bv_socket_shutdown(bv_socket* socket, int mode) {
  bv_socket_check(socket);
  int how = 0;
  switch (mode) {
    case 0: how = SHUT_RD; break;
    case 1: how = SHUT_WR; break;
    case 2: how = SHUT_RDWR; break;
    default: BV_FAIL("Unknown shutdown mode."); return false;
  }
  return retry_eintr([&] { return bv_os_net.shutdown(socket->descriptor, how); }) == 0;
}

// The host is null for an accepted socket, as only connect records one. The TLS layer lands in the
// secure field, which switches bv_socket_read and bv_socket_write over to it.
error_stack* bv_socket_secure_connect(bv_socket* socket, bv_security_credentials* credentials,
                                      long timeout_ms) {
  bv_socket_check(socket);
  const char* host = socket->dialled_host != nullptr ? rope_data(socket->dialled_host) : nullptr;
  return bv_secure_socket_connect(socket->descriptor, credentials, host, timeout_ms,
                                  &socket->secure);
}

error_stack* bv_socket_secure_accept(bv_socket* socket, bv_security_credentials* credentials,
                                     long timeout_ms) {
  bv_socket_check(socket);
  return bv_secure_socket_accept(socket->descriptor, credentials, timeout_ms, &socket->secure);
}

error_stack* bv_socket_unsecure(bv_socket* socket) {
  bv_socket_check(socket);
  if (socket->secure == nullptr) return nullptr;
  bv_secure_socket* secure = socket->secure;
  // Cleared before the shutdown runs, so that a failing one leaves no pointer to a dead layer. A
  // later call finds null and returns at once, and reads and writes are plain again.
  socket->secure = nullptr;
  return bv_secure_socket_destroy(secure);
}

bool bv_socket_is_secure(const bv_socket* socket) {
  bv_socket_check(socket);
  return socket->secure != nullptr;
}

void bv_socket_close(bv_socket* socket) {
  bv_socket_check(socket);
  bv_socket_addr_destroy(socket->local);
  if (socket->remote != nullptr) bv_socket_addr_destroy(socket->remote);
  if (socket->dialled_host != nullptr) rope_destroy(socket->dialled_host);
  // Runs once even on EINTR: Linux has released the descriptor by then, and a repeat could close
  // one that another thread has just opened. A failure is only logged, and the record is freed
  // regardless.
  if (bv_os_net.close(socket->descriptor) == -1) {
    int err = errno;
    low_log_print(6, nullptr, "Failed to close socket. %s", bv_error_text(err));
  }
  socket->descriptor = -1;
  socket->local = nullptr;
  socket->remote = nullptr;
  socket->dialled_host = nullptr;
  socket->secure = nullptr;
  socket->magic1 = kDeadMagic1;
  socket->magic2 = kDeadMagic2;
  mem_free(socket);
}
