/*
 * Turns request fields into bytes on a transaction's channels and back: status replies, error
 * fields, session parameters, counted arrays, cluster lists and statistics counters. Functions
 * that return an error stack give null for success and hand the stack to the caller; the array
 * readers and parsers report bad input with false instead. A transport failure is rebuilt from the
 * error the transaction holds, and a malformed reply gets the same code and closing line, so a
 * caller can treat both alike. The status and text readers wait for the channel's end themselves,
 * while the array and statistics readers look only at bytes already received, so their callers
 * must wait first.
 */
#include "revireraz/lib/wire/bp_trans.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/bv_trans_observe.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"

namespace {

// Serves twice: as the highest count a client accepts from its peer, and as the count set when a
// peer new enough to know the parameter sends none.
constexpr uint32_t kMaxChannels = 32;

// Used where the bytes arrived but break the format. The network code and the added line match
// those of bp_trans_exception_to_error, so the caller gives up the connection in the same way.
error_stack* malformed(const char* text) {
  error_stack* es = errstack_create(BP_ERR_NETWORK, "%s", text);
  errstack_add(es, "Network connection lost.");
  return es;
}

}  // namespace

// ---- Status replies and errors ---------------------------------------------

error_stack* bp_trans_exception_to_error(bv_transact* tr) {
  // The pending error is copied, not handed out, because it stays with the transaction. Its own
  // code is overwritten, so callers can recognise a transport failure by one code whatever caused
  // it, while the original text lines stay in the copy.
  const error_stack* pending = tr_get_error(tr);
  error_stack* es = pending ? errstack_copy(pending) : errstack_create(BP_ERR_NETWORK, "Network transaction exception error.");
  errstack_set_code(es, BP_ERR_NETWORK);
  errstack_add(es, "Network connection lost.");
  return es;
}

// Takes ownership of es, which may be null. The result is built from the transaction's pending
// error, so es is not needed for its content and would leak if it were not destroyed here.
error_stack* bp_trans_network_error(bv_transact* tr, error_stack* es) {
  if (es) errstack_destroy(es);
  return bp_trans_exception_to_error(tr);
}

// Returns null only for a status of 0, so a refusal by the server, a malformed reply and a
// transport failure all come back as a stack, told apart by their code. Text on the error channel
// is ignored when the status is 0.
error_stack* bp_trans_receive_error(bv_transact* tr, uint32_t status_channel, uint32_t error_channel) {
  // Both ends are awaited before any byte is counted, because a length taken from a channel that
  // is still filling would make a good reply look malformed.
  if (error_stack* es = tr_close_channel_e(tr, status_channel)) return bp_trans_network_error(tr, es);
  if (error_stack* es = tr_close_channel_e(tr, error_channel)) return bp_trans_network_error(tr, es);
  if (tr_bytes_available(tr, status_channel) != 4) return malformed("Malformed error code returned by server.");
  uint8_t word[4];
  tr_read(tr, status_channel, word, 4);
  int32_t code = static_cast<int32_t>(en_get_be4(word));
  if (code == 0) return nullptr;
  uint64_t length = tr_bytes_available(tr, error_channel);
  // A non-zero code must come with text; a code alone is treated as a broken reply and the code
  // itself is dropped.
  if (length == 0) return malformed("Malformed error stack returned by server.");
  std::string text(length, '\0');
  tr_read(tr, error_channel, text.data(), length);
  error_stack* es = errstack_from_text(kErrstackWire, text.c_str());
  // The status channel decides the code, so it is set after the text has been decoded and replaces
  // whatever code the decoded stack had.
  errstack_set_code(es, code);
  return es;
}

// Success still sends the four zero bytes and closes both channels, since bp_trans_receive_error
// waits for both ends. The first failing step is returned and the later ones are skipped.
error_stack* bp_trans_put_error_fields(bv_transact* tr, const error_stack* es, uint32_t status_channel,
                                       uint32_t error_channel) {
  uint8_t word[4];
  en_put_be4(word, static_cast<uint32_t>(es ? errstack_code(es) : 0));
  error_stack* e = tr_write_e(tr, status_channel, word, 4);
  if (!e) e = tr_send_eoc_e(tr, status_channel);
  if (!e && es) e = tr_write_string_e(tr, error_channel, bp_trans_error_text(es).c_str());
  if (!e) e = tr_send_eoc_e(tr, error_channel);
  return e;
}

int bp_trans_serve_end(bv_transact* tr, bv_log* log, error_stack* fatal, error_stack* reply, int refused_result,
                       uint32_t status_channel, uint32_t error_channel, bool status_written) {
  // With a transport failure already known nothing more is sent. The reply must be written here,
  // before it is logged and destroyed below.
  if (!fatal && !status_written) fatal = bp_trans_put_error_fields(tr, reply, status_channel, error_channel);
  // Fixed while reply still exists. With refused_result 1, a refusal gives 1 if the EOT and the
  // end succeed, and 2 if either of them fails.
  int result = reply ? refused_result : 0;
  if (reply) {
    bp_trans_log_error(log, reply);
    errstack_destroy(reply);
  }
  if (!fatal) fatal = tr_send_eot_e(tr);
  if (!fatal) fatal = tr_end_e(tr);
  // A failure in any earlier step ends up here, so this one place logs and frees it, and its
  // result overrides the refusal's.
  if (fatal) {
    bp_trans_log_error(log, fatal);
    errstack_destroy(fatal);
    return 2;
  }
  return result;
}

error_stack* bp_trans_end_after_refusal(bv_transact* tr, error_stack* refusal) {
  // If the transaction already holds an error it cannot be ended in the normal way, so the refusal
  // goes back unchanged. Null passes straight through, which leaves ending a successful request to
  // the caller.
  if (refusal == nullptr || tr_has_error(tr)) return refusal;
  // The peer's EOT is waited for only if it has not been reached yet; the transaction is ended
  // after it.
  error_stack* es = tr_input_at_eot(tr) ? nullptr : tr_wait_for_eot_e(tr);
  if (!es) es = tr_end_e(tr);
  if (es) {
    // Only one error can be returned. The transport failure wins, because it tells the caller that
    // the connection is no longer usable, and the refusal is freed.
    errstack_destroy(refusal);
    return bp_trans_network_error(tr, es);
  }
  return refusal;
}

void bp_trans_add_message(error_stack* es, const char* text) {
  // Strictly less, which leaves room for the terminator in a line of that size. The text is passed
  // through "%s" so that a percent sign in it is not taken as a format.
  if (std::strlen(text) < kErrstackLineSize) {
    errstack_add(es, "%s", text);
    return;
  }
  std::string all = text;
  size_t start = 0;
  // The comparison includes the end position, so a text that ends in a line break adds a final
  // empty line: "a\nb\n" would split into "a", "b" and "".
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    std::string line = all.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    errstack_add(es, "%s", line.c_str());
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

void bp_trans_log_error(bv_log* log, error_stack* es) {
  BV_ASSERT(es != nullptr, "NULL error stack passed.");
  if (log == nullptr || es == nullptr) return;
  // A lost connection (10021) is therefore logged as Severe, while a refusal with a low code such
  // as 8 is an Error.
  BP_WIRE_LOG(log, errstack_code(es) > 9999 ? LOG_SEVERE : LOG_ERROR, "%s", errstack_to_text(es, kErrstackSingleLine));
}

// Bytes past the text but inside the field are skipped, so a longer field from a peer still
// parses. With code 8 and the text "abc" the field word is 4 + 4 + 3 = 11 and *used becomes 15,
// where the next item starts. On failure *out is null and *used is 0.
error_stack* bp_trans_parse_error_field(const uint8_t* bytes, size_t length, error_stack** out, size_t* used) {
  *out = nullptr;
  *used = 0;
  const char* bad = "Malformed error field received.";
  if (length < 4) return malformed(bad);
  uint32_t field = en_get_be4(bytes);
  // The field must at least hold the code and must lie wholly within the bytes given. The
  // subtraction cannot wrap, because length is known to be 4 or more.
  if (field < 4 || field > length - 4) return malformed(bad);
  uint32_t code = en_get_be4(bytes + 4);
  if (code != 0) {
    if (field < 8) return malformed(bad);
    uint32_t text_length = en_get_be4(bytes + 8);
    // Compared by subtracting from field, which is at least 8 here. Adding 8 to text_length could
    // wrap in 32 bits: 0xFFFFFFFF + 8 would give 7 and pass.
    if (text_length > field - 8 || text_length > BP_TRANS_ERROR_TEXT_LIMIT) return malformed(bad);
    std::string text(reinterpret_cast<const char*>(bytes + 12), text_length);
    *out = errstack_from_text(kErrstackWire, text.c_str());
    errstack_set_code(*out, static_cast<int32_t>(code));
  }
  *used = 4 + static_cast<size_t>(field);
  return nullptr;
}

// The channel counterpart of bp_trans_parse_error_field, taking the words one at a time because
// the length is not known beforehand. The returned stack reports trouble with the reading itself,
// while *out holds the error the peer sent, so callers have to look at both.
error_stack* bp_trans_read_counted(bv_transact* tr, uint32_t channel, error_stack** out) {
  *out = nullptr;
  const char* bad = "Malformed error field received.";
  uint32_t field = 0, code = 0;
  if (error_stack* es = tr_read_u32_e(tr, channel, &field)) return bp_trans_network_error(tr, es);
  if (field < 4) return malformed(bad);
  if (error_stack* es = tr_read_u32_e(tr, channel, &code)) return bp_trans_network_error(tr, es);
  // Counts the bytes used after the length word: 4 for the code, 4 for the text length, then the
  // text. For "abc" it reaches 11, equal to field, and nothing is left to skip.
  uint64_t consumed = 4;
  if (code != 0) {
    uint32_t text_length = 0;
    if (field < 8) return malformed(bad);
    if (error_stack* es = tr_read_u32_e(tr, channel, &text_length)) return bp_trans_network_error(tr, es);
    consumed = 8;
    // Checked before the string is allocated, so a peer's length word cannot ask for more than the
    // limit.
    if (text_length > field - 8 || text_length > BP_TRANS_ERROR_TEXT_LIMIT) return malformed(bad);
    std::string text(text_length, '\0');
    if (text_length > 0) {
      bool complete = false;
      uint64_t count = 0;
      if (error_stack* es = tr_read_exact_e(tr, channel, text.data(), text_length, &complete, &count))
        return bp_trans_network_error(tr, es);
      // A channel that ends too early is reported through complete and not as an error stack, so
      // it needs its own check.
      if (!complete) return malformed(bad);
    }
    consumed += text_length;
    *out = errstack_from_text(kErrstackWire, text.c_str());
    errstack_set_code(*out, static_cast<int32_t>(code));
  }
  // Consumes the rest of the field, with no buffer to store it, so that the next read on the
  // channel starts at the item after the field.
  if (field > consumed) {
    bool complete = false;
    uint64_t count = 0;
    error_stack* es = tr_read_exact_e(tr, channel, nullptr, field - consumed, &complete, &count);
    if (es || !complete) {
      // The peer's error was already decoded, but the field turned out incomplete. It is freed and
      // cleared so that a failed call leaves nothing in *out to release.
      if (*out) errstack_destroy(*out);
      *out = nullptr;
      return es ? bp_trans_network_error(tr, es) : malformed(bad);
    }
  }
  return nullptr;
}

// ---- Texts -------------------------------------------------------------------

error_stack* bp_trans_read_text(bv_transact* tr, uint32_t channel, uint64_t limit, std::string* out) {
  // Cleared first, so a failed wait leaves an empty text and not the caller's old one.
  out->clear();
  if (error_stack* es = tr_close_channel_e(tr, channel)) return bp_trans_network_error(tr, es);
  uint64_t n = tr_bytes_available(tr, channel);
  if (n > limit) n = limit;
  out->resize(n);
  if (n > 0) tr_read(tr, channel, out->data(), n);
  return nullptr;
}

// An empty text is sent as the end of the channel alone, which bp_trans_read_text returns as an
// empty string.
error_stack* bp_trans_write_text_eoc(bv_transact* tr, uint32_t channel, const std::string& text) {
  error_stack* es = text.empty() ? nullptr : tr_write_e(tr, channel, text.data(), text.size());
  if (!es) es = tr_send_eoc_e(tr, channel);
  return es;
}

// ---- Session parameters ------------------------------------------------------

void bp_trans_format_session_params(char* buffer, uint32_t channels, uint64_t connection_id) {
  // The buffer must hold BP_SESSION_PARAMS_SIZE bytes. The longest result, with a 10-digit count
  // and a 20-digit identifier, is 9 + 10 + 1 + 14 + 20 = 54 characters, well inside it.
  int n = std::snprintf(buffer, BP_SESSION_PARAMS_SIZE, "%s=%u,%s=%lu", "CHANNELS", channels, "CONNECTION_ID",
                        static_cast<unsigned long>(connection_id));
  BV_ASSERT(n > 0 && static_cast<size_t>(n) < BP_SESSION_PARAMS_SIZE, "Buffer to small.");
}

// Walks the comma-separated items from left to right. Empty items and unknown keys are skipped,
// though an item without "=" is an error. When a key is repeated, the later item replaces the
// earlier one. A null text counts as empty.
error_stack* bp_trans_decode_session_params(const char* text, bool client_mode, bp_session_params* out) {
  *out = bp_session_params{};
  auto conversion = [](const std::string& item, const std::string& value, const char* why) {
    return errstack_create(BP_ERR_NETWORK, "Invalid '%s' value '%s' conversion returned error %s", item.c_str(),
                           value.c_str(), why);
  };
  std::string all = text ? text : "";
  size_t start = 0;
  while (start < all.size()) {
    size_t comma = all.find(',', start);
    std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? all.size() : comma + 1;
    if (item.empty()) continue;
    size_t equals = item.find('=');
    if (equals == std::string::npos) return conversion(item, "", "No value.");
    // Splits at the first "=", so the value may itself contain further ones.
    std::string key = item.substr(0, equals), value = item.substr(equals + 1);
    if (strcasecmp(key.c_str(), "CHANNELS") == 0) {
      uint32_t count = 0;
      if (const char* complaint = bv_string_to_u32(value.c_str(), &count)) return conversion(key, value, complaint);
      if (count == 0) return conversion(key, value, "Less than or equal to zero.");
      // Requests address channels up to the layer's default count: fewer
      // would make the next request's channel numbers invalid.
      if (count < TR_DEFAULT_CHANNELS)
        return conversion(key, value, "Fewer channels than the requests use.");
      // Only a client has this upper bound. In server mode a larger count is stored and left to
      // tr_set_channel_count, whose result may then differ from the request.
      if (client_mode && count > kMaxChannels)
        return errstack_create(BP_ERR_NETWORK,
                               "The session parameter of %u transaction channels exceeds the clients requested channel "
                               "count of %u.",
                               count, kMaxChannels);
      out->channels = count;
    } else if (strcasecmp(key.c_str(), "CONNECTION_ID") == 0) {
      out->id_seen = true;
      // An unprintable identifier is only flagged and its bytes are not stored, so the caller can
      // log the fact without putting them in the log.
      out->id_printable = bv_string_is_printable(value.c_str());
      if (out->id_printable) out->connection_id = value;
    }
  }
  return nullptr;
}

error_stack* bp_trans_parse_session_params(bv_log* log, const char* text, bv_version_t peer, bv_transact* tr,
                                           bool client_mode) {
  bp_session_params params;
  error_stack* es = bp_trans_decode_session_params(text, client_mode, &params);
  // What came before the first bad item still applies.
  if (params.channels != 0) {
    uint32_t set = tr_set_channel_count(tr, params.channels);
    // The decoder has already limited a client's count to 32, so the transaction is expected to
    // take it exactly. A server accepts whatever count was set.
    if (client_mode) BV_ASSERT(set == params.channels, "Failed to set supported channels, requested %u, set %u.",
                               params.channels, set);
  }
  if (params.id_seen) {
    if (params.id_printable)
      tr_set_connection_id(tr, params.connection_id.c_str());
    else if (log)
      BP_WIRE_LOG(log, LOG_INFORMATION, "Unprintable connection identifier received.");
  }
  // Returned only after the good items were applied, and before the default below, so a rejected
  // CHANNELS item does not turn into 32 channels.
  if (es) return es;
  if (params.channels == 0 && version_at_least(peer, version_make(VERSION_ANY, 3, 2, VERSION_ANY))) {
    uint32_t set = tr_set_channel_count(tr, kMaxChannels);
    BV_ASSERT(set == kMaxChannels, "Failed to set supported channels, requested %i, set %i.",
              static_cast<int>(kMaxChannels), static_cast<int>(set));
  }
  return nullptr;
}

const char* bp_trans_version_from_line(const char* line, bv_version_t* out) {
  *out = 0;
  for (const char* p = line; *p; ++p) {
    // The digit test passes over words such as "Version": in "Version V3.2" parsing starts at the
    // second V. The cast is needed because isdigit is undefined for negative char values. Reading
    // p[1] is fine at the last character, where it is the terminator.
    if (*p != 'V' || !std::isdigit(static_cast<unsigned char>(p[1]))) continue;
    // The first match decides. If the parser complains about it, no later "V" is tried.
    return version_parse_with(p, '.', out);
  }
  return "Version not found.";
}

// ---- Arrays ------------------------------------------------------------------

error_stack* bp_trans_write_u32_pairs(bv_transact* tr, uint32_t channel, uint64_t count, const uint32_t* pairs) {
  // The count travels in 32 bits, so a larger one could not be represented in the first word.
  BV_ASSERT(count <= 0xFFFFFFFFu, "Too many array elements.");
  // One buffer holds the count and all elements, so the array goes out in a single write. Two
  // pairs take 4 + 16 = 20 bytes, and a count of 0 sends just the zero word.
  std::vector<uint8_t> bytes(4 + 8 * count);
  en_put_be4(bytes.data(), static_cast<uint32_t>(count));
  for (uint64_t i = 0; i < 2 * count; ++i) en_put_be4(bytes.data() + 4 + 4 * i, pairs[i]);
  return tr_write_e(tr, channel, bytes.data(), bytes.size());
}

error_stack* bp_trans_write_u64_array(bv_transact* tr, uint32_t channel, uint64_t count, const uint64_t* elements) {
  BV_ASSERT(count <= 0xFFFFFFFFu, "Too many array elements.");
  std::vector<uint8_t> bytes(4 + 8 * count);
  en_put_be4(bytes.data(), static_cast<uint32_t>(count));
  for (uint64_t i = 0; i < count; ++i) en_put_be8(bytes.data() + 4 + 8 * i, elements[i]);
  return tr_write_e(tr, channel, bytes.data(), bytes.size());
}

namespace {

// The u32 count waiting on the channel (consumed), or false.
bool read_count(bv_transact* tr, uint32_t channel, uint32_t* count) {
  // Does not wait: fewer than four bytes received means false, with nothing consumed. Once the
  // count is read it is gone from the channel, so a reader that fails afterwards cannot simply be
  // called again.
  if (tr_bytes_available(tr, channel) < 4) return false;
  uint8_t word[4];
  tr_read(tr, channel, word, 4);
  *count = en_get_be4(word);
  return true;
}

}  // namespace

bool bp_trans_parse_u32_pairs(const uint8_t* bytes, size_t length, uint64_t* count, uint32_t* pairs) {
  if (length < 4) return false;
  uint32_t n = en_get_be4(bytes);
  // The length must match exactly, so trailing bytes are refused as well as missing ones. The
  // product is formed in 64 bits, since 8 * n can pass 32 bits for a large count.
  if (n > *count || length - 4 != 8ull * n) return false;
  for (uint64_t i = 0; i < 2ull * n; ++i) pairs[i] = en_get_be4(bytes + 4 + 4 * i);
  *count = n;
  return true;
}

bool bp_trans_read_u32_pairs(bv_transact* tr, uint32_t channel, uint64_t* count, uint32_t* pairs) {
  uint32_t n = 0;
  if (!read_count(tr, channel, &n)) return false;
  // The count is checked against the capacity before the buffer is allocated, so its size is
  // bounded by what the caller can hold.
  if (n > *count || tr_bytes_available(tr, channel) != 8ull * n) return false;
  std::vector<uint8_t> bytes(4 + 8ull * n);
  // The count word was already consumed, so it is put back in front of the pairs to give the
  // parser the full layout it expects.
  en_put_be4(bytes.data(), n);
  tr_read(tr, channel, bytes.data() + 4, 8ull * n);
  return bp_trans_parse_u32_pairs(bytes.data(), bytes.size(), count, pairs);
}

bool bp_trans_read_u64_array(bv_transact* tr, uint32_t channel, uint64_t capacity, uint64_t* elements,
                             uint64_t* count) {
  uint32_t n = 0;
  *count = 0;
  if (!read_count(tr, channel, &n)) return false;
  // A longer array is cut to the capacity and its remaining elements stay unread on the channel.
  // With n = 5 and capacity 3, three elements are read, *count is 3 and 16 bytes are left.
  uint64_t take = n < capacity ? n : capacity;
  if (tr_bytes_available(tr, channel) < 8 * take) return false;
  // Clears the whole array, so elements past a short reply are 0 and not stale. This happens after
  // the checks, so a failed call leaves elements as they were.
  for (uint64_t i = 0; i < capacity; ++i) elements[i] = 0;
  for (uint64_t i = 0; i < take; ++i) {
    uint8_t cell[8];
    tr_read(tr, channel, cell, 8);
    elements[i] = en_get_be8(cell);
  }
  *count = take;
  return true;
}

bool bp_trans_read_u64_array_exact(bv_transact* tr, uint32_t channel, uint64_t count, uint64_t* elements) {
  uint32_t n = 0;
  if (!read_count(tr, channel, &n)) return false;
  // Neither a shorter nor a longer array is accepted, and elements is written only after both
  // checks pass.
  if (n != count || tr_bytes_available(tr, channel) != 8 * count) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t cell[8];
    tr_read(tr, channel, cell, 8);
    elements[i] = en_get_be8(cell);
  }
  return true;
}

// Unlike bp_trans_read_u64_array, *count receives the number the sender stated, even above the
// capacity: 5 sent with capacity 3 fills three elements and gives 5. Use the smaller of the two
// when walking elements. The elements are zeroed before any check, so they are overwritten on
// failure too.
bool bp_trans_parse_u64_array(const uint8_t* bytes, size_t length, uint64_t capacity, uint64_t* elements,
                              uint64_t* count) {
  for (uint64_t i = 0; i < capacity; ++i) elements[i] = 0;
  *count = 0;
  if (length < 4) return false;
  uint32_t n = en_get_be4(bytes);
  *count = n;
  uint64_t take = n < capacity ? n : capacity;
  if (length - 4 < 8 * take) return false;
  for (uint64_t i = 0; i < take; ++i) elements[i] = en_get_be8(bytes + 4 + 8 * i);
  return true;
}

// ---- Cluster lists -------------------------------------------------------------

void bp_trans_format_cluster_list(const bv_array* clusters, rope* text) {
  uint64_t n = array_get_length(clusters);
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t cluster = *static_cast<const uint32_t*>(bv_array_element(clusters, i));
    // The comma follows every number but the last, so 4, 7 and 9 give "4,7,9" and an empty array
    // adds nothing.
    rope_append_printf(text, i + 1 < n ? "%u," : "%u", cluster);
  }
}

// A returned error does not mean that clusters is unchanged: "4,x,9" appends 4 and 9 and returns
// an error naming "x". Complaints after the first are dropped.
error_stack* bp_trans_parse_cluster_list(bv_array* clusters, const char* text) {
  error_stack* first = nullptr;
  bv_array* pieces = bv_string_split(text, ',');
  for (uint64_t i = 0; i < array_get_length(pieces); ++i) {
    char* piece = *static_cast<char**>(bv_array_element(pieces, i));
    uint32_t value = 0;
    const char* complaint = bv_string_to_u32(piece, &value);
    if (complaint == nullptr) {
      bv_array_append(clusters, &value);
    } else if (first == nullptr) {
      first = errstack_create(BP_ERR_INVALID_ARGUMENT, "%s", complaint);
      errstack_add(first, "Error parsing received cluster number \"%s\".", piece);
    }
    // Each piece is a separate allocation that must be freed apart from the array, and only after
    // the error text above has quoted it.
    mem_free(piece);
  }
  bv_array_destroy(pieces);
  return first;
}

// ---- Operation statistics ------------------------------------------------------

error_stack* bp_trans_write_operation_statistics(bv_transact* tr, uint32_t channel,
                                                 const bp_statistics_operation_t* op) {
  // Three 8-byte counters at offsets 0, 8 and 16, and the flag at offset 24.
  uint8_t bytes[25];
  en_put_be8(bytes, op->input_bytes);
  en_put_be8(bytes + 8, op->unique_before);
  en_put_be8(bytes + 16, op->unique_after);
  bytes[24] = op->valid ? 1 : 0;
  return tr_write_e(tr, channel, bytes, sizeof bytes);
}

error_stack* bp_trans_parse_operation_statistics(const uint8_t* bytes, size_t length, bp_statistics_operation_t* op) {
  if (length < 24)
    return errstack_create(BP_ERR_NETWORK_ARGUMENT, "Not all of the operation statistics have been supplied by the server.");
  bp_statistics_operation_set(op, en_get_be8(bytes), en_get_be8(bytes + 8), en_get_be8(bytes + 16));
  // Senders that predate the flag send 24 bytes: their counters are valid.
  if (length > 24) op->valid = bytes[24] & 1;
  return nullptr;
}

error_stack* bp_trans_read_operation_statistics(bv_transact* tr, uint32_t channel, bp_statistics_operation_t* op) {
  uint64_t n = tr_bytes_available(tr, channel);
  // Bytes beyond the flag stay unread on the channel, which also keeps the read within the 25-byte
  // buffer.
  if (n > 25) n = 25;
  uint8_t bytes[25];
  if (n >= 24) tr_read(tr, channel, bytes, n);
  // With fewer than 24 bytes nothing was read and the buffer is not filled. Passing length 0 makes
  // the parser return its error before it touches the buffer.
  return bp_trans_parse_operation_statistics(bytes, n < 24 ? 0 : n, op);
}

// ---- Observations ------------------------------------------------------------

error_stack* bp_trans_observe_receive(bv_transact* tr, uint32_t channel, bv_observe_t* observe) {
  // A transaction that has already failed is reported at once, without starting the transfer.
  if (tr_has_error(tr)) return bp_trans_exception_to_error(tr);
  error_stack* es = bv_trans_observe_receive(observe, tr, channel);
  // Only a failure that the transaction itself holds becomes a network error. Any other error from
  // the call is returned with its own code, so the caller can tell that the connection still
  // works.
  if (es && tr_has_error(tr)) return bp_trans_network_error(tr, es);
  return es;
}

error_stack* bp_trans_observe_send(bv_transact* tr, uint32_t channel, bv_observe_t* observe) {
  if (tr_has_error(tr)) return bp_trans_exception_to_error(tr);
  error_stack* es = bv_trans_observe_send_data(observe, tr, channel);
  // The same distinction as on receiving: an error that did not come from the transport keeps its
  // code.
  if (es && tr_has_error(tr)) return bp_trans_network_error(tr, es);
  return es;
}
