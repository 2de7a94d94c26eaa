/*
 * Runs the client side of one StreamBLOB request over a transaction: it opens a stored BLOB or
 * creates a new one, then reads, writes, seeks and appends ranges. An operation sends a one-byte
 * command on the command channel and its arguments on other channels, then reads the reply, if one
 * is due, and looks for a transaction that the server has ended. Position, length and the closed
 * mark live in the stream and are kept in step locally, so they can be queried without traffic.
 * Creation comes first, and a stream must be closed, aborted or ended by a failure before it may
 * be destroyed.
 */
#include "revireraz/lib/wire/bp_stream_blob.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_request.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_i.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_stream_request.h"

namespace {

// The first pair marks a live stream and is tested at both ends of the struct by check.
// Destruction writes the second pair over it, so a handle that still shows those values is
// refused.
constexpr uint32_t kMagic1 = 0xdfe17e65;
constexpr uint32_t kMagic2 = 0xef44f28c;
constexpr uint32_t kDead1 = 0x201e819a;
constexpr uint32_t kDead2 = 0x10bb0d73;

}  // namespace

// State of one stream. It borrows the transaction and the log, which its destruction leaves alone,
// but owns the requests in the token table. Methods reach the fields after check or one of its
// stricter forms.
struct bp_trans_stream {
  uint32_t magic1 = kMagic1;
  bv_transact* tr = nullptr;
  bv_log* log = nullptr;
  uint32_t mode = 0;
  uint32_t access = 0;
  // Needs the server's feature and access 1; get_tag refuses without it.
  bool tag_without_close = false;
  // True with more than 16 channels, which is what the skip compaction word needs.
  bool wide = false;
  bool asynchronous = false;
  // Starts as what the server can do and is narrowed by send_request to what the caller asked for.
  // From then on it means that a non-empty range append gets no reply.
  bool no_wait = false;
  bool statistics_feature = false;
  // Bytes in a BLOB tag, between 1 and 32 as checked at creation. Tags sent and received are cut
  // to this width, so a caller's tag buffer must hold at least that many bytes.
  uint32_t tag_width = 0;
  // Where the next plain read or write takes place. Successful transfers advance it and seek sets
  // it.
  uint64_t position = 0;
  // For an opened BLOB the size the server reported, for a new one 0; it grows when a write ends
  // past it and does not shrink.
  uint64_t length = 0;
  // Set by close, abort, a transport failure or an end of transaction from the server. It is not
  // cleared again, and destruction insists on it.
  bool closed = false;
  // Last known store statistics. The valid field is 0 until a complete set has been read, and a
  // close can fill it for a query made afterwards.
  bp_statistics_operation_t statistics{};
  // Asynchronous requests issued and not yet collected, by token; the
  // stream owns them and their buffers.
  std::unordered_map<uint64_t, bp_retrieve_stream_request*> tokens;
  uint32_t magic2 = kMagic2;
};

namespace {

using namespace bp_stream_blob;

// The order matters: the null test comes before the first dereference, and BV_FAIL is relied on
// not to return.
void check(const bp_trans_stream* s) {
  if (s == nullptr) BV_FAIL("Transaction stream is NULL.");
  if (s->magic1 != kMagic1) BV_FAIL("Transaction stream MAG1.");
  if (s->magic2 != kMagic2) BV_FAIL("Transaction stream MAG2.");
}

void check_open(const bp_trans_stream* s) {
  check(s);
  if (s->closed) BV_FAIL("Transaction stream already closed.");
}

// Using a stream against its access is a caller's mistake and fails hard instead of giving an
// error stack. The access is fixed at creation.
void check_read(const bp_trans_stream* s) {
  check_open(s);
  if (s->access != BP_TRANS_STREAM_READ_ONLY) BV_FAIL("Write only access.");
}

void check_write(const bp_trans_stream* s) {
  check_open(s);
  if (s->access != BP_TRANS_STREAM_WRITE_ONLY) BV_FAIL("Read only access.");
}

// A server without a feature list counts as having none of the features.
bool has(const bp_server_features* features, uint32_t feature) {
  return features != nullptr && bp_server_features_test(features, feature);
}

// A transport failure: the stream closes and the transaction keeps its
// error (the connection is dropped next).
error_stack* transport_failure(bp_trans_stream* s, error_stack* es) {
  // Marking the stream closed here lets the caller go straight to destruction; a close command
  // could no longer be sent.
  s->closed = true;
  return bp_trans_network_error(s->tr, es);
}

// The server ended the transaction: its status pair is the error; both
// ends are exchanged so that the connection can go on.
error_stack* finish_at_eot(bp_trans_stream* s) {
  s->closed = true;
  bv_transact* tr = s->tr;
  error_stack* status = nullptr;
  // A status needs at least 4 bytes on channel 0. With fewer there is nothing to decode, so an
  // error is made up locally in its place.
  if (tr_bytes_available(tr, 0) < 4)
    status = errstack_create(BP_ERR_NETWORK, "The transaction was aborted by the server.");
  else
    status = bp_trans_receive_error(tr, 0, 1);
  // With the transport broken, the closing exchange below cannot work, so the status is returned
  // at once.
  if (tr_has_error(tr)) return status;
  // The client's end of transaction must follow the server's before the transaction is ended. A
  // failure in either step is chained after the status. The result is null when the server ended
  // with a clean status, and callers have to allow for that.
  error_stack* es = tr_send_eot_e(tr);
  if (!es) es = tr_end_e(tr);
  if (es) return errstack_chain(status, bp_trans_network_error(tr, es));
  return status;
}

// After an exchange: a transport failure closes the stream; an ended
// input finishes the transaction, its error chained after the exchange's
// own (or before it, when eot_first).
error_stack* after_exchange(bp_trans_stream* s, error_stack* own, bool eot_first = false) {
  // A transport error outranks what the exchange itself found: that error is freed and the
  // transaction's own is reported.
  if (tr_has_error(s->tr)) {
    if (own) errstack_destroy(own);
    return transport_failure(s, nullptr);
  }
  // While the input goes on, the exchange's own error is returned and the stream stays open.
  if (!tr_input_at_eot(s->tr)) return own;
  error_stack* ended = finish_at_eot(s);
  return eot_first ? errstack_chain(ended, own) : errstack_chain(own, ended);
}

// Lets an end of transaction that the server already sent arrive before
// the check that follows an exchange without a reply.
error_stack* receive_if_ready(bv_transact* tr) {
  // At the end of the input there is nothing left to receive, and the caller's after_exchange will
  // act on it.
  if (tr_input_at_eot(tr)) return nullptr;
  // Negative is an error, positive means that something waits, and zero means nothing has come
  // yet. On zero it returns without blocking; a late failure is then seen by a later exchange.
  int ready = tr_poll(tr);
  if (ready < 0) return tr_get_error_copy(tr);
  if (ready > 0) return tr_receive_parcel_e(tr);
  return nullptr;
}

// Writes the command byte without flushing it; the arguments follow on their own channels.
error_stack* send_command(bv_transact* tr, uint8_t command) { return tr_write_e(tr, kCommand, &command, 1); }

// The 8-byte number that waits on the channel (the caller saw it arrive).
uint64_t take_u64(bv_transact* tr, uint32_t channel) {
  // Needs 8 bytes already waiting on the channel, since the result of the read is not looked at.
  // The number is big-endian.
  uint8_t word[8];
  tr_read(tr, channel, word, 8);
  return en_get_be8(word);
}

error_stack* too_much_data() { return errstack_create(BP_ERR_NETWORK, "Server sent too much data."); }

// n bytes written at the position: the stream may have grown.
void advance_written(bp_trans_stream* s, uint64_t n) {
  // With position 100 and length 150, writing 20 bytes gives 120 and 150, while writing 80 gives
  // 180 and 180: overwriting inside the BLOB leaves its length alone.
  s->position += n;
  s->length = std::max(s->length, s->position);
}

error_stack* send_word_eoc(bv_transact* tr, uint32_t channel, const char* word) {
  return tr_write_string_eoc_e(tr, channel, word);
}

const char* yes_no(bool value) { return value ? "Yes" : "No"; }

// Sends the opening handshake, one closed channel per argument, and for OpenBLOB picks up the
// BLOB's length. Each failure path leaves the stream closed. The first error stops the remaining
// sends.
error_stack* send_request(bp_trans_stream* s, const bp_store_options& options, const bp_store_flags& flags,
                          uint32_t buffer_mode, const uint8_t* tag, uint32_t link_compression) {
  bv_transact* tr = s->tr;
  // Connections differ in how many channels they have. With 16 channels, numbered 0 to 15, the
  // entries 16 and 19 are skipped, because they do not exist there.
  const uint32_t channels = tr_get_channel_count(tr);
  for (uint32_t channel : {5u, 6u, 7u, 12u, 16u, 19u})
    if (channel < channels) tr_set_buffering(tr, channel, TR_BUFFER_NONE, 1024);
  // Zero leaves the link uncompressed. Otherwise outgoing data is compressed and incoming data
  // decompressed, and both are set before the first byte of the request is written.
  if (link_compression != 0) {
    tr_set_channel_compress(tr, kData, link_compression);
    tr_set_channel_decompress(tr, kReadData);
  }
  error_stack* es = send_word_eoc(tr, 0, "StreamBLOB");
  if (!es) es = send_word_eoc(tr, 1, s->mode == BP_TRANS_STREAM_OPEN_BLOB ? "OpenBLOB" : "CreateBLOB");
  if (!es) es = send_word_eoc(tr, kBufferMode, buffer_mode == 1 ? "Yes" : "No");
  // The word is sent when the server knows the feature and the channel exists. Afterwards no_wait
  // holds the answer given, so add_range and the server agree on whether a reply comes.
  if (!es && s->no_wait) {
    const bool asked = options.non_blocking_stitch != 0;
    es = send_word_eoc(tr, kNoReply, yes_no(asked));
    s->no_wait = asked;
  }
  if (!es) es = send_word_eoc(tr, 2, s->access == BP_TRANS_STREAM_READ_ONLY ? "ReadOnly" : "WriteOnly");
  // These settings describe a BLOB about to be made and are left out when an existing one is
  // opened.
  if (!es && s->mode == BP_TRANS_STREAM_CREATE_BLOB) {
    es = send_word_eoc(tr, 3, flags.check_data ? "CheckData" : "DontCheckData");
    // The filter kind travels as a 4-byte big-endian number: kind 3 becomes 0, 0, 0, 3.
    const uint8_t filter[4] = {0, 0, 0, options.filter_kind};
    if (!es) es = tr_write_e(tr, kFilter, filter, 4);
    if (!es) es = tr_send_eoc_e(tr, kFilter);
    if (!es) es = send_word_eoc(tr, kSkipCompression, yes_no(flags.skip_compression));
    if (!es) es = send_word_eoc(tr, kSkipDeduplication, yes_no(flags.skip_deduplication));
    if (!es && s->wide) es = send_word_eoc(tr, kSkipCompaction, yes_no(flags.skip_compaction));
    if (!es) es = tr_write_u16_e(tr, 4, static_cast<uint16_t>(options.shift));
    if (!es) es = tr_send_eoc_e(tr, 4);
  }
  // The server answers the tag with the BLOB's length. If the count channel ends first, the length
  // stays 0 and the end of input test below decides whether the request was refused.
  if (!es && s->mode == BP_TRANS_STREAM_OPEN_BLOB) {
    es = tr_write_e(tr, kTag, tag, s->tag_width);
    if (!es) es = tr_send_eoc_e(tr, kTag);
    bool enough = false;
    if (!es) es = wait_for_bytes(tr, kCount, 8, &enough);
    if (!es && enough) s->length = take_u64(tr, kCount);
  }
  if (es) return transport_failure(s, es);
  // A refusal shows as an ended input, not as a transport failure. It has to be caught here,
  // before the stream is handed out as open.
  if (tr_input_at_eot(tr)) {
    error_stack* refused = finish_at_eot(s);
    // A server that ends the request without a status still refused it.
    return refused ? refused : errstack_create(BP_ERR_NETWORK, "The transaction was aborted by the server.");
  }
  return nullptr;
}

// Reads a "Yes" or "No" that the server writes without closing the
// channel: one byte, then the rest of the word it begins.
error_stack* read_yes_no(bv_transact* tr, uint32_t channel, bool* yes) {
  *yes = false;
  // The channel stays open after the word, so its end cannot mark where the word stops. The first
  // byte decides instead: Y asks for 2 more bytes and N for 1.
  bool enough = false;
  if (error_stack* es = wait_for_bytes(tr, channel, 1, &enough)) return es;
  if (!enough) return errstack_create(BP_ERR_NETWORK, "The server did not send the corrupt flag.");
  // Three bytes hold "Yes" without a terminator, which is why the comparison below goes by length.
  char word[3] = {};
  tr_read(tr, channel, word, 1);
  const char* expected = word[0] == 'Y' ? "Yes" : word[0] == 'N' ? "No" : nullptr;
  if (expected == nullptr) return errstack_create(BP_ERR_NETWORK, "The server sent an unknown corrupt flag.");
  const uint64_t rest = std::strlen(expected) - 1;
  if (error_stack* es = wait_for_bytes(tr, channel, rest, &enough)) return es;
  if (!enough) return errstack_create(BP_ERR_NETWORK, "The server sent an unknown corrupt flag.");
  tr_read(tr, channel, word + 1, rest);
  if (std::memcmp(word, expected, rest + 1) != 0)
    return errstack_create(BP_ERR_NETWORK, "The server sent an unknown corrupt flag.");
  *yes = word[0] == 'Y';
  return nullptr;
}

// Asks an open stream for its current statistics and keeps them in the stream. The server answers
// with three 8-byte numbers in a fixed order: input bytes, unique before, unique after.
error_stack* send_statistics(bp_trans_stream* s) {
  if (!s->statistics_feature)
    return errstack_create(BP_ERR_NOT_SUPPORTED, "The server does not support access to the operation statistics.");
  bv_transact* tr = s->tr;
  error_stack* es = send_command(tr, kStatisticsCommand);
  uint64_t values[3] = {};
  for (int i = 0; i < 3 && !es; ++i) es = tr_read_u64_e(tr, kStatistics, &values[i]);
  if (!es) {
    // The whole record is reset before it is filled, and valid is set last, so values of an
    // earlier query do not mix with the new ones.
    bp_statistics_operation_init(&s->statistics);
    s->statistics.input_bytes = values[0];
    s->statistics.unique_before = values[1];
    s->statistics.unique_after = values[2];
    s->statistics.valid = 1;
  } else {
    // A failed query also withdraws earlier statistics, so old numbers are not given out as
    // current.
    s->statistics.valid = 0;
  }
  return after_exchange(s, es);
}

}  // namespace

namespace bp_stream_blob {

// Receives parcels until n bytes are queued on the channel, consuming none of them. There are
// three outcomes: enough is true; enough is false with no error because the channel ended short;
// or an error. Callers must tell the last two apart.
error_stack* wait_for_bytes(bv_transact* tr, uint32_t channel, uint64_t n, bool* enough) {
  *enough = false;
  while (tr_bytes_available(tr, channel) < n) {
    if (tr_has_error(tr)) return tr_get_error_copy(tr);
    // A channel that ended early is not a failure here. It often goes with an ended transaction,
    // whose status says more, so the judgement is left to the caller.
    if (tr_input_at_eoc(tr, channel)) return nullptr;
    if (error_stack* es = tr_receive_parcel_e(tr)) return es;
  }
  *enough = true;
  return nullptr;
}

}  // namespace bp_stream_blob

// Checks the arguments, notes what the server offers and sends the handshake. The out argument is
// filled when the handshake succeeds and stays null otherwise.
error_stack* bp_trans_stream_create(bv_transact* tr, const bp_trans_stream_server& server, uint32_t mode,
                                    uint32_t access, const bp_store_options& options, const bp_store_flags& flags,
                                    uint32_t buffer_mode, const uint8_t* tag, bv_log* log, bp_trans_stream** out) {
  BV_ASSERT(out != nullptr && *out == nullptr, "Transaction stream out argument must be empty.");
  // A tag is required to open a BLOB and forbidden when creating one, because a new BLOB's tag is
  // known once it is stored.
  BV_ASSERT((mode == BP_TRANS_STREAM_OPEN_BLOB) == (tag != nullptr), "Stream mode and BLOB tag are incompatible.");
  BV_ASSERT(mode <= 1, "Unknown mode.");
  BV_ASSERT(access <= 1, "Unknown access.");
  BV_ASSERT(!(mode == BP_TRANS_STREAM_CREATE_BLOB && access == BP_TRANS_STREAM_READ_ONLY),
            "Illegal mode/access pair.");
  BV_ASSERT(buffer_mode <= 1, "Unknown buffering mode.");
  if (server.tag_width == 0 || server.tag_width > 32)
    return bp_error_create_bad_settings("The server's BLOB tag width of %u bytes cannot be used.", server.tag_width);
  const uint32_t channels = tr_get_channel_count(tr);
  // The refusal comes before anything is written, so the transaction is left untouched. The bound
  // is the same as that of wide: 17 channels suffice, 16 do not.
  if (channels <= 16 && flags.skip_compaction) {
    error_stack* es = errstack_create(BP_ERR_NOT_SUPPORTED, "The server does not support the skip compaction request.");
    errstack_add(es, "Try upgrading the server.");
    return es;
  }
  auto* s = new bp_trans_stream;
  s->tr = tr;
  s->log = log;
  s->mode = mode;
  s->access = access;
  // Tag and statistics queries need access 1 besides the server's feature, so a read-only stream
  // refuses them locally.
  s->tag_without_close = has(server.features, BP_SERVER_FEATURES_TAG_AND_FINISH) && access == 1;
  s->statistics_feature = has(server.features, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS) && access == 1;
  s->asynchronous = has(server.features, BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE);
  // Channel 21 must exist for the no-reply request.
  s->no_wait = has(server.features, BP_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH) && channels > kNoReply;
  s->wide = channels > 16;
  s->tag_width = server.tag_width;
  bp_statistics_operation_init(&s->statistics);
  s->statistics.valid = 0;
  // Destruction fails on an open stream, so closed is set before it whichever way the handshake
  // failed.
  if (error_stack* es = send_request(s, options, flags, buffer_mode, tag, server.link_compression)) {
    s->closed = true;
    bp_trans_stream_destroy(s, log);
    return es;
  }
  *out = s;
  return nullptr;
}

// Reads up to length bytes at the position and advances it. The count may be smaller than asked
// for; on an error it stays 0, though the buffer may already hold part of the data.
error_stack* bp_trans_stream_read(bp_trans_stream* s, void* buffer, uint64_t length, uint64_t* count) {
  check_read(s);
  *count = 0;
  bv_transact* tr = s->tr;
  error_stack* es = send_command(tr, kReadCommand);
  if (!es) es = tr_write_u64_e(tr, kLength, length);
  // The data comes before its count: it is taken into the caller's buffer
  // parcel by parcel as it arrives, while the parcel is still in the cache,
  // instead of queueing the whole read first.
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t taken = 0;
  bool overrun = false;  // more data than the request's room
  bool enough = false;
  while (!es) {
    // Traced for 10000 bytes: a parcel with 4000 makes taken 4000, the next with 6000 makes it
    // 10000, and the count then ends the loop. The subtraction cannot wrap, because a copy is made
    // when it fits the room left.
    const uint64_t waiting = tr_bytes_available(tr, kReadData);
    if (waiting > length - taken) overrun = true;
    if (waiting > 0 && !overrun) taken += tr_read(tr, kReadData, out + taken, waiting);
    // The count is tested after the waiting data was taken, so data that came in the same parcel
    // is already in the buffer.
    if (tr_bytes_available(tr, kCount) >= 8) {
      enough = true;
      break;
    }
    // An error or an ended count channel has to be tested before receiving again, or the loop
    // would wait for a number that cannot come.
    if (tr_has_error(tr)) {
      es = tr_get_error_copy(tr);
    } else if (tr_input_at_eoc(tr, kCount)) {
      break;
    } else {
      es = tr_receive_parcel_e(tr);
    }
  }
  if (es) return transport_failure(s, es);
  error_stack* own = nullptr;
  if (enough) {
    const uint64_t n = take_u64(tr, kCount);
    // The count must fit the request and cover the bytes already taken; anything else means that
    // the two channels disagree.
    if (n > length || overrun || n < taken) {
      own = too_much_data();
    } else if (n > taken) {
      bool complete = false;
      uint64_t got = 0;
      // The count can overtake its data. With 4000 bytes taken and a count of 10000, exactly 6000
      // more are read here, so that none of them is left for the next read.
      es = tr_read_exact_e(tr, kReadData, out + taken, n - taken, &complete, &got);
      if (es) return transport_failure(s, es);
      if (!complete) own = bp_bnp_protocol_error("B2F51D03");
    }
    if (!own) {
      *count = n;
      s->position += n;
    }
  }
  return after_exchange(s, own);
}

// Sends the bytes without waiting for an answer, so success means handed over, not stored. A
// failure on the server shows as an ended transaction in this call or a later one, at the latest
// in close.
error_stack* bp_trans_stream_write(bp_trans_stream* s, const void* data, uint64_t length) {
  check_write(s);
  bv_transact* tr = s->tr;
  error_stack* es = send_command(tr, kWriteCommand);
  if (!es) es = tr_write_u64_e(tr, kLength, length);
  // An empty write still sends its command and a length of 0, but no data.
  if (!es && length > 0) es = tr_write_e(tr, kData, data, length);
  if (!es) es = tr_flush_e(tr, kData);
  // Without this look at the connection, after_exchange could judge just by what had been received
  // before the write.
  if (!es) es = receive_if_ready(tr);
  if (es) return transport_failure(s, es);
  advance_written(s, length);
  return after_exchange(s, nullptr);
}

namespace {

constexpr uint32_t kSegmentOffset = 12;
constexpr uint32_t kSegmentKind = 19;

// The key goes out as a 4-byte length and then its characters without a terminator. An empty key
// is the length 0 alone.
error_stack* send_key(bv_transact* tr, const char* key) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(key));
  error_stack* es = tr_write_u32_e(tr, kData, length);
  if (!es && length > 0) es = tr_write_e(tr, kData, key, length);
  if (!es) es = tr_flush_e(tr, kData);
  return es;
}

// The kind is left out on connections that lack channel 19, which takes at least 20 channels; the
// offset is sent either way.
error_stack* send_segment(bv_transact* tr, uint32_t kind, uint64_t offset) {
  error_stack* es = nullptr;
  if (tr_get_channel_count(tr) > kSegmentKind) es = tr_write_u32_e(tr, kSegmentKind, kind);
  if (!es) es = tr_write_u64_e(tr, kSegmentOffset, offset);
  return es;
}

// A shared memory read or write: the sub-command, the segment's place and
// the length, the key. The read sends the place first, the write the
// length; each keeps its order on the wire.
error_stack* send_shared(bv_transact* tr, uint8_t command, const char* key, uint32_t kind, uint64_t offset,
                         uint64_t length) {
  const bool place_first = command == kReadSharedCommand;
  error_stack* es = send_command(tr, command);
  if (!es && place_first) es = send_segment(tr, kind, offset);
  if (!es) es = tr_write_u64_e(tr, kLength, length);
  if (!es && !place_first) es = send_segment(tr, kind, offset);
  if (!es) es = send_key(tr, key);
  return es;
}

// The 8-byte state word of channel 3; empty when the channel ended first.
error_stack* read_state_word(bv_transact* tr, std::string* word) {
  // An ended channel gives an empty word and no error. Callers leave that case to after_exchange,
  // which reports the server's status if the transaction ended.
  bool enough = false;
  if (error_stack* es = wait_for_bytes(tr, kReadData, 8, &enough)) return es;
  if (enough) {
    word->assign(8, '\0');
    tr_read(tr, kReadData, word->data(), 8);
  }
  return nullptr;
}

}  // namespace

// The bytes themselves go through the named shared memory segment. What comes back on the wire is
// the count, which moves the position just as in a plain read.
error_stack* bp_trans_stream_read_shared(bp_trans_stream* s, const char* key, uint32_t kind, uint64_t offset,
                                         uint64_t length, uint64_t* count) {
  check_read(s);
  *count = 0;
  bv_transact* tr = s->tr;
  error_stack* es = send_shared(tr, kReadSharedCommand, key, kind, offset, length);
  bool enough = false;
  if (!es) es = wait_for_bytes(tr, kCount, 8, &enough);
  if (es) return transport_failure(s, es);
  error_stack* own = nullptr;
  if (enough) {
    const uint64_t n = take_u64(tr, kCount);
    if (n > length) {
      own = too_much_data();
    } else {
      *count = n;
      s->position += n;
    }
  }
  return after_exchange(s, own);
}

// Unlike a plain write this waits for a state word. Its arrival is what counts, not its text:
// without it the position and the length stay as they were.
error_stack* bp_trans_stream_write_shared(bp_trans_stream* s, const char* key, uint32_t kind, uint64_t offset,
                                          uint64_t length) {
  check_write(s);
  bv_transact* tr = s->tr;
  error_stack* es = send_shared(tr, kWriteSharedCommand, key, kind, offset, length);
  std::string word;
  if (!es) es = read_state_word(tr, &word);
  if (es) return transport_failure(s, es);
  // The server stored the bytes; a failure of theirs ends the transaction.
  if (!word.empty()) advance_written(s, length);
  return after_exchange(s, nullptr);
}

// Works on a read-only as well as a write-only stream. The reply shares the data channel with
// reads, so its 8 bytes must be taken before another operation uses that channel.
error_stack* bp_trans_stream_release_segment(bp_trans_stream* s, const char* key) {
  check_open(s);
  bv_transact* tr = s->tr;
  error_stack* es = send_command(tr, kReleaseSegmentCommand);
  if (!es) es = send_key(tr, key);
  std::string word;
  if (!es) es = read_state_word(tr, &word);
  if (es) return transport_failure(s, es);
  error_stack* own = nullptr;
  // Each state is spelled with exactly 8 characters to fill the word. Busy and not found leave the
  // stream open as long as the transaction goes on.
  if (word == "BusyBusy") {
    own = errstack_create(BP_ERR_BUSY, "The shared memory segment \"%s\" is currently in use.", key);
  } else if (word == "NotFound") {
    own = errstack_create(kErrNoEntry, "The shared memory segment \"%s\" can not be found.", key);
  } else if (!word.empty() && word != "Complete") {
    own = errstack_create(BP_ERR_NETWORK, "The server sent an unknown segment state.");
  }
  // Here the server's closing status goes ahead of the error made from the state word.
  return after_exchange(s, own, true);
}

// ---- Asynchronous range requests ------------------------------------------------

namespace {

constexpr uint32_t kRequests = 20;  // client to server: lists, timeouts, tokens
constexpr uint32_t kReplies = 8;    // server to client: counts, tokens, errors, descriptors

// Called before a command is written, so a refusal leaves the stream usable.
error_stack* asynchronous_refusal(const bp_trans_stream* s) {
  if (s->asynchronous) return nullptr;
  return errstack_create(BP_ERR_NOT_SUPPORTED, "The asynchronous retrieve operation is not supported by the server.");
}

error_stack* invalid_token(uint64_t token) {
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "Request token 0x%lx is invalid.", static_cast<unsigned long>(token));
}

// The optional line is a format string that takes the token as its one argument.
error_stack* internal_reference(const char* reference, const char* line = nullptr, uint64_t token = 0) {
  error_stack* es = errstack_create(1, "Internal reference #%s.", reference);
  if (line != nullptr) errstack_add(es, line, static_cast<unsigned long>(token));
  return es;
}

// Reads and drops n bytes of result data, keeping channel 3 in step.
error_stack* discard_data(bv_transact* tr, uint64_t n) {
  // Nothing may be read for zero bytes; otherwise the null destination below makes the read drop
  // the data.
  if (n == 0) return nullptr;
  bool complete = false;
  uint64_t count = 0;
  return tr_read_exact_e(tr, kReadData, nullptr, n, &complete, &count);
}

// Tests that a reply's descriptor fits the request kept under its token, before any data is put
// into that request's buffer.
bool accepted(const bp_retrieve_stream_request* r, uint64_t token, const bp_trans_stream_descriptor& d) {
  const bp_stream_buffer* b = bp_retrieve_stream_request_get_buffer(r);
  if (bp_retrieve_stream_request_get_number(r) != token || b == nullptr) return false;
  if (bp_stream_buffer_get_type(b) != d.kind) return false;
  // Whole length with whole length, offset with offset.
  const uint64_t offset = bp_stream_buffer_get_offset(b);
  // The buffer knows its offset and what remains, the descriptor the whole length. At offset 100
  // with 400 remaining, the descriptor must say length 500 and offset 100.
  return offset + bp_stream_buffer_get_remaining(b) == d.buffer_length && offset == d.buffer_offset;
}

}  // namespace

error_stack* bp_trans_stream_find_request(bp_trans_stream* s, uint64_t token, bool remove,
                                          bp_retrieve_stream_request** out) {
  check(s);
  *out = nullptr;
  // With remove the entry leaves the table and the caller becomes the request's owner; without it
  // the stream keeps it. A closed stream can be searched too, since its requests live until
  // destruction.
  auto it = s->tokens.find(token);
  if (it == s->tokens.end()) return invalid_token(token);
  *out = it->second;
  if (remove) s->tokens.erase(it);
  return nullptr;
}

// Issues a batch and files each request under the token the server returns. On success the stream
// owns the requests; on failure they remain the caller's. They must come in with number 0, because
// a number marks a request as filed.
error_stack* bp_trans_stream_add_requests(bp_trans_stream* s, const std::vector<bp_retrieve_stream_request*>& requests) {
  check_read(s);
  if (error_stack* es = asynchronous_refusal(s)) return es;
  BV_ASSERT(!requests.empty(), "No requests.");
  BV_ASSERT(requests.size() <= UINT32_MAX, "Too many requests.");
  bv_transact* tr = s->tr;
  error_stack* es = send_command(tr, kAddRequestsCommand);
  if (!es) es = tr_write_u32_e(tr, kRequests, static_cast<uint32_t>(requests.size()));
  for (size_t i = 0; i < requests.size() && !es; ++i) es = bp_trans_stream_write_request(tr, requests[i], kRequests);
  if (!es) es = tr_flush_e(tr, kRequests);
  uint32_t count = 0;
  // The reply is a count, that many tokens and an error field. A count of 0 means that the whole
  // batch was turned down.
  if (!es) es = tr_read_u32_e(tr, kReplies, &count);
  // No token has been filed at this point, so there is nothing to withdraw.
  if (es) return bp_trans_network_error(tr, es);
  if (count != 0 && count != requests.size())
    es = errstack_create(BP_ERR_INVALID_ARGUMENT,
                         "The number of asynchronous results does not match the number of requests. Number issued "
                         "%lu, received %u.",
                         static_cast<unsigned long>(requests.size()), count);
  // Tokens arrive in the order of the requests, so the token at index i belongs to the request at
  // index i.
  for (uint32_t i = 0; i < count && !es; ++i) {
    uint64_t token = 0;
    if (error_stack* failure = tr_read_u64_e(tr, kReplies, &token)) {
      es = bp_trans_network_error(tr, failure);
    } else if (token == 0) {
      // Zero is not usable as a token, since a request with number 0 counts as not filed.
      es = internal_reference("DE44EFE1", "Request token 0x%lx is invalid.", token);
    } else if (s->tokens.count(token) != 0) {
      // Filing a duplicate would push an earlier request out of the table, and its owner would
      // lose it.
      es = internal_reference("1A02E4F0", "Request token 0x%lx is already in use.", token);
    } else {
      bp_retrieve_stream_request_set_number(requests[i], token);
      s->tokens[token] = requests[i];
    }
  }
  // The error field follows the tokens even when all went well, and is read to keep the channel in
  // step. After a count of 0 it has to hold an error.
  if (!es) {
    error_stack* field = nullptr;
    es = bp_trans_read_counted(tr, kReplies, &field);
    if (!es) es = field;
    if (!es && count == 0) es = errstack_create(1, "Error expected, none received.");
  }
  if (!es) return nullptr;
  // The batch is withdrawn: its requests are the caller's again.
  for (bp_retrieve_stream_request* r : requests) {
    // A failure halfway leaves some requests filed and some not. With three requests and a bad
    // second token, the first is taken out and reset to 0, while the other two still have 0 and
    // are passed over.
    const uint64_t token = bp_retrieve_stream_request_get_number(r);
    if (token == 0) continue;
    auto it = s->tokens.find(token);
    BV_ASSERT(it != s->tokens.end(), "Token not found in hash table.");
    s->tokens.erase(it);
    bp_retrieve_stream_request_set_number(r, 0);
  }
  // The server may still hold the withdrawn requests, so the stream is aborted, which also closes
  // it. This is left out when the transport is broken or the stream is closed already, because
  // abort needs both in order.
  const int32_t code = errstack_code(es);
  if ((code == 1 || code == BP_ERR_INVALID_ARGUMENT) && !tr_has_error(tr) && !s->closed)
    es = errstack_chain(es, bp_trans_stream_abort(s));
  return es;
}

// Collects one completed request and hands it to the caller, who then owns it and its buffer. A
// request's own failure is stored in the request and is not this call's result, so the caller must
// look there as well.
error_stack* bp_trans_stream_next_request(bp_trans_stream* s, int64_t timeout, bv_log* log,
                                          bp_retrieve_stream_request** out) {
  check_read(s);
  *out = nullptr;
  if (error_stack* es = asynchronous_refusal(s)) return es;
  bv_transact* tr = s->tr;
  error_stack* es = send_command(tr, kNextRequestCommand);
  // The timeout is sent as 32 bits, so -1 goes out as 0xffffffff.
  if (!es) es = tr_write_u32_e(tr, kRequests, static_cast<uint32_t>(timeout));
  if (!es) es = tr_flush_e(tr, kRequests);
  error_stack* field = nullptr;
  if (!es) es = bp_trans_read_counted(tr, kReplies, &field);
  if (es) return bp_trans_network_error(tr, es);
  // An error in this field takes the place of the descriptor: nothing more is read and no request
  // leaves the table.
  if (field) return field;
  bp_trans_stream_descriptor d;
  if (error_stack* failure = bp_trans_stream_read_request(tr, kReplies, &d)) return failure;
  bp_retrieve_stream_request* r = nullptr;
  // From here the request is out of the table and belongs to this function until it is returned or
  // destroyed below.
  error_stack* own = bp_trans_stream_find_request(s, d.token, true, &r);
  if (!own && !accepted(r, d.token, d)) own = internal_reference("1212ABD1");
  // Says whether result bytes may still be waiting on channel 3. For other buffer kinds nothing is
  // read from that channel.
  bool memory = d.kind == BP_STREAM_BUFFER_MEMORY;
  if (!own) {
    bp_retrieve_stream_request_set_error(r, d.error);
    // The error now belongs to the request; clearing it here leaves it with a single holder.
    d.error = nullptr;
    bp_retrieve_stream_request_set_retrieved(r, d.bytes_read);
    bp_stream_buffer* buffer = bp_retrieve_stream_request_get_buffer(r);
    // The size is checked before the buffer is taken. If the result is too large the flag stays
    // set, and the bytes are dropped further down.
    if (memory && d.bytes_read > bp_stream_buffer_get_remaining(buffer)) {
      own = too_much_data();
    } else if (memory && d.bytes_read > 0) {
      uint8_t* into = nullptr;
      own = bp_stream_buffer_take(buffer, log, &into);
      bool complete = false;
      uint64_t count = 0;
      if (!own) own = tr_read_exact_e(tr, kReadData, into, d.bytes_read, &complete, &count);
      if (!own && !complete) own = internal_reference("B2F51D03");
      memory = false;  // the data is taken
    } else {
      memory = false;
    }
  }
  // Reached with the flag set when the token is unknown, the descriptor does not fit or the result
  // is too large. The bytes must still leave the channel, or the next read would take them for its
  // own.
  if (memory) {
    if (error_stack* failure = discard_data(tr, d.bytes_read)) own = errstack_chain(own, bp_trans_network_error(tr, failure));
  }
  if (own) {
    // The request is null when its token was unknown. The buffer goes first, because it is reached
    // through the request.
    if (r != nullptr) {
      bp_stream_buffer_destroy(bp_retrieve_stream_request_get_buffer(r), log);
      bp_retrieve_stream_request_destroy(r);
    }
    return own;
  }
  *out = r;
  return nullptr;
}

// Asks the server to cancel and returns its answer. The request is looked up without removal, so
// it stays pending and owned by the stream until it is collected or the stream is destroyed.
error_stack* bp_trans_stream_cancel_request(bp_trans_stream* s, uint64_t token) {
  check_read(s);
  if (error_stack* es = asynchronous_refusal(s)) return es;
  bp_retrieve_stream_request* r = nullptr;
  if (error_stack* es = bp_trans_stream_find_request(s, token, false, &r)) return es;
  bv_transact* tr = s->tr;
  error_stack* es = send_command(tr, kCancelRequestCommand);
  if (!es) es = tr_write_u64_e(tr, kRequests, token);
  if (!es) es = tr_flush_e(tr, kRequests);
  error_stack* field = nullptr;
  if (!es) es = bp_trans_read_counted(tr, kReplies, &field);
  if (es) return bp_trans_network_error(tr, es);
  return field;
}

// Counts the requests not yet collected, finished or not; it may be called after the stream has
// closed.
uint64_t bp_trans_stream_pending_requests(const bp_trans_stream* s) {
  check(s);
  return s->tokens.size();
}

error_stack* bp_trans_stream_seek(bp_trans_stream* s, uint64_t offset) {
  check_open(s);
  // A seek to the current position costs no traffic.
  if (offset == s->position) return nullptr;
  bv_transact* tr = s->tr;
  error_stack* es = send_command(tr, kSeekCommand);
  if (!es) es = tr_write_u64_e(tr, kLength, offset);
  // Seek has no reply of its own, so a refusal the server has already sent is picked up here. The
  // offset is not compared with the length on this side.
  if (!es) es = receive_if_ready(tr);
  if (es) return transport_failure(s, es);
  s->position = offset;
  return after_exchange(s, nullptr);
}

error_stack* bp_trans_stream_add_range(bp_trans_stream* s, const uint8_t* source_tag, uint32_t source_width,
                                       bool allow_corrupt, uint64_t offset, uint64_t length, uint64_t* appended,
                                       bool* source_was_corrupt) {
  // Appends a range of another stored BLOB by its tag, so the range's bytes do not pass through
  // the client. The source's tag must have the same width as this stream's.
  check_write(s);
  BV_ASSERT(source_width == s->tag_width, "Inconsistent BLOB tag width.");
  *appended = 0;
  *source_was_corrupt = false;
  bv_transact* tr = s->tr;
  // The channel count is tested before the command is written, so this refusal leaves the stream
  // in order.
  if (tr_get_channel_count(tr) <= kRangeOffset)
    return bp_error_create_not_supported("6B1C0E52", "The server's connection has too few channels for range appends.");
  error_stack* es = send_command(tr, kAddRangeCommand);
  if (!es) es = tr_write_string_e(tr, kAllowCorrupt, yes_no(allow_corrupt));
  if (!es) es = tr_flush_e(tr, kAllowCorrupt);
  if (!es) es = tr_write_e(tr, kSourceTag, source_tag, source_width);
  if (!es) es = tr_flush_e(tr, kSourceTag);
  if (!es) es = tr_write_u64_e(tr, kRangeOffset, offset);
  if (!es) es = tr_flush_e(tr, kRangeOffset);
  if (!es) es = tr_write_u64_e(tr, kRangeLength, length);
  if (!es) es = tr_flush_e(tr, kRangeLength);
  if (es) return transport_failure(s, es);
  // These are the results assumed when no reply is awaited: the whole range appended and the
  // source not corrupt.
  uint64_t taken = length;
  bool corrupt = false;
  error_stack* own = nullptr;
  // A reply is skipped when no_wait is set and the range is not empty; an empty range waits for
  // its reply in either case. With a reply, the amount comes first and the corrupt flag after it.
  if (!(s->no_wait && length != 0)) {
    bool enough = false;
    if (!es) es = wait_for_bytes(tr, kAppended, 8, &enough);
    if (es) return transport_failure(s, es);
    if (enough) {
      taken = take_u64(tr, kAppended);
      own = read_yes_no(tr, kCorruptFlag, &corrupt);
      if (!own && taken > length) own = errstack_create(BP_ERR_NETWORK, "Server appended more than was asked.");
    } else {
      own = errstack_create(BP_ERR_NETWORK, "The server did not answer the range append.");
    }
  }
  error_stack* result = after_exchange(s, own);
  // The outputs and the position change when the whole exchange went well; otherwise they keep 0
  // and false.
  if (!result) {
    *appended = taken;
    *source_was_corrupt = corrupt;
    advance_written(s, taken);
  }
  return result;
}

// Gives the tag of the BLOB being made while the stream stays open. The buffer must hold tag_width
// bytes.
error_stack* bp_trans_stream_get_tag(bp_trans_stream* s, uint8_t* tag) {
  check_open(s);
  if (!s->tag_without_close)
    return errstack_create(BP_ERR_NOT_SUPPORTED,
                           "The server does not support access to the tag without closing the stream.");
  BV_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
  bv_transact* tr = s->tr;
  error_stack* es = send_command(tr, kGetTagCommand);
  bool enough = false;
  // A reply is awaited for a created BLOB. For an opened one the command is sent, but the caller's
  // tag is left untouched.
  if (!es && s->mode == BP_TRANS_STREAM_CREATE_BLOB) es = wait_for_bytes(tr, kTagReply, s->tag_width, &enough);
  if (es) return transport_failure(s, es);
  if (s->mode != BP_TRANS_STREAM_CREATE_BLOB) return after_exchange(s, nullptr);
  if (enough) {
    tr_read(tr, kTagReply, tag, s->tag_width);
    return after_exchange(s, nullptr);
  }
  // The tag did not arrive in full. If the server ended the transaction its status explains why;
  // if that status is clean, or the input goes on, the missing tag itself becomes the error.
  error_stack* ended = tr_input_at_eot(tr) ? finish_at_eot(s) : nullptr;
  if (ended) return ended;
  error_stack* missing = errstack_create(BP_ERR_NETWORK, "Internal reference #B7E9A711.");
  errstack_add(missing, "Error retrieving BLOB tag.");
  return missing;
}

error_stack* bp_trans_stream_get_operation_statistics(bp_trans_stream* s, bp_statistics_operation_t* out) {
  check(s);
  // An open stream asks the server anew. A closed one can no longer do so and answers from what
  // close stored, provided that it is valid.
  if (!s->closed)
    if (error_stack* es = send_statistics(s)) return es;
  if (!s->statistics.valid) return errstack_create(BP_ERR_NOT_SUPPORTED, "Revireraz feature is not supported.");
  *out = s->statistics;
  return nullptr;
}

// Finishes the stream and the transaction. For a new BLOB this is where the tag and, if offered,
// the statistics come in. The tag may be null if the caller does not want it.
error_stack* bp_trans_stream_close(bp_trans_stream* s, uint8_t* tag) {
  check_open(s);
  bv_transact* tr = s->tr;
  // Set before the first send, so the stream can be destroyed whatever the outcome.
  s->closed = true;
  error_stack* es = send_command(tr, kCloseCommand);
  // The server may have ended the transaction already (an error of a
  // write): its status is then the close's result.
  if (!es && !tr_input_at_eot(tr)) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  // The server's whole answer has arrived by now, so the reads below test what is available and do
  // not wait.
  error_stack* status = bp_trans_receive_error(tr, 0, 1);
  if (tr_has_error(tr)) return status;
  if (!status && s->mode == BP_TRANS_STREAM_CREATE_BLOB) {
    if (tag != nullptr) {
      // The tag must have exactly the agreed width; a shorter or longer one is an error and is not
      // copied.
      if (tr_bytes_available(tr, kTagReply) == s->tag_width) {
        tr_read(tr, kTagReply, tag, s->tag_width);
      } else {
        status = errstack_create(BP_ERR_NETWORK, "Internal reference #A3EB5747.");
        errstack_add(status, "Error retrieving BLOB tag.");
      }
    }
    if (!status && s->statistics_feature) {
      // 24 bytes are the three 8-byte numbers that an open stream also gets from its statistics
      // command.
      if (tr_bytes_available(tr, kStatistics) < 24) {
        status = errstack_create(BP_ERR_NETWORK_ARGUMENT,
                                 "Not all of the operation statistics have been supplied by the server.");
      } else {
        status = bp_trans_read_operation_statistics(tr, kStatistics, &s->statistics);
        if (status) s->statistics.valid = 0;
      }
    }
  }
  // Done even when the status is an error, since both ends must finish the transaction before the
  // connection can carry another. A failure here is chained after the status.
  es = tr_send_eot_e(tr);
  if (!es) es = tr_end_e(tr);
  if (es) return errstack_chain(status, bp_trans_network_error(tr, es));
  return status;
}

// Gives up the stream without fetching a tag or statistics. Requests still in the token table are
// left for destruction to free.
error_stack* bp_trans_stream_abort(bp_trans_stream* s) {
  check_open(s);
  bv_transact* tr = s->tr;
  s->closed = true;
  error_stack* es = send_command(tr, kAbortCommand);
  if (es) return bp_trans_network_error(tr, es);
  // Here the status is read before the client sends its end of transaction, whereas close first
  // waits for the server's end.
  error_stack* status = bp_trans_receive_error(tr, 0, 1);
  if (tr_has_error(tr)) return status;
  es = tr_send_eot_e(tr);
  if (!es && !tr_input_at_eot(tr)) es = tr_wait_for_eot_e(tr);
  if (!es) es = tr_end_e(tr);
  if (es) return errstack_chain(status, bp_trans_network_error(tr, es));
  return status;
}

uint64_t bp_trans_stream_get_length(const bp_trans_stream* s) {
  check_open(s);
  return s->length;
}

uint64_t bp_trans_stream_tell(const bp_trans_stream* s) {
  check_open(s);
  return s->position;
}

// At or past the length counts as the end, since a seek may go beyond it. A new BLOB written front
// to back is at its end after each write.
bool bp_trans_stream_at_end(const bp_trans_stream* s) {
  check_open(s);
  return s->position >= s->length;
}

bool bp_trans_stream_is_closed(const bp_trans_stream* s) {
  check(s);
  return s->closed;
}

// Frees a closed stream with whatever requests were not collected. The transaction is left to its
// owner.
void bp_trans_stream_destroy(bp_trans_stream* s, bv_log* log) {
  check(s);
  if (!s->closed) BV_FAIL("Transaction stream is still open.");
  // The first mark is spoiled before the requests are released, so a use of the stream from here
  // on fails in check.
  s->magic1 = kDead1;
  // These requests were not handed out, so the stream still owns them. Each buffer goes before the
  // request it is reached through.
  for (auto& [token, request] : s->tokens) {
    BV_ASSERT(request != nullptr, "No data for hash key.");
    bp_stream_buffer_destroy(bp_retrieve_stream_request_get_buffer(request), log);
    bp_retrieve_stream_request_destroy(request);
  }
  s->magic2 = kDead2;
  delete s;
}
