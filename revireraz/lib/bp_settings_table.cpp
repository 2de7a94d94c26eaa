/*
 * Builds the constant settings table from the rows of the .def file and answers questions about a
 * setting by number or name. Most queries go through one range check, which reports a bad number
 * and then falls back to a deprecated integer row. Nothing here changes after compilation, so
 * calls share no mutable state.
 */
#include "revireraz/lib/bp_settings_table.h"

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/bv_string.h"

namespace {

// Puts a row's arguments into the field order of the definition struct. Scope and text forms are
// pasted onto enumerator prefixes, so a misspelt one does not compile.
#define BP_SETTING(num, key, kind, scope, dep, idef, sdef, form, sname, sval, ign, written) \
  {dep, key, BP_SETTING_SCOPE_##scope, num, sdef, idef, BP_SETTING_TEXT_##form,            \
   sname, sval, ign != 0, BP_SETTING_TEXT_##written},
constexpr bp_setting_definition kTable[] = {
#include "revireraz/lib/bp_settings_table.def"
};
#undef BP_SETTING

static_assert(sizeof(kTable) / sizeof(kTable[0]) == BP_SETTINGS_COUNT);

constexpr bool RowsNumbered() {
  for (uint32_t i = 0; i < BP_SETTINGS_COUNT; ++i)
    if (kTable[i].number != i) return false;
  return true;
}
// Lookups index the table directly by number, so a row out of place would silently describe
// another setting.
static_assert(RowsNumbered(), "row n must hold setting n");

// What a query on a number no row has sees once the assertion handler has
// returned: a deprecated integer setting, so setters drop the value.
constexpr bp_setting_definition kNoSuchSetting = {
    1, "", BP_SETTING_SCOPE_CREATE_TIME, BP_SETTINGS_COUNT, nullptr, 0, BP_SETTING_TEXT_NONE,
    nullptr, 0, true, BP_SETTING_TEXT_NONE};

// The check comes before indexing, so the number equal to the count is already refused.
const bp_setting_definition& Checked(uint64_t n) {
  if (n >= BP_SETTINGS_COUNT) {
    BV_FAIL("Settings field %lu out of range.", (unsigned long)n);
    return kNoSuchSetting;
  }
  return kTable[n];
}

}  // namespace

const bp_setting_definition& bp_settings_definition(uint64_t n) { return Checked(n); }

// Scans the rows in order, ignoring case; null or an unknown name gives -1.
int64_t bp_settings_number_from_name(const char* text) {
  if (text == nullptr) return -1;
  for (const auto& row : kTable)
    if (bv_string_equal(row.key, text, BV_STRING_IGNORE_CASE)) return row.number;
  return -1;
}

const char* bp_settings_name(uint64_t n) {
  if (n >= BP_SETTINGS_COUNT) {
    BV_FAIL("Invalid setting field value %lu was passed.", (unsigned long)n);
    return kNoSuchSetting.key;
  }
  return kTable[n].key;
}

// The kind follows from the default alone: a string setting needs a non-null string default, even
// for empty text.
bool bp_settings_is_string(uint64_t n) { return Checked(n).string_default != nullptr; }
bool bp_settings_is_integer(uint64_t n) { return Checked(n).string_default == nullptr; }

void bp_settings_expect_string(uint64_t n) {
  if (!bp_settings_is_string(n))
    BV_FAIL("Expected a string settings field, not %lu.", (unsigned long)n);
}

void bp_settings_expect_integer(uint64_t n) {
  if (!bp_settings_is_integer(n))
    BV_FAIL("Expected an integer settings field, not %lu.", (unsigned long)n);
}

bool bp_settings_is_active(uint64_t n) { return Checked(n).deprecated == 0; }

bool bp_settings_is_create_time(uint64_t n) { return Checked(n).scope == BP_SETTING_SCOPE_CREATE_TIME; }

bool bp_settings_is_changeable(uint64_t n) {
  const auto& row = Checked(n);
  // Setting 128 is refused whatever its row says.
  return row.deprecated == 0 && row.scope != BP_SETTING_SCOPE_CREATE_TIME && n != 128;
}
