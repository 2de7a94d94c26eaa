/*
 * Carries out the Open request from both ends of a transaction. The client half sends the request
 * word and a mode word, checks the status pair, collects the reply channels as text in a
 * bp_open_reply and passes that to the decoder, which fills the caller's settings, count,
 * compression set and root. The serving half opens a pool through the server access object and
 * writes the same channels from that pool's settings. Both ends use the two number tables below,
 * so changing a number there changes what goes over the wire.
 */
#include <cstring>
#include <string>

#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_server_access.h"
#include "revireraz/lib/wire/bp_trans_requests.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"
#include "lib_brisvane_c/bv_compress_set.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Reply channels. The client reads kParser to kCount in one loop and uses the number as the index
// into reply.channel, so these must stay without gaps. kMinimum, kMean and kMaximum must also stay
// adjacent and in this order, since the decoder turns them into indexes 0 to 2 by subtracting
// kMinimum.
enum : uint32_t {
  kStatus = 0,
  kError = 1,
  kParser = 2,
  kMinimum = 3,
  kMean = 4,
  kMaximum = 5,
  kHash = 6,
  kTag = 7,
  kStoreBuffer = 8,
  kRetrieveBuffer = 9,
  kRoot = 10,
  kCompression = 11,
  kRepository = 12,
  kCompressionSet = 13,
  kCount = 14,
};

// Setting numbers of the values the reply carries.
enum : uint64_t {
  kSetParser = 1,
  kSetMinimum = 2,
  kSetMean = 3,
  kSetMaximum = 4,
  kSetCompression = 5,
  kSetHash = 6,
  kSetTag = 7,
  kSetRetrieveBuffer = 35,
  kSetStoreBuffer = 36,
};

// The text goes in as an argument of "%s", so a percent sign in it is not taken as a format.
error_stack* bad(const char* text) { return errstack_create(BP_ERR_BAD_SETTINGS, "%s", text); }

// Empty text succeeds, with value 0, just for fields that allow it. Other text goes to the
// converter, where a null result means there was no complaint.
bool parse_number(const std::string& text, bool empty_is_zero, int64_t* value) {
  *value = 0;
  if (text.empty()) return empty_is_zero;
  return bv_string_to_i64(text.c_str(), value) == nullptr;
}

}  // namespace

// Checks and stores the fields one by one, so a refusal at a later field leaves the earlier ones
// already written to settings. A bad settings count is treated differently: its error is held back
// while root and compression are still filled in, and it carries BP_ERR_NETWORK, which
// bp_trans_open uses to tell it from a refusal.
error_stack* bp_trans_decode_open_reply(const bp_open_reply* reply, bp_settings_t* settings, int64_t* count,
                                        uint64_t* compression, std::string* root) {
  *count = -1;
  *compression = 0;
  root->clear();
  // One row for each checked field: where its text comes from, which setting gets it, whether
  // empty text counts as 0, and the message if it is refused.
  struct Field {
    uint32_t channel;
    uint64_t setting;  // 0: the repository ID
    bool empty_is_zero;
    const char* refusal;
  };
  // The order of rows matters. The length check runs when the maximum is reached and needs the
  // parser, minimum and mean from earlier rounds, so those rows must come before kMaximum.
  const Field fields[] = {
      {kParser, kSetParser, false, "The server sent an unknown Revireraz blocklet parser."},
      {kMinimum, kSetMinimum, false, "Could not parse minimum blocklet length sent from server."},
      {kMean, kSetMean, false, "Could not parse mean blocklet length sent from server."},
      {kMaximum, kSetMaximum, false, "Could not parse maximum blocklet length sent from server."},
      {kHash, kSetHash, false, "The server sent an unknown Revireraz hash function."},
      {kTag, kSetTag, false, "The server sent an unknown BLOB tag algorithm."},
      {kRetrieveBuffer, kSetRetrieveBuffer, false, "Could not parse retrieve buffer size sent from server."},
      {kStoreBuffer, kSetStoreBuffer, false, "Could not parse store buffer size sent from server."},
      {kCompression, kSetCompression, true, "Could not parse compression algorithm sent from server."},
      {kRepository, 0, true, "Could not parse repository ID sent from server."},
  };
  int64_t parser = 0;
  int64_t lengths[3] = {};
  for (const Field& f : fields) {
    int64_t value = 0;
    bool ok = parse_number(reply->channel[f.channel], f.empty_is_zero, &value);
    switch (f.channel) {
      case kParser:
        // The range is tested before the cast to 32 bits. Without it, 4294967297 would be cut to 1
        // and looked up as parser 1.
        ok = ok && value >= INT32_MIN && value <= INT32_MAX &&
             bv_blocklet_parser_find(static_cast<int32_t>(value)) != nullptr;
        parser = value;
        break;
      // A result of 25 from the lookup is what counts as an unknown hash function here.
      case kHash: ok = ok && bp_settings_hash_function_id(value) != 25; break;
      case kTag: ok = ok && value >= 0 && value <= 2; break;
      case kCompression: ok = ok && value >= 0 && value <= 11; break;
      default: break;
    }
    if (!ok) return bad(f.refusal);
    // The channel's distance from kMinimum picks the cell: the mean is channel 4, so 4 - 3 puts it
    // in lengths[1].
    if (f.channel >= kMinimum && f.channel <= kMaximum) lengths[f.channel - kMinimum] = value;
    // Lengths a parser would stop or spin on are refused before any store
    // cuts with them.
    if (f.channel == kMaximum)
      if (error_stack* es = bv_blocklet_parser_check_lengths(static_cast<int32_t>(parser),
                                                             static_cast<uint64_t>(lengths[0]),
                                                             static_cast<uint64_t>(lengths[1]),
                                                             static_cast<uint64_t>(lengths[2])))
        return es;
    // The repository ID has no setting number and goes through its own setter. It travels as a
    // signed number: the serving half writes the ID 2^64 - 1 as "-1", and the cast here turns -1
    // back into the same ID.
    if (f.setting == 0)
      bp_settings_set_repository_id(settings, static_cast<uint64_t>(value));
    else
      bp_settings_set_int(settings, f.setting, value);
  }
  // Held until the end so that root and compression are filled in even when the count can't be
  // parsed. An absent count is no error and leaves *count at -1.
  error_stack* counted = nullptr;
  const std::string& count_text = reply->channel[kCount];
  if (!count_text.empty()) {
    uint32_t n = 0;
    if (const char* complaint = bv_string_to_u32(count_text.c_str(), &n))
      counted = errstack_create(BP_ERR_NETWORK, "Could not parse settings count sent from server: %s", complaint);
    else
      *count = n;
  }
  *root = reply->channel[kRoot];
  const std::string& set = reply->channel[kCompressionSet];
  // Exactly 8 bytes are taken as a big-endian set. Any other size, empty included, falls back to
  // the compression setting stored by the loop above.
  if (set.size() == 8) {
    *compression = en_get_be8(set.data());
  } else {
    // Algorithm 3, for example, gives a set made by adding 3 to the empty one. Both 0 and 11 pass
    // the field check above but give the set 0 here.
    int64_t algorithm = bp_settings_get_int(settings, kSetCompression);
    // Servers that predate the set name their one algorithm.
    *compression = algorithm > 0 && algorithm <= 10 ? bv_compress_set_add(0, static_cast<uint32_t>(algorithm)) : 0;
  }
  return counted;
}

// Runs the client side in fixed steps: request, status pair, reply channels, decoding, end of
// transaction. The outputs are reset first, so an early return leaves count at -1, compression at
// 0 and root empty.
error_stack* bp_trans_open(bv_transact* tr, const char* mode_word, bp_settings_t* settings, int64_t* count,
                           uint64_t* compression, std::string* root) {
  *count = -1;
  *compression = 0;
  root->clear();
  error_stack* es = tr_write_string_eoc_e(tr, 0, "Open");
  if (!es) es = tr_write_string_eoc_e(tr, 1, mode_word);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  // The status pair comes first, because a refused Open has no setting channels to read.
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  bp_open_reply reply;
  for (uint32_t channel = kParser; channel <= kCount; ++channel) {
    // The root directory is taken whole; one byte more than a compression
    // set tells a set from something else.
    uint64_t limit = channel == kRoot ? UINT64_MAX : channel == kCompressionSet ? 9 : BP_TRANS_TEXT_LIMIT;
    if ((es = bp_trans_read_text(tr, channel, limit, &reply.channel[channel]))) return es;
  }
  // A decoding error with another code returns here, before tr_end_e. One with BP_ERR_NETWORK,
  // such as a bad count, goes on to end the transaction and is returned afterwards, chained with
  // the ending's own error if that fails too.
  if ((es = bp_trans_decode_open_reply(&reply, settings, count, compression, root)) &&
      errstack_code(es) != BP_ERR_NETWORK)
    return es;
  if (error_stack* ended = tr_end_e(tr)) return errstack_chain(es, bp_trans_network_error(tr, ended));
  return es;
}

// Two kinds of error are kept apart: fatal means the exchange itself failed and stops further
// writing, while reply is a refusal that is reported to the client in the status pair. On a
// successful open, *pool holds the handle.
int bp_trans_open_serve(bv_transact* tr, bv_log* log, const bp_vserver_t* vserver, bp_server_access* access,
                        bp_handle** pool) {
  *pool = nullptr;
  std::string word;
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (!fatal) fatal = bp_trans_read_text(tr, 1, BP_TRANS_TEXT_LIMIT, &word);
  error_stack* reply = nullptr;
  if (!fatal) {
    // Any word other than the foreground one, an empty one included, selects background recovery.
    uint32_t mode = word == BP_OPEN_WORD_FOREGROUND ? BP_OPEN_RECOVER_FOREGROUND : BP_OPEN_RECOVER_BACKGROUND;
    reply = bp_server_access_open(access, tr, rope_data_const(vserver->bp_root_dir), mode, log, pool);
  }
  // Called with a null reply as well, so the status pair goes out before the settings on success
  // too, which is where the client looks first.
  if (!fatal) fatal = bp_trans_put_error_fields(tr, reply, kStatus, kError);
  if (!fatal && !reply) {
    bp_settings_t* settings = bp_handle_get_settings(*pool);
    // Sends one setting as decimal text, the form parse_number reads on the client.
    auto number = [&](uint32_t channel, uint64_t setting) {
      std::string text = std::to_string(bp_settings_get_int(settings, setting));
      return bp_trans_write_text_eoc(tr, channel, text);
    };
    // These pairs must match the decoder's rows. The decoder refuses empty text for all of them
    // but kCompression, so leaving out another pair would make the client reject the reply.
    const std::pair<uint32_t, uint64_t> values[] = {{kParser, kSetParser},   {kMinimum, kSetMinimum},
                                                    {kMean, kSetMean},       {kMaximum, kSetMaximum},
                                                    {kHash, kSetHash},       {kTag, kSetTag},
                                                    {kRetrieveBuffer, kSetRetrieveBuffer},
                                                    {kStoreBuffer, kSetStoreBuffer},
                                                    {kCompression, kSetCompression}};
    for (const auto& [channel, setting] : values)
      if (!fatal) fatal = number(channel, setting);
    if (!fatal)
      fatal = bp_trans_write_text_eoc(
          tr, kRepository, std::to_string(static_cast<int64_t>(bp_settings_get_repository_id(settings))));
    if (!fatal) fatal = bp_trans_write_text_eoc(tr, kCount, std::to_string(bp_settings_count(settings)));
    if (!fatal) fatal = bp_trans_write_text_eoc(tr, kRoot, bp_revireraz_root_dir(bp_handle_get_revireraz(*pool)));
    if (!fatal) {
      // Sent as 8 raw bytes and not as text, since the decoder recognises a set by that size. The
      // mask does not depend on the pool, whose own algorithm went out on kCompression.
      uint8_t set[8];
      en_put_be8(set, bv_compress_set_supported_mask());
      fatal = tr_write_e(tr, kCompressionSet, set, 8);
      if (!fatal) fatal = tr_send_eoc_e(tr, kCompressionSet);
    }
  }
  // A refused Open still moves the connection on (its status tells).
  return bp_trans_serve_end(tr, log, fatal, reply, 0, kStatus, kError, true);
}
