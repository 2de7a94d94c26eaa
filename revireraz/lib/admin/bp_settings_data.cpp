/*
 * Turns a settings object into a sealed byte image and back, and carries that image to and from a
 * file. Saving serializes the object, then hands the whole image to the file replacement. Loading
 * reads the file into a buffer and lets bp_settings_load_image do the work: length and digest
 * first, then header, values, gap filling, checks and the upgrade stamp. That order matters, since
 * each step relies on what the earlier ones established.
 */
#include "revireraz/lib/admin/bp_settings_data.h"

#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_file_replace.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_text.h"
#include "revireraz/lib/bp_settings_verify.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"

namespace {

constexpr uint64_t kDigest = 16;
constexpr uint64_t kMinimumVersion = 110;
constexpr uint64_t kFirstRecordLayout = 128;
constexpr uint64_t kOlderValuesAt = 164;

// Writes the low n bytes of v, most significant first, and drops higher bits: PutBe(p, 0x1234, 4)
// gives 00 00 12 34. n may be at most 8.
void PutBe(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

// The result is not sign-extended, so callers cast it to the signed width of the field.
uint64_t GetBe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

error_stack* Damaged(const char* text) { return errstack_create(BP_ERR_CORRUPT, "%s", text); }

// The value an older pool behaved by for a setting its file does not hold.
bp_setting_t UpgradeValue(const bp_settings_t* settings, uint32_t n) {
  // The table is indexed by setting number, so row n must carry number n; otherwise another
  // setting's default would be used.
  const bp_setting_definition& row = bp_settings_definition(n);
  if (row.number != n) BV_FAIL("Missing/out of order setting in SETTINGS.");
  bp_setting_t v;
  v.number = n;
  if (row.string_default != nullptr) {
    v.type = BP_SETTING_TYPE_STRING;
    v.text = row.string_default;
    return v;
  }
  v.type = BP_SETTING_TYPE_INTEGER;
  // The numbers listed take a fixed value whatever the table's default is, so changing a default
  // leaves the reading of older files alone. Unlisted settings follow the table.
  switch (n) {
    case 81: case 83: case 103: case 104: case 105: case 154:
      v.integer = 1;
      break;
    case 82: case 84: case 137: case 141: case 153: case 156: case 162: case 173:
      v.integer = 0;
      break;
    case 89:
      // Setting 2 must already be in the object. The caller fills numbers in ascending order, so
      // it is, whether read or filled: a file with 4096 there gives 4096 here too.
      v.integer = bp_settings_get_int(settings, 2);
      break;
    case 120: case 190:
      v.integer = 1024;
      break;
    case 121:
      v.integer = 6;
      break;
    case 128:
      v.integer = 2;
      break;
    case 140: case 166: case 185:
      v.integer = -1;
      break;
    default:
      v.integer = row.integer_default;
  }
  return v;
}

// Enumerations whose values this program knows; a larger value comes from
// a newer program.
error_stack* CheckEnumerations(const bp_settings_t* settings) {
  static const struct {
    uint32_t number;
    int64_t last;
    const char* message;
  } kEnumerations[] = {
      {1, 7, "Unknown blocklet parser."},      {5, 10, "Unknown compression function."},
      {6, 11, "Unknown hash function."},       {7, 2, "Unknown BLOB tag algorithm."},
      {12, 3, "Unknown bitmap compression function."}, {13, 4, "Unknown index cache mode."},
      {21, 6, "Unknown index sift method."},   {51, 2, "Unknown pool type."},
      {128, 2, "Unknown cluster header version."},
  };
  for (const auto& e : kEnumerations) {
    // The last known value itself passes: setting 6 may be 11, while 12 is refused. The first
    // offender in table order decides the message.
    if (bp_settings_get_int(settings, e.number) <= e.last) continue;
    error_stack* es = errstack_create(BP_ERR_TOO_NEW, "%s", e.message);
    std::string text = "You need a newer version of this program to read this Revireraz.\n" +
                       bp_settings_creator_text(settings);
    errstack_add(es, "%s", text.c_str());
    return es;
  }
  return nullptr;
}

}  // namespace

// Must agree byte for byte with what bp_settings_serialize writes. The loader also compares a
// file's length with it to decide on an upgrade.
uint64_t bp_settings_serialized_size(const bp_settings_t* settings) {
  uint64_t size = BP_SETTINGS_FILE_HEADER + kDigest;
  for (uint32_t n = 0; n < bp_settings_count(settings); ++n)
    size += bp_setting_serialized_size(bp_settings_value(settings, n));
  return size;
}

std::vector<uint8_t> bp_settings_serialize(const bp_settings_t* settings) {
  uint64_t size = bp_settings_serialized_size(settings);
  // The zero fill is part of the format: bytes 48 to 155 are not written again below.
  std::vector<uint8_t> image(size, 0);
  bp_settings_header h = bp_settings_get_header(settings);
  uint8_t* p = image.data();
  PutBe(p + 0, h.version, 4);
  PutBe(p + 4, h.subversion, 4);
  PutBe(p + 8, h.creator.version, 4);
  PutBe(p + 12, h.creator.date, 4);
  PutBe(p + 16, h.creator.revision, 4);
  PutBe(p + 20, h.repository_id, 8);
  PutBe(p + 28, h.upgrader.version, 4);
  PutBe(p + 32, h.upgrader.date, 4);
  PutBe(p + 36, h.upgrader.revision, 4);
  // A negative time survives the trip: -1 is stored as FF FF FF FF, and the loader casts it back
  // through int32_t.
  PutBe(p + 40, static_cast<uint32_t>(h.creation_time), 4);
  PutBe(p + 44, h.upgrade_time, 4);
  uint8_t* position = p + BP_SETTINGS_FILE_HEADER;
  for (uint32_t n = 0; n < bp_settings_count(settings); ++n) bp_setting_serialize(bp_settings_value(settings, n), &position);
  if (static_cast<uint64_t>(position - p) + kDigest != size) BV_FAIL("Serialised settings size is incorrect.");
  // The digest covers the header and the records, so it has to be computed after both are in
  // place.
  sf_md5_buffer(p, size - kDigest, p + size - kDigest);
  return image;
}

error_stack* bp_settings_save(bp_statistics_t* stats, bv_log* log, const bp_settings_t* settings, const char* path) {
  std::vector<uint8_t> image = bp_settings_serialize(settings);
  // Counted before the write is tried, so a failed save is in the statistics as well.
  if (stats != nullptr) {
    bp_statistics_add_pair(stats, log, BP_STAT_OPEN_COUNT, 1, BP_STAT_WRITE_COUNT, 1);
    bp_statistics_add_pair(stats, log, BP_STAT_WRITE_BYTES, static_cast<int64_t>(image.size()), BP_STAT_RENAME_COUNT,
                           1);
  }
  error_stack* e = bp_file_replace(path, image.data(), image.size());
  if (e == nullptr) return nullptr;
  bp_wrapper_set_error_code(e, true);
  errstack_add(e, "Error writing settings to settings file.");
  return e;
}

error_stack* bp_settings_load(bp_statistics_t* stats, bv_log* log, bp_settings_t* settings, const char* path) {
  bp_settings_header h = bp_settings_get_header(settings);
  // Cleared before the file is touched, so a load that fails to read leaves creation time 0
  // instead of the one the object came with.
  h.creation_time = 0;
  bp_settings_set_header(settings, h);
  std::vector<uint8_t> buffer(BP_SETTINGS_FILE_MAX);
  bool missing = false;
  uint64_t bytes = 0;
  if (error_stack* e = bp_wrapper_file_load(stats, log, true, path, 0, buffer.size(), buffer.data(), &missing, &bytes)) {
    // A missing file is reported as corruption; other read errors keep the code they came with.
    if (missing) {
      errstack_set_code(e, BP_ERR_CORRUPT);
      errstack_add(e, "The settings file is missing.");
    }
    return e;
  }
  return bp_settings_load_image(stats, log, settings, buffer.data(), bytes);
}

error_stack* bp_settings_load_image(bp_statistics_t* stats, bv_log* log, bp_settings_t* settings,
                                    const uint8_t* bytes, uint64_t length) {
  bp_settings_check(settings);
  if (length > BP_SETTINGS_FILE_MAX) length = BP_SETTINGS_FILE_MAX;
  // This also keeps length - kDigest from wrapping below zero in the digest check.
  if (length <= 35) return Damaged("The settings file is far too small. Is the Revireraz corrupt?");
  if (!sf_md5_buffer_matches(bytes, length - kDigest, bytes + length - kDigest))
    return Damaged("Settings file checksum mismatch.");
  // Every layout needs its header and the digest; a shorter file with a
  // good digest was never written by this library.
  if (length < BP_SETTINGS_FILE_HEADER + kDigest)
    return Damaged("The settings file is too small to hold its header. Is the Revireraz corrupt?");
  const uint64_t end = length - kDigest;

  bp_settings_header h;
  h.version = GetBe(bytes + 0, 4);
  h.subversion = GetBe(bytes + 4, 4);
  h.creator.version = GetBe(bytes + 8, 4);
  h.creator.date = static_cast<uint32_t>(GetBe(bytes + 12, 4));
  h.creator.revision = static_cast<uint32_t>(GetBe(bytes + 16, 4));
  const bool older = h.version < kFirstRecordLayout;
  // The older header has 8 extra bytes at offset 20, which moves the later fields: the repository
  // ID is at 28 instead of 20. The last field then ends at 56, well inside the 156 bytes checked
  // above.
  const int shift = older ? 8 : 0;
  h.repository_id = GetBe(bytes + 20 + shift, 8);
  h.upgrader.version = GetBe(bytes + 28 + shift, 4);
  h.upgrader.date = static_cast<uint32_t>(GetBe(bytes + 32 + shift, 4));
  h.upgrader.revision = static_cast<uint32_t>(GetBe(bytes + 36 + shift, 4));
  h.creation_time = static_cast<int32_t>(GetBe(bytes + 40 + shift, 4));
  h.upgrade_time = static_cast<uint32_t>(GetBe(bytes + 44 + shift, 4));
  // Stored before the version test because the refusal text is built from the settings object.
  bp_settings_set_header(settings, h);

  if (h.version > BP_SETTINGS_VERSION || h.version < kMinimumVersion) {
    bool newer = h.version > BP_SETTINGS_VERSION;
    std::string text = std::string(newer ? "You need a newer version of this program to read this Revireraz.\n"
                                         : "You need an older version of this program to read this Revireraz.\n") +
                       bp_settings_creator_text(settings);
    return errstack_create(newer ? BP_ERR_TOO_NEW : BP_ERR_TOO_OLD, "%s", text.c_str());
  }

  // Counts the values taken from the file, and so becomes the first number that has to be filled
  // in afterwards.
  uint64_t read = 0;
  uint64_t at = BP_SETTINGS_FILE_HEADER;
  error_stack* failure = nullptr;
  if (older) {
    if (end < kOlderValuesAt + 4) return Damaged("The settings file is too small to hold its header. Is the Revireraz corrupt?");
    // Four bytes hold the count, so 8 * count cannot overflow 64 bits in the bounds test. A count
    // of 80 needs end to be at least 168 + 640 = 808.
    uint64_t count = GetBe(bytes + kOlderValuesAt, 4);
    at = kOlderValuesAt + 4;
    // The older layout holds only the integer-only settings of its time.
    if (count > BP_SETTINGS_COUNT_V1 || at + 8 * count > end)
      return Damaged("The settings file holds more integer settings than it can. Is the Revireraz corrupt?");
    // These values carry no tag or number; their position is the setting number.
    for (uint64_t n = 0; n < count; ++n, at += 8) {
      bp_setting_t v;
      v.number = static_cast<uint32_t>(n);
      v.type = BP_SETTING_TYPE_INTEGER;
      v.integer = static_cast<int64_t>(GetBe(bytes + at, 8));
      bp_settings_put_value(settings, v);
    }
    read = count;
  }
  // Runs for both layouts. In an older file it starts behind the integers, and it does nothing if
  // they reach the digest.
  while (failure == nullptr && at < end) {
    const uint8_t* position = bytes + at;
    uint64_t available = end - at;
    bp_setting_t v;
    // Moves position past the record; available stops at the digest, so the digest is not offered
    // as record data.
    failure = bp_setting_deserialize(&v, &position, &available);
    if (failure != nullptr) break;
    at = static_cast<uint64_t>(position - bytes);
    // A record of a setting this program has none for, or of the other
    // kind, would stop the first reader of that value: the file is damaged.
    if (v.number >= BP_SETTINGS_COUNT) {
      failure = errstack_create(BP_ERR_CORRUPT, "The settings file holds setting number %u, which does not exist.",
                                v.number);
    } else if (bp_settings_is_string(v.number) != (v.type == BP_SETTING_TYPE_STRING)) {
      failure = errstack_create(BP_ERR_CORRUPT, "The settings file holds a value of the wrong type for %s.",
                                bp_settings_name(v.number));
    } else {
      bp_settings_put_value(settings, v);
      // Counting records gives the next number because they are written in number order.
      ++read;
    }
  }
  // Taken once the file's values are in, since text lengths affect the size. An older file with 80
  // integers is 824 bytes; against 3288 that adds 2 * 2464 = 4928 to the disk figure.
  const uint64_t wanted = bp_settings_serialized_size(settings);
  const bool upgrade = length < wanted;
  if (upgrade && stats != nullptr) bp_statistics_add(stats, log, BP_STAT_DISK, static_cast<int64_t>(2 * (wanted - length)));
  if (failure != nullptr) return failure;
  // The order must stay ascending, because UpgradeValue reads setting 2 for setting 89.
  for (uint64_t n = read; n < BP_SETTINGS_COUNT; ++n)
    bp_settings_put_value(settings, UpgradeValue(settings, static_cast<uint32_t>(n)));
  // Runs before validation so that a value from a newer program is reported as too new and not as
  // invalid.
  if (error_stack* e = CheckEnumerations(settings)) return e;
  if (error_stack* e = bp_settings_validate(settings, nullptr)) {
    errstack_add(e, "The settings are not valid for this system configuration or program version.");
    return e;
  }
  // Reached after all checks have passed, so a refused file leaves no upgrade stamp or log line.
  if (upgrade) bp_settings_record_upgrade(settings, log, BP_SETTINGS_VERSION, BP_SETTINGS_SUBVERSION);
  return nullptr;
}

// Attaches the same bytes that a save of this object would write.
error_stack* bp_settings_attach_to_quarantine(const bp_settings_t* settings, bv_quarantine_event* event,
                                              bv_log* log) {
  std::vector<uint8_t> image = bp_settings_serialize(settings);
  return bv_quarantine_attach(event, log, "serialized settings", image.data(), image.size());
}
