// The small shared pieces of the BNP family: the protocol version numbers
// that connection set-up agrees on, the error of a broken BNP exchange, and
// the observations that describe one BLOB transfer.
//
// Versions: 0 "None" (no blocklet negotiation), 4 "BNP4", 0x7fffffff
// "Unknown".
#pragma once

#include <cstdint>
#include <string>

struct bp_session_handle;
struct bp_statistics_operation_t;
struct bv_log;
struct bv_observe_t;
struct error_stack;

inline constexpr int32_t BP_BNP_VERSION_NONE = 0;
inline constexpr int32_t BP_BNP_VERSION_4 = 4;
inline constexpr int32_t BP_BNP_VERSION_UNKNOWN = 0x7fffffff;

// The version's name; another value is a broken invariant.
const char* bp_bnp_version_name(int32_t version);
// "None" or "BNP4" in any letter case; anything else gives "Unknown"'s
// number and false.
bool bp_bnp_version_parse(const char* text, int32_t* version);
bool bp_bnp_version_is_valid(int32_t version);
// Code 10021: "Internal reference #REF." ("6C1F8A98" when ref is null) and
// "Error detected in the BNP protocol.".
[[nodiscard]] error_stack* bp_bnp_protocol_error(const char* reference);

// Observations of one transfer, by index: 0 "BLOB Tag", 1 "Pre-dedup size
// (bytes)", 2 "Pre-dedup Tx (bytes)", 3 "Actual Tx (bytes)", 4 "Actual Rx
// (bytes)", 5 "BNP version"; another index is a broken invariant.
void bp_bnp_observe_set(bv_observe_t* observe, const char* value, uint32_t index);
void bp_bnp_observe_start_time(bv_observe_t* observe);
// The tag in hexadecimal, or "Unavailable" without one.
void bp_bnp_observe_tag(bv_observe_t* observe, const uint8_t* tag, uint32_t length);
// Removes the seven descriptions; errors are chained.
[[nodiscard]] error_stack* bp_bnp_observe_remove_all(bv_observe_t* observe);
// Valid statistics: "Operation stats are valid" "Yes" and the three counts;
// otherwise only "No".
void bp_bnp4_observe_operation_statistics(bv_observe_t* observe, const bp_statistics_operation_t* op);

// What both sides of a replication know of a stored BLOB.
struct bp_blob_properties {
  std::string tag;          // upper-case hexadecimal
  uint32_t references = 0;
  uint64_t length = 0;
  uint32_t flags = 0;       // BP_BLOB_FLAG_CORRUPT (bit 0), BP_BLOB_FLAG_UNFILTERED (bit 5)
  bool transient = false;   // a passing pool problem (busy, temporarily unavailable) got in the way
};
// Looks the BLOB up inside a shared-read operation of the local session and
// fills *out when found; the lookup's error otherwise (code 5 for a tag the
// pool lacks; a failed start of the operation is returned as it is). A
// pool that answers with no references is refused with code 10001.
[[nodiscard]] error_stack* bp_blob_properties_get(bp_session_handle* session, bv_log* log, const uint8_t* tag,
                                                  uint32_t width, bp_blob_properties* out);
