// Tunnel: the client object and the server's copy loop.
#include "revireraz/lib/wire/bp_trans_tunnel.h"

#include <algorithm>
#include <cstring>

#include "lib_brisvane_c/bv_socket_poll.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

namespace {

constexpr uint32_t kClientMagic1 = 0x982e1867;
constexpr uint32_t kClientMagic2 = 0x3d3bc024;
// Unbuffered, binary, read-write, a socket allowed: connects to it.
constexpr uint32_t kSocketFlags = FILE_SOCKET_ALLOWED | FILE_UNBUFFERED | FILE_BINARY | FILE_RDWR;
// While nothing is pending the loop looks at the connection this often
// (its input is not in the poll set: the transaction layer owns it).
constexpr int kIdlePollMs = 20;
// An outcome with this code makes bp_trans_tunnel_serve treat the connection as lost, so it is
// logged and not sent to the client.
constexpr int32_t kConnectionFailed = 50004;

}  // namespace

// The magic words sit at both ends of the struct, and check() tests them on entry to the client
// functions that take a tunnel. The transaction is borrowed while the tunnel is open, but
// bp_trans_tunnel_close ends it.
struct bp_tunnel_client {
  uint32_t magic1 = kClientMagic1;
  bv_transact* tr = nullptr;
  std::string path;
  bool closed_by_remote = false;
  uint32_t magic2 = kClientMagic2;
};

namespace {

void check(const bp_tunnel_client* t) {
  BV_ASSERT(t != nullptr, "NULL tunnel client.");
  BV_ASSERT(t->magic1 == kClientMagic1 && t->magic2 == kClientMagic2, "Tunnel client magic number mismatch.");
  BV_ASSERT(t->tr != nullptr, "NULL tunnel client transaction.");
}

// The server's final error field on channel 2 (none waiting: no error).
error_stack* read_final_status(bp_tunnel_client* t) {
  error_stack* outcome = nullptr;
  if (tr_bytes_available(t->tr, 2) > 0) {
    if (error_stack* es = bp_trans_read_counted(t->tr, 2, &outcome)) return es;
  }
  // Set only once the field has been read, or none was waiting. The outcome may still be an error,
  // but bp_trans_tunnel_close then knows not to read the field again.
  t->closed_by_remote = true;
  return outcome;
}

}  // namespace

// On failure *out stays null and the transaction is not ended here, so that remains with the
// caller. Channel 2 is left open because it carries the data for the socket.
error_stack* bp_trans_tunnel_open(bv_transact* tr, const std::string& path, bv_log* log, bp_tunnel_client** out) {
  *out = nullptr;
  rope* block = rope_create_from_bytes(path.data(), path.size());
  error_stack* es = tr_write_string_eoc_e(tr, 0, "Tunnel");
  if (!es) es = tr_write_block_e(tr, 1, block);
  if (!es) es = tr_send_eoc_e(tr, 1);
  rope_destroy(block);
  if (es) {
    if (log) bp_trans_log_error(log, es);
    return es;
  }
  auto* t = new bp_tunnel_client;
  t->tr = tr;
  t->path = path;
  *out = t;
  return nullptr;
}

error_stack* bp_trans_tunnel_wait(bp_tunnel_client* t, int64_t timeout_us, bool* ready) {
  check(t);
  BV_ASSERT(timeout_us >= -1, "Invalid timeout value.");
  *ready = false;
  // Bytes that have already arrived count as ready, so the poll is reached only when both channels
  // are empty and the server's end has not come.
  if (tr_input_at_eot(t->tr) || tr_bytes_available(t->tr, 1) > 0 || tr_bytes_available(t->tr, 2) > 0) {
    *ready = true;
    return nullptr;
  }
  return tr_poll_receive_timeout_e(t->tr, timeout_us, ready);
}

error_stack* bp_trans_tunnel_read(bp_tunnel_client* t, void* buffer, size_t size, size_t* count) {
  check(t);
  *count = 0;
  if (t->closed_by_remote)
    return errstack_create(BP_ERR_POOL_IO, "Tunnelled Unix socket was closed by remote end.");
  for (;;) {
    // Channel 1 is looked at before the end and channel 2. Socket bytes that arrive together with
    // the final field are therefore handed out first, over several calls if the buffer is small.
    if (tr_bytes_available(t->tr, 1) > 0) {
      *count = static_cast<size_t>(tr_read(t->tr, 1, buffer, size));
      return nullptr;
    }
    if (tr_input_at_eot(t->tr) || tr_bytes_available(t->tr, 2) > 0) return read_final_status(t);
    bool ready = false;
    // The ready value is not used: the loop looks at the channels again after each wait.
    if (error_stack* es = tr_poll_receive_timeout_e(t->tr, -1, &ready)) return es;
  }
}

error_stack* bp_trans_tunnel_write(bp_tunnel_client* t, const void* data, size_t length) {
  check(t);
  // An empty write returns at once and does not touch the transaction.
  return length == 0 ? nullptr : tr_write_e(t->tr, 2, data, length);
}

error_stack* bp_trans_tunnel_flush(bp_tunnel_client* t) {
  check(t);
  return tr_flush_e(t->tr, 2);
}

bool bp_trans_tunnel_closed_by_remote(const bp_tunnel_client* t) {
  check(t);
  return t->closed_by_remote;
}

// Frees the tunnel on every path, also when a step fails, so the pointer must not be used after
// the call whatever it returns.
error_stack* bp_trans_tunnel_close(bp_tunnel_client* t) {
  check(t);
  error_stack* es = tr_send_eot_e(t->tr);
  if (!es) es = tr_wait_for_eot_e(t->tr);
  if (!es && !t->closed_by_remote) es = read_final_status(t);
  // The transaction is ended even after an earlier error, and a second error is chained to the
  // first instead of replacing it.
  es = errstack_chain(es, tr_end_e(t->tr));
  t->magic1 = ~kClientMagic1;
  t->magic2 = ~kClientMagic2;
  delete t;
  return es;
}

// ---- Server ----------------------------------------------------------------------

error_stack* bp_trans_tunnel_check_path(const std::string& path, const std::vector<std::string>& allowed) {
  // The match is byte for byte, with no path clean-up: "/tmp/./a.sock" does not match an allowed
  // "/tmp/a.sock". A NUL is refused because the path is later opened as a C string, which would
  // stop there.
  const bool plain = !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos &&
                     path.size() <= BP_TUNNEL_PATH_LIMIT;
  if (plain && std::find(allowed.begin(), allowed.end(), path) != allowed.end()) return nullptr;
  // The message quotes at most 200 bytes and shows control characters as '?', so a path with a
  // newline cannot split the log line.
  std::string shown = path.substr(0, 200);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "The Unix socket \"%s\" is not open to the tunnel.", shown.c_str());
}

namespace {

// Copies between the socket and the connection until one side ends; the
// error that ended it (none for a normal end).
error_stack* copy_loop(bv_transact* tr, bv_file* socket, std::vector<uint8_t>& buffer) {
  const int fd = file_get_descriptor(socket);
  bv_socket_poll_t* poll = bv_socket_poll_create();
  bv_socket_poll_add_os(poll, fd, socket);
  bv_socket_poll_enable_os(poll, fd, BV_POLL_READ);
  // The signal descriptor is in the set only to wake the wait early; ms_check_termination then
  // decides whether the loop stops. Without a descriptor the wait still returns after at most
  // kIdlePollMs.
  const int signals = ms_signal_pipe_fd();
  if (signals >= 0) {
    bv_socket_poll_add_os(poll, signals, nullptr);
    bv_socket_poll_enable_os(poll, signals, BV_POLL_READ);
  }
  error_stack* es = nullptr;
  bool end_of_file = false;
  while (!es && !end_of_file) {
    // What the client sent goes to the socket first.
    const int input = tr_poll(tr);
    if (input < 0) {
      es = tr_get_error_copy(tr);
      break;
    }
    if (input > 0 && (es = tr_receive_parcel_e(tr))) break;
    // Empties channel 2 through the one buffer. With 65536-byte pieces, 150000 waiting bytes need
    // at least three rounds, such as 65536, 65536 and 18928.
    while (!es && tr_bytes_available(tr, 2) > 0) {
      const uint64_t n = tr_read(tr, 2, buffer.data(), buffer.size());
      int64_t written = 0;
      es = file_write(socket, buffer.data(), n, &written);
    }
    if (es) break;
    // Tested after the drain, so the client's last bytes reach the socket before the loop ends.
    // Output the socket still holds at that point is not read.
    if (tr_input_at_eot(tr)) break;
    bool ready = false;
    // After fresh input the wait is zero, as more may follow at once. Otherwise it is 20 ms, which
    // bounds how long new client bytes go unnoticed.
    if ((es = bv_socket_poll_wait(poll, input > 0 ? 0 : kIdlePollMs, &ready))) break;
    if ((es = ms_check_termination())) break;
    bool readable = false;
    bv_socket* member = nullptr;
    int descriptor = -1, operations = 0;
    void* context = nullptr;
    while (ready && bv_socket_poll_next(poll, &member, &descriptor, &operations, &context))
      if (descriptor == fd) readable = true;
    if (!readable) continue;
    size_t got = 0;
    es = file_read(socket, buffer.data(), buffer.size(), &got);
    // A pipe error with no bytes read counts as the normal end of the socket, so it is freed and
    // the loop returns no error. Any other read error ends the tunnel and is returned.
    if (es && errstack_code(es) == kErrPipe && got == 0) {
      errstack_destroy(es);
      es = nullptr;
      end_of_file = true;
    } else if (!es && got == 0) {
      end_of_file = true;
    } else if (!es) {
      es = tr_write_e(tr, 1, buffer.data(), got);
      // Flushed after each piece, so that a short reply reaches a client that is waiting for it.
      if (!es) es = tr_flush_e(tr, 1);
    }
  }
  bv_socket_poll_destroy(poll);
  return es;
}

}  // namespace

// Two kinds of error are kept apart. An error in fatal means the connection is unusable and gives
// 2; one in outcome concerns the path or the socket, is sent to the client, and still gives 0.
int bp_trans_tunnel_serve(bv_transact* tr, bv_log* log, const std::vector<std::string>& allowed) {
  rope* block = rope_create_from_text("");
  error_stack* fatal = tr_close_channel_e(tr, 1);
  if (!fatal) fatal = tr_read_block_e(tr, 1, block);
  error_stack* outcome = nullptr;
  if (!fatal) {
    // Built from pointer and length, so a NUL inside the path survives to be seen by the path
    // check.
    const std::string path(rope_data_const(block), rope_length(block));
    outcome = bp_trans_tunnel_check_path(path, allowed);
    if (outcome) bp_trans_log_error(log, outcome);
    bv_file* socket = nullptr;
    if (!outcome && (outcome = file_open(&socket, path.c_str(), kSocketFlags))) {
      errstack_add(outcome, "Failed to open Unix socket \"%s\".", path.c_str());
      bp_trans_log_error(log, outcome);
    }
    if (socket) {
      std::vector<uint8_t> buffer(BP_TUNNEL_PIECE);
      outcome = copy_loop(tr, socket, buffer);
      std::fill(buffer.begin(), buffer.end(), 0);
      error_stack* closing = file_close(socket);
      if (closing) errstack_destroy(closing);
      // The error moves from outcome to fatal. Clearing outcome keeps a single owner, so the error
      // is freed once.
      if (outcome && (errstack_code(outcome) == kConnectionFailed || tr_has_error(tr))) {
        fatal = outcome;
        outcome = nullptr;
      }
    }
  }
  rope_destroy(block);
  if (fatal) {
    // The connection itself failed: nothing more can be said.
    bp_trans_log_error(log, fatal);
    errstack_destroy(fatal);
    return 2;
  }
  error_stack* es = bp_trans_write_error(tr, 2, outcome);
  if (outcome) errstack_destroy(outcome);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (!es) es = tr_end_e(tr);
  if (es) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    return 2;
  }
  return 0;
}
