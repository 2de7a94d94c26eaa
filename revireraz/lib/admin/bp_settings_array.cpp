/*
 * Keeps settings in a map from setting number to typed value and moves them between text, settings
 * objects and two wire layouts. Numbers below BP_SETTINGS_COUNT_V1 are written as bare 64-bit
 * integers, later ones as size-prefixed records, so both writers share one record writer and the
 * readers share one record loop. Every public function that takes an array checks it first. Bad
 * input from a peer or a text comes back as an error stack for the caller, while misuse by the
 * local program ends in BV_FAIL.
 */
#include "revireraz/lib/admin/bp_settings_array.h"

#include <map>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_text.h"

// The two magic words stand on either side of the map, and bp_settings_array_check compares both
// before the map is touched. The map's key repeats the number held inside each value, so every
// insertion must use the same number for both.
struct bp_settings_array_t {
  uint32_t magic1 = 0x664B4441;
  std::map<uint32_t, bp_setting_t> values;  // number order is the iteration order
  uint32_t magic2 = 0x37D941D0;
};

namespace {

constexpr uint32_t kChannelCount = 1;
constexpr uint32_t kChannelNumbers = 2;
constexpr uint32_t kChannelValues = 3;
// The first three channels open with the same u32 count. This one has no count, so its records
// simply run until the channel has no more bytes.
constexpr uint32_t kChannelRecords = 4;

// Does not check that n names an integer setting. The setter and the SetSettings reader test that
// first; the complete-form reader relies on n being below BP_SETTINGS_COUNT_V1.
bp_setting_t IntegerValue(uint32_t n, int64_t value) {
  bp_setting_t v;
  v.number = n;
  v.type = BP_SETTING_TYPE_INTEGER;
  v.integer = value;
  return v;
}

// Compares the type the value carries with the type its setting number calls for. Callers test the
// number against BP_SETTINGS_COUNT first, because a number from a newer peer has no setting to
// compare with.
bool KindMatches(const bp_setting_t& value) {
  return bp_settings_is_string(value.number) == (value.type == BP_SETTING_TYPE_STRING);
}

// Takes 64 bits so that a compact setting number can be reported as it was received, before it is
// narrowed.
error_stack* OutOfRange(uint64_t n) {
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "Setting number %lu received is out of range.",
                         static_cast<unsigned long>(n));
}

error_stack* WrongKind(uint32_t n) {
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "The value received for %s is of the wrong type.",
                         bp_settings_name(n));
}

// One record; refuse_unknown: a number this program has no setting for is
// refused (a request to change settings) rather than kept (a report).
error_stack* ReadRecord(bp_settings_array_t* array, bv_transact* tr, uint32_t channel, bool refuse_unknown) {
  uint32_t size = 0;
  if (error_stack* e = tr_read_u32_e(tr, channel, &size)) return e;
  // The size comes from the peer, so it is bounded before the buffer is allocated; otherwise four
  // bytes on the wire could demand up to 4 GiB.
  if (size > BP_SETTING_SERIALIZED_MAX)
    return errstack_create(BP_ERR_NETWORK_ARGUMENT,
                           "Received setting size %u is greater than the maximum serialized size of %u.", size,
                           BP_SETTING_SERIALIZED_MAX);
  std::vector<uint8_t> bytes(size);
  bool complete = false;
  uint64_t count = 0;
  // A size of 0 skips the channel read and goes on to the deserialiser with no bytes available.
  if (size > 0) {
    if (error_stack* e = tr_read_exact_e(tr, channel, bytes.data(), size, &complete, &count)) return e;
  } else {
    complete = true;
  }
  // The read can succeed and still fall short when the channel ends early: a record announced as
  // 21 bytes with only 8 behind it is refused here.
  if (!complete)
    return errstack_create(BP_ERR_NETWORK_ARGUMENT, "Expected to read %u bytes, got %lu.", size,
                           static_cast<unsigned long>(count));
  bp_setting_t value;
  const uint8_t* position = bytes.data();
  uint64_t available = size;
  if (error_stack* e = bp_setting_deserialize(&value, &position, &available)) return e;
  // The range test must come first, since the kind test and the setting name used in its error
  // apply only to numbers this program knows. An unknown number that is kept therefore skips the
  // kind test.
  if (value.number >= BP_SETTINGS_COUNT) {
    if (refuse_unknown) return OutOfRange(value.number);
  } else if (!KindMatches(value)) {
    return WrongKind(value.number);
  }
  // std::move is only a cast, so value.number is still intact when it is used as the key. A second
  // record with the same number replaces the first.
  array->values[value.number] = std::move(value);
  return nullptr;
}

// The first bad record ends the loop, and the records stored before it stay in the array.
error_stack* ReadRecords(bp_settings_array_t* array, bv_transact* tr, uint32_t channel, bool refuse_unknown) {
  while (tr_bytes_available(tr, channel) != 0)
    if (error_stack* e = ReadRecord(array, tr, channel, refuse_unknown)) return e;
  return nullptr;
}

// The size is asked for first because it fixes the buffer and also goes on the wire ahead of the
// record. It counts the record alone, without its own four bytes.
error_stack* bp_settings_array_write_record(bv_transact* tr, uint32_t channel, const bp_setting_t& value) {
  uint32_t size = bp_setting_serialized_size(value);
  std::vector<uint8_t> bytes(size);
  uint8_t* position = bytes.data();
  bp_setting_serialize(value, &position);
  if (error_stack* e = tr_write_u32_e(tr, channel, size)) return e;
  return tr_write_e(tr, channel, bytes.data(), size);
}

// Callback for bp_settings_parse_text, whose untyped target is the array being filled. It cannot
// report an error: a number that is not an integer setting stops the process in the setter.
error_stack* IntReceiver(void* target, uint32_t n, int64_t value) {
  bp_settings_array_set_int(static_cast<bp_settings_array_t*>(target), n, value);
  return nullptr;
}

// Counterpart of IntReceiver for text values; a text that is too long comes back as an error and
// is handed on to the parser.
error_stack* StringReceiver(void* target, uint32_t n, const char* text) {
  return bp_settings_array_set_text(static_cast<bp_settings_array_t*>(target), n, text);
}

}  // namespace

void bp_settings_array_check(const bp_settings_array_t* array) {
  // Null has to be ruled out first, because the next two lines read through the pointer.
  if (array == nullptr) BV_FAIL("Settings array must not be null.");
  if (array->magic1 != 0x664B4441) BV_FAIL("Settings array mag1.");
  if (array->magic2 != 0x37D941D0) BV_FAIL("Settings array mag2.");
}

bp_settings_array_t* bp_settings_array_create() { return new bp_settings_array_t; }

// Null stops the process here, unlike a plain delete, because the array is checked first.
void bp_settings_array_destroy(bp_settings_array_t* array) {
  bp_settings_array_check(array);
  // Both words become their bitwise complements, which the check rejects.
  array->magic1 = 0x99B4BBBE;
  array->magic2 = 0xC826BE2F;
  delete array;
}

uint32_t bp_settings_array_count(const bp_settings_array_t* array) {
  bp_settings_array_check(array);
  return static_cast<uint32_t>(array->values.size());
}

bool bp_settings_array_has(const bp_settings_array_t* array, uint32_t n) {
  bp_settings_array_check(array);
  return array->values.count(n) != 0;
}

void bp_settings_array_set_int(bp_settings_array_t* array, uint32_t n, int64_t value) {
  bp_settings_array_check(array);
  // Only the kind of the setting is tested. Whether the number suits the setting is not judged
  // here.
  if (!bp_settings_is_integer(n)) BV_FAIL("Settings field must be an integer.");
  array->values[n] = IntegerValue(n, value);
}

error_stack* bp_settings_array_set_text(bp_settings_array_t* array, uint32_t n, const char* text) {
  bp_settings_array_check(array);
  if (bp_settings_is_integer(n)) {
    int64_t value = 0;
    bool ignored = false;
    if (error_stack* e = bp_settings_parse_value(n, text, &value, &ignored)) return e;
    // When the parser marks the value as ignored, the array is left as it was, including any
    // earlier value for n, and the call still succeeds.
    if (!ignored) bp_settings_array_set_int(array, n, value);
    return nullptr;
  }
  // The terminating null is counted, so 4095 characters need 4096 bytes and pass, while 4096
  // characters need 4097 and are refused.
  std::string::size_type needed = std::char_traits<char>::length(text) + 1;
  if (needed > BP_SETTING_STRING_MAX + 1) {
    error_stack* e = errstack_create(BP_ERR_INVALID_ARGUMENT, "Value requires %lu bytes, maximum is %d.",
                                     static_cast<unsigned long>(needed), static_cast<int>(BP_SETTING_STRING_MAX + 1));
    errstack_add(e, "Error setting %s", bp_settings_name(n));
    return e;
  }
  bp_setting_t v;
  v.number = n;
  v.type = BP_SETTING_TYPE_STRING;
  v.text = text;
  array->values[n] = std::move(v);
  return nullptr;
}

int64_t bp_settings_array_get_int(const bp_settings_array_t* array, uint32_t n) {
  bp_settings_array_check(array);
  if (!bp_settings_is_integer(n)) BV_FAIL("Settings field must be an integer.");
  auto it = array->values.find(n);
  // An absent value and a stored 0 look the same to the caller; bp_settings_array_has tells them
  // apart.
  if (it == array->values.end()) return 0;
  // The test above looks only at the setting number, so the type of the stored value is checked
  // separately before its integer is read.
  if (it->second.type != BP_SETTING_TYPE_INTEGER) BV_FAIL("Must be an integer setting.");
  return it->second.integer;
}

const char* bp_settings_array_get_string(const bp_settings_array_t* array, uint32_t n) {
  bp_settings_array_check(array);
  if (!bp_settings_is_string(n)) BV_FAIL("Settings field must be a string.");
  auto it = array->values.find(n);
  if (it == array->values.end()) return nullptr;
  if (it->second.type != BP_SETTING_TYPE_STRING) BV_FAIL("Must be a string setting.");
  // Points into the string held by the map. Adding or removing other settings does not move it,
  // but replacing or removing this one, or destroying the array, ends its life.
  return it->second.text.c_str();
}

void bp_settings_array_fill(bp_settings_array_t* array, const bp_settings_t* settings) {
  bp_settings_array_check(array);
  // Replaces whatever the array held for these numbers. Starting from an empty array, this gives
  // exactly the full set that bp_settings_array_write demands.
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n) array->values[n] = bp_settings_value(settings, n);
}

error_stack* bp_settings_array_apply(const bp_settings_array_t* array, bp_settings_t* settings) {
  bp_settings_array_check(array);
  for (const auto& [n, value] : array->values) {
    // Such numbers can come from the report readers, which keep settings of a newer peer.
    if (n >= BP_SETTINGS_COUNT) continue;
    error_stack* e = nullptr;
    // The kind is tested again because the complete-form reader stores its compact values without
    // looking up their settings.
    if (!KindMatches(value))
      e = WrongKind(n);
    else if (value.type == BP_SETTING_TYPE_INTEGER)
      bp_settings_set_int(settings, n, value.integer);
    else
      e = bp_settings_set_string(settings, n, value.text.c_str());
    if (e != nullptr) {
      errstack_add(e, "Error applying settings array to settings object.");
      return e;
    }
  }
  return nullptr;
}

error_stack* bp_settings_array_check_known(const bp_settings_array_t* array, uint32_t server_count) {
  bp_settings_array_check(array);
  if (server_count == 0xFFFFFFFF) return nullptr;
  std::string names;
  for (const auto& entry : array->values) {
    // A server with server_count settings is taken to know numbers 0 to server_count - 1. With
    // 176, setting 41 passes while 186 and 190 are listed.
    if (entry.first < server_count) continue;
    if (!names.empty()) names += ", ";
    // Numbers beyond this program's own table have no name to look up, so their digits are printed
    // instead.
    names += entry.first < BP_SETTINGS_COUNT ? bp_settings_name(entry.first) : std::to_string(entry.first);
  }
  if (names.empty()) return nullptr;
  return errstack_create(BP_ERR_UNKNOWN_SETTINGS, "The following settings are not recognized by the server: %s.",
                         names.c_str());
}

void bp_settings_array_drop_create_time(bp_settings_array_t* array, bv_log* log) {
  bp_settings_array_check(array);
  for (auto it = array->values.begin(); it != array->values.end();) {
    // The range test guards the lookup, so settings unknown to this program are kept.
    if (it->first < BP_SETTINGS_COUNT && bp_settings_is_create_time(it->first)) {
      BP_LOG(log, LOG_NOTICE, "%s has been ignored.", bp_settings_name(it->first));
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns and steps
      // forward itself only when nothing was removed.
      it = array->values.erase(it);
    } else {
      ++it;
    }
  }
}

error_stack* bp_settings_array_parse_text(bp_settings_array_t* array, const char* text) {
  bp_settings_array_check(array);
  // Each parsed value reaches the array at once through one of the two receivers, so values
  // delivered before an error remain.
  return bp_settings_parse_text(text, array, IntReceiver, StringReceiver);
}

error_stack* bp_settings_array_to_transaction(const bp_settings_array_t* array, bv_transact* tr) {
  bp_settings_array_check(array);
  uint32_t compact = 0;
  // The three compact channels start with the number of values, so these must be counted before
  // any pair is written.
  for (const auto& entry : array->values)
    if (entry.first < BP_SETTINGS_COUNT_V1) ++compact;
  for (uint32_t channel : {kChannelCount, kChannelNumbers, kChannelValues})
    if (error_stack* e = tr_write_u32_e(tr, channel, compact)) return e;
  for (const auto& [n, value] : array->values) {
    error_stack* e = nullptr;
    if (n < BP_SETTINGS_COUNT_V1) {
      if (value.type != BP_SETTING_TYPE_INTEGER) BV_FAIL("Must be an integer setting.");
      // Number and value go to separate channels in the same pass, which keeps the n-th number
      // matched with the n-th value.
      e = tr_write_u64_e(tr, kChannelNumbers, n);
      if (e == nullptr) e = tr_write_u64_e(tr, kChannelValues, static_cast<uint64_t>(value.integer));
    } else {
      e = bp_settings_array_write_record(tr, kChannelRecords, value);
    }
    if (e != nullptr) return e;
  }
  return nullptr;
}

error_stack* bp_settings_array_from_transaction(bp_settings_array_t* array, bv_transact* tr) {
  bp_settings_array_check(array);
  uint32_t counts[3] = {0, 0, 0};
  const uint32_t channels[3] = {kChannelCount, kChannelNumbers, kChannelValues};
  for (int i = 0; i < 3; ++i)
    if (error_stack* e = tr_read_u32_e(tr, channels[i], &counts[i])) return e;
  // The counts must agree before any pair is read, since one loop limit then serves both channels.
  if (counts[0] != counts[1] || counts[1] != counts[2])
    return errstack_create(BP_ERR_INVALID_ARGUMENT,
                           "SetSettings transaction pre-v128 setting count (%u), field count (%u) and value count "
                           "(%u) do not all match.",
                           counts[0], counts[1], counts[2]);
  if (counts[1] > BP_SETTINGS_COUNT_V1)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "SetSettings pre-v128 setting count (%u)must be no more than %u.",
                           counts[1], BP_SETTINGS_COUNT_V1);
  for (uint32_t i = 0; i < counts[1]; ++i) {
    uint64_t number = 0;
    uint64_t value = 0;
    if (error_stack* e = tr_read_u64_e(tr, kChannelNumbers, &number)) return e;
    if (error_stack* e = tr_read_u64_e(tr, kChannelValues, &value)) return e;
    // A number is refused whole rather than cut to 32 bits, which would
    // change some other setting.
    if (number >= BP_SETTINGS_COUNT) return OutOfRange(number);
    uint32_t n = static_cast<uint32_t>(number);
    // The compact channels also accept an integer setting numbered from BP_SETTINGS_COUNT_V1 up,
    // although bp_settings_array_to_transaction sends those as records.
    if (!bp_settings_is_integer(n)) return WrongKind(n);
    array->values[n] = IntegerValue(n, static_cast<int64_t>(value));
  }
  // This is a request to change settings, so a record for an unknown number is refused rather than
  // kept.
  return ReadRecords(array, tr, kChannelRecords, true);
}

error_stack* bp_settings_array_write(const bp_settings_array_t* array, bv_transact* tr, uint32_t channel) {
  bp_settings_array_check(array);
  if (array->values.empty()) return tr_write_u32_e(tr, channel, 0);
  // Compact values travel without their numbers, so a gap would shift every later value onto the
  // wrong setting. The first missing setting is named.
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n)
    if (array->values.count(n) == 0) BV_FAIL("Settings array must contain a value for %s.", bp_settings_name(n));
  // All known numbers are present by now, so a different size means the array also holds numbers
  // from BP_SETTINGS_COUNT up, which this form has no place for.
  if (array->values.size() != BP_SETTINGS_COUNT) BV_FAIL("Settings array must contain every setting, or no settings.");
  if (error_stack* e = tr_write_u32_e(tr, channel, BP_SETTINGS_COUNT_V1)) return e;
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT_V1; ++n) {
    const bp_setting_t& value = array->values.at(n);
    if (value.type != BP_SETTING_TYPE_INTEGER) BV_FAIL("Must be an integer setting.");
    if (error_stack* e = tr_write_u64_e(tr, channel, static_cast<uint64_t>(value.integer))) return e;
  }
  for (uint32_t n = BP_SETTINGS_COUNT_V1; n < BP_SETTINGS_COUNT; ++n)
    if (error_stack* e = bp_settings_array_write_record(tr, channel, array->values.at(n))) return e;
  return nullptr;
}

error_stack* bp_settings_array_read(bp_settings_array_t* array, bv_transact* tr, uint32_t channel) {
  bp_settings_array_check(array);
  uint32_t n = 0;
  if (error_stack* e = tr_read_u32_e(tr, channel, &n)) return e;
  // Fewer values than the maximum are accepted, and they fill the settings from 0 upward. A larger
  // count would run into numbers that travel as records.
  if (n > BP_SETTINGS_COUNT_V1)
    return errstack_create(BP_ERR_NETWORK_ARGUMENT, "Maximum number of old-style settings is %u ,got %u.",
                           BP_SETTINGS_COUNT_V1, n);
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t value = 0;
    if (error_stack* e = tr_read_u64_e(tr, channel, &value)) return e;
    // The position in the list is the setting number; the cast restores the sign that the writer's
    // cast to unsigned carried over as plain bits.
    array->values[i] = IntegerValue(i, static_cast<int64_t>(value));
  }
  return ReadRecords(array, tr, channel, false);
}

// For a channel that holds records alone, with no compact count in front; unknown numbers are kept
// as in the complete form.
error_stack* bp_settings_array_read_records(bp_settings_array_t* array, bv_transact* tr, uint32_t channel) {
  bp_settings_array_check(array);
  return ReadRecords(array, tr, channel, false);
}
