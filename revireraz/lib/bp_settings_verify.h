// Settings verification: every value of a settings object is checked against
// its rule (ranges, units, dependencies between settings, features this
// build lacks) before the object is used, stored or taken over.
//
// Every failure is an error stack with code 9 and the rule's message;
// verification never changes the object. An active setting that has no rule
// is a broken invariant of the table and stops the process.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct error_stack;

// Checks setting n by its rule.
[[nodiscard]] error_stack* bp_settings_verify(const bp_settings_t* settings, uint32_t n);
// Verifies every setting in number order and returns the first failure.
// *failing_number (when given) receives its number, or the setting count
// when all pass.
[[nodiscard]] error_stack* bp_settings_validate(const bp_settings_t* settings, uint32_t* failing_number_or_null);
// "<key> setting must be between <low> and <high>." unless low <= value <= high.
[[nodiscard]] error_stack* bp_settings_check_range(const bp_settings_t* settings, uint32_t n, int64_t low,
                                                   int64_t high);
// The rule of a change from the current settings to new ones (only
// BLOBTreeMaximumSubTrees may not shrink).
[[nodiscard]] error_stack* bp_settings_check_change(const bp_settings_t* current, const bp_settings_t* next);
