/*
 * Names and checks BNP versions, builds the protocol error, writes the observations of a transfer,
 * and looks up a stored BLOB's properties. The observation functions share one numbering, in which
 * a description's position is also the hint given when it is added and removed. The lookup opens
 * an operation on the session, queries the local pool and closes the operation before it judges
 * the answer. Errors are returned to the caller, who then owns them.
 */
#include "revireraz/lib/wire/bp_bnp.h"

#include <strings.h>

#include <string>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_handle.h"

namespace {

// The order is the index callers pass to bp_bnp_observe_set, so an entry cannot move without
// changing them. The start time follows as number 6.
constexpr const char* kDescriptions[] = {
    "BLOB Tag", "Pre-dedup size (bytes)", "Pre-dedup Tx (bytes)", "Actual Tx (bytes)", "Actual Rx (bytes)",
    "BNP version",
};
constexpr const char* kStartTime = "Start Time";
constexpr const char* kStatsValid = "Operation stats are valid";

}  // namespace

const char* bp_bnp_version_name(int32_t version) {
  switch (version) {
    case BP_BNP_VERSION_NONE: return "None";
    case BP_BNP_VERSION_4: return "BNP4";
    case BP_BNP_VERSION_UNKNOWN: return "Unknown";
    default: BV_FAIL("Unrecognised BNP version"); return "Unknown";
  }
}

// Writes *version on every path, and null text counts as unrecognised. "bnp4" gives 4 and true,
// while "Unknown" gives its number but false, so that name does not survive a round trip as a
// success.
bool bp_bnp_version_parse(const char* text, int32_t* version) {
  if (text && strcasecmp(text, "None") == 0) {
    *version = BP_BNP_VERSION_NONE;
    return true;
  }
  if (text && strcasecmp(text, "BNP4") == 0) {
    *version = BP_BNP_VERSION_4;
    return true;
  }
  *version = BP_BNP_VERSION_UNKNOWN;
  return false;
}

// The unknown version counts as valid, so the number left by a failed bp_bnp_version_parse passes
// this check.
bool bp_bnp_version_is_valid(int32_t version) {
  return version == BP_BNP_VERSION_NONE || version == BP_BNP_VERSION_4 || version == BP_BNP_VERSION_UNKNOWN;
}

error_stack* bp_bnp_protocol_error(const char* reference) {
  error_stack* es = errstack_create(BP_ERR_NETWORK, "Internal reference #%s.", reference ? reference : "6C1F8A98");
  errstack_add(es, "Error detected in the BNP protocol.");
  return es;
}

void bp_bnp_observe_set(bv_observe_t* observe, const char* value, uint32_t index) {
  BV_ASSERT(index < 6, "Invalid observation.");
  // Tests the range again so that a bad index cannot read past the table should the assertion
  // return.
  if (index < 6) bv_observe_add(observe, kDescriptions[index], value, static_cast<int>(index));
}

void bp_bnp_observe_start_time(bv_observe_t* observe) {
  char text[64];
  bv_datetime_format(bv_datetime_now(), text);
  bv_observe_add(observe, kStartTime, text, 6);
}

void bp_bnp_observe_tag(bv_observe_t* observe, const uint8_t* tag, uint32_t length) {
  if (tag == nullptr) {
    bp_bnp_observe_set(observe, "Unavailable", 0);
    return;
  }
  // The rope holds the digits only until the observation is set; no pointer into it may be used
  // after the destroy.
  rope* hex = rope_create_from_text("");
  misc_bintohex_rope(tag, length, hex);
  bp_bnp_observe_set(observe, rope_data_const(hex), 0);
  rope_destroy(hex);
}

error_stack* bp_bnp_observe_remove_all(bv_observe_t* observe) {
  error_stack* es = nullptr;
  // Goes on after a failure and chains the errors, so one missing row does not leave the others
  // behind. Each hint matches the one used when the row was added.
  for (int i = 0; i < 6; ++i) es = errstack_chain(es, bv_observe_remove(observe, kDescriptions[i], i));
  return errstack_chain(es, bv_observe_remove(observe, kStartTime, 6));
}

void bp_bnp4_observe_operation_statistics(bv_observe_t* observe, const bp_statistics_operation_t* op) {
  BV_ASSERT(observe != nullptr, "NULL observe object.");
  // Hint 0 replaces the rows of an earlier store: one object sees many.
  if (!op->valid) {
    bv_observe_add(observe, kStatsValid, "No", 0);
    return;
  }
  bv_observe_add(observe, kStatsValid, "Yes", 0);
  bv_observe_add(observe, "Input bytes", std::to_string(op->input_bytes).c_str(), 0);
  bv_observe_add(observe, "Unique bytes pre-compression", std::to_string(op->unique_before).c_str(), 0);
  bv_observe_add(observe, "Unique bytes post-compression", std::to_string(op->unique_after).c_str(), 0);
}

error_stack* bp_blob_properties_get(bp_session_handle* session, bv_log* log, const uint8_t* tag, uint32_t width,
                                    bp_blob_properties* out) {
  *out = bp_blob_properties{};
  // Sorts passing conditions from lasting ones, for a failed start and a failed lookup alike.
  auto transient = [](const error_stack* e) {
    const int32_t code = errstack_code(e);
    return code == BP_ERR_TEMPORARILY_UNAVAILABLE || code == BP_ERR_BUSY;
  };
  // When the start fails there is nothing to finish here. An operation the session already had
  // open belongs to someone else and must stay open.
  if (error_stack* e = bp_session_handle_start_operation(session, log, BP_ACCESS_SHARED_READ, BP_OPERATION_ORDINARY,
                                                         false)) {
    out->transient = transient(e);
    return e;
  }
  bp_blob_found found;
  error_stack* e = bp_revireraz_find_blob(bp_session_handle_get_local(session), tag, width, &found);
  // Ends the operation before the result is examined, so no later return can leave the session in
  // operation.
  bp_session_handle_finish_operation(session);
  // Two digits per byte: the tag 00 A1 FF 3C becomes the eight characters "00A1FF3C". It is made
  // before the checks because the error text below needs it as well.
  std::string text(2 * static_cast<size_t>(width), '0');
  misc_bintohex(tag, width, text.data(), text.size());
  if (e == nullptr && found.references == 0) {
    // A BLOB without references is not there to replicate; a pool that says
    // otherwise is damaged, and the caller must not go on as if found.
    e = errstack_create(BP_ERR_POOL_CORRUPT, "BLOB %s was found with no references.", text.c_str());
  }
  if (e != nullptr) {
    out->transient = transient(e);
    return e;
  }
  // Filled in only on success. After an error the caller finds the defaults set at the top, with
  // transient the one field that may differ.
  out->tag = std::move(text);
  out->references = found.references;
  out->length = found.length;
  out->flags = found.flags;
  return nullptr;
}
