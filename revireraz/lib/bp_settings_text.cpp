/*
 * Converts settings between text and the settings object. Entries are read from a marked block by
 * TextReader, which hands each key and value to bp_settings_read_entries; integer texts go through
 * bp_settings_parse_value and string texts are unquoted, and a receiver callback then stores the
 * result. The text form in the definition table selects the conversion in both directions, so
 * bp_settings_parse_value and bp_settings_value_text must agree on names and special values.
 * Reader failures come back as error stacks with code 9. The rest builds on the written forms: the
 * change log, the upgrade record and the creator text.
 */
#include "revireraz/lib/bp_settings_text.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_bitmap_compress.h"
#include "lib_brisvane_c/bv_cache.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/bv_string_helpers.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/parse_name_value.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/version.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_option_lists.h"
#include "revireraz/lib/bp_scrub_types.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_table.h"
#include "revireraz/lib/bp_settings_verify.h"

namespace {

// Error code that the readers put on their failures, replacing whatever code a parser, receiver or
// file load supplied.
constexpr int32_t kBadSettings = 9;

// One row of a name table. value_of compares names without regard to case, while name_of returns
// the spelling given here, so that spelling is the one written out.
struct Name {
  const char* name;
  int64_t value;
};

constexpr Name kTagNames[] = {{"Hash", 0}, {"HashOfHashes", 1}, {"Sequence", 2}};
constexpr Name kBitmapCoderNames[] = {{"None", 0}, {"RLC", 1}, {"Varnel", 2}, {"Null", 3}};
constexpr Name kCacheModeNames[] = {{"Disk", 0}, {"Hybrid", 1}, {"Memory", 2}, {"Compact", 3}, {"Extended", 4}};
constexpr Name kSiftNames[] = {{"Even", 1},  {"Random", 2},     {"FIFO", 3},
                               {"Empty", 4}, {"ClusterAge", 5}, {"LRU", 6}};
constexpr Name kPoolNames[] = {{"Normal", 0}, {"Analysis", 1}};

// Linear search by name; a miss returns false and leaves *value as it was. The array reference
// lets the compiler deduce the table size, so adding a row needs no count to be updated.
template <size_t N>
bool value_of(const Name (&names)[N], const char* text, int64_t* value) {
  for (const auto& n : names) {
    if (strcasecmp(n.name, text) == 0) {
      *value = n.value;
      return true;
    }
  }
  return false;
}

// The reverse search. A value outside the table yields the caller's unknown text rather than null,
// so the result can be assigned to a std::string directly.
template <size_t N>
const char* name_of(const Name (&names)[N], int64_t value, const char* unknown) {
  for (const auto& n : names)
    if (n.value == value) return n.name;
  return unknown;
}

// The returned std::string holds its own copy of the characters, so nothing refers to the local
// buffer after the return.
std::string size_text(int64_t value) {
  char buffer[MISC_TEXT_SIZE];
  return misc_long_to_unit_text(value, buffer);
}

// A parser's complaint becomes the message; the code is the reader's.
error_stack* complaint(const char* text) { return text ? errstack_create(kBadSettings, "%s", text) : nullptr; }

// Both parsers report failure as a message, with null for success, which complaint turns into an
// error stack or null.
error_stack* parse_number(const char* text, int64_t* value) { return complaint(bv_string_to_i64(text, value)); }
error_stack* parse_size(const char* text, int64_t* value) { return complaint(misc_text_to_signed_size(text, value)); }

// Keeps the code of a list parser's failure as the reader's.
error_stack* as_bad_settings(error_stack* es) {
  if (es) errstack_set_code(es, kBadSettings);
  return es;
}

}  // namespace

// 12 is the answer for null as well as for an unrecognised name, and bp_settings_parse_value tests
// for exactly that number to refuse the text. Changing it here alone would let unknown names
// through as values.
int64_t bp_settings_hash_value_from_name(const char* text) {
  if (text == nullptr) return 12;
  if (strcasecmp(text, "md5") == 0) return 0;
  if (strcasecmp(text, "sha1") == 0) return 1;
  if (strcasecmp(text, "sha256") == 0) return 11;
  return 12;
}

const char* bp_settings_sift_method_name(int64_t value) { return name_of(kSiftNames, value, "Unknown."); }

// Value 2 is handled apart from kPoolNames because that table also drives reading. An object
// holding 2 therefore shows as "S3", while the text "S3" is refused by bp_settings_parse_value.
const char* bp_settings_pool_type_name(int64_t value) {
  if (value == 2) return "S3";
  return name_of(kPoolNames, value, "Unknown.");
}

const char* bp_settings_index_cache_mode_name(int64_t value) { return name_of(kCacheModeNames, value, "Unknown"); }

// Works on a local v and stores it only after the chosen parser succeeds, so a failure leaves
// *value untouched. The caller must look at ignored before using the value: a retired setting can
// return success without *value having been written.
error_stack* bp_settings_parse_value(uint32_t n, const char* text, int64_t* value, bool* ignored) {
  bp_settings_expect_integer(n);
  const bp_setting_definition& def = bp_settings_definition(n);
  if (ignored) *ignored = false;
  // Null is treated as an empty text, so the comparisons and parsers below are given a string.
  if (text == nullptr) text = "";
  int64_t v = 0;
  error_stack* es = nullptr;
  // The special name is tried before the form's own parser, since a number or size parser is not
  // meant to know such words. For setting 20 "unlimited" gives 0, while for setting 112 the same
  // word gives -1; the definition decides.
  if (def.special_name && strcasecmp(def.special_name, text) == 0) {
    *value = def.special_value;
    return nullptr;
  }
  switch (def.text_form) {
    case BP_SETTING_TEXT_NONE:
      // Only a deprecated setting may lack a text form. An active one without a form means the
      // definition table contradicts itself, which is treated as a broken invariant and not as bad
      // input.
      if (!def.deprecated) BV_FAIL("Setting field \"%s\" is active, should be deprecated.", def.key);
      low_log_print(BV_LOG_WARNING, low_log_library_identity(),
                    "The %s setting has been deprecated. The setting no longer has an effect.", def.key);
      // Success with nothing stored: the old key is still accepted in a settings text, but no
      // receiver is called for it.
      if (ignored) *ignored = true;
      return nullptr;
    case BP_SETTING_TEXT_REFUSED:
      // The key is known but may not be given in a text, so this is an ordinary input error and
      // not a failed invariant.
      return bp_error_create_bad_settings("%s is not a run time setting.", def.key);
    case BP_SETTING_TEXT_NUMBER:
      es = parse_number(text, &v);
      break;
    case BP_SETTING_TEXT_SIZE:
      es = parse_size(text, &v);
      break;
    case BP_SETTING_TEXT_SWITCH:
      if (strcasecmp(text, "Enabled") == 0)
        v = 1;
      else if (strcasecmp(text, "Disabled") == 0)
        v = 0;
      else
        es = bp_error_create_bad_settings("Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".", def.key);
      break;
    case BP_SETTING_TEXT_TIME:
      es = complaint(misc_text_to_seconds(text, &v));
      break;
    case BP_SETTING_TEXT_PARSER_NAME:
      v = bp_settings_parser_key_by_name(text);
      if (v == BP_PARSER_KEY_NONE) es = bp_error_create_bad_settings("Unknown blocklet parser.");
      break;
    case BP_SETTING_TEXT_COMPRESSION_NAME: {
      // Two separate refusals: a name that is not known at all, such as "zip", and one that is
      // known but not usable here, such as "lz". The range test comes first so that only known
      // algorithm numbers are asked about.
      uint32_t algorithm = bv_compress_algorithm_from_name(text);
      if (algorithm >= BV_COMPRESS_UNKNOWN)
        es = bp_error_create_bad_settings("Unknown compression function.");
      else if (!bv_compress_algorithm_is_usable(algorithm))
        es = bp_error_create_bad_settings("Unsupported compression function \"%s\".", text);
      v = algorithm;
      break;
    }
    case BP_SETTING_TEXT_HASH_NAME:
      v = bp_settings_hash_value_from_name(text);
      if (v == 12) es = bp_error_create_bad_settings("Unknown hash function.");
      break;
    case BP_SETTING_TEXT_TAG_NAME:
      if (!value_of(kTagNames, text, &v))
        es = bp_error_create_bad_settings("Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\".");
      break;
    case BP_SETTING_TEXT_BITMAP_CODER_NAME:
      if (!value_of(kBitmapCoderNames, text, &v))
        es = bp_error_create_bad_settings("Unknown bitmap compression function.");
      break;
    case BP_SETTING_TEXT_CACHE_MODE_NAME:
      if (!value_of(kCacheModeNames, text, &v)) es = bp_error_create_bad_settings("Unknown index cache mode.");
      break;
    case BP_SETTING_TEXT_SIFT_NAME:
      if (!value_of(kSiftNames, text, &v)) es = bp_error_create_bad_settings("Unknown index sift method.");
      break;
    case BP_SETTING_TEXT_POOL_TYPE_NAME:
      if (!value_of(kPoolNames, text, &v))
        es = bp_error_create_bad_settings("Pool type must be one of \"Normal\" or \"Analysis\".");
      break;
    case BP_SETTING_TEXT_AGING_NAME: {
      // Agings run from 0 to 2, so a larger result is how an unrecognised name shows itself. The
      // write side uses the same bound.
      uint32_t aging = bv_cache_aging_from_text(text);
      if (aging > 2) es = bp_error_create_bad_settings("Invalid cluster cache aging algorithm");
      v = aging;
      break;
    }
    case BP_SETTING_TEXT_FILTER_LIST:
      es = as_bad_settings(bp_filter_options_parse(text, &v));
      break;
    case BP_SETTING_TEXT_OPERATION_LIST:
      es = bp_blob_budget_operations_parse(text, &v);
      break;
    case BP_SETTING_TEXT_SCRUB_LIST: {
      // The scrub parser fills an unsigned mask, while settings hold signed 64-bit integers, hence
      // the separate variable and the cast.
      uint64_t mask = 0;
      es = bp_verify_scrub_types_parse(text, &mask);
      v = static_cast<int64_t>(mask);
      break;
    }
    case BP_SETTING_TEXT_QUOTED:
      // String settings do not belong here; bp_settings_read_entries separates them with
      // bp_settings_is_string before calling.
      BV_FAIL("Expected an integer settings field, not %u.", n);
      return nullptr;
  }
  if (es) return es;
  // Retired settings that still have a reading: the value is checked and
  // then dropped.
  if (def.text_ignored && ignored) *ignored = true;
  *value = v;
  return nullptr;
}

// Picks the form first, then tries the special name, then formats by form. Values that no name
// covers still get some text, such as "Unknown" or the plain number, because this also serves the
// change log, which may have to show values that verification would refuse.
bool bp_settings_value_text(uint32_t n, int64_t v, std::string* text) {
  bp_settings_expect_integer(n);
  const bp_setting_definition& def = bp_settings_definition(n);
  bp_setting_text_form form = def.text_form;
  // A deprecated setting is written by its written_as form and not by the form used for reading.
  // Without such a form it counts as never written, and *text keeps its content.
  if (def.deprecated) {
    if (def.written_as == BP_SETTING_TEXT_NONE) return false;
    form = def.written_as;
  }
  // Decides which values the special name stands for, which can be a whole range. A size whose
  // special value is -1 shows the name for any negative number, and a size with "Unlimited" at 0
  // shows it for 0 and below, so -3 in setting 20 is "Unlimited". Otherwise the match is exact:
  // "Disabled" at 0 covers 0 alone, and setting 190 holding -2 is written as "-2".
  if (def.special_name) {
    bool special = false;
    // Setting 140 is read as a number, so the size rules below would not apply to it; this branch
    // makes each negative value show the special name, for example -5 as "Unlimited".
    if (n == 140)
      special = v < 0;
    else if (def.special_value == -1 && form == BP_SETTING_TEXT_SIZE)
      special = v < 0;
    else if (def.special_value == 0 && form == BP_SETTING_TEXT_SIZE && strcmp(def.special_name, "Unlimited") == 0)
      special = v <= 0;
    else
      special = v == def.special_value;
    if (special) {
      *text = def.special_name;
      return true;
    }
  }
  char buffer[MISC_TEXT_SIZE];
  switch (form) {
    case BP_SETTING_TEXT_NONE:
      return false;
    case BP_SETTING_TEXT_REFUSED:
      BV_FAIL("Unknown setting field.");
      return false;
    case BP_SETTING_TEXT_QUOTED:
      BV_FAIL("Expected an integer settings field, not %u.", n);
      return false;
    case BP_SETTING_TEXT_NUMBER:
      *text = std::to_string(v);
      return true;
    case BP_SETTING_TEXT_SIZE:
      *text = size_text(v);
      return true;
    case BP_SETTING_TEXT_SWITCH:
      *text = v == 1 ? "Enabled" : "Disabled";
      return true;
    case BP_SETTING_TEXT_TIME:
      *text = misc_seconds_to_text(v, buffer);
      return true;
    case BP_SETTING_TEXT_PARSER_NAME: {
      const char* name = bp_settings_parser_name(v);
      *text = name ? name : "Unknown";
      return true;
    }
    case BP_SETTING_TEXT_COMPRESSION_NAME: {
      // The range is checked on the 64-bit value before it is narrowed, so a negative or huge
      // value cannot wrap onto a valid algorithm number. A number inside the range may still have
      // no name, as with 5, and then shows as "Unknown" too.
      const char* name = v >= 0 && v < BV_COMPRESS_UNKNOWN ? bv_compress_algorithm_short_name(static_cast<uint32_t>(v)) : nullptr;
      *text = name ? name : "Unknown";
      return true;
    }
    case BP_SETTING_TEXT_HASH_NAME: {
      // The setting's value is first translated to a signature id, because the two numberings
      // differ. Id 25 stands for a value without a hash function and must not reach
      // signature_nickname_of.
      uint32_t signature = bp_settings_hash_function_id(v);
      *text = signature == 25 ? "Unknown" : signature_nickname_of(signature);
      return true;
    }
    case BP_SETTING_TEXT_TAG_NAME:
      *text = name_of(kTagNames, v, "Unknown");
      return true;
    // A value that does not fit 32 bits is shown as "None" without being cast; one that fits is
    // left to bitmap_compression_name, which also answers "None" for 7.
    case BP_SETTING_TEXT_BITMAP_CODER_NAME:
      *text = v >= 0 && v <= UINT32_MAX ? bitmap_compression_name(static_cast<uint32_t>(v)) : "None";
      return true;
    case BP_SETTING_TEXT_CACHE_MODE_NAME:
      *text = bp_settings_index_cache_mode_name(v);
      return true;
    case BP_SETTING_TEXT_SIFT_NAME:
      *text = bp_settings_sift_method_name(v);
      return true;
    case BP_SETTING_TEXT_POOL_TYPE_NAME:
      *text = bp_settings_pool_type_name(v);
      return true;
    case BP_SETTING_TEXT_AGING_NAME:
      // Values no aging has (refused by verification) show as numbers
      // rather than stop the process.
      *text = v >= 0 && v <= 2 ? bv_cache_aging_text(static_cast<uint32_t>(v)) : std::to_string(v);
      return true;
    case BP_SETTING_TEXT_FILTER_LIST:
      *text = bp_filter_options_text(v);
      return true;
    case BP_SETTING_TEXT_OPERATION_LIST:
      *text = bp_blob_budget_operations_text(v);
      return true;
    case BP_SETTING_TEXT_SCRUB_LIST:
      // A mask with unknown bits shows as a number rather than stop the
      // process.
      *text = static_cast<uint64_t>(v) <= BP_VERIFY_SCRUB_ALL ? bp_verify_scrub_types_format(static_cast<uint64_t>(v))
                                                              : std::to_string(v);
      return true;
  }
  // Each case above returns, so only a form outside the listed enumerators gets here; it is
  // reported as not written.
  return false;
}

void bp_settings_write_text(const bp_settings_t* settings, uint32_t, rope*) { bp_settings_check(settings); }

namespace {

// Name lookup handed to the name/value parser. The negative "not found" answer becomes
// PNV_UNKNOWN, which bp_settings_read_entries turns into a message with the name and line.
uint64_t settings_key(const char* name) {
  int64_t n = bp_settings_number_from_name(name);
  return n < 0 ? PNV_UNKNOWN : static_cast<uint64_t>(n);
}

// Overwrites the code and keeps the message lines; null, meaning success, passes through. A
// receiver that fails with code 8 is thus reported to the caller as 9.
error_stack* with_bad_settings_code(error_stack* es) {
  if (es) errstack_set_code(es, kBadSettings);
  return es;
}

// Owns the input stream and the name/value parser over one text.
class TextReader {
 public:
  // The stream must exist and have its bytes before the parser is built over it. Callers keep the
  // text alive for as long as the reader.
  TextReader(const char* bytes, uint64_t length) : input_(is_create()) {
    is_attach_bytes(input_, bytes, length);
    parser_ = parse_name_value_create(input_, settings_key, BP_SETTINGS_COUNT);
  }
  // Released in the reverse order of creation, so the parser never outlives the stream it was
  // built on.
  ~TextReader() {
    parse_name_value_destroy(parser_);
    is_destroy(input_);
  }
  // Copying is disabled because a copy would hold the same two raw pointers and destroy them a
  // second time.
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Begin marker, entries, end marker, then only blanks and comments.
  error_stack* read(void* target, bp_settings_int_receiver on_int, bp_settings_string_receiver on_string,
                    const char* trailing_message) {
    // Each step runs only if the ones before it succeeded, so the first error is the one reported.
    // bp_settings_read_entries stops in front of the '=' without consuming it, which leaves the
    // whole end marker for the next step to match.
    error_stack* es = parse_name_value_expect_text(input_, BP_SETTINGS_TEXT_BEGIN, true);
    if (!es) es = bp_settings_read_entries(parser_, target, on_int, on_string);
    if (!es) es = parse_name_value_expect_text(input_, BP_SETTINGS_TEXT_END, true);
    if (!es) {
      // Trailing blanks and comments are allowed, so they are skipped before testing for the end.
      // trailing_message is used as a format and must contain exactly one %lu, for the line
      // number.
      parse_name_value_skip_comments(input_);
      if (!is_at_end(input_))
        es = errstack_create(kBadSettings, trailing_message, static_cast<unsigned long>(is_line_number(input_)));
    }
    return with_bad_settings_code(es);
  }

  // Line on which setting n was read, or 0 when the text did not name it. Meaningful only after
  // read, since the parser learns the lines while reading tuples.
  uint64_t line_of(uint32_t n) const { return parse_name_value_lookup(parser_, n); }

 private:
  i_stream* input_;
  parse_name_value* parser_;
};

// Default receivers for a settings object; target must be the bp_settings_t given to the reader.
// Storing an integer reports no error, while storing a string may fail, and that failure ends the
// reading.
error_stack* object_int_receiver(void* target, uint32_t n, int64_t value) {
  bp_settings_set_int(static_cast<bp_settings_t*>(target), n, value);
  return nullptr;
}

error_stack* object_string_receiver(void* target, uint32_t n, const char* text) {
  return bp_settings_set_string(static_cast<bp_settings_t*>(target), n, text);
}

}  // namespace

// Loops until a line starts with '=', the input breaks the grammar, or a value or receiver fails.
// Entries are delivered one at a time as they are read, so those before a failure have already
// reached the target.
error_stack* bp_settings_read_entries(parse_name_value* parser, void* target, bp_settings_int_receiver on_int,
                                      bp_settings_string_receiver on_string) {
  i_stream* input = parse_name_value_input(parser);
  rope* name = rope_create_from_text(nullptr);
  rope* value = rope_create_from_text(nullptr);
  error_stack* es = nullptr;
  while (es == nullptr) {
    parse_name_value_skip_comments(input);
    // The end test comes first because there is no current character at the end of the input. A
    // text that ends without a marker falls through to the tuple read, which reports the missing
    // name and value.
    if (!is_at_end(input) && is_current_char(input) == '=') break;
    uint64_t key = PNV_UNKNOWN;
    es = parse_name_value_read_tuple(parser, name, value, &key);
    if (es) break;
    if (key == PNV_UNKNOWN) {
      es = errstack_create(kBadSettings, "Unknown setting \"%s\" on line %lu.", rope_data_const(name),
                           static_cast<unsigned long>(is_line_number(input)));
      break;
    }
    auto n = static_cast<uint32_t>(key);
    // Only string settings are unquoted; integer texts go to their parser as written, so quotes
    // around a number are not removed.
    if (bp_settings_is_string(n)) {
      std::string text = bv::string::unquote(rope_data_const(value));
      es = on_string(target, n, text.c_str());
    } else {
      int64_t v = 0;
      // A retired setting comes back as success with ignored set. Skipping the receiver then keeps
      // the target's present value from being replaced.
      bool ignored = false;
      es = bp_settings_parse_value(n, rope_data_const(value), &v, &ignored);
      if (!es && !ignored) es = on_int(target, n, v);
    }
  }
  // Every way out of the loop leads here, so both ropes are released on success and failure alike.
  rope_destroy(name);
  rope_destroy(value);
  return with_bad_settings_code(es);
}

error_stack* bp_settings_parse_text(const char* text, void* target, bp_settings_int_receiver on_int,
                                    bp_settings_string_receiver on_string) {
  if (text == nullptr) text = "";
  TextReader reader(text, strlen(text));
  return reader.read(target, on_int, on_string, "Expecting EOF on line %lu.");
}

// Unlike bp_settings_parse_file_text, this neither resets nor validates, so the caller decides
// when the combined values are checked.
error_stack* bp_settings_parse_text_into(const char* text, bp_settings_t* settings) {
  bp_settings_check(settings);
  return bp_settings_parse_text(text, settings, object_int_receiver, object_string_receiver);
}

error_stack* bp_settings_parse_file_text(const rope* text, bp_settings_t* settings, uint32_t* failing_number,
                                         uint64_t* line) {
  // The reset comes before parsing, so after a failed read the object holds defaults plus the
  // entries that preceded the error, and its former values are gone.
  bp_settings_reset(settings);
  if (failing_number) *failing_number = BP_SETTINGS_COUNT;
  if (line) *line = 0;
  TextReader reader(rope_data_const(text), rope_length(text));
  error_stack* es =
      reader.read(settings, object_int_receiver, object_string_receiver, "Expecting EOF at line %lu.");
  if (es) return es;
  // A local takes the failing number because failing_number may be null, while the line lookup
  // below needs it either way.
  uint32_t failing = BP_SETTINGS_COUNT;
  es = bp_settings_validate(settings, &failing);
  if (es == nullptr) return nullptr;
  if (failing_number) *failing_number = failing;
  // Validation works on the object and knows no lines, so the reader is asked where the failing
  // setting stood. If the text never named it, as when a default clashes with a given value, no
  // line is added and *line stays 0.
  if (uint64_t at = reader.line_of(failing)) {
    errstack_add(es, "Error at line %lu.", static_cast<unsigned long>(at));
    if (line) *line = at;
  }
  return with_bad_settings_code(es);
}

// Loading comes before any change to the object: if the file cannot be read, the settings keep
// their values, because the reset happens inside bp_settings_parse_file_text. The failing number
// and line are dropped here, but the message still carries the line.
error_stack* bp_settings_read_file(bp_settings_t* settings, const char* path) {
  bp_settings_check(settings);
  rope* text = rope_create_from_text(nullptr);
  error_stack* es = file_load(path, FILE_TEXT, text);
  if (es == nullptr) {
    uint32_t failing = 0;
    uint64_t line = 0;
    es = bp_settings_parse_file_text(text, settings, &failing, &line);
  }
  rope_destroy(text);
  return with_bad_settings_code(es);
}

namespace {

bp_program_stamp stamp_of_creator(const bp_settings_t* s) {
  return {bp_settings_get_creator_version(s), bp_settings_get_creator_date(s), bp_settings_get_creator_revision(s)};
}

bp_program_stamp stamp_of_upgrader(const bp_settings_t* s) {
  return {bp_settings_get_upgrader_version(s), bp_settings_get_upgrader_date(s), bp_settings_get_upgrader_revision(s)};
}

// The upper bound is tested before the cast; otherwise the high bits would be lost and an invalid
// version could turn into a valid one.
bool valid_version(uint64_t version) {
  return version <= UINT32_MAX && version_is_valid(static_cast<bv_version_t>(version));
}

std::string stamp_text(const bp_program_stamp& stamp) {
  char text[BP_VERSION_TEXT_SIZE];
  return bp_format_version(stamp.version, stamp.date, stamp.revision, text);
}

// The text of value n of an object for the change log.
std::string shown_value(const bp_settings_t* s, uint32_t n) {
  const bp_setting_t& value = bp_settings_value(s, n);
  // Quoting makes an empty string visible in the log as a pair of quotes and marks where each
  // value begins and ends.
  if (value.type == BP_SETTING_TYPE_STRING) return bv::string::quote(value.text);
  // Setting 128 has the refused form, for which bp_settings_value_text fails hard. Testing the
  // number first means the function is not called for it.
  std::string text;
  // Settings without a text form show their number.
  if (n == 128 || !bp_settings_value_text(n, value.integer, &text)) text = std::to_string(value.integer);
  return text;
}

}  // namespace

void bp_settings_log_changes(const bp_settings_t* old_settings, const bp_settings_t* new_settings, bv_log* log) {
  bp_settings_check(old_settings);
  bp_settings_check(new_settings);
  // Counts in a pass of its own because the total is logged ahead of the individual changes. Both
  // passes must use the same comparison, or the total would not match the lines that follow.
  uint32_t changed = 0;
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n)
    if (!bp_setting_equal(bp_settings_value(old_settings, n), bp_settings_value(new_settings, n))) ++changed;
  BV_LOG(log, BV_LOG_NOTICE, "Changed %u repository settings.", changed);
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n) {
    if (bp_setting_equal(bp_settings_value(old_settings, n), bp_settings_value(new_settings, n))) continue;
    BV_LOG(log, BV_LOG_NOTICE, "%s has changed from %s to %s.", bp_settings_name(n),
           shown_value(old_settings, n).c_str(), shown_value(new_settings, n).c_str());
  }
}

void bp_settings_record_upgrade(bp_settings_t* settings, bv_log* log, uint64_t version, uint64_t subversion) {
  bp_settings_check(settings);
  // The program being replaced is the last upgrader if there was one, and otherwise the creator;
  // an upgrader revision of 0 means no upgrade is recorded. This must be taken before
  // bp_settings_set_upgrade stores the running program as upgrader.
  bp_program_stamp previous =
      bp_settings_get_upgrader_revision(settings) != 0 ? stamp_of_upgrader(settings) : stamp_of_creator(settings);
  std::string previous_text = stamp_text(previous);
  bp_program_stamp running = bp_running_program_stamp();
  bp_settings_set_upgrade(settings, version, subversion, running, previous,
                          static_cast<uint32_t>(bv_datetime_now()));
  BV_LOG(log, BV_LOG_NOTICE, "Upgraded repository from %s to %s.", previous_text.c_str(), stamp_text(running).c_str());
}

void bp_settings_upgrade_version(bp_settings_t* settings, bv_log* log, uint64_t version) {
  bp_settings_check(settings);
  // Stops before anything is changed, since settings marked with a version above
  // BP_SETTINGS_VERSION could not be opened again by this program.
  if (version > BP_SETTINGS_VERSION) BV_FAIL("New settings version would not be readable by this application.");
  // An equal or newer object is left alone, with no record and no log line, so repeated calls with
  // the same version do nothing further.
  if (bp_settings_get_version(settings) < version) bp_settings_record_upgrade(settings, log, version, 0);
}

std::string bp_settings_creator_text(const bp_settings_t* settings) {
  bp_settings_check(settings);
  std::string text = "This Revireraz was created with ";
  bp_program_stamp creator = stamp_of_creator(settings);
  // The stamp is formatted only when version and date are both plausible; a zero or invalid
  // creator gives the "unknown older version" wording instead.
  if (creator.version != 0 && valid_version(creator.version) && bv_date_is_valid(creator.date))
    text += stamp_text(creator);
  else
    text += "an unknown older version";
  if (bp_settings_get_upgrader_revision(settings) != 0)
    text += ",\nand upgraded with " + stamp_text(stamp_of_upgrader(settings)) + ".";
  else
    text += ".";
  return text;
}
