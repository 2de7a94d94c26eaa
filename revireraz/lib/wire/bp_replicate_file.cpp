/*
 * Copies a file or a stored BLOB to another server over an existing client connection. The two
 * copies that end in a file share stream_to_file, which pulls pieces from a callback and sends
 * them as write blocks, while the copy into a BLOB feeds a BNP4 client and brings back the tag and
 * length. File sources are opened beneath a configured root, checked for size first and for their
 * modification time after the last read. Each transfer runs in one loop that also looks for
 * cancellation and updates the optional progress counters.
 */
#include "revireraz/lib/wire/bp_replicate_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_bnp4_client.h"
#include "revireraz/lib/wire/bp_bnp4_replicate.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_retrieve.h"

namespace {

constexpr uint64_t kPiece = 1048576;
constexpr uint64_t kAlign = 4096;
constexpr int32_t kBeyondEnd = 15;
constexpr int32_t kChanged = 14;

// The transfer counters of one file transfer.
class Counters {
 public:
  // The connection may have carried traffic before, so its byte totals are noted here and
  // subtracted later: with 500 received at the start and 800 now, update reports 300. cs_ has to
  // stay declared ahead of the two totals, since members are initialized in declaration order and
  // both read through it.
  Counters(bv_transact* tr, bv_observe_t* observe)
      : cs_(tr_get_clientsv(tr)),
        received_(cs_get_bytes_received(cs_)),
        sent_(cs_get_bytes_sent(cs_)),
        observe_(observe) {
    // Without an observe object nothing is published, and update returns early in the same way.
    if (observe_ == nullptr) return;
    char now[64];
    bv_datetime_format(bv_datetime_now(), now);
    bv_observe_add(observe_, "Start Time", now, 0);
    update();
  }
  void read(uint64_t n) { file_bytes_ += n; }
  void update() {
    if (observe_ == nullptr) return;
    bv_observe_add(observe_, "File actual Rx (bytes)", std::to_string(cs_get_bytes_received(cs_) - received_).c_str(), 0);
    bv_observe_add(observe_, "File actual Tx (bytes)", std::to_string(cs_get_bytes_sent(cs_) - sent_).c_str(), 0);
    bv_observe_add(observe_, "File pre-dedup Tx (bytes)", std::to_string(file_bytes_).c_str(), 0);
  }

 private:
  bv_client_server* cs_;
  uint64_t received_, sent_;
  uint64_t file_bytes_ = 0;
  bv_observe_t* observe_;
};

// Owns a buffer aligned to kAlign, as sources opened with O_DIRECT need aligned memory. The
// allocation may fail, so users check bytes for null before the first read. Copying is disabled
// because two owners would free the same memory.
struct AlignedBuffer {
  explicit AlignedBuffer(uint64_t n) : bytes(static_cast<uint8_t*>(mem_aligned_try_alloc(n, kAlign))) {}
  ~AlignedBuffer() { mem_aligned_free(bytes); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  uint8_t* bytes;
};

// Closes the descriptor on every return path; -1 means that nothing was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

error_stack* no_memory(uint64_t n) {
  return errstack_create(BP_ERR_OUT_OF_MEMORY, "Unable to allocate %lu bytes.", static_cast<unsigned long>(n));
}

// The source name relative to root: an absolute path inside root loses
// the root, anything else is taken as relative to it.
std::string below_root(const char* root, const std::string& name) {
  // A null root becomes an empty string, since a std::string cannot be built from a null pointer.
  const std::string r = root ? root : "";
  if (!r.empty() && name.compare(0, r.size(), r) == 0) return name.substr(r.size());
  return name;
}

// Refuses to open anything when no root is configured. O_NONBLOCK keeps the open from hanging on a
// FIFO that has no writer.
error_stack* open_source(const char* root, const bp_replicate_source& s, Fd* fd) {
  if (root == nullptr || *root == '\0')
    return errstack_create(BP_ERR_FILE_IO, "File replication needs FileWriteRoot on the source server.");
  return bp_file_open_beneath(root, below_root(root, s.name), O_RDONLY | O_NONBLOCK | (s.direct ? O_DIRECT : 0), 0,
                              &fd->fd);
}

// Opens the source and checks that it holds offset + length bytes (a
// length of 0 goes to the end and is not checked).
error_stack* open_checked(const char* root, const bp_replicate_source& s, Fd* fd) {
  if (error_stack* es = open_source(root, s, fd)) return es;
  struct stat st {};
  if (fstat(fd->fd, &st) != 0)
    return errstack_create(BP_ERR_FILE_IO, "Cannot read \"%s\": %s.", s.name.c_str(), strerror(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  // The offset is compared first because size - s.offset is unsigned and would wrap. For a file of
  // 100 bytes, offset 80 with length 30 fails as only 20 bytes remain, while length 20 passes.
  if (s.length != 0 && (size < s.offset || size - s.offset < s.length))
    return errstack_create(kBeyondEnd, "Attempt to replicate beyond end of \"%s\".", s.name.c_str());
  return nullptr;
}

// Up to n bytes at position; *got 0 at the end.
error_stack* read_at(int fd, uint8_t* buffer, uint64_t n, uint64_t position, const std::string& name, uint64_t* got) {
  // One pread may return fewer bytes than asked, so callers advance by *got and call again. The
  // position is passed explicitly and the descriptor's own offset is not used.
  ssize_t r = 0;
  do {
    r = pread(fd, buffer, n, static_cast<off_t>(position));
  } while (r < 0 && (errno == EINTR || errno == EAGAIN));
  *got = r > 0 ? static_cast<uint64_t>(r) : 0;
  if (r < 0) return errstack_create(BP_ERR_FILE_IO, "Error reading \"%s\": %s.", name.c_str(), strerror(errno));
  return nullptr;
}

// Runs after the last read, so a change made during the copy shows up as well as one made before
// it.
error_stack* check_mtime(int fd, const bp_replicate_source& s) {
  if (s.modification_time == BP_REPLICATE_MTIME_UNCHECKED) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return errstack_create(BP_ERR_FILE_IO, "Error accessing file closing properties for \"%s\".\n", s.name.c_str());
  // Seconds and nanoseconds are joined into one count: 5 s and 7 ns give 5000000007. The match
  // must be exact.
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (ns != s.modification_time)
    return errstack_create(kChanged, "Error file modification time is incorrect for \"%s\".\n", s.name.c_str());
  return nullptr;
}

// Sends the bytes read by `next` as WriteFile blocks; commits when asked.
template <typename Next>
error_stack* stream_to_file(bp_client* target, bp_replicate_target t, uint64_t piece, Counters* counters, Next next) {
  // The caller's block size is kept only for a direct target and only if it fits into a piece.
  // With pieces of 1048576, a direct target keeps 65536, while a target that is not direct gets
  // 1048576.
  if (t.block_size == 0 || t.block_size > piece || !t.direct) t.block_size = static_cast<uint32_t>(piece);
  AlignedBuffer buffer(piece);
  if (buffer.bytes == nullptr) return no_memory(piece);
  bp_trans_write_file* w = nullptr;
  if (error_stack* es = bp_trans_write_file_start_client(target, t, &w)) return es;
  error_stack* es = nullptr;
  // The callback fills the buffer, sets got to the bytes delivered and clears more with the last
  // piece. It is called at least once, so an empty source still goes through start, commit and
  // finish.
  for (bool more = true; more && !es;) {
    counters->update();
    uint64_t got = 0;
    if ((es = next(buffer.bytes, piece, &got, &more))) break;
    counters->read(got);
    uint64_t acknowledged = 0;
    // Polling comes before each write, so an error it returns stops the transfer before another
    // block is sent. An empty piece skips both calls.
    if (got > 0 && !(es = bp_trans_write_file_poll(w, &acknowledged))) es = bp_trans_write_file_write(w, buffer.bytes, got);
    if (!es) es = bp_check_cancelled();
  }
  // The commit happens only after every piece went out without error.
  if (!es && t.commit) es = bp_trans_write_file_commit(w);
  // Finish is also called after a failure, and its error is joined to the earlier one.
  es = errstack_chain(es, bp_trans_write_file_finish(w));
  bp_trans_write_file_destroy(w);
  counters->update();
  return es;
}

}  // namespace

error_stack* bp_replicate_file_to_file(bv_log* log, bp_client* target, const char* root,
                                       const bp_replicate_source& source, bp_replicate_target target_file,
                                       bv_observe_t* observe) {
  // Rounds the piece up to a whole number of source blocks, so full reads stay multiples of the
  // block size: blocks of 12288 give 86 * 12288 = 1056768.
  const uint64_t piece = source.block_size == 0 ? kPiece : (kPiece + source.block_size - 1) / source.block_size * source.block_size;
  Fd fd;
  if (error_stack* es = open_checked(root, source, &fd)) return es;
  // Length 0 means to the end of the file. The huge count never runs out in practice, so the copy
  // stops when a read returns no bytes.
  uint64_t length = source.length == 0 ? UINT64_MAX : source.length;
  bv_transact* tr = bp_client_get_connection(target);
  Counters counters(tr, observe);
  uint64_t position = source.offset;
  error_stack* es = stream_to_file(target, target_file, piece, &counters,
                                   [&](uint8_t* buffer, uint64_t room, uint64_t* got, bool* more) -> error_stack* {
    if (error_stack* e = read_at(fd.fd, buffer, std::min(room, length), position, source.name, got)) return e;
    position += *got;
    length -= *got;
    *more = *got > 0 && length > 0;
    return nullptr;
  });
  if (!es) es = check_mtime(fd.fd, source);
  if (!es) bp_replicate_note_file(log, tr, true, source.name);
  return es;
}

error_stack* bp_replicate_blob_to_file(bp_session_handle* session, bv_log* log, bp_client* target,
                                       const std::vector<uint8_t>& tag, uint64_t offset, uint64_t length,
                                       bp_replicate_target target_file, bv_observe_t* observe) {
  bp_retrieve_stream_handle* stream = nullptr;
  if (error_stack* es = bp_handle_retrieve_stream_create(session, log, tag.data(), static_cast<uint32_t>(tag.size()),
                                                         1, false, nullptr, &stream))
    return es;
  const uint64_t blob_length = bp_handle_retrieve_stream_get_length(stream);
  uint64_t remaining = length;
  // Length 0 asks for the rest of the BLOB: of 1000 bytes, offset 400 leaves 600. An offset past
  // the end gives 0 instead of an unsigned wrap.
  if (remaining == 0) remaining = offset < blob_length ? blob_length - offset : 0;
  error_stack* es = bp_handle_retrieve_stream_seek(stream, log, offset);
  bv_transact* tr = bp_client_get_connection(target);
  Counters counters(tr, observe);
  if (!es)
    es = stream_to_file(target, target_file, kPiece, &counters,
                        [&](uint8_t* buffer, uint64_t room, uint64_t* got, bool* more) -> error_stack* {
      *got = 0;
      *more = false;
      if (remaining == 0) return nullptr;
      if (error_stack* e = bp_handle_retrieve_stream_read(stream, log, buffer, std::min(room, remaining), got)) return e;
      // A length reaching past the BLOB's end is not an error here, because the copy also stops
      // once the stream reports its end.
      remaining -= *got;
      *more = *got > 0 && remaining > 0 && !bp_handle_retrieve_stream_at_end(stream);
      return nullptr;
    });
  // The stream is destroyed after a failed seek or copy too, and only a transfer without any error
  // is noted in the log.
  es = errstack_chain(es, bp_handle_retrieve_stream_destroy(stream, log));
  if (!es)
    bp_replicate_note_blob(true, log, tr, true, false, true, tag, nullptr, nullptr);
  return es;
}

error_stack* bp_replicate_file_to_blob(bv_log* log, bp_client* target, const char* root,
                                       const bp_replicate_source& source, const bp_store_options& options,
                                       const bp_store_flags& flags, std::vector<uint8_t>* tag, uint64_t* stored,
                                       bv_observe_t* observe) {
  // The results are cleared first, so a caller sees no old tag or length if the copy fails early.
  tag->clear();
  *stored = 0;
  Fd fd;
  if (error_stack* es = open_checked(root, source, &fd)) return es;
  bv_transact* tr = bp_client_get_connection(target);
  Counters counters(tr, observe);
  bp_bnp4_client* client = nullptr;
  if (error_stack* es = bp_bnp4_client_create(
          tr, bp_client_get_server_settings(target), bp_client_get_compression_set(target), options.filter_kind,
          flags.skip_compression != 0, false, flags.skip_compaction != 0, options.shift, log,
          BP_BNP4_CLIENT_INITIAL_BUFFER, &client))
    return es;
  bp_bnp4_client_set_background(client, false);
  AlignedBuffer buffer(kPiece);
  error_stack* es = buffer.bytes == nullptr ? no_memory(kPiece) : nullptr;
  uint64_t position = source.offset;
  uint64_t left = source.length == 0 ? UINT64_MAX : source.length;
  while (!es && left > 0) {
    uint64_t n = 0;
    // A read of 0 bytes leaves the loop with es still null, so the end of the file leads on to
    // finish.
    if ((es = read_at(fd.fd, buffer.bytes, std::min(kPiece, left), position, source.name, &n)) || n == 0) break;
    position += n;
    left -= n;
    counters.read(n);
    es = bp_bnp4_client_write(client, buffer.bytes, n, BP_BNP4_WRITE_DATA);
    if (!es) es = bp_check_cancelled();
    counters.update();
  }
  if (!es) es = bp_bnp4_client_finish(client);
  if (!es) {
    uint8_t bytes[32];
    uint64_t width = 0;
    // The tag and length are fetched only after a successful finish and before the client is
    // destroyed.
    es = bp_bnp4_client_get_tag(client, bytes, &width);
    if (!es) tag->assign(bytes, bytes + width);
    *stored = bp_bnp4_client_get_length(client);
  }
  // An upload still active after an error is cancelled before the client goes away. The cancel's
  // own error is dropped so that the caller gets the one that stopped the copy.
  if (es && bp_bnp4_client_is_active(client)) errstack_discard(bp_bnp4_client_cancel(client));
  bp_bnp4_client_destroy(client);
  counters.update();
  if (!es) es = check_mtime(fd.fd, source);
  return es;
}
