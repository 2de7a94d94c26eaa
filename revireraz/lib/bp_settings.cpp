/*
 * Holds a pool's settings as a numbered array of typed values, together with the version, program
 * stamps and repository id that identify the pool. Values are read and changed through functions
 * that check the object and the setting's type, and go to and from bytes in a big-endian record
 * format. Several functions derive facts from them, such as hash and tag lengths. For running
 * code, bp_settings_live shares one read-only snapshot among threads; a change is made by copying
 * it, editing the copy and publishing that.
 */
#include "revireraz/lib/bp_settings.h"

#include <cstring>

#include "lib_brisvane_c/bv_random.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/bp_error.h"


// The two marker words frame the object and are tested by bp_settings_check. The copy in
// bp_settings_assign covers every member, so a new field is carried along without further code.
struct bp_settings_t {
  uint32_t magic1 = 0xD320F02A;
  uint64_t version = BP_SETTINGS_VERSION;
  // bp_settings_set_upgrade leaves this alone, so it can differ from version after an upgrade.
  uint64_t loaded_version = BP_SETTINGS_VERSION;
  uint64_t subversion = BP_SETTINGS_SUBVERSION;
  bp_program_stamp creator;
  bp_program_stamp upgrader;
  bp_program_stamp previous;
  uint32_t loaded_upgrader_revision = 0;
  int32_t creation_time = 0;
  uint32_t upgrade_time = 0;
  uint64_t repository_id = 0;
  // Indexed by setting number; bp_settings_create gives it BP_SETTINGS_COUNT entries.
  std::vector<bp_setting_t> values;
  uint32_t magic2 = 0xE9A6E7D6;
};

namespace {

void CheckValue(const bp_setting_t& v) {
  if (v.magic1 != 0x80DA6DC7) BV_FAIL("Setting mag1.");
  if (v.magic2 != 0x0DC53B0F) BV_FAIL("Setting mag2.");
}

// Writes the highest byte first and moves the caller's pointer past the field: 0x01020304 becomes
// 01 02 03 04.
void PutBe32(uint8_t*& p, uint32_t v) {
  for (int i = 3; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

void PutBe64(uint8_t*& p, uint64_t v) {
  for (int i = 7; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

// Reads n bytes, highest first: 00 00 01 2C gives 300. n may be at most 8, and the caller must
// know that the bytes exist, which Take establishes.
uint64_t GetBe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Takes n bytes from the record or explains what was missing.
error_stack* Take(const uint8_t** position, uint64_t* available, uint64_t n, const char* what,
                  const uint8_t** out) {
  // Compares counts and not pointers, so a huge n cannot overflow. On failure nothing is consumed:
  // with 3 bytes left and 4 wanted the error says "Want 4 bytes, only have 3."
  if (n > *available) {
    error_stack* e = errstack_create(8, "Want %lu bytes, only have %lu.", (unsigned long)n, (unsigned long)*available);
    errstack_add(e, "Not enough data to contain the setting's %s.", what);
    return e;
  }
  *out = *position;
  *position += n;
  *available -= n;
  return nullptr;
}

void SetDefault(bp_setting_t& v, uint32_t n) {
  const auto& row = bp_settings_definition(n);
  v = bp_setting_t{};
  v.number = n;
  // A non-null string default is what makes a setting a string, so an empty default text still
  // gives a string setting.
  if (row.string_default != nullptr) {
    if (std::strlen(row.string_default) > BP_SETTING_STRING_MAX) BV_FAIL("String setting value is too large.");
    v.type = BP_SETTING_TYPE_STRING;
    v.text = row.string_default;
  } else {
    v.type = BP_SETTING_TYPE_INTEGER;
    v.integer = row.integer_default;
  }
}

}  // namespace

// Compares type and number first, then only the field that the type uses, so a leftover in the
// other field makes no difference.
bool bp_setting_equal(const bp_setting_t& a, const bp_setting_t& b) {
  CheckValue(a);
  CheckValue(b);
  for (const bp_setting_t* v : {&a, &b})
    if (v->type != BP_SETTING_TYPE_INTEGER && v->type != BP_SETTING_TYPE_STRING)
      BV_FAIL("Unhandled setting type %u.", v->type);
  if (a.type != b.type || a.number != b.number) return false;
  if (a.type == BP_SETTING_TYPE_INTEGER) return a.integer == b.integer;
  return a.text == b.text;
}

// Type and number take 4 bytes each. An integer adds 8, making 16; a string adds a 4-byte length
// and its bytes without a terminator, so "abc" takes 15.
uint32_t bp_setting_serialized_size(const bp_setting_t& value) {
  CheckValue(value);
  if (value.type == BP_SETTING_TYPE_INTEGER) return 16;
  if (value.type == BP_SETTING_TYPE_STRING) return 12 + static_cast<uint32_t>(value.text.size());
  return 0;
}

// The caller must provide bp_setting_serialized_size bytes at *position, which is then moved to
// the end of the record so that records can follow one another.
void bp_setting_serialize(const bp_setting_t& value, uint8_t** position) {
  uint32_t size = bp_setting_serialized_size(value);
  if (size > BP_SETTING_SERIALIZED_MAX)
    BV_FAIL("Serialized setting size (%u) must be less than %u.", size, BP_SETTING_SERIALIZED_MAX);
  uint8_t* p = *position;
  PutBe32(p, value.type);
  PutBe32(p, value.number);
  if (value.type == BP_SETTING_TYPE_INTEGER) {
    PutBe64(p, static_cast<uint64_t>(value.integer));
  } else {
    PutBe32(p, static_cast<uint32_t>(value.text.size()));
    std::memcpy(p, value.text.data(), value.text.size());
    p += value.text.size();
  }
  *position = p;
}

// Works on local copies of the position, the remaining count and the value, and stores them only
// at the end. After a failure the caller's three arguments are as they were.
error_stack* bp_setting_deserialize(bp_setting_t* value, const uint8_t** position, uint64_t* available) {
  CheckValue(*value);
  const uint8_t* pos = *position;
  uint64_t left = *available;
  const uint8_t* bytes = nullptr;
  bp_setting_t read;
  error_stack* e = Take(&pos, &left, 4, "magic", &bytes);
  if (e == nullptr) {
    read.type = static_cast<uint32_t>(GetBe(bytes, 4));
    // The type decides the layout of what follows, so it is checked before anything else is read.
    if (read.type != BP_SETTING_TYPE_INTEGER && read.type != BP_SETTING_TYPE_STRING)
      e = errstack_create(8, "Invalid setting magic 0x%x.", read.type);
  }
  if (e == nullptr) e = Take(&pos, &left, 4, "field", &bytes);
  if (e == nullptr) {
    read.number = static_cast<uint32_t>(GetBe(bytes, 4));
    if (read.type == BP_SETTING_TYPE_INTEGER) {
      e = Take(&pos, &left, 8, "integer value", &bytes);
      if (e == nullptr) read.integer = static_cast<int64_t>(GetBe(bytes, 8));
    } else {
      e = Take(&pos, &left, 4, "string length", &bytes);
      uint32_t n = 0;
      if (e == nullptr) {
        n = static_cast<uint32_t>(GetBe(bytes, 4));
        // A typed value holds at most 4095 bytes; a longer text could never
        // be serialised again, so it is refused here rather than cut.
        if (n > BP_SETTING_STRING_MAX)
          e = errstack_create(8, "Setting string length of %u is greater than the maximum supported length.", n);
      }
      // The length was limited above, so a damaged length is reported as too long before it is
      // compared with the bytes left. A length of 0 is valid and gives an empty text.
      if (e == nullptr) e = Take(&pos, &left, n, "string value", &bytes);
      if (e == nullptr) read.text.assign(reinterpret_cast<const char*>(bytes), n);
    }
  }
  if (e != nullptr) {
    errstack_add(e, "Error deserializing setting.");
    return e;
  }
  *value = std::move(read);
  *position = pos;
  *available = left;
  return nullptr;
}

// Draws random numbers until one is not 0, so 0 is never returned as an id. When the secure source
// fails, its error is dropped and the clock seeds the generator, so creating settings does not
// fail for that reason.
uint64_t bp_settings_new_repository_id() {
  uint64_t seed = 0;
  if (error_stack* e = bv_random_secure_bytes(&seed, sizeof seed)) {
    errstack_destroy(e);
    seed = static_cast<uint64_t>(bv_clock_nanoseconds());
  }
  bv_random generator;
  bv_random_init(&generator, seed);
  uint64_t id = 0;
  while (id == 0) id = bv_random_u64(&generator);
  bv_random_finalise(&generator);
  return id;
}

bp_settings_t* bp_settings_create() {
  auto* s = new bp_settings_t;
  s->creator = bp_running_program_stamp();
  s->creation_time = static_cast<int32_t>(bv_datetime_now());
  s->repository_id = bp_settings_new_repository_id();
  // The array must have its full size before bp_settings_reset, which writes to every index.
  s->values.resize(BP_SETTINGS_COUNT);
  bp_settings_reset(s);
  return s;
}

void bp_settings_check(const bp_settings_t* settings) {
  if (settings == nullptr) BV_FAIL("Settings is nullptr.");
  if (settings->magic1 != 0xD320F02A) BV_FAIL("Magic1.");
  if (settings->magic2 != 0xE9A6E7D6) BV_FAIL("Magic2.");
}

void bp_settings_destroy(bp_settings_t* settings) {
  bp_settings_check(settings);
  // Inverted markers no longer match what bp_settings_check accepts.
  settings->magic1 = ~0xD320F02Au;
  settings->magic2 = ~0xE9A6E7D6u;
  delete settings;
}

// Restores the values only; version, program stamps, times and repository id stay.
void bp_settings_reset(bp_settings_t* settings) {
  bp_settings_check(settings);
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n) SetDefault(settings->values[n], n);
}

// Copies the whole object, including repository id, creation time and stamps, so the target takes
// on the source's identity and not just its values.
void bp_settings_assign(const bp_settings_t* source, bp_settings_t* target) {
  bp_settings_check(source);
  bp_settings_check(target);
  if (source == target) BV_FAIL("Attempt to copy setting to itself");
  *target = *source;
}

// The reference points into settings: it shows later changes to that value and must not be used
// after the settings are destroyed.
const bp_setting_t& bp_settings_value(const bp_settings_t* settings, uint64_t n) {
  static const bp_setting_t kNone{};
  bp_settings_check(settings);
  bp_settings_definition(n);
  // Reached with a bad number only when the assertion handler returned.
  if (n >= settings->values.size()) return kNone;
  return settings->values[n];
}

int64_t bp_settings_get_int(const bp_settings_t* settings, uint64_t n) {
  bp_settings_check(settings);
  bp_settings_expect_integer(n);
  // The type check above may return when the assertion handler does, so the index is tested again
  // before the array is read.
  if (n >= settings->values.size()) return 0;
  const bp_setting_t& v = settings->values[n];
  CheckValue(v);
  if (v.type != BP_SETTING_TYPE_INTEGER) BV_FAIL("Must be an integer setting.");
  return v.integer;
}

bool bp_settings_get_flag(const bp_settings_t* settings, uint64_t n) { return bp_settings_get_int(settings, n) != 0; }

// buffer must have room for BP_SETTING_STRING_MAX + 1 bytes, whatever the current length. The
// returned length leaves out the terminator.
uint32_t bp_settings_get_string(const bp_settings_t* settings, uint64_t n, char* buffer) {
  bp_settings_check(settings);
  bp_settings_expect_string(n);
  if (n >= settings->values.size()) {
    buffer[0] = '\0';
    return 0;
  }
  const bp_setting_t& v = settings->values[n];
  CheckValue(v);
  if (v.type != BP_SETTING_TYPE_STRING) BV_FAIL("Must be a string setting.");
  size_t len = v.text.size() > BP_SETTING_STRING_MAX ? BP_SETTING_STRING_MAX : v.text.size();
  std::memcpy(buffer, v.text.data(), len);
  buffer[len] = '\0';
  return static_cast<uint32_t>(len);
}

void bp_settings_set_int(bp_settings_t* settings, uint64_t n, int64_t value) {
  bp_settings_check(settings);
  bp_settings_expect_integer(n);
  // Setting an inactive number does nothing and gives no sign of it.
  if (!bp_settings_is_active(n)) return;
  bp_setting_t& v = settings->values[n];
  v.type = BP_SETTING_TYPE_INTEGER;
  v.integer = value;
  v.text.clear();
}

// Null means no error, but not always that the text was stored: an inactive number is ignored and
// returns null too.
error_stack* bp_settings_set_string(bp_settings_t* settings, uint64_t n, const char* text) {
  bp_settings_check(settings);
  bp_settings_expect_string(n);
  if (!bp_settings_is_active(n)) return nullptr;
  // Counts the terminator, so a text of exactly BP_SETTING_STRING_MAX characters still fits and
  // one more is refused.
  size_t needed = std::strlen(text) + 1;
  if (needed > BP_SETTING_STRING_MAX + 1) {
    error_stack* e = errstack_create(8, "Value requires %lu bytes, maximum is %d.", (unsigned long)needed,
                                     (int)(BP_SETTING_STRING_MAX + 1));
    errstack_add(e, "Error setting %s.", bp_settings_name(n));
    return e;
  }
  bp_setting_t& v = settings->values[n];
  v.type = BP_SETTING_TYPE_STRING;
  v.integer = 0;
  v.text = text;
  return nullptr;
}

uint32_t bp_settings_count(const bp_settings_t* settings) {
  bp_settings_check(settings);
  // Keeps the cast below from cutting the count.
  if (settings->values.size() > 4294967294ULL) BV_FAIL("Too many settings.");
  return static_cast<uint32_t>(settings->values.size());
}

uint64_t bp_settings_get_repository_id(const bp_settings_t* s) { bp_settings_check(s); return s->repository_id; }
void bp_settings_set_repository_id(bp_settings_t* s, uint64_t id) { bp_settings_check(s); s->repository_id = id; }
uint64_t bp_settings_get_version(const bp_settings_t* s) { bp_settings_check(s); return s->version; }
uint64_t bp_settings_get_loaded_version(const bp_settings_t* s) { bp_settings_check(s); return s->loaded_version; }
uint64_t bp_settings_get_subversion(const bp_settings_t* s) { bp_settings_check(s); return s->subversion; }
uint64_t bp_settings_get_creator_version(const bp_settings_t* s) { bp_settings_check(s); return s->creator.version; }
uint32_t bp_settings_get_creator_date(const bp_settings_t* s) { bp_settings_check(s); return s->creator.date; }
uint32_t bp_settings_get_creator_revision(const bp_settings_t* s) { bp_settings_check(s); return s->creator.revision; }
uint64_t bp_settings_get_upgrader_version(const bp_settings_t* s) { bp_settings_check(s); return s->upgrader.version; }
uint32_t bp_settings_get_upgrader_date(const bp_settings_t* s) { bp_settings_check(s); return s->upgrader.date; }
uint32_t bp_settings_get_upgrader_revision(const bp_settings_t* s) { bp_settings_check(s); return s->upgrader.revision; }
uint64_t bp_settings_get_previous_version(const bp_settings_t* s) { bp_settings_check(s); return s->previous.version; }
uint32_t bp_settings_get_previous_date(const bp_settings_t* s) { bp_settings_check(s); return s->previous.date; }
uint32_t bp_settings_get_previous_revision(const bp_settings_t* s) { bp_settings_check(s); return s->previous.revision; }
uint32_t bp_settings_get_upgrade_time(const bp_settings_t* s) { bp_settings_check(s); return s->upgrade_time; }
int32_t bp_settings_get_creation_time(const bp_settings_t* s) { bp_settings_check(s); return s->creation_time; }

// Replaces the current version and the upgrade history together. Creator, creation time and loaded
// version keep their values.
void bp_settings_set_upgrade(bp_settings_t* s, uint64_t version, uint64_t subversion, const bp_program_stamp& upgrader,
                             const bp_program_stamp& previous, uint32_t upgrade_time) {
  bp_settings_check(s);
  s->version = version;
  s->subversion = subversion;
  s->upgrader = upgrader;
  s->previous = previous;
  s->upgrade_time = upgrade_time;
}

// True when the settings are at the given version or a later one; the subversion counts only when
// the versions are equal. At version 110, subversion 2, asking for 109/9 or 110/2 gives true, and
// 110/3 gives false.
bool bp_settings_version_at_least(const bp_settings_t* s, uint64_t version, uint64_t subversion) {
  bp_settings_check(s);
  return version < s->version || (version == s->version && s->subversion >= subversion);
}

bool bp_settings_is_v110_or_later(const bp_settings_t* s) {
  bp_settings_check(s);
  return s->version > 109;
}

// Translates the value of setting 6 into the id that signature_output_size takes. Values without a
// case, such as 2 to 6 or a negative one, give 25.
uint32_t bp_settings_hash_function_id(int64_t hash_function) {
  switch (hash_function) {
    case 0: return 9;    // md5
    case 1: return 15;   // sha1
    case 7: return 3;    // collision test hash
    case 8: return 12;   // random test signature
    case 9: return 11;   // playback MD5
    case 10: return 10;  // partial-collision test hash
    case 11: return 23;  // sha256
    default: return 25;  // none
  }
}

uint32_t bp_settings_get_hash_function(const bp_settings_t* s) {
  return bp_settings_hash_function_id(bp_settings_get_int(s, 6));
}

uint32_t bp_settings_get_hash_length(const bp_settings_t* s) {
  uint32_t length = static_cast<uint32_t>(signature_output_size(bp_settings_get_hash_function(s)));
  // Eight bytes is the shortest hash accepted, which matches the 8 bytes that
  // bp_settings_get_stored_hash_length gives when the full hash is not stored.
  if (length < 8) BV_FAIL("Hash function too narrow for the Revireraz.");
  return length;
}

// Setting 107 chooses between the full hash length (value 1) and 8 bytes (any other value).
uint32_t bp_settings_get_stored_hash_length(const bp_settings_t* s) {
  return bp_settings_get_int(s, 107) == 1 ? bp_settings_get_hash_length(s) : 8;
}

// Kinds 0 and 1 are as long as the hash, so their length follows setting 6; kind 2 is always 16
// bytes.
uint32_t bp_settings_get_blob_tag_length(const bp_settings_t* s) {
  switch (bp_settings_get_int(s, 7)) {
    case 0:
    case 1: {
      uint32_t length = bp_settings_get_hash_length(s);
      if (length >= 256) BV_FAIL("Enormous BLOB tags not supported.");
      return length;
    }
    case 2:
      return 16;
    default:
      BV_FAIL("Unknown BLOB tag.");
      return 0;
  }
}

// Folds every value outside 0 to 2 into 3, so callers have four cases to handle.
int64_t bp_settings_blob_tag_kind(int64_t value) { return value >= 0 && value < 3 ? value : 3; }

bool bp_settings_is_mockpool(const bp_settings_t* s) { return bp_settings_get_int(s, 1) == 7; }

// The larger of setting 4 and 102400, plus setting 53. With setting 53 at 1000, a setting 4 of
// 65536 gives 103400 and one of 204800 gives 205800.
uint64_t bp_settings_min_retrieve_buffer_size(const bp_settings_t* s) {
  int64_t maximum = bp_settings_get_int(s, 4);
  int64_t larger = maximum > 102400 ? maximum : 102400;
  return static_cast<uint64_t>(larger + bp_settings_get_int(s, 53));
}

// Returns true when the settings chosen by kind are equal: 0 compares all, 1 the structural
// numbers, 2 those fixed at creation, 3 all but the run-time ones. On a difference it stops at the
// first number found and stores it if first_difference is not null; on equality that variable is
// left untouched.
bool bp_settings_compare(const bp_settings_t* a, const bp_settings_t* b, int kind, uint32_t* first_difference) {
  bp_settings_check(a);
  bp_settings_check(b);
  static constexpr uint32_t kStructural[] = {2, 3, 4, 6, 7};
  auto differs = [&](uint32_t n) { return !bp_setting_equal(a->values[n], b->values[n]); };
  // Returns false so that a caller can record the number and leave in one statement.
  auto report = [&](uint32_t n) {
    if (first_difference != nullptr) *first_difference = n;
    return false;
  };
  switch (kind) {
    case 0:
    case 2:
    case 3:
      for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n) {
        uint32_t scope = bp_settings_definition(n).scope;
        if (kind == 2 && scope != BP_SETTING_SCOPE_CREATE_TIME) continue;
        if (kind == 3 && scope == BP_SETTING_SCOPE_RUN_TIME) continue;
        if (differs(n)) return report(n);
      }
      return true;
    case 1:
      for (uint32_t n : kStructural)
        if (differs(n)) return report(n);
      return true;
    default:
      BV_FAIL("Unknown comparison.");
      return false;
  }
}

namespace {
// Takes over the settings and frees them through bp_settings_destroy when the last holder lets go,
// so the markers are checked at that point too. The caller must not destroy them itself.
std::shared_ptr<const bp_settings_t> Own(bp_settings_t* settings) {
  bp_settings_check(settings);
  return std::shared_ptr<const bp_settings_t>(settings,
                                              [](const bp_settings_t* s) { bp_settings_destroy(const_cast<bp_settings_t*>(s)); });
}
}  // namespace

bp_settings_live::bp_settings_live(bp_settings_t* initial) : current_(Own(initial)) {}

// The pointer is copied under the lock, but the snapshot is read without it. A reader keeps its
// snapshot alive and unchanged even if another is published meanwhile.
std::shared_ptr<const bp_settings_t> bp_settings_live::acquire() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

// Returns settings the caller owns and may edit, then pass to publish or destroy. The new id and
// the defaults made by bp_settings_create are overwritten by the assignment, so the copy keeps the
// pool's identity.
bp_settings_t* bp_settings_live::copy() const {
  std::shared_ptr<const bp_settings_t> now = acquire();
  bp_settings_t* fresh = bp_settings_create();
  bp_settings_assign(now.get(), fresh);
  return fresh;
}

void bp_settings_live::publish(bp_settings_t* next) {
  std::shared_ptr<const bp_settings_t> incoming = Own(next);
  // Declared after incoming, so the lock is released first. Destroying the old settings, which
  // incoming holds after the swap, then happens outside the lock and does not hold up readers.
  std::lock_guard<std::mutex> lock(mutex_);
  current_.swap(incoming);
  // The old snapshot is released here or by its last reader.
}

// Writes the records in ascending number order with nothing before or between them; an integer
// followed by the string "ab" takes 16 + 14 = 30 bytes. Version, stamps and repository id are not
// included.
std::vector<uint8_t> bp_settings_serialize_values(const bp_settings_t* settings) {
  std::vector<uint8_t> bytes;
  for (uint32_t n = 0; n < bp_settings_count(settings); ++n) {
    const bp_setting_t& value = bp_settings_value(settings, n);
    size_t at = bytes.size();
    bytes.resize(at + bp_setting_serialized_size(value));
    // Computed anew for each record, because the resize may have moved the buffer.
    uint8_t* position = bytes.data() + at;
    bp_setting_serialize(value, &position);
  }
  return bytes;
}
