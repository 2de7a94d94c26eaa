// The data filter registrar: the process-wide list of backup-format filter
// plug-ins and the scanners over their magics. The plug-ins (the backup
// format filter library) register through bp_filter_register when the
// library starts (bp_filter_module_initialise, run by the master filter);
// the list is only read afterwards, from any thread.
//
// A registration is the plug-in library's descriptor: name, type (the
// filter's number and bit in the enabled mask), version text, format
// version (carried into every location), magic and maximum header size,
// and six callbacks. Filter types come from a fixed reference list: the
// pseudo types 1 "none", 2 "null", 3 "unknown" (auto detect), 4 "random",
// 5 "playback", and the plug-in types 10 to 26.
#pragma once

#include <cstdint>

#include "libfilter/bfst_filter.h"

struct bv_scanner;
struct error_stack;

using bp_filter_registration = bfst_filter_descriptor;

inline constexpr uint32_t BP_FILTER_TYPE_NONE = 1;
inline constexpr uint32_t BP_FILTER_TYPE_AUTO = 3;
inline constexpr uint32_t BP_FILTER_TYPE_RANDOM = 4;

// Builds the registrar and lets the plug-ins register; then the scanners.
// Stops the process when run twice or when the reference list is damaged.
[[nodiscard]] error_stack* bp_filter_module_initialise();
// The same with another plug-in library's register-all operation (tests).
using bp_filter_register_all_fn = uint32_t (*)(uint32_t (*callback)(const bp_filter_registration*));
[[nodiscard]] error_stack* bp_filter_module_initialise_from(bp_filter_register_all_fn register_all);
void bp_filter_module_finalise();
bool bp_filter_module_is_initialised();

// Creates the empty registrar ("bp_filter_initialise: Registrar non-NULL!"
// when it exists).
void bp_filter_initialise();
// Validates and adds one registration (the plug-in library's callback).
// Every failure is a broken invariant that stops the process; a name
// outside the reference list is logged and registered all the same.
uint32_t bp_filter_register(const bp_filter_registration* registration);

uint64_t bp_filter_registrar_count();
const bp_filter_registration* bp_filter_registrar_get(uint64_t index);
void bp_filter_registrar_add(const bp_filter_registration* registration);
const bp_filter_registration* bp_filter_registrar_find_name(const char* name);  // ASCII case ignored
const bp_filter_registration* bp_filter_registrar_find_type(uint32_t type);
int64_t bp_filter_registrar_index_of_type(uint32_t type);  // -1 when none
bool bp_filter_registrar_has_name(const char* name);
bool bp_filter_registrar_has_type(uint32_t type);
// A magic counts as registered when it equals one over the shorter length.
bool bp_filter_registrar_has_magic(const uint8_t* magic, uint64_t length);
void bp_filter_registrar_finalise();

// Whether a name is a real filter (not one of the five pseudo names).
bool bp_filter_is_real(const char* name);
// "unfiltered" for type 1, else the registration's name, else "unknown".
const char* bp_filter_type_name(uint32_t type);
const char* bp_filter_get_version_text();

// The scanners: all magics together (match needle i is registration
// bp_filter_scanner_registration(i)), and each registration's own (NULL
// for a registration without a magic).
const bv_scanner* bp_filter_scanner_all();
uint64_t bp_filter_scanner_registration(uint64_t needle);
const bv_scanner* bp_filter_scanner_of(uint64_t index);
// The largest maximum header size of all registrations.
uint32_t bp_filter_largest_header();
