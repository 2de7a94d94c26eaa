// Server features: which optional requests and request fields a blob-store
// server understands, as a set of 24 numbered bits. A server names its
// features in Hello; older servers send only their version, which the
// version table (and, for versions it does not list, a fallback table by
// major and minor number) turns into a set. The same table tells which
// features this program offers when it answers Hello as a server.
//
// Ownership: every operation that returns a set or a rope hands over a new
// object (bp_server_features_destroy, rope_destroy). A set does not change
// after creation; several threads may read it.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/version.h"

struct bv_log;
struct rope;
struct bp_server_features;

enum : uint32_t {
  BP_SERVER_FEATURES_REPLICATE_SESSION = 0,
  BP_SERVER_FEATURES_REPORT_SET = 1,
  BP_SERVER_FEATURES_BNP3_V2 = 2,
  BP_SERVER_FEATURES_REPLICATE_BLOB_V2 = 3,
  BP_SERVER_FEATURES_SML = 4,
  BP_SERVER_FEATURES_BNP4 = 5,
  BP_SERVER_FEATURES_VERIFY2 = 6,
  BP_SERVER_FEATURES_PATTERN_BLOCKLETS = 7,
  BP_SERVER_FEATURES_STORE_READ_WRITE = 8,
  BP_SERVER_FEATURES_TAG_AND_FINISH = 9,
  BP_SERVER_FEATURES_STORE_FROM_TAG = 10,
  BP_SERVER_FEATURES_COMPACT_STATISTICS = 11,
  BP_SERVER_FEATURES_MUNGE = 12,
  BP_SERVER_FEATURES_QUERY_BLOB_LENGTH = 13,
  BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS = 14,
  BP_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS = 15,
  BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS = 16,
  BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE = 17,
  BP_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH = 18,
  BP_SERVER_FEATURES_TERMINATE = 19,
  BP_SERVER_FEATURES_SNAPSHOT = 20,
  BP_SERVER_FEATURES_REPLICATE_PULL = 21,
  BP_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL = 22,
  BP_SERVER_FEATURES_DUMP_BLOBS_REPORT = 23,
  BP_SERVER_FEATURES_COUNT = 24,
};

// The name of feature n (the constant's name above); null above 23.
const char* bp_server_features_name(uint32_t feature);

// The set of a server: from names (comma-separated, blanks ignored, any
// letter case; unknown names ignored) when names is given, else from the
// version. A version that neither table knows gives an empty set and, with
// a log, the lines that say so (never an assertion: a peer can send any
// version).
bp_server_features* bp_server_features_for_version(bv_log* log, bv_version_t version, const char* names);
bool bp_server_features_test(const bp_server_features* set, uint32_t feature);
// The received list as it came, or the names of the set bits joined by ",".
rope* bp_server_features_to_names(const bp_server_features* set);
bool bp_server_features_has_names(const bp_server_features* set);
// A copy that always carries names.
bp_server_features* bp_server_features_duplicate(const bp_server_features* set, bv_log* log);
// The features this program offers, as names joined by "," and as the
// three-byte bitmap (bit 0 in the top bit of the first byte).
rope* bp_server_features_own_names();
rope* bp_server_features_own_bitmap();
// Tests only: features (bit n for feature n) this program does not offer
// from now on (0 restores the full offer).
void bp_server_features_withhold_for_tests(uint32_t mask);
void bp_server_features_check(const bp_server_features* set);
void bp_server_features_destroy(bp_server_features* set);
