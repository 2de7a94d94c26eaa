// The store-parsed handle: stores blocklets that are already cut and
// hashed, one by one, into one new BLOB of a local pool (the BNP4 target's
// store, the empty BLOB a tag check creates). It checks itself and passes
// each operation to the session's local parsed store.
//
// States: created -> any number of data, match and flush calls -> finish
// or cancel -> destroy. Destroying a handle that was neither finished nor
// cancelled abandons the BLOB and reports "Finish or cancel not called.".
// Misuse (a damaged handle) stops the process. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/wire/bp_bnp4_ports.h"

struct bp_store_parsed_handle;

inline constexpr uint32_t BP_STORE_PARSED_HANDLE_MAGIC1 = 0xD57478D0u;
inline constexpr uint32_t BP_STORE_PARSED_HANDLE_MAGIC2 = 0xC3019CC1u;
inline constexpr uint32_t BP_STORE_PARSED_HANDLE_DEAD1 = 0x2A8B872Fu;
inline constexpr uint32_t BP_STORE_PARSED_HANDLE_DEAD2 = 0x3CFE633Eu;

// A new handle over a new parsed store of the session (which must outlive
// the handle). On failure *out stays NULL.
[[nodiscard]] error_stack* bp_handle_store_parsed_create(bp::Bnp4Session* session, const bp_store_flags& flags,
                                                         bv_log* log, bp_store_parsed_handle** out);
void bp_handle_store_parsed_check(const bp_store_parsed_handle* h);
[[nodiscard]] error_stack* bp_handle_store_parsed_data(bp_store_parsed_handle* h, bv_log* log,
                                                       const bp_parsed_blocklet* b);
[[nodiscard]] error_stack* bp_handle_store_parsed_data_array(bp_store_parsed_handle* h, bv_log* log,
                                                             const std::vector<bp_parsed_blocklet>& blocklets);
[[nodiscard]] error_stack* bp_handle_store_parsed_data_ex(bp_store_parsed_handle* h, bv_log* log,
                                                          const bp_parsed_blocklet* b, uint32_t mode);
[[nodiscard]] error_stack* bp_handle_store_parsed_data_ex_array(bp_store_parsed_handle* h, bv_log* log,
                                                                const std::vector<bp_parsed_blocklet>& blocklets);
// By hash, from wherever the pool holds it; *matched false: no usable copy.
[[nodiscard]] error_stack* bp_handle_store_parsed_match(bp_store_parsed_handle* h, bv_log* log,
                                                        const bp_parsed_blocklet* b, bool* matched);
[[nodiscard]] error_stack* bp_handle_store_parsed_match_in_cluster(bp_store_parsed_handle* h, bv_log* log,
                                                                   const bp_parsed_blocklet* b, uint32_t cluster,
                                                                   bool* matched);
[[nodiscard]] error_stack* bp_handle_store_parsed_flush(bp_store_parsed_handle* h, bv_log* log);
uint64_t bp_handle_store_parsed_get_blocklet_count(const bp_store_parsed_handle* h);
uint64_t bp_handle_store_parsed_get_length(const bp_store_parsed_handle* h);
uint32_t bp_handle_store_parsed_get_blob_flags(const bp_store_parsed_handle* h);
void bp_handle_store_parsed_set_blob_flag(bp_store_parsed_handle* h, bv_log* log, uint32_t flag, bool value);
[[nodiscard]] error_stack* bp_handle_store_parsed_finish(bp_store_parsed_handle* h, bv_log* log,
                                                         const uint8_t* tag, uint64_t width);
[[nodiscard]] error_stack* bp_handle_store_parsed_cancel(bp_store_parsed_handle* h, bv_log* log);
bool bp_handle_store_parsed_is_done(const bp_store_parsed_handle* h);
void bp_handle_store_parsed_get_operation_statistics(const bp_store_parsed_handle* h,
                                                     bp_statistics_operation_t* out);
void bp_handle_store_parsed_get_summary(const bp_store_parsed_handle* h, bp_store_summary* out);
bp::Bnp4Session* bp_handle_store_parsed_get_session(const bp_store_parsed_handle* h);
// The store itself, for the stitch master and the tag calculator.
bp::ParsedStore* bp_handle_store_parsed_get_store(const bp_store_parsed_handle* h);
[[nodiscard]] error_stack* bp_handle_store_parsed_destroy(bp_store_parsed_handle* h, bv_log* log);
