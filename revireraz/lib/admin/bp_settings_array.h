// Settings arrays: a sparse set of typed setting values keyed by setting
// number, the settings a client wants changed or a copy of every setting of
// a pool for a report. Two wire forms carry an array in a transaction, both
// big-endian; settings 0 to 175 travel in the compact integer layout of the
// older integer-only set, every later one as its serialised record (a u32
// size, then the record of bp_settings.h):
//
//   SetSettings body (after the command word on channel 0):
//     channel 1   u32 k: the values numbered below 176
//     channel 2   u32 k, then k u64 setting numbers
//     channel 3   u32 k, then k u64 integer values (the n-th belongs to the
//                 n-th number)
//     channel 4   one record for each value numbered 176 or above
//   Complete form on one channel:
//     u32 0                                       an empty array, or
//     u32 176, 176 u64 values of settings 0..175, then the records of
//     settings 176..195 in number order            an array of every setting
//
// Values are kept and written in number order. Readers take peer input:
// every malformed count, size or record is an error stack (codes 8 and
// 10026), never a stop; a failed read leaves the values read before it in
// the array, which the caller destroys. Misuse by a local caller (a number
// that names no setting, the wrong kind for a typed call, a partial array
// handed to the complete writer) stops the process.
//
// Thread rule: an array is used by one thread at a time.
#pragma once

#include <cstdint>

struct bp_settings_array_t;
struct bp_settings_t;
struct bv_log;
struct bv_transact;
struct error_stack;

bp_settings_array_t* bp_settings_array_create();
void bp_settings_array_destroy(bp_settings_array_t* array);
void bp_settings_array_check(const bp_settings_array_t* array);
uint32_t bp_settings_array_count(const bp_settings_array_t* array);
bool bp_settings_array_has(const bp_settings_array_t* array, uint32_t n);

// Inserts or replaces an integer value; n must name an integer setting.
void bp_settings_array_set_int(bp_settings_array_t* array, uint32_t n, int64_t value);
// An integer setting takes the text's value (settings text rules); a string
// setting takes the text itself, at most 4095 bytes (longer: code 8).
[[nodiscard]] error_stack* bp_settings_array_set_text(bp_settings_array_t* array, uint32_t n, const char* text);
// 0 when the array holds no value for the integer setting n.
int64_t bp_settings_array_get_int(const bp_settings_array_t* array, uint32_t n);
// NULL when absent; the text stays the array's until the value changes.
const char* bp_settings_array_get_string(const bp_settings_array_t* array, uint32_t n);

// Puts all 196 values of the settings object into the array.
void bp_settings_array_fill(bp_settings_array_t* array, const bp_settings_t* settings);
// Sets every held value numbered up to 195 on the object, in number order
// (deprecated settings ignore theirs); the first failure ends it, with the
// values before it applied.
[[nodiscard]] error_stack* bp_settings_array_apply(const bp_settings_array_t* array, bp_settings_t* settings);
// Code 10033 naming the held settings that a server with server_count
// settings does not know; success when server_count is 0xFFFFFFFF (unknown).
[[nodiscard]] error_stack* bp_settings_array_check_known(const bp_settings_array_t* array, uint32_t server_count);
// Removes every create-time setting, logging "<key> has been ignored."
// (Notice) for each.
void bp_settings_array_drop_create_time(bp_settings_array_t* array, bv_log* log);
// Reads a settings text into the array.
[[nodiscard]] error_stack* bp_settings_array_parse_text(bp_settings_array_t* array, const char* text);

// The SetSettings body; the caller ends the channels.
[[nodiscard]] error_stack* bp_settings_array_to_transaction(const bp_settings_array_t* array, bv_transact* tr);
// Reads a SetSettings body. Before anything reaches the array, a setting
// number of 2^32 or more, above 195, or a value of the other kind than its
// setting's (a compact value for a string setting, a record of the wrong
// type) is refused with code 8, so an applied array never names a setting
// that does not exist or holds a value its setting cannot take.
[[nodiscard]] error_stack* bp_settings_array_from_transaction(bp_settings_array_t* array, bv_transact* tr);
// The complete form on the channel (empty or every setting).
[[nodiscard]] error_stack* bp_settings_array_write(const bp_settings_array_t* array, bv_transact* tr,
                                                   uint32_t channel);
// Reads the complete form. Records of settings this program does not know
// (above 195, from a newer peer) are kept and never applied; a record of
// a known setting with the other kind is refused (code 8).
[[nodiscard]] error_stack* bp_settings_array_read(bp_settings_array_t* array, bv_transact* tr, uint32_t channel);
// Reads records while the channel holds received bytes.
[[nodiscard]] error_stack* bp_settings_array_read_records(bp_settings_array_t* array, bv_transact* tr,
                                                          uint32_t channel);
