// Settings as text: the text form of every setting's value (read and
// written), the settings text grammar with its readers, and the settings
// object's change log and version stamp texts.
//
// A settings text is a block of "Key Value" lines between the markers
// "=====(BeginRevirerazSettingsV2)=====" and
// "=====(EndRevirerazSettingsV2)=====". Only the space counts as a blank;
// '#' where a word could begin starts a comment to the end of the line.
// Keys and keywords match without regard to ASCII case; each key may appear
// once; settings not named keep their values. All reader failures carry
// code 9, and a failed read leaves the entries before the failing one
// applied.
#pragma once

#include <cstdint>
#include <string>

struct bp_settings_t;
struct bv_log;
struct error_stack;
struct parse_name_value;
struct rope;

inline constexpr const char* BP_SETTINGS_TEXT_BEGIN = "=====(BeginRevirerazSettingsV2)=====";
inline constexpr const char* BP_SETTINGS_TEXT_END = "=====(EndRevirerazSettingsV2)=====";

// Reads the text form of integer setting n. *ignored (when given) is set
// when the setting takes no value from a text (retired settings): the
// caller then leaves the value alone. Retired settings without a text form
// draw a warning in the library's system log.
[[nodiscard]] error_stack* bp_settings_parse_value(uint32_t n, const char* text, int64_t* value,
                                                   bool* ignored = nullptr);
// The written text form of integer setting n; false (text untouched) for a
// setting that is never written.
bool bp_settings_value_text(uint32_t n, int64_t value, std::string* text);

// HashFunction names: "md5" 0, "sha1" 1, "sha256" 11, anything else 12.
int64_t bp_settings_hash_value_from_name(const char* text);
const char* bp_settings_sift_method_name(int64_t value);
const char* bp_settings_pool_type_name(int64_t value);
const char* bp_settings_index_cache_mode_name(int64_t value);

// Receivers of the entries a reader finds; a failure ends the reading.
using bp_settings_int_receiver = error_stack* (*)(void* target, uint32_t n, int64_t value);
using bp_settings_string_receiver = error_stack* (*)(void* target, uint32_t n, const char* text);

// Reads entries up to a line that begins with '='.
[[nodiscard]] error_stack* bp_settings_read_entries(parse_name_value* parser, void* target,
                                                    bp_settings_int_receiver on_int,
                                                    bp_settings_string_receiver on_string);
// A whole settings text held in memory, without validation.
[[nodiscard]] error_stack* bp_settings_parse_text(const char* text, void* target, bp_settings_int_receiver on_int,
                                                  bp_settings_string_receiver on_string);
// Reads a whole settings text held in memory into the object over its
// values (no reset, no validation): the settings it names take their new
// values.
[[nodiscard]] error_stack* bp_settings_parse_text_into(const char* text, bp_settings_t* settings);
// Resets the object to the defaults, reads the text into it and validates
// it. *failing_number gets the failing setting (the setting count when
// none is to blame) and *line its line in the text (0 when not given).
[[nodiscard]] error_stack* bp_settings_parse_file_text(const rope* text, bp_settings_t* settings,
                                                       uint32_t* failing_number, uint64_t* line);
// Loads a settings text file and reads it as above.
[[nodiscard]] error_stack* bp_settings_read_file(bp_settings_t* settings, const char* path);
// Settings are never written back as text: this adds nothing.
void bp_settings_write_text(const bp_settings_t* settings, uint32_t flag, rope* out);

// Logs (Notice) how many settings differ between old and new and, for each
// in number order, "<key> has changed from <old> to <new>.".
void bp_settings_log_changes(const bp_settings_t* old_settings, const bp_settings_t* new_settings, bv_log* log);
// Records an upgrade of the settings format by the running program and
// logs it (Notice).
void bp_settings_record_upgrade(bp_settings_t* settings, bv_log* log, uint64_t version, uint64_t subversion);
// Upgrades to version (sub-version 0) when the object is older; a version
// this program cannot read back is a broken invariant.
void bp_settings_upgrade_version(bp_settings_t* settings, bv_log* log, uint64_t version);
// "This Revireraz was created with ..." naming the creating and upgrading
// programs.
std::string bp_settings_creator_text(const bp_settings_t* settings);
