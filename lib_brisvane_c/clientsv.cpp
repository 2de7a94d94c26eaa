/*
 * Turns a socket into a byte stream whose reads and writes wait until the data has moved or the
 * transfer has failed. Reads drain a read-ahead buffer in read_buffered and go to raw_read, which
 * waits on the socket, when that is empty; writes go through write_all, which loops until the last
 * byte is out. A failed transfer leaves its reason in one sticky error per direction, and the
 * callbacks behind the two stream objects go quiet once either is set. cs_expired is consulted by
 * both paths and also starts the grace period after a termination request, so asking it can change
 * the connection. cs_create builds this state and cs_destroy releases it.
 */
#include "lib_brisvane_c/clientsv.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/bv_network_log.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/bv_socket_addr.h"
#include "lib_brisvane_c/bv_socket_poll.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Held in the first and the last field, so that cs_check notices a wrong pointer or an overwrite
// at either end of the object.
constexpr uint32_t kMagic1 = 0x1f5f28cd;
constexpr uint32_t kMagic2 = 0x22e83c63;
// 10 s in microseconds: the longest single wait in raw_read and write_all, after which they look
// at the expiry and their limits again.
constexpr int64_t kWaitSliceUs = 10000000;
constexpr uint32_t kTerminationGraceSeconds = 30;
constexpr char kTerminated[] = "connection terminated";

}  // namespace

// Lives in mem_alloc memory that cs_create zeroes, and no constructor runs, so fields must stay
// plain data for which all-zero bytes are a valid start. The socket, addresses, streams, errors,
// log and buffer belong to it and go with cs_destroy.
struct bv_client_server {
  uint32_t magic1;
  uint64_t id;
  bv_socket* socket;
  bv_net_addr_t* local_addr;
  uint16_t local_port;
  bv_net_addr_t* remote_addr;
  uint16_t remote_port;
  i_stream* input;
  o_stream* output;
  error_stack* read_error;   // sticky: set by the first failed read
  error_stack* write_error;  // sticky: set by the first failed write
  uint64_t time_limit_ms;
  bool read_deadline;
  bool peer_closed;      // later reads report the end of stream at once
  bv_datetime_t expiry;  // 0: none; atomic: other threads may shorten a connection
  uint8_t* buffer;       // read-ahead; position <= fill <= capacity
  uint64_t fill;
  uint64_t position;
  uint64_t capacity;
  uint64_t bytes_received;
  uint64_t bytes_sent;
  bv_log* log;  // "{CS}" child of the creator's log, or null
  uint32_t magic2;
};

namespace {

enum class Direction { kRead, kWrite };

// Network tracing; the network log level decides what is written.
#define CS_TRACE(cs, level, ...) \
  do {                           \
    if ((cs)->log != nullptr) bv_network_log_write((cs)->log, (level), __VA_ARGS__); \
  } while (0)

void peer_text_into(const bv_client_server* cs, char* out, size_t size) {
  rope* host = rope_create_from_text("");
  error_stack* es = bv_net_addr_to_text(cs->remote_addr, 0, host);
  if (es != nullptr) {
    errstack_destroy(es);
    std::snprintf(out, size, "<error>:%u", cs->remote_port);
  } else if (bv_net_addr_family(cs->remote_addr) == AF_INET6) {
    std::snprintf(out, size, "[%s]:%u", rope_data(host), cs->remote_port);
  } else {
    std::snprintf(out, size, "%s:%u", rope_data(host), cs->remote_port);
  }
  rope_destroy(host);
}

// Returns a reference to the field, not a copy of the pointer, so that add_line can store the
// stack it creates or extends.
error_stack*& sticky(bv_client_server* cs, Direction d) {
  return d == Direction::kRead ? cs->read_error : cs->write_error;
}

// Adds a line to the sticky error of the direction (making it if needed)
// and sets its code to the network code.
void add_line(bv_client_server* cs, Direction d, const char* text) {
  error_stack*& es = sticky(cs, d);
  // The text goes through "%s" because it may hold system or socket messages, whose percent signs
  // must not be read as format directives.
  es = errstack_create_or_add(es, kCsErrNetwork, "%s", text);
  errstack_set_code(es, kCsErrNetwork);
}

// The peer line that closes every failure of a direction.
void add_peer(bv_client_server* cs, Direction d, const char* detail = nullptr) {
  char peer[128];
  peer_text_into(cs, peer, sizeof peer);
  char line[256];
  // A detail takes the place of the peer text: with kTerminated the read line is "Error reading
  // network socket: connection terminated."
  std::snprintf(line, sizeof line,
                d == Direction::kRead ? "Error reading network socket: %s."
                                      : "Error writing data to network socket: %s.",
                detail != nullptr ? detail : peer);
  add_line(cs, d, line);
}

// A failed wait: its lines, then the peer line.
void add_wait_failure(bv_client_server* cs, Direction d, error_stack* failure) {
  // The lines are copied into the sticky error before the failure is destroyed, so the caller must
  // not touch the failure afterwards.
  for (uint64_t i = 0; i < errstack_line_count(failure); ++i)
    add_line(cs, d, errstack_line(failure, i));
  errstack_destroy(failure);
  add_peer(cs, d);
}

void add_errno(bv_client_server* cs, Direction d, int err) {
  add_line(cs, d, bv_error_text(err));
  add_peer(cs, d);
}

void add_terminated(bv_client_server* cs, Direction d) { add_peer(cs, d, kTerminated); }

// One read from the socket after waiting for it: > 0 bytes, 0 end of
// stream, -1 error (the read error says why).
int64_t raw_read(bv_client_server* cs, void* buffer, int64_t n) {
  BV_ASSERT(n > 0, "Length is non-positive");
  // Once the end was seen, later calls neither wait on the socket nor add further lines to the
  // read error.
  if (cs->peer_closed) return 0;
  uint32_t not_ready = 0;
  uint32_t loops = 0;
  // Taken once per call, and the call returns with the first bytes that arrive. The deadline
  // therefore limits silence, not the length of a cs_read: a peer that keeps sending a little
  // within the limit does not time out.
  const uint64_t started_ms = bv_clock_milliseconds();
  for (;;) {
    ++loops;
    int64_t slice = kWaitSliceUs;
    if (cs->read_deadline && cs->time_limit_ms > 0) {
      const uint64_t waited = bv_clock_milliseconds() - started_ms;
      // This test must come before the subtraction below, which would wrap around if waited were
      // greater than the limit.
      if (waited > cs->time_limit_ms) {
        char peer[128];
        peer_text_into(cs, peer, sizeof peer);
        char line[256];
        std::snprintf(line, sizeof line,
                      "Timeout after %lu(ms) reading from network socket: %s.",
                      static_cast<unsigned long>(waited), peer);
        add_line(cs, Direction::kRead, line);
        CS_TRACE(cs, LOG_DEBUG, "[raw_read()] timeout after %lu milliseconds.",
                 static_cast<unsigned long>(waited));
        return -1;
      }
      // Wake up just after the limit rather than at the end of a slice.
      const int64_t left_us = static_cast<int64_t>(cs->time_limit_ms - waited + 1) * 1000;
      // With a limit of 25000 ms and nothing waited, 25001 ms exceeds the slice and the wait stays
      // at 10 s; after 20000 ms it drops to 5001 ms. The extra millisecond makes waited exceed the
      // limit on the next pass instead of merely reaching it.
      if (left_us < slice) slice = left_us;
    }
    bool ready = false;
    if (error_stack* es = bv_socket_wait_readable(cs->socket, slice, &ready)) {
      add_wait_failure(cs, Direction::kRead, es);
      return -1;
    }
    // Tested after the wait and before the read, so data that turns up after the expiry is not
    // delivered. The call also lets an idle reader notice a termination request within about one
    // slice.
    if (cs_expired(cs)) {
      add_terminated(cs, Direction::kRead);
      return -1;
    }
    // The slice ran out without data; the deadline, if on, is tested again at the top of the loop.
    if (!ready) {
      ++not_ready;
      continue;
    }
    errno = 0;
    const ssize_t got = bv_socket_read(cs->socket, buffer, n);
    // Saved at once, because the trace call below may change errno before add_errno needs it.
    const int err = errno;
    CS_TRACE(cs, LOG_DEBUG_3,
             "[raw_read()] Attempted to read %li bytes, actually read %li bytes after %u times not "
             "ready. Looped %u times.",
             static_cast<long>(n), static_cast<long>(got), not_ready, loops);
    // Neither data nor a failure: wait again, without recording an error.
    if (got == -2) {
      not_ready = 0;
      continue;
    }
    if (got > 0) {
      // Atomic, as bytes_sent: observers read it from other threads.
      std::atomic_ref<uint64_t>(cs->bytes_received).fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
      return got;
    }
    if (got == 0) {
      // The end of stream returns 0, yet it sets the sticky read error as well. So
      // cs_has_read_error is true after a close by the peer, and both stream callbacks stop, the
      // output one included; cs_write does not look at that error and still tries to send.
      cs->peer_closed = true;
      add_line(cs, Direction::kRead, "Socket has been closed at remote.");
      add_peer(cs, Direction::kRead);
      return 0;
    }
    add_errno(cs, Direction::kRead, err);
    return -1;
  }
}

// Serves from the read-ahead buffer, refilling it for small reads: the
// bytes delivered, 0 at end of stream, -1 on error.
int64_t read_buffered(bv_client_server* cs, uint8_t* buffer, int64_t n) {
  BV_ASSERT(cs->position <= cs->fill, "Offset exceeds length.");
  uint64_t from_buffer = cs->fill - cs->position;
  // Limits the copy to what the caller asked for; whatever lies beyond it stays buffered for the
  // next call.
  if (from_buffer > static_cast<uint64_t>(n)) from_buffer = static_cast<uint64_t>(n);
  std::memcpy(buffer, cs->buffer + cs->position, from_buffer);
  cs->position += from_buffer;
  const int64_t delivered = static_cast<int64_t>(from_buffer);
  if (delivered == n) return n;
  const int64_t rest = n - delivered;
  // Getting here means the buffer is used up (position == fill), so it may be overwritten.
  // Example: 100 bytes wanted, 30 buffered, so rest is 70. If raw_read brings 500, 70 go to the
  // caller, position becomes 70 and fill 500, which leaves 430 for later calls.
  if (static_cast<uint64_t>(rest) < cs->capacity) {
    const int64_t got = raw_read(cs, cs->buffer, static_cast<int64_t>(cs->capacity));
    // Bytes already copied out take precedence over an end or a failure, whose reason is in the
    // read error by now. position and fill are still equal here, so the buffer counts as empty.
    if (got <= 0) return delivered > 0 ? delivered : got;
    const int64_t take = got < rest ? got : rest;
    std::memcpy(buffer + delivered, cs->buffer, static_cast<size_t>(take));
    cs->position = static_cast<uint64_t>(take);
    cs->fill = static_cast<uint64_t>(got);
    return delivered + take;
  }
  // A rest of at least the buffer's size goes straight into the caller's memory, which saves a
  // second copy and leaves the buffer empty.
  const int64_t got = raw_read(cs, buffer + delivered, rest);
  if (got <= 0) return delivered > 0 ? delivered : got;
  return delivered + got;
}

// Callback of the input stream: 'C' asks for the next byte. The stream is attached with
// IS_NO_LENGTH, and the third argument is ignored.
int64_t stream_reader(void* context, int action, uint64_t) {
  auto* cs = static_cast<bv_client_server*>(context);
  switch (action) {
    case 'C': {
      // Tested before the read-ahead buffer, so a write error also ends the input while received
      // bytes may still be buffered; a direct cs_read would deliver those.
      if (cs->read_error != nullptr || cs->write_error != nullptr) return IS_END;
      uint8_t c = 0;
      // End of stream and failure both become IS_END; the read error tells the cause.
      return cs_read(cs, &c, 1) < 1 ? IS_END : c;
    }
    case 'Y': BV_FAIL("Attempt to send message to netstream."); return 0;
    case 'z': return 0;
    default: BV_FAIL("Bad action."); return 0;
  }
}

void stream_writer(void* context, const void* bytes, uint64_t length) {
  auto* cs = static_cast<bv_client_server*>(context);
  BV_ASSERT(bytes != nullptr, "Attempt to write output stream with NULL data.");
  // A callback without a result cannot report failure, so cs_write leaves it in the write error
  // and later output is dropped here. cs_write asserts a length above 0, so the stream must not
  // hand over an empty piece.
  if (cs->read_error != nullptr || cs->write_error != nullptr) return;
  (void)cs_write(cs, bytes, static_cast<int64_t>(length));
}

// Nothing to do: cs_write returns after the bytes have gone to the socket or the write has failed.
void stream_flush(void*) {}

// Numeric host text and port of a socket address, resolved into a
// network address.
error_stack* address_of(const bv_socket_addr* addr, bv_net_addr_t** out, uint16_t* port) {
  *out = nullptr;
  rope* host = rope_create_from_text("");
  error_stack* es = bv_socket_addr_host(addr, host);
  if (es == nullptr) es = bv_socket_addr_port(addr, port);
  if (es == nullptr) es = bv_net_addr_resolve(rope_data(host), 0, false, out);
  rope_destroy(host);
  return es;
}

// Wraps an open socket whose two addresses are known to it.
error_stack* wrap_socket(bv_socket* socket, uint64_t time_limit_ms, bv_log* parent_log,
                         bv_client_server** out) {
  // Starting from null lets the cleanup below destroy just those addresses that were made.
  bv_net_addr_t* local = nullptr;
  bv_net_addr_t* remote = nullptr;
  uint16_t local_port = 0, remote_port = 0;
  error_stack* es = address_of(bv_socket_local_addr(socket), &local, &local_port);
  if (es == nullptr) es = address_of(bv_socket_remote_addr(socket), &remote, &remote_port);
  if (es != nullptr) {
    if (local != nullptr) bv_net_addr_destroy(local);
    if (remote != nullptr) bv_net_addr_destroy(remote);
    // The socket is closed here on failure, so cs_connect and cs_accept can return the error
    // without any cleanup of their own.
    bv_socket_close(socket);
    return es;
  }
  *out = cs_create(socket, local, local_port, remote, remote_port, time_limit_ms, parent_log);
  return nullptr;
}

// Writes until all n bytes are out; false (the write error set) on a
// failure, on expiry, or once no progress was made for longer than the
// time limit.
bool write_all(bv_client_server* cs, const uint8_t* bytes, int64_t n) {
  int64_t done = 0;
  uint32_t not_ready = 0;
  uint32_t loops = 0;
  // Time without progress, summed over passes and reset when bytes go out, so a slow but moving
  // transfer may last far longer than the limit.
  uint64_t stall_ms = 0;
  for (;;) {
    ++loops;
    const uint64_t pass_start = bv_clock_milliseconds();
    bool ready = false;
    // This wait is not shortened to the time limit as in raw_read, so a stall is judged at the end
    // of a slice: on a blocked socket a limit of 3 s fails after about 10 s, and one of 25 s after
    // the third pass, at about 30 s.
    if (error_stack* es = bv_socket_wait_writable(cs->socket, kWaitSliceUs, &ready)) {
      add_wait_failure(cs, Direction::kWrite, es);
      return false;
    }
    ssize_t wrote = 0;
    if (ready) {
      errno = 0;
      wrote = bv_socket_write(cs->socket, bytes + done, n - done);
      const int err = errno;
      CS_TRACE(cs, LOG_DEBUG_3,
               "[raw_write()] Attempted to write %li bytes, actually wrote %li bytes after %u "
               "times not ready. Looped %u times.",
               static_cast<long>(n - done), static_cast<long>(wrote), not_ready, loops);
      // Other negative results count as a pass without progress: the loop tries again and the
      // stall clock keeps running.
      if (wrote == -1) {
        add_errno(cs, Direction::kWrite, err);
        return false;
      }
    } else {
      CS_TRACE(cs, LOG_DEBUG_3,
               "[raw_write()] Attempted to write %li bytes, actually wrote %li bytes after %u "
               "times not ready. Looped %u times.",
               static_cast<long>(n - done), 0L, not_ready, loops);
    }
    const bool progressed = wrote > 0;
    if (progressed) {
      done += wrote;
      not_ready = 0;
      stall_ms = 0;
    } else if (wrote == 0) {
      ++not_ready;
    }
    // Comes before the expiry test, so a write whose last byte just went out succeeds even if the
    // connection expired meanwhile.
    if (done == n) return true;
    if (cs_expired(cs)) {
      add_terminated(cs, Direction::kWrite);
      return false;
    }
    if (progressed) continue;
    // Charges the whole pass, the wait included. With a time limit of 0, the first pass without
    // progress that takes a measurable millisecond ends the write.
    stall_ms += bv_clock_milliseconds() - pass_start;
    if (stall_ms > cs->time_limit_ms) {
      CS_TRACE(cs, LOG_DEBUG, "[raw_write()] timeout after %lu milliseconds.",
               static_cast<unsigned long>(stall_ms));
      char peer[128];
      peer_text_into(cs, peer, sizeof peer);
      char line[320];
      // The byte count in the message is what is still unsent, not n.
      std::snprintf(line, sizeof line,
                    "Timeout after %lu(ms) writing %lu bytes to network socket: %s.",
                    static_cast<unsigned long>(stall_ms), static_cast<unsigned long>(n - done), peer);
      add_line(cs, Direction::kWrite, line);
      return false;
    }
  }
}

error_stack* secure_precheck(bv_client_server* cs) {
  cs_check(cs);
  BV_ASSERT(cs->position <= cs->fill, "Offset exceeds length.");
  if (cs->position == cs->fill) return nullptr;
  // Returned to the caller rather than added to the sticky errors, so a refused handshake leaves
  // the plain connection usable.
  return errstack_create(kCsErrNetwork, "Error securing socket: %s.",
                         "Clientsv read buffer is not empty.");
}

error_stack* observe_count(void* context, char* value, bool sent) {
  BV_ASSERT(context != nullptr, "NULL observe callback context");
  auto* c = static_cast<cs_observe_context*>(context);
  BV_ASSERT(c->cs != nullptr, "NULL cs object");
  const uint64_t total = sent ? cs_get_bytes_sent(c->cs) : cs_get_bytes_received(c->cs);
  // value must have room for 128 bytes. With base 1000 and a total of 4500 it receives "3500". The
  // subtraction is unsigned, so base must not exceed the total; an earlier reading of the same
  // counter meets that.
  std::snprintf(value, 128, "%" PRIu64, total - c->base);
  return nullptr;
}

}  // namespace

void cs_check(const bv_client_server* cs) {
  // Null has to be ruled out first, since the two other tests read the object.
  if (cs == nullptr) BV_FAIL("NULL.");
  else if (cs->magic1 != kMagic1) BV_FAIL("Magic1.");
  else if (cs->magic2 != kMagic2) BV_FAIL("Magic2.");
}

bv_client_server* cs_create(bv_socket* socket, bv_net_addr_t* local_addr, uint16_t local_port,
                            bv_net_addr_t* remote_addr, uint16_t remote_port,
                            uint64_t time_limit_ms, bv_log* parent_log) {
  auto* cs = static_cast<bv_client_server*>(mem_alloc(sizeof(bv_client_server)));
  // Zero is the starting state of the fields not set below: no sticky errors, no expiry, read
  // deadline off, counters at 0 and an empty buffer (position == fill).
  std::memset(cs, 0, sizeof *cs);
  cs->magic1 = kMagic1;
  cs->socket = socket;
  cs->local_addr = local_addr;
  cs->local_port = local_port;
  cs->remote_addr = remote_addr;
  cs->remote_port = remote_port;
  cs->time_limit_ms = time_limit_ms;
  cs->capacity = kCsReadBufferSize;
  cs->buffer = static_cast<uint8_t*>(mem_alloc(kCsReadBufferSize));
  cs->input = is_create();
  // Both streams keep cs as their callback context, so they must not be used after cs_destroy.
  is_att(cs->input, cs, stream_reader, IS_NO_LENGTH);
  cs->output = os_create();
  os_att(cs->output, cs, stream_writer, stream_flush);
  cs->log = parent_log != nullptr ? log_create_child(parent_log, "{CS}") : nullptr;
  // Set last, so that a half-built connection does not pass cs_check.
  cs->magic2 = kMagic2;
  return cs;
}

error_stack* cs_connect(const char* host, uint16_t port, uint64_t time_limit_ms,
                        bv_log* parent_log, hash_table* options, bv_client_server** out) {
  *out = nullptr;
  bv_socket* socket = nullptr;
  // 0 becomes -1, meaning no limit. Larger values are capped at 2147483647 so that they fit a
  // 32-bit long: 5000 stays 5000, while 3000000000 is cut to the cap.
  const long connect_limit =
      time_limit_ms == 0 ? -1
                         : static_cast<long>(time_limit_ms > 0x7FFFFFFF ? 0x7FFFFFFF : time_limit_ms);
  if (error_stack* es = bv_socket_connect(
          host, port, BV_SOCKET_NODELAY | BV_SOCKET_KEEPALIVE | BV_SOCKET_NONBLOCK, options,
          &socket, connect_limit))
    return es;
  BV_ASSERT(socket != nullptr, "No error, but NULL socket!");
  // The peer's address is the one the socket reached, not a new lookup of
  // the name (which may answer differently).
  if (error_stack* es = wrap_socket(socket, time_limit_ms, parent_log, out)) return es;
  (*out)->read_deadline = true;
  return nullptr;
}

error_stack* cs_accept(bv_socket* listening, uint64_t time_limit_ms, bv_log* parent_log,
                       bv_client_server** out) {
  *out = nullptr;
  bv_socket* socket = nullptr;
  // TCP_NODELAY as on the connecting side: a server's small replies must not
  // wait for the client's delayed acknowledgement.
  if (error_stack* es = bv_socket_accept(listening, BV_SOCKET_NODELAY | BV_SOCKET_NONBLOCK, &socket)) return es;
  // The read deadline stays off, as cs_create leaves it, so a server waits for an idle client
  // until the expiry or a termination request ends the connection.
  return wrap_socket(socket, time_limit_ms, parent_log, out);
}

void cs_destroy(bv_client_server* cs) {
  cs_check(cs);
  bv_net_addr_destroy(cs->local_addr);
  bv_net_addr_destroy(cs->remote_addr);
  is_destroy(cs->input);
  os_destroy(cs->output);
  if (cs->read_error != nullptr) errstack_destroy(cs->read_error);
  if (cs->write_error != nullptr) errstack_destroy(cs->write_error);
  if (cs->log != nullptr) log_destroy_child(cs->log);
  mem_free(cs->buffer);
  // TLS has to be shut down while the socket is still open. Its error is dropped, because the
  // connection that could have reported it is going away.
  if (bv_socket_is_secure(cs->socket)) {
    if (error_stack* es = bv_socket_unsecure(cs->socket)) errstack_destroy(es);
  }
  bv_socket_close(cs->socket);
  // Cleared so that a stale pointer fails cs_check as long as the freed memory keeps these values.
  cs->magic1 = 0;
  cs->magic2 = 0;
  mem_free(cs);
}

int64_t cs_read(bv_client_server* cs, void* buffer, int64_t n) {
  cs_check(cs);
  BV_ASSERT(n >= 0, "Length is negative.");
  // Answered before the expiry test, so an empty read succeeds on an expired connection too.
  if (n == 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  // The expiry is tested before each round, so an expired connection refuses even bytes that are
  // already buffered.
  while (!cs_expired(cs)) {
    const int64_t got = read_buffered(cs, out + done, n - done);
    CS_TRACE(cs, LOG_DEBUG_2, "[cs_read()] Attempted to read %li bytes, actually read %li bytes.",
             static_cast<long>(n - done), static_cast<long>(got));
    // Bytes from earlier rounds are in the caller's buffer, but their number is not reported;
    // cs_read_timeout does report it.
    if (got < 0) return -1;
    // If the peer sends 60 of 100 bytes and closes, the first round yields 60, the next one 0, and
    // the result is 60.
    if (got == 0) return done;
    done += got;
    if (done == n) return n;
  }
  add_terminated(cs, Direction::kRead);
  return -1;
}

int cs_read_timeout(bv_client_server* cs, void* buffer, int64_t n, int64_t budget_us,
                    int64_t* count) {
  cs_check(cs);
  BV_ASSERT(n >= 0, "Length is negative.");
  CS_TRACE(cs, LOG_DEBUG_2, "[cs_read_timeout()] Attempting to read %li bytes.",
           static_cast<long>(n));
  *count = 0;
  if (n == 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  uint64_t charged = 0;
  uint32_t passes = 0;
  int result = 0;
  for (;;) {
    ++passes;
    const uint64_t pass_start = bv_clock_microseconds();
    if (cs_expired(cs)) {
      add_terminated(cs, Direction::kRead);
      result = -1;
      break;
    }
    // What the read-ahead buffer holds needs no wait.
    uint64_t held = cs->fill - cs->position;
    // Clamped to what is still missing, so done + delivered cannot exceed n.
    if (held > static_cast<uint64_t>(n - done)) held = static_cast<uint64_t>(n - done);
    std::memcpy(out + done, cs->buffer + cs->position, held);
    cs->position += held;
    int64_t delivered = static_cast<int64_t>(held);
    if (done + delivered < n) {
      bool ready = false;
      // Waits for no longer than the budget still left, and is reached after the buffer has been
      // emptied.
      if (error_stack* es = bv_socket_wait_readable(cs->socket, budget_us, &ready)) {
        add_wait_failure(cs, Direction::kRead, es);
        *count = done + delivered;
        return -1;
      }
      // Bytes taken from the buffer in this pass are counted before leaving; they are gone from
      // the buffer, so the caller must continue after *count.
      if (!ready) {
        done += delivered;
        result = -2;
        break;
      }
      const int64_t got = read_buffered(cs, out + done + delivered, n - done - delivered);
      if (got < 0) {
        done += delivered;
        result = -1;
        break;
      }
      delivered += got;
    }
    // Nothing buffered and nothing from the socket means end of stream. If the end is met in a
    // pass that still delivered buffered bytes, the loop goes on and the next pass, which gets
    // nothing, returns -1.
    if (delivered == 0) {
      result = -1;
      break;
    }
    done += delivered;
    if (done == n) {
      result = 0;
      break;
    }
    const uint64_t took = bv_clock_microseconds() - pass_start;
    // At budget 0 the loop does not stop at once: it goes on taking what is ready and ends with -2
    // when a wait finds nothing. With 1000 us, a pass of 400 leaves 600, a pass of 700 then sets
    // it to 0. The traced time is 400, since charged leaves out the overrunning pass.
    if (static_cast<int64_t>(took) >= budget_us) {
      budget_us = 0;
    } else {
      budget_us -= static_cast<int64_t>(took);
      charged += took;
    }
  }
  CS_TRACE(cs, LOG_DEBUG_2,
           "[cs_read_timeout()] Attempted to read %li bytes, Actually read %li bytes. Looped %u "
           "times. Time taken: %lu.",
           static_cast<long>(n), static_cast<long>(done), passes,
           static_cast<unsigned long>(charged));
  *count = done;
  return result;
}

bool cs_write(bv_client_server* cs, const void* data, int64_t n) {
  cs_check(cs);
  BV_ASSERT(data != nullptr, "Address is NULL.");
  BV_ASSERT(n >= 0, "Length is negative.");
  BV_ASSERT(n != 0, "Length is non-positive");
  CS_TRACE(cs, LOG_DEBUG_2, "[cs_write()] Attempting to write %li bytes.", static_cast<long>(n));
  // bytes_sent grows by n after write_all has sent everything. A write that fails midway leaves
  // the count alone, although the peer may have received part of the data.
  bool ok = false;
  // An expired connection sends nothing more.
  if (cs_expired(cs)) add_terminated(cs, Direction::kWrite);
  else ok = write_all(cs, static_cast<const uint8_t*>(data), n);
  // Relaxed atomic: a send lane writes while the caller may read the count.
  if (ok) std::atomic_ref<uint64_t>(cs->bytes_sent).fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  CS_TRACE(cs, LOG_DEBUG_2, "[cs_write()] Attempted to write %li bytes, Success: %s.",
           static_cast<long>(n), ok ? "TRUE" : "FALSE");
  return ok;
}

bool cs_flush(bv_client_server* cs) {
  cs_check(cs);
  return true;
}

int cs_input_ready(bv_client_server* cs, int64_t wait_us) {
  cs_check(cs);
  if (cs_expired(cs)) {
    add_terminated(cs, Direction::kRead);
    return -1;
  }
  // Buffered bytes have already left the socket, which may therefore not look readable; without
  // this test the call could wait or answer 0 with data at hand.
  if (cs->position < cs->fill) return 1;
  bool ready = false;
  if (error_stack* es = bv_socket_wait_readable(cs->socket, wait_us, &ready)) {
    add_wait_failure(cs, Direction::kRead, es);
    return -1;
  }
  return ready ? 1 : 0;
}

int cs_poll(bv_client_server* cs) { return cs_input_ready(cs, 0); }

i_stream* cs_get_input_stream(bv_client_server* cs) {
  cs_check(cs);
  return cs->input;
}

o_stream* cs_get_output_stream(bv_client_server* cs) {
  cs_check(cs);
  return cs->output;
}

void cs_set_timeout(bv_client_server* cs, uint64_t time_limit_ms) {
  cs_check(cs);
  cs->time_limit_ms = time_limit_ms;
}

uint64_t cs_get_timeout(const bv_client_server* cs) {
  cs_check(cs);
  return cs->time_limit_ms;
}

void cs_set_read_deadline(bv_client_server* cs, bool on) {
  cs_check(cs);
  cs->read_deadline = on;
}

bool cs_read_deadline(const bv_client_server* cs) {
  cs_check(cs);
  return cs->read_deadline;
}

void cs_set_expiry(bv_client_server* cs, uint32_t seconds) {
  cs_check(cs);
  // Replaces an earlier expiry, so it can lengthen as well as shorten. Relaxed order is enough
  // because the value stands alone and publishes no other data.
  __atomic_store_n(&cs->expiry, bv_datetime_add(bv_datetime_now(), 0, 0, 0, static_cast<long>(seconds)),
                   __ATOMIC_RELAXED);
}

void cs_clear_expiry(bv_client_server* cs) {
  cs_check(cs);
  // Does not cancel a termination request: the next cs_expired finds no expiry and sets a new one
  // 30 s ahead.
  __atomic_store_n(&cs->expiry, bv_datetime_t{0}, __ATOMIC_RELAXED);
}

bool cs_expired(bv_client_server* cs) {
  cs_check(cs);
  bv_datetime_t expiry = __atomic_load_n(&cs->expiry, __ATOMIC_RELAXED);
  if (expiry == 0) {
    // The first call after a termination request starts the grace period and still answers false,
    // so a running transfer gets its 30 s. An expiry set earlier is kept, even if it lies further
    // ahead.
    if (ms_termination_requested()) cs_set_expiry(cs, kTerminationGraceSeconds);
    return false;
  }
  return expiry < bv_datetime_now();
}

void cs_set_id(bv_client_server* cs, uint64_t id) {
  cs_check(cs);
  cs->id = id;
}

uint64_t cs_get_id(const bv_client_server* cs) {
  cs_check(cs);
  return cs->id;
}

const bv_net_addr_t* cs_get_local_addr(const bv_client_server* cs) {
  cs_check(cs);
  return cs->local_addr;
}

uint16_t cs_get_local_port(const bv_client_server* cs) {
  cs_check(cs);
  return cs->local_port;
}

const bv_net_addr_t* cs_get_remote_addr(const bv_client_server* cs) {
  cs_check(cs);
  return cs->remote_addr;
}

uint16_t cs_get_remote_port(const bv_client_server* cs) {
  cs_check(cs);
  return cs->remote_port;
}

bool cs_has_read_error(const bv_client_server* cs) {
  cs_check(cs);
  return cs->read_error != nullptr;
}

error_stack* cs_get_read_error(const bv_client_server* cs) {
  cs_check(cs);
  return cs->read_error != nullptr ? errstack_copy(cs->read_error) : nullptr;
}

error_stack* cs_get_write_error(const bv_client_server* cs) {
  cs_check(cs);
  return cs->write_error != nullptr ? errstack_copy(cs->write_error) : nullptr;
}

uint64_t cs_get_bytes_received(const bv_client_server* cs) {
  cs_check(cs);
  // Pairs with the fetch_add in raw_read, so an observer on another thread reads a whole value,
  // though perhaps a slightly old one.
  return std::atomic_ref<const uint64_t>(cs->bytes_received).load(std::memory_order_relaxed);
}

uint64_t cs_get_bytes_sent(const bv_client_server* cs) {
  cs_check(cs);
  return std::atomic_ref<const uint64_t>(cs->bytes_sent).load(std::memory_order_relaxed);
}

void cs_shut_down(bv_client_server* cs) {
  cs_check(cs);
  (void)bv_socket_shutdown(cs->socket, 2);
}

rope* cs_peer_text(const bv_client_server* cs) {
  cs_check(cs);
  char peer[128];
  peer_text_into(cs, peer, sizeof peer);
  return rope_create_from_text(peer);
}

error_stack* cs_secure_connect(bv_client_server* cs, bv_security_credentials* credentials) {
  if (error_stack* es = secure_precheck(cs)) return es;
  // With the read deadline on, a silent server cannot stall the handshake
  // beyond the connection's limit either.
  const long limit = cs->read_deadline && cs->time_limit_ms > 0
                         ? static_cast<long>(cs->time_limit_ms)
                         : kBvSecureHandshakeTimeoutMs;
  // A handshake error goes to the caller and is not entered in the sticky errors by this function.
  return bv_socket_secure_connect(cs->socket, credentials, limit);
}

error_stack* cs_secure_accept(bv_client_server* cs, bv_security_credentials* credentials) {
  if (error_stack* es = secure_precheck(cs)) return es;
  return bv_socket_secure_accept(cs->socket, credentials);
}

bool cs_is_secure(const bv_client_server* cs) {
  cs_check(cs);
  return bv_socket_is_secure(cs->socket);
}

error_stack* cs_unsecure(bv_client_server* cs) {
  cs_check(cs);
  return bv_socket_unsecure(cs->socket);
}

void cs_poll_add(bv_socket_poll_t* set, bv_client_server* cs, void* context, int operations) {
  cs_check(cs);
  // The set watches the socket, not the read-ahead buffer. Bytes already buffered do not make it
  // report the connection, so check cs_input_ready before waiting on the set.
  bv_socket_poll_add(set, cs->socket, context);
  bv_socket_poll_enable(set, cs->socket, operations);
}

void cs_poll_remove(bv_socket_poll_t* set, bv_client_server* cs) {
  cs_check(cs);
  // Switches off both operations whichever were enabled, then takes the socket out: the reverse
  // order of cs_poll_add.
  bv_socket_poll_disable(set, cs->socket, BV_POLL_READ | BV_POLL_WRITE);
  bv_socket_poll_remove(set, cs->socket);
}

error_stack* cs_observe_bytes_sent(void* context, char* value) {
  return observe_count(context, value, true);
}

error_stack* cs_observe_bytes_received(void* context, char* value) {
  return observe_count(context, value, false);
}
