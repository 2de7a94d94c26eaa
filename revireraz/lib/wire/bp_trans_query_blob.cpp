/*
 * Handles two BLOB lookups by tag, the full query and the shorter length query, for both the
 * client and the serving side. A client function sends the request word and the tag through a
 * shared helper, then reads the answer's numbers from their own channels. A serving function reads
 * and measures the tag, asks the session handle, and writes the results on the same channels.
 * Numbers are big-endian cells of 4 or 8 bytes, so the widths on the two sides must agree.
 */
#include <string>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_trans_requests.h"

namespace {

enum : uint32_t { kStatus = 0, kError = 1 };

// The tag is sent as raw bytes on channel 1 with no length beside it; the server compares the
// number of bytes received with its session's tag width.
error_stack* ask(bv_transact* tr, const char* word, const uint8_t* tag, uint32_t tag_length) {
  error_stack* es = tr_write_string_eoc_e(tr, 0, word);
  if (!es) es = tr_write_e(tr, 1, tag, tag_length);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  return bp_trans_end_after_refusal(tr, bp_trans_receive_error(tr, kStatus, kError));
}

// A channel of exactly width bytes (a big-endian number), else false.
bool fixed(bv_transact* tr, uint32_t channel, uint32_t width, uint64_t* value) {
  // The size is tested before reading, so a channel of 3 or 5 bytes fails a width of 4 and leaves
  // *value as it was. Width must be 4 or 8: the cell has room for 8 bytes, and a width other than
  // 4 is decoded as 8.
  if (tr_bytes_available(tr, channel) != width) return false;
  uint8_t cell[8];
  tr_read(tr, channel, cell, width);
  *value = width == 4 ? en_get_be4(cell) : en_get_be8(cell);
  return true;
}

error_stack* network(const char* text) { return errstack_create(BP_ERR_NETWORK, "%s", text); }

}  // namespace

// The reference count and the length are required. The attributes are optional: a missing or
// wrongly sized one gives 0, and for attribute64 it gives -1, without an error.
error_stack* bp_trans_query_blob(bv_transact* tr, const uint8_t* tag, uint32_t tag_length, uint32_t* references,
                                 uint64_t* length, uint32_t attributes[4], int64_t* attribute64) {
  *references = 0;
  *length = 0;
  for (int i = 0; i < 4; ++i) attributes[i] = 0;
  *attribute64 = -1;
  if (error_stack* es = ask(tr, "QueryBLOB", tag, tag_length)) return es;
  uint64_t count = 0, bytes = 0, value = 0;
  // Both required numbers go into locals first, so if either fails the caller's references and
  // length are still 0.
  if (!fixed(tr, 2, 4, &count)) return network("Error retrieving BLOB reference count.");
  if (!fixed(tr, 3, 8, &bytes)) return network("Error retrieving BLOB length.");
  *references = static_cast<uint32_t>(count);
  *length = bytes;
  // Attributes 0 to 3 are on channels 4 to 7.
  for (uint32_t i = 0; i < 4; ++i) attributes[i] = fixed(tr, 4 + i, 4, &value) ? static_cast<uint32_t>(value) : 0;
  if (fixed(tr, 8, 8, &value)) *attribute64 = static_cast<int64_t>(value);
  if (error_stack* es = tr_end_e(tr)) return bp_trans_network_error(tr, es);
  return nullptr;
}

// Writes *exists and *length just before it returns success; on an error both keep the caller's
// values.
error_stack* bp_trans_query_blob_length(bv_transact* tr, const uint8_t* tag, uint32_t tag_length, bool* exists,
                                        uint64_t* length) {
  if (error_stack* es = ask(tr, "QueryBLOBLength", tag, tag_length)) return es;
  std::string answer;
  if (error_stack* es = bp_trans_read_text(tr, 2, BP_TRANS_TEXT_LIMIT, &answer)) return es;
  uint64_t bytes = 0;
  // Only "Yes" makes channel 3 required. "No" leaves the length at 0, and any other word is an
  // error.
  if (answer == "Yes") {
    if (!fixed(tr, 3, 8, &bytes)) return network("Error retrieving BLOB length.");
  } else if (answer != "No") {
    return network("Error retrieving BLOB length.");
  }
  if (error_stack* es = tr_end_e(tr)) return bp_trans_network_error(tr, es);
  *exists = answer == "Yes";
  *length = bytes;
  return nullptr;
}

namespace {

// The tag channel must hold exactly the session's tag width.
error_stack* read_tag(bv_transact* tr, bp_session_handle* session, const char* reference, std::string* tag) {
  // The read itself sets no bound on the length; the width comparison on the next line is what
  // refuses a tag that is too long or too short.
  if (error_stack* es = bp_trans_read_text(tr, 1, UINT64_MAX, tag)) return es;
  if (tag->size() == bp_session_handle_get_tag_width(session)) return nullptr;
  error_stack* es = errstack_create(BP_ERR_NETWORK, "Internal reference #%s.", reference);
  errstack_add(es, "Error retrieving BLOB tag.");
  return es;
}

// Writes the form that fixed reads back, then closes the channel. With width 4 the value 258
// becomes the bytes 0, 0, 1, 2, and anything above 32 bits is cut off.
error_stack* write_number(bv_transact* tr, uint32_t channel, uint64_t value, uint32_t width) {
  uint8_t cell[8];
  if (width == 4)
    en_put_be4(cell, static_cast<uint32_t>(value));
  else
    en_put_be8(cell, value);
  error_stack* es = tr_write_e(tr, channel, cell, width);
  if (!es) es = tr_send_eoc_e(tr, channel);
  return es;
}

int finish(bv_transact* tr, bv_log* log, error_stack* fatal, error_stack* reply) {
  return bp_trans_serve_end(tr, log, fatal, reply, 0, kStatus, kError);
}

}  // namespace

// A failure to read the tag is a reply error, told to the client, while a failed wait or write is
// fatal and stops the writing of further channels. Results are written just when the query
// succeeds.
int bp_trans_query_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  std::string tag;
  error_stack* reply = fatal ? nullptr : read_tag(tr, session, "CDD74710", &tag);
  if (!fatal && !reply) {
    uint32_t references = 0, attributes[4] = {};
    uint64_t length = 0;
    int64_t attribute64 = -1;
    reply = bp_handle_query_blob(session, log, reinterpret_cast<const uint8_t*>(tag.data()),
                                 static_cast<uint32_t>(tag.size()), &references, &length, attributes, &attribute64);
    if (!reply) {
      fatal = write_number(tr, 2, references, 4);
      if (!fatal) fatal = write_number(tr, 3, length, 8);
      for (uint32_t i = 0; i < 4 && !fatal; ++i) fatal = write_number(tr, 4 + i, attributes[i], 4);
      // The signed value is sent by its bits: -1 becomes eight bytes of 255, and the client's cast
      // gives -1 again.
      if (!fatal) fatal = write_number(tr, 8, static_cast<uint64_t>(attribute64), 8);
    }
  }
  return finish(tr, log, fatal, reply);
}

// Follows the same steps as the full query but answers with a word and a length. The length is
// sent after "No" as well.
int bp_trans_query_blob_length_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  std::string tag;
  error_stack* reply = fatal ? nullptr : read_tag(tr, session, "AE3C3442", &tag);
  if (!fatal && !reply) {
    bool exists = false;
    uint64_t length = 0;
    reply = bp_handle_query_blob_length(session, log, reinterpret_cast<const uint8_t*>(tag.data()),
                                        static_cast<uint32_t>(tag.size()), &exists, &length);
    if (!reply) {
      fatal = bp_trans_write_text_eoc(tr, 2, exists ? "Yes" : "No");
      if (!fatal) fatal = write_number(tr, 3, length, 8);
    }
  }
  return finish(tr, log, fatal, reply);
}
