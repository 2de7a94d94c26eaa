// Settings objects: the value of every setting of the settings table for one
// revireraz, with the version stamps of the programs that created and last
// upgraded it and the repository ID; and typed setting values with their
// serialised record form (big-endian):
//   integer record: tag 0x06201E89 (4), number (4), value (8)      = 16 bytes
//   string record:  tag 0x07410E5C (4), number (4), length n (4), n bytes
//
// A settings object has no lock: readers share it while nobody changes it;
// writers change a copy (bp_settings_assign) and copy it back. Accessor
// misuse (wrong magic, out-of-range number, wrong kind) is a broken
// invariant and stops the process; anything input can cause is an error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "revireraz/lib/bp_settings_table.h"

struct error_stack;

inline constexpr uint32_t BP_SETTING_TYPE_INTEGER = 0x06201E89;
inline constexpr uint32_t BP_SETTING_TYPE_STRING = 0x07410E5C;
inline constexpr uint32_t BP_SETTING_STRING_MAX = 4095;        // bytes of text
inline constexpr uint32_t BP_SETTING_SERIALIZED_MAX = 4107;    // largest record
inline constexpr uint64_t BP_SETTINGS_VERSION = 130;
inline constexpr uint64_t BP_SETTINGS_SUBVERSION = 18;

struct bp_setting_t {
  uint32_t magic1 = 0x80DA6DC7;
  uint32_t number = BP_SETTINGS_COUNT;
  uint32_t type = BP_SETTING_TYPE_INTEGER;
  int64_t integer = 0;
  std::string text;
  uint32_t magic2 = 0x0DC53B0F;
};

bool bp_setting_equal(const bp_setting_t& a, const bp_setting_t& b);
uint32_t bp_setting_serialized_size(const bp_setting_t& value);
// Writes the record at *position and advances it; the caller provides
// bp_setting_serialized_size bytes.
void bp_setting_serialize(const bp_setting_t& value, uint8_t** position);
// Reads one record from *position (available bytes in *available), advancing
// both. Malformed input returns an error stack (code 8) and leaves *value
// unchanged; the error ends with "Error deserializing setting.".
[[nodiscard]] error_stack* bp_setting_deserialize(bp_setting_t* value, const uint8_t** position, uint64_t* available);

struct bp_program_stamp {
  uint64_t version = 0;   // packed major.minor.patch, one byte each
  uint32_t date = 0;      // packed build date
  uint32_t revision = 0;  // build revision, 0 for none
};

struct bp_settings_t;

// Creates a new object: version 130, sub-version 18, the running program as
// creator, every value at its default and a fresh non-zero repository ID.
// Destroy with bp_settings_destroy.
bp_settings_t* bp_settings_create();
void bp_settings_destroy(bp_settings_t* settings);
void bp_settings_check(const bp_settings_t* settings);
void bp_settings_reset(bp_settings_t* settings);
void bp_settings_assign(const bp_settings_t* source, bp_settings_t* target);
uint64_t bp_settings_new_repository_id();

int64_t bp_settings_get_int(const bp_settings_t* settings, uint64_t n);
bool bp_settings_get_flag(const bp_settings_t* settings, uint64_t n);
// Copies the text into buffer (4096 bytes), cut to 4095 and terminated;
// returns its length.
uint32_t bp_settings_get_string(const bp_settings_t* settings, uint64_t n, char* buffer);
void bp_settings_set_int(bp_settings_t* settings, uint64_t n, int64_t value);
[[nodiscard]] error_stack* bp_settings_set_string(bp_settings_t* settings, uint64_t n, const char* text);
const bp_setting_t& bp_settings_value(const bp_settings_t* settings, uint64_t n);
uint32_t bp_settings_count(const bp_settings_t* settings);
uint64_t bp_settings_get_repository_id(const bp_settings_t* settings);
void bp_settings_set_repository_id(bp_settings_t* settings, uint64_t id);

uint64_t bp_settings_get_version(const bp_settings_t* settings);
uint64_t bp_settings_get_loaded_version(const bp_settings_t* settings);
uint64_t bp_settings_get_subversion(const bp_settings_t* settings);
uint64_t bp_settings_get_creator_version(const bp_settings_t* settings);
uint32_t bp_settings_get_creator_date(const bp_settings_t* settings);
uint32_t bp_settings_get_creator_revision(const bp_settings_t* settings);
uint64_t bp_settings_get_upgrader_version(const bp_settings_t* settings);
uint32_t bp_settings_get_upgrader_date(const bp_settings_t* settings);
uint32_t bp_settings_get_upgrader_revision(const bp_settings_t* settings);
uint64_t bp_settings_get_previous_version(const bp_settings_t* settings);
uint32_t bp_settings_get_previous_date(const bp_settings_t* settings);
uint32_t bp_settings_get_previous_revision(const bp_settings_t* settings);
uint32_t bp_settings_get_upgrade_time(const bp_settings_t* settings);
int32_t bp_settings_get_creation_time(const bp_settings_t* settings);
// Records an upgrade in one step: version, sub-version, the upgrading and the
// previous program stamps and the upgrade time.
void bp_settings_set_upgrade(bp_settings_t* settings, uint64_t version, uint64_t subversion,
                             const bp_program_stamp& upgrader, const bp_program_stamp& previous, uint32_t upgrade_time);
bool bp_settings_version_at_least(const bp_settings_t* settings, uint64_t version, uint64_t subversion);
bool bp_settings_is_v110_or_later(const bp_settings_t* settings);

// Signature number of a HashFunction value; 25 for none.
uint32_t bp_settings_hash_function_id(int64_t hash_function);
uint32_t bp_settings_get_hash_function(const bp_settings_t* settings);
uint32_t bp_settings_get_hash_length(const bp_settings_t* settings);
uint32_t bp_settings_get_stored_hash_length(const bp_settings_t* settings);
uint32_t bp_settings_get_blob_tag_length(const bp_settings_t* settings);
int64_t bp_settings_blob_tag_kind(int64_t value);
bool bp_settings_is_mockpool(const bp_settings_t* settings);
uint64_t bp_settings_min_retrieve_buffer_size(const bp_settings_t* settings);

// Compares in number order. kind 0: all; 1: settings 2, 3, 4, 6, 7;
// 2: create-time ones; 3: all but run-time ones. *first_difference is
// written only when the objects differ.
bool bp_settings_compare(const bp_settings_t* a, const bp_settings_t* b, int kind, uint32_t* first_difference);
// Every value's record (bp_setting_serialize) in number order: the form the
// engine's forensics attach as "serialized settings".
std::vector<uint8_t> bp_settings_serialize_values(const bp_settings_t* settings);

// The live settings of an open pool. Readers take an immutable snapshot
// that stays valid while they hold it; a change is made on a copy and
// published whole, so no reader ever sees a half-made change and no settings
// object is changed while it is read.
// Thread rule: safe for concurrent use.
class bp_settings_live {
 public:
  // Takes ownership of initial (destroyed with bp_settings_destroy).
  explicit bp_settings_live(bp_settings_t* initial);
  std::shared_ptr<const bp_settings_t> acquire() const;
  // A new object holding the current values, for the caller to change and
  // publish (or destroy).
  bp_settings_t* copy() const;
  // Takes ownership of next and makes it the current settings.
  void publish(bp_settings_t* next);

 private:
  mutable std::mutex mutex_;  // guards current_ (the pointer, not the object)
  std::shared_ptr<const bp_settings_t> current_;
};
