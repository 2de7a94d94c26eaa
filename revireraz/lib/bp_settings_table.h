// The settings table: every revireraz setting, numbered 0 to 195, with its
// key, kind, scope, deprecation mark and default.
//
// The table is constant data read on every setting access; it is never
// modified and needs no locking. Kind and scope queries on a number above the
// last setting are broken invariants and stop the process through the
// foundation's assertion.
#pragma once

#include <cstdint>

// Scopes: when a setting may change.
enum bp_setting_scope : uint32_t {
  BP_SETTING_SCOPE_CREATE_TIME = 0,  // fixed when the revireraz is created
  BP_SETTING_SCOPE_RESTART = 1,      // changed locally, effective at next open
  BP_SETTING_SCOPE_RUN_TIME = 2,     // changed by a remote client, effective at once
};

// The class of a setting's value in a settings text.
enum bp_setting_text_form : uint32_t {
  BP_SETTING_TEXT_NONE,  // no text form: named only to draw a deprecation warning
  BP_SETTING_TEXT_NUMBER,
  BP_SETTING_TEXT_SIZE,
  BP_SETTING_TEXT_SWITCH,
  BP_SETTING_TEXT_QUOTED,
  BP_SETTING_TEXT_TIME,
  BP_SETTING_TEXT_TAG_NAME,
  BP_SETTING_TEXT_SIFT_NAME,
  BP_SETTING_TEXT_SCRUB_LIST,
  BP_SETTING_TEXT_REFUSED,  // never accepted in a settings text
  BP_SETTING_TEXT_POOL_TYPE_NAME,
  BP_SETTING_TEXT_PARSER_NAME,
  BP_SETTING_TEXT_OPERATION_LIST,
  BP_SETTING_TEXT_HASH_NAME,
  BP_SETTING_TEXT_FILTER_LIST,
  BP_SETTING_TEXT_COMPRESSION_NAME,
  BP_SETTING_TEXT_CACHE_MODE_NAME,
  BP_SETTING_TEXT_BITMAP_CODER_NAME,
  BP_SETTING_TEXT_AGING_NAME,
};

struct bp_setting_definition {
  uint32_t deprecated;         // non-zero: values given for it are ignored
  const char* key;             // name in settings texts, reports, messages
  uint32_t scope;              // bp_setting_scope
  uint32_t number;             // equal to the row's position
  const char* string_default;  // present only for string settings
  int64_t integer_default;     // 0 for string settings
  // Settings-text details.
  bp_setting_text_form text_form;
  const char* special_name;  // a name that stands for special_value, or null
  int64_t special_value;
  bool text_ignored;                 // the text is read and its value dropped
  bp_setting_text_form written_as;   // form a text-less setting is written in
};

inline constexpr uint32_t BP_SETTINGS_COUNT = 196;
// The older integer-only set carried in compact wire and file layouts.
inline constexpr uint32_t BP_SETTINGS_COUNT_V1 = 176;

// The row of setting n; a number out of range goes to the assertion handler,
// and if that returns, a deprecated row with the key "" stands in.
const bp_setting_definition& bp_settings_definition(uint64_t n);

// Number of the setting whose key equals the text without regard to ASCII
// case, searching in table order; -1 when none matches (or text is null).
int64_t bp_settings_number_from_name(const char* text);
// The key of setting n; a number no row has goes to the assertion handler
// ("" if it returns).
const char* bp_settings_name(uint64_t n);
bool bp_settings_is_string(uint64_t n);
bool bp_settings_is_integer(uint64_t n);
// Stop the process when setting n has the other kind.
void bp_settings_expect_string(uint64_t n);
void bp_settings_expect_integer(uint64_t n);
bool bp_settings_is_active(uint64_t n);
bool bp_settings_is_create_time(uint64_t n);
// Not deprecated, not create-time and not ClusterHeaderVersion_.
bool bp_settings_is_changeable(uint64_t n);
