// Engine error codes and the small helpers the engine's modules share.
//
// Codes below 10000 are general codes shared with the foundation; codes of
// 10000 and over are the engine's own and are treated as severe.
#pragma once

#include <cstdint>
#include <string>

#include "revireraz/lib/bp_settings.h"

struct error_stack;
struct bv_library_params;

enum bp_error_code : int32_t {
  BP_ERR_EXISTS = 2,
  BP_ERR_BAD_DIRECTORY = 4,
  BP_ERR_NOT_FOUND = 5,
  BP_ERR_CORRUPT = 6,
  BP_ERR_NOT_SUPPORTED = 7,
  BP_ERR_INVALID_ARGUMENT = 8,
  BP_ERR_BAD_SETTINGS = 9,
  BP_ERR_FILE_IO = 11,
  BP_ERR_SHARED_MEMORY_CHANGED = 16,
  BP_ERR_TEMPORARILY_UNAVAILABLE = 17,
  BP_ERR_INTERNAL = 10000,
  BP_ERR_POOL_CORRUPT = 10001,
  BP_ERR_CONCURRENT_ACCESS = 10002,
  BP_ERR_NO_POOL = 10003,
  BP_ERR_TOO_NEW = 10004,
  BP_ERR_TOO_OLD = 10005,
  BP_ERR_OUT_OF_RESOURCES = 10006,
  BP_ERR_POOL_IO = 10007,
  BP_ERR_OUT_OF_MEMORY = 10008,
  BP_ERR_OUT_OF_SYSTEM_RESOURCES = 10009,
  BP_ERR_STATE = 10010,
  BP_ERR_SETTINGS = 10011,
  BP_ERR_TAG_FORMAT = 10012,
  BP_ERR_DISK_LIMIT = 10013,
  BP_ERR_DISK_FULL = 10014,
  BP_ERR_FILE_FULL = 10015,
  BP_ERR_POOL_FULL = 10016,
  BP_ERR_CANCELLED = 10017,
  BP_ERR_TAG_LENGTH = 10018,
  BP_ERR_BUSY = 10019,
  BP_ERR_HARDWARE = 10020,
  BP_ERR_NETWORK = 10021,
  BP_ERR_PROTOCOL = 10022,
  BP_ERR_SERVER_FULL = 10023,
  BP_ERR_ADDRESS_REFUSED = 10024,
  BP_ERR_VIRTUAL_SERVER_DISABLED = 10025,
  BP_ERR_NETWORK_ARGUMENT = 10026,
  BP_ERR_AUTHENTICATION = 10027,
  BP_ERR_SECURITY_METHOD = 10028,
  BP_ERR_REPLICATION_NETWORK = 10029,
  BP_ERR_BNP4_PROTOCOL = 10031,
  BP_ERR_TIMEOUT = 10032,
  BP_ERR_UNKNOWN_SETTINGS = 10033,
};

// A store in progress is rolled back after such an error.
bool bp_error_requires_rollback(int32_t code);
// A broken connection (10021): drop it without the closing requests.
bool bp_error_is_invalid(int32_t code);
bool bp_error_is_revireraz_code(int32_t code);

// Code 7: "Internal reference #SITE.", the detail, "This operation is not
// supported.".
[[nodiscard]] error_stack* bp_error_create_not_supported(const char* site, const char* detail);
// Code 8 unless size is a multiple of 512 from 512 to 262144.
[[nodiscard]] error_stack* bp_param_check_block_size(int64_t size);

// Fills the foundation's library parameter record with the library's
// identity (product "Revireraz", kind "server", version 10.2.0, release
// date 27-Nov-2019, edition "Developer"); the interface then puts its
// program name into both name fields.
void bp_param_get(bv_library_params* params);
// "%s (%s) r%s" of version, release date and revision (no " r..." without
// a revision).
std::string bp_build_stamp();
// The version line: product name, edition and build stamp, as exchanged in
// the greeting.
std::string bp_version_line();

// The running program's stamp: version 10.2.0, 27-Nov-2019, build revision.
bp_program_stamp bp_running_program_stamp();
// The build's revision text and its number (0 when not a number).
const char* bp_revision_text();
uint32_t bp_revision_number();

// -1, 0 or 1.
int bp_misc_compare_u32(uint32_t a, uint32_t b);
// Adds value to each 16-bit word of the buffer, wrapping.
void bp_misc_add_to_words(void* buffer, uint64_t bytes, uint16_t value);
// Merges two ranges when they overlap or lie within gap of each other.
bool bp_misc_merge_ranges(uint64_t start1, uint64_t length1, uint64_t start2, uint64_t length2, uint64_t gap,
                          uint64_t* start, uint64_t* length);
// Sum capped at limit (also on overflow).
uint32_t bp_misc_add_capped(uint32_t count, uint32_t addition, uint32_t limit);
