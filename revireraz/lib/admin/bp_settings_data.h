// The settings data file: a pool's settings object in admin/settings.dat,
// big-endian, guarded by an MD5 digest. Layout written (version 128 on):
//   0    4    settings version (low 32 bits)     4   4  sub-version
//   8    4    creator version (low 32 bits)      12  4  creator date
//   16   4    creator revision                   20  8  repository ID
//   28   4    upgrader version (low 32 bits)     32  4  upgrader date
//   36   4    upgrader revision                  40  4  creation time
//   44   4    upgrade time                       48 108 zero
//   156       the records of settings 0..195 in number order
//   size-16   MD5 of every byte before it
// so a new object takes 172 + the records' sizes (3288 bytes with the
// defaults). Files of versions 110 to 127 have an older header and the
// integer settings before the records:
//   0    20   as above                           20  8  (not read)
//   28   8    repository ID                      36  12 upgrader stamp
//   48   4    creation time                      52  4  upgrade time
//   56   108  (not read)                         164 4  count c
//   168  8c   integer values of settings 0..c-1, then records, then MD5
// Such a file is read, completed with the values older pools behaved by
// and upgraded to version 130, sub-version 18; the upgraded object reaches
// the file at its next save. A file from a newer program is refused.
//
// A save replaces the file crash-safely (temporary file, sync, rename,
// directory sync), so a crash leaves the old settings or the new ones. A
// load never trusts the file: a missing, short or damaged file (digest,
// header, records of unknown settings or of the wrong kind) is code 6,
// unknown enumeration values 10004, an older format than 110 is 10005, and
// settings that fail verification keep their code 9. After a failed load
// the object holds what was read so far and must not be used.
#pragma once

#include <cstdint>
#include <vector>

struct bp_settings_t;
struct bp_statistics_t;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;

inline constexpr uint64_t BP_SETTINGS_FILE_HEADER = 156;
inline constexpr uint64_t BP_SETTINGS_FILE_MAX = 100000;

// 172 plus the serialised size of every value.
uint64_t bp_settings_serialized_size(const bp_settings_t* settings);
// The file image of the object.
std::vector<uint8_t> bp_settings_serialize(const bp_settings_t* settings);
// Writes the image to path; the I/O is counted in stats (may be NULL). A
// failure ends with "Error writing settings to settings file.".
[[nodiscard]] error_stack* bp_settings_save(bp_statistics_t* stats, bv_log* log, const bp_settings_t* settings,
                                            const char* path);
// Reads the file at path into the object, whose values stand for settings
// the file does not hold (normally a new object). A file smaller than the
// object it yields adds twice the difference to BP_STAT_DISK (stats may be
// NULL) and is upgraded, which is logged (log required).
[[nodiscard]] error_stack* bp_settings_load(bp_statistics_t* stats, bv_log* log, bp_settings_t* settings,
                                            const char* path);
// Loads an image held in memory as bp_settings_load does with the file's
// bytes (the first BP_SETTINGS_FILE_MAX of them).
[[nodiscard]] error_stack* bp_settings_load_image(bp_statistics_t* stats, bv_log* log, bp_settings_t* settings,
                                                  const uint8_t* bytes, uint64_t length);
// Attaches the image to the quarantine event as "serialized settings".
[[nodiscard]] error_stack* bp_settings_attach_to_quarantine(const bp_settings_t* settings, bv_quarantine_event* event,
                                                            bv_log* log);
