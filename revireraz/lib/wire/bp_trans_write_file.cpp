/*
 * Copies a file to another machine over one transaction: the client half sends blocks, the server
 * half writes them into a file below a root directory. After the parameters, each block is a
 * length, its bytes and a command byte, and the command is what makes the server read the block.
 * The server answers a written block with the running total of bytes, which the client keeps as
 * the acknowledged count. A client object is started, fed and polled, then finished, committed or
 * aborted, and may be destroyed only once closed. Server-side failures come back in the final
 * status.
 */
#include "revireraz/lib/wire/bp_trans_write_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

namespace {

// The live values are tested on entry to the public calls that take the object. Destroy puts the
// dead values in their place, so that a stale pointer can be noticed.
constexpr uint32_t kMagic1 = 0xd16252b1;
constexpr uint32_t kMagic2 = 0xe342b253;
constexpr uint32_t kDead1 = 0x2e9dad4e;
constexpr uint32_t kDead2 = 0x1cbd4dac;

// Channels the client writes, the first four once as parameters and the last three for the blocks.
enum : uint32_t { kName = 1, kOffset = 2, kDirect = 3, kBlockSize = 4, kCommand = 5, kLength = 6, kData = 7 };
// Written by the server. It shares number 2 with kOffset without a clash, because the two
// directions are separate.
constexpr uint32_t kTotal = 2;
constexpr uint64_t kPiece = 1048576;
// Direct I/O wants aligned memory, so block buffers are aligned to this and their size is rounded
// up to a multiple of it.
constexpr uint64_t kAlign = 4096;

}  // namespace

struct bp_trans_write_file {
  uint32_t magic1 = kMagic1;
  // Borrowed: destroying the object leaves the transaction alone.
  bv_transact* tr = nullptr;
  // Set once the conversation has ended or failed. Sending then gives BP_ERR_STATE, while poll and
  // finish return without touching the transaction.
  bool closed = false;
  // The last running total received, in bytes; it counts whole blocks the server has written, not
  // blocks sent.
  uint64_t acknowledged = 0;
  uint32_t magic2 = kMagic2;
};

// The two marks are the first and last fields, so damage from either end of the object is noticed.
void bp_trans_write_file_check(const bp_trans_write_file* w) {
  BV_ASSERT(w != nullptr, "Write file transaction is NULL.");
  BV_ASSERT(w->magic1 == kMagic1, "Write file transaction MAG1.");
  BV_ASSERT(w->magic2 == kMagic2, "Write file transaction MAG2.");
}

// On success the caller owns *fd; on failure it is -1. The name is checked as text first, then
// opened relative to a handle on the root, so the root itself is not part of the checked path.
error_stack* bp_file_open_beneath(const char* root, const std::string& name, int flags, int mode, int* fd) {
  *fd = -1;
  // Leading slashes are dropped, so "/a/b" means a/b below the root. A name of slashes alone
  // becomes empty and is refused.
  size_t start = name.find_first_not_of('/');
  const std::string relative = start == std::string::npos ? std::string() : name.substr(start);
  bool climbs = relative.empty();
  // Compares whole components: "a/../b" is refused at its second one, while "a..b" passes. The
  // bound includes the size itself, which is a valid position for an empty last component; the
  // step past it ends the loop.
  for (size_t at = 0; at <= relative.size() && !climbs;) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    climbs = relative.compare(at, end - at, "..") == 0;
    at = end + 1;
  }
  // A NUL inside the name would cut it short in c_str(), and the file opened would not be the one
  // that was checked.
  if (climbs || relative.find('\0') != std::string::npos)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "The file name \"%s\" does not name a file below \"%s\".",
                           name.c_str(), root);
  // O_PATH gives a handle that serves only as the starting point of the open below.
  const int dir = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return errstack_create(BP_ERR_FILE_IO, "Cannot open the directory \"%s\": %s.", root, strerror(errno));
  const int r = bv_os_open_beneath(dir, relative.c_str(), flags, static_cast<mode_t>(mode));
  close(dir);
  if (r == -EACCES || r == -ELOOP)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "The file name \"%s\" leads outside \"%s\".", name.c_str(), root);
  // The result is a negated errno, not -1 with errno set, hence strerror(-r).
  if (r < 0) {
    error_stack* es = errstack_create(BP_ERR_FILE_IO, "%s.", strerror(-r));
    errstack_add(es, "Error %s file \"%s%s\".", (flags & O_CREAT) ? "creating" : "opening", root, relative.c_str());
    return es;
  }
  *fd = r;
  return nullptr;
}

// ---- Client half ------------------------------------------------------------

namespace {

// The target ended the transaction (an error on its side): its status is
// the result, and the object is closed.
error_stack* end_at_eot(bp_trans_write_file* w) {
  // Does nothing until the other side has ended, so it can follow each poll and each command. When
  // the server ended with a clean status it returns no error, and only closed tells the caller
  // that the transfer is over.
  if (w->closed || !tr_input_at_eot(w->tr)) return nullptr;
  w->closed = true;
  error_stack* es = tr_send_eot_e(w->tr);
  if (es) return bp_trans_network_error(w->tr, es);
  if ((es = bp_trans_receive_error(w->tr, bp_admin::kStatus, bp_admin::kError)))
    return bp_trans_end_after_refusal(w->tr, es);
  if ((es = tr_end_e(w->tr))) return bp_trans_network_error(w->tr, es);
  return nullptr;
}

// For transport failures: the object is closed first, so the caller may destroy it after the
// error.
error_stack* lost(bp_trans_write_file* w, error_stack* es) {
  w->closed = true;
  return bp_trans_network_error(w->tr, es);
}

}  // namespace

error_stack* bp_trans_write_file_start(bv_transact* tr, int32_t link_compression, const bp_replicate_target& target,
                                       bp_trans_write_file** out) {
  *out = nullptr;
  // No answer is awaited here. A refusal by the server, for instance of the name, shows up in a
  // later poll, send or finish.
  error_stack* es = tr_write_string_eoc_e(tr, 0, "WriteFile");
  if (!es) es = bp_admin::write_eoc(tr, kName, target.name);
  if (!es) es = bp_admin::write_eoc(tr, kOffset, bp_admin::be8(target.offset));
  if (!es) es = bp_admin::write_eoc(tr, kDirect, target.direct ? "Yes" : "No");
  if (!es) es = bp_admin::write_eoc(tr, kBlockSize, bp_admin::be8(target.block_size));
  if (es) return bp_trans_network_error(tr, es);
  // Has to be set before the first data byte. The server decides on decompression from its own
  // setting, so both sides must agree on whether it is above zero.
  if (link_compression > 0) tr_set_channel_compress(tr, kData, static_cast<uint32_t>(link_compression));
  auto* w = new bp_trans_write_file();
  w->tr = tr;
  // A transaction that already has an error gives an object that is closed from the start.
  w->closed = tr_has_error(tr);
  *out = w;
  return nullptr;
}

error_stack* bp_trans_write_file_start_client(bp_client* client, const bp_replicate_target& target,
                                              bp_trans_write_file** out) {
  return bp_trans_write_file_start(bp_client_get_connection(client), bp_client_get_link_compression(client), target,
                                   out);
}

// Does not wait: it takes in what has arrived. On a closed object it returns the last known total.
error_stack* bp_trans_write_file_poll(bp_trans_write_file* w, uint64_t* acknowledged) {
  bp_trans_write_file_check(w);
  *acknowledged = w->acknowledged;
  if (w->closed) return nullptr;
  bool received = false;
  if (error_stack* es = tr_poll_receive_timeout_e(w->tr, 0, &received)) return lost(w, es);
  // Totals are cumulative, so the last cell wins: blocks of 1000 and 500 bytes give the cells 1000
  // and 1500, and 1500 stays. An incomplete cell is left for the next poll.
  while (tr_bytes_available(w->tr, kTotal) >= 8) {
    uint8_t cell[8];
    tr_read(w->tr, kTotal, cell, 8);
    w->acknowledged = en_get_be8(cell);
  }
  *acknowledged = w->acknowledged;
  return end_at_eot(w);
}

error_stack* bp_trans_write_file_send_command(bp_trans_write_file* w, uint8_t command) {
  bp_trans_write_file_check(w);
  // The test relies on the command bytes forming one unbroken range from BLOCK to COMMIT.
  BV_ASSERT(command >= BP_WRITE_FILE_BLOCK && command <= BP_WRITE_FILE_COMMIT, "Unknown command byte.");
  if (w->closed) return errstack_create(BP_ERR_STATE, "The file transfer has ended.");
  error_stack* es = tr_write_e(w->tr, kCommand, &command, 1);
  if (!es) es = tr_flush_e(w->tr, kCommand);
  if (es) return lost(w, es);
  return end_at_eot(w);
}

// Success means that the block was sent; whether it was written shows in the acknowledged total or
// the final status. A length of 0 sends no data and leaves the total as it was.
error_stack* bp_trans_write_file_write(bp_trans_write_file* w, const void* data, uint64_t length) {
  bp_trans_write_file_check(w);
  if (w->closed) return errstack_create(BP_ERR_STATE, "The file transfer has ended.");
  error_stack* es = tr_write_u64_e(w->tr, kLength, length);
  if (!es) es = tr_flush_e(w->tr, kLength);
  if (!es && length > 0) es = tr_write_e(w->tr, kData, data, length);
  if (!es) es = tr_flush_e(w->tr, kData);
  if (es) return lost(w, es);
  // The command comes last because the server starts on a block when it sees the command, and then
  // waits for the length and the data.
  return bp_trans_write_file_send_command(w, BP_WRITE_FILE_BLOCK);
}

// Ends the transfer without asking for a sync; only a commit does that. On a closed object it
// returns no error, as an earlier call has already reported the outcome.
error_stack* bp_trans_write_file_finish(bp_trans_write_file* w) {
  bp_trans_write_file_check(w);
  if (w->closed) return nullptr;
  w->closed = true;
  error_stack* es = tr_send_eot_e(w->tr);
  if (!es) es = tr_wait_for_eot_e(w->tr);
  if (es) return bp_trans_network_error(w->tr, es);
  // Totals for the last blocks may arrive together with the server's end, so they are collected
  // before the status is read.
  while (tr_bytes_available(w->tr, kTotal) >= 8) {
    uint8_t cell[8];
    tr_read(w->tr, kTotal, cell, 8);
    w->acknowledged = en_get_be8(cell);
  }
  if ((es = bp_trans_receive_error(w->tr, bp_admin::kStatus, bp_admin::kError)))
    return bp_trans_end_after_refusal(w->tr, es);
  if ((es = tr_end_e(w->tr))) return bp_trans_network_error(w->tr, es);
  return nullptr;
}

namespace {
error_stack* command_then_finish(bp_trans_write_file* w, uint8_t command) {
  error_stack* es = bp_trans_write_file_send_command(w, command);
  // The command may have found the server's end already, in which case its status has been read
  // and there is nothing left to finish.
  if (es || w->closed) return es;
  return bp_trans_write_file_finish(w);
}
}  // namespace

error_stack* bp_trans_write_file_commit(bp_trans_write_file* w) { return command_then_finish(w, BP_WRITE_FILE_COMMIT); }
// The server answers an abort with BP_ERR_CANCELLED in its status. Blocks already written stay in
// the file.
error_stack* bp_trans_write_file_abort(bp_trans_write_file* w) { return command_then_finish(w, BP_WRITE_FILE_ABORT); }

bool bp_trans_write_file_is_closed(const bp_trans_write_file* w) {
  bp_trans_write_file_check(w);
  return w->closed;
}

uint64_t bp_trans_write_file_acknowledged(const bp_trans_write_file* w) {
  bp_trans_write_file_check(w);
  return w->acknowledged;
}

void bp_trans_write_file_destroy(bp_trans_write_file* w) {
  if (w == nullptr) return;
  bp_trans_write_file_check(w);
  // After a successful start the object has to pass through finish, commit, abort or a failure
  // before it gets here.
  BV_ASSERT(w->closed, "Write file transaction must be closed.");
  w->magic1 = kDead1;
  w->magic2 = kDead2;
  delete w;
}

// ---- Server half ------------------------------------------------------------

namespace {

struct Params {
  std::string name;
  uint64_t offset = 0;
  bool direct = false;
  // Nonzero and at most UINT32_MAX once read_params has succeeded; write_blocks divides by it.
  uint64_t block_size = 0;
};

// Reads channels 1 to 4; false for a parameter fault (a transport failure
// is in *fatal).
bool read_params(bv_transact* tr, bv_log* log, Params* p, error_stack** fatal) {
  // Indexed by channel number, so slot 0 stays unused.
  std::string values[5];
  for (uint32_t c = kName; c <= kBlockSize; ++c) {
    if ((*fatal = tr_close_channel_e(tr, c))) return false;
    values[c] = bp_admin::take(tr, c);
  }
  p->name = values[kName];
  bool ok = bp_admin::exact(values[kOffset], 8, &p->offset);
  if (values[kDirect] == "Yes") p->direct = true;
  else if (values[kDirect] != "No") ok = false;
  if (!bp_admin::exact(values[kBlockSize], 8, &p->block_size) || p->block_size > UINT32_MAX) {
    ok = false;
  } else if (p->block_size == 0) {
    BP_WIRE_LOG(log, LOG_SEVERE, "Received block size of zero.");
    ok = false;
  }
  return ok;
}

error_stack* write_all(int fd, const uint8_t* p, uint64_t n, const std::string& path) {
  while (n > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. A result
    // of 0 counts as an error, since retrying it might not end.
    const ssize_t w = bv_os_file.write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      return errstack_create(BP_ERR_FILE_IO, "Error writing file \"%s\": %s.", path.c_str(),
                             w < 0 ? strerror(errno) : "nothing written");
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return nullptr;
}

// Reads exactly n bytes of the channel into p; false when it ended first.
bool read_exact(bv_transact* tr, uint32_t channel, uint8_t* p, uint64_t n) {
  while (n > 0) {
    // Waiting for one byte makes sure that the read below moves forward; it then takes whatever is
    // there, up to n.
    if (!tr_wait_for_bytes(tr, channel, 1)) return false;
    const uint64_t got = tr_read(tr, channel, p, n);
    p += got;
    n -= got;
  }
  return true;
}

// The block loop: commands, blocks and the commit. A transport failure is
// in *fatal.
error_stack* write_blocks(bv_transact* tr, int fd, const Params& p, const std::string& path, uint64_t* total,
                          error_stack** fatal) {
  // Blocks announced by a command and not yet written.
  uint64_t pending = 0;
  int64_t commit_left = -1;  // blocks to write before the commit's sync; -1 none
  bool committed = false;
  // 1 MiB rounded up to a multiple of the block size: 4096 gives 1048576, 3000 gives 350 * 3000 =
  // 1050000. Large blocks are thus written in steps that end on block boundaries.
  const uint64_t piece_cap = (kPiece + p.block_size - 1) / p.block_size * p.block_size;
  // Waits for a command only when no block is due; otherwise it takes what has arrived, possibly
  // nothing, and goes on with the next block.
  while (pending > 0 || tr_wait_for_bytes(tr, kCommand, 1)) {
    uint8_t commands[256];
    const uint64_t n = tr_read(tr, kCommand, commands, std::min<uint64_t>(tr_bytes_available(tr, kCommand), 256));
    for (uint64_t i = 0; i < n; ++i) {
      if (commands[i] == BP_WRITE_FILE_BLOCK) {
        ++pending;
      } else if (commands[i] == BP_WRITE_FILE_ABORT) {
        // Takes effect at once: blocks announced but not yet written are dropped.
        return errstack_create(BP_ERR_CANCELLED, "File transfer aborted at client's request.");
      } else if (commands[i] == BP_WRITE_FILE_COMMIT) {
        // Remembers how many blocks stand ahead of the commit. With block, block, commit in one
        // read this is 2; each written block takes one off, and the sync runs at 0.
        if (commit_left < 0) commit_left = static_cast<int64_t>(pending);
        if (pending == 0) committed = true;
      }
    }
    if (!committed && pending > 0) {
      // One block per round, so that an abort is seen between two blocks.
      --pending;
      uint8_t cell[8];
      if (!read_exact(tr, kLength, cell, 8)) return errstack_create(-1, "Failed to read size.");
      const uint64_t length = en_get_be8(cell);
      // A length of 2500000 with 4096-byte blocks is written as 1048576, 1048576 and 402848 bytes
      // through one buffer. The lower bound of 1 keeps the allocation nonzero for an empty block.
      const uint64_t piece = std::max<uint64_t>(std::min(length, piece_cap), 1);
      const uint64_t room = (piece + kAlign - 1) / kAlign * kAlign;
      auto* buffer = static_cast<uint8_t*>(mem_aligned_try_alloc(room, kAlign));
      if (buffer == nullptr)
        return errstack_create(BP_ERR_OUT_OF_MEMORY, "Unable to allocate %lu bytes.", static_cast<unsigned long>(room));
      error_stack* es = nullptr;
      for (uint64_t rest = length; rest > 0 && !es;) {
        const uint64_t step = std::min(rest, piece);
        if (!read_exact(tr, kData, buffer, step)) es = errstack_create(-1, "Failed to read data.");
        if (!es) es = write_all(fd, buffer, step, path);
        rest -= step;
      }
      mem_aligned_free(buffer);
      if (es) return es;
      *total += length;
      // Sent after the whole block is written, so a total covers no partial block. It does not
      // mean that the data has been synced.
      if ((*fatal = tr_write_u64_e(tr, kTotal, *total))) return nullptr;
      if ((*fatal = tr_flush_e(tr, kTotal))) return nullptr;
      if (commit_left > 0) --commit_left;
    }
    if (commit_left == 0) {
      if (fsync(fd) != 0)
        return errstack_create(BP_ERR_FILE_IO, "Error synchronising file \"%s\": %s.", path.c_str(), strerror(errno));
      commit_left = -1;
    }
  }
  // The loop also ends when the transaction fails, which must not pass for the client's regular
  // end.
  if (tr_has_error(tr)) *fatal = tr_get_error_copy(tr);
  return nullptr;
}

}  // namespace

int bp_trans_write_file_serve(bv_transact* tr, bv_log* log, const char* root, int32_t link_compression) {
  error_stack* fatal = nullptr;
  error_stack* es = nullptr;
  int result = 0;
  int fd = -1;
  std::string path;
  uint64_t total = 0;
  Params p;
  if (root == nullptr || *root == '\0') {
    BP_WIRE_LOG(log, LOG_SEVERE, "Received WRITE FILE transaction but FileWriteRoot not defined.");
    es = errstack_create(BP_ERR_FILE_IO, "Received WRITE FILE transaction but FileWriteRoot not defined.");
  } else if (!read_params(tr, log, &p, &fatal)) {
    if (fatal) return bp_trans_serve_end(tr, log, fatal, nullptr, 2, bp_admin::kStatus, bp_admin::kError);
    // The client is told what failed; the connection is given up.
    BP_WIRE_LOG(log, LOG_SEVERE, "Error retrieving parameters.");
    es = errstack_create(BP_ERR_INVALID_ARGUMENT, "Error retrieving parameters.");
    result = 2;
  } else {
    if (link_compression > 0) tr_set_channel_decompress(tr, kData);
    // Used for messages only; the open below goes by root and name.
    path = std::string(root) + p.name;
    // Without O_TRUNC an existing file keeps the bytes outside the written range, which a transfer
    // starting at an offset needs.
    const int flags = O_WRONLY | O_CREAT | (p.direct ? O_DIRECT : 0);
    es = bp_file_open_beneath(root, p.name, flags, 0644, &fd);
    if (!es && p.offset != 0 && lseek(fd, static_cast<off_t>(p.offset), SEEK_SET) < 0)
      es = errstack_create(BP_ERR_FILE_IO, "Error seeking file \"%s\": %s.", path.c_str(), strerror(errno));
    if (!es) es = write_blocks(tr, fd, p, path, &total, &fatal);
    if (es) result = 2;
  }
  // Closing can report a late write error, so it counts as a failure of the transfer and is joined
  // to an earlier one.
  if (fd >= 0 && close(fd) != 0 && !fatal)
    es = errstack_chain(es, errstack_create(BP_ERR_FILE_IO, "Error closing file \"%s\".", path.c_str()));
  if (fatal) {
    // With the transport gone no status can be delivered, so the local error is released here.
    if (es) errstack_destroy(es);
    return bp_trans_serve_end(tr, log, fatal, nullptr, 2, bp_admin::kStatus, bp_admin::kError);
  }
  const bool failed = es != nullptr;
  // Also covers the undefined root and a failed close, which left the result at 0.
  if (failed) result = 2;
  // The status, this side's end, then the client's end (it may still be
  // sending blocks after a failure; they are received and dropped).
  if (bp_admin::end_before_client(tr, log, nullptr, es, bp_admin::kStatus, bp_admin::kError) != 0) return 2;
  if (!failed) {
    rope* peer = cs_peer_text(tr_get_clientsv(tr));
    BP_WIRE_LOG(log, LOG_INFORMATION, "Replicated file %s %s %s.", path.c_str(), "from", rope_data_const(peer));
    rope_destroy(peer);
  }
  return result;
}
