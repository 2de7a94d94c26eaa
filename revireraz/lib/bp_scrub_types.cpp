/*
 * Converts the mask of scrub types to and from its settings text and checks it for unknown bits.
 * The comma list itself is handled by the shared named-bits functions, driven by the table here.
 * The word "None" is treated apart, because it stands for an empty mask and owns no bit.
 */
#include "revireraz/lib/bp_scrub_types.h"

#include <strings.h>

#include <cstring>
#include <iterator>
#include <string_view>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_option_lists.h"

namespace {

constexpr int32_t kBadSettings = 9;

// The order here is the order in the formatted text: mask 3 gives "ClustersFast,BLOBsFast".
constexpr bp_named_bit kTypes[] = {
    {BP_VERIFY_SCRUB_CLUSTERS_FAST, "ClustersFast"},
    {BP_VERIFY_SCRUB_BLOBS_FAST, "BLOBsFast"},
};

bool equal_ignoring_case(std::string_view a, const char* b) {
  // The sizes are compared first because strncasecmp looks at only a.size() characters: without
  // that, "No" would match "None".
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

error_stack* bp_verify_scrub_types_parse(const char* text, uint64_t* mask) {
  *mask = 0;
  if (text == nullptr || *text == '\0') return errstack_create(kBadSettings, "Empty verify scrub type.");
  std::string_view whole(text);
  // Only the whole text may be "None"; in "None,BLOBsFast" it is looked up as a type name and
  // refused.
  if (equal_ignoring_case(bp_trim_blanks(whole), "None")) return nullptr;
  uint64_t result = 0;
  bp_named_bits_error error;
  if (!bp_named_bits_parse(whole, kTypes, std::size(kTypes), &result, &error)) {
    if (error.name.empty())
      return errstack_create(kBadSettings,
                             error.trailing_comma ? "Missing verify scrub type after ',' in \"%s\"."
                                                  : "Missing verify scrub type in \"%s\".",
                             text);
    // The name is a view into text with no terminator of its own, so the precision ends it:
    // "BLOBsFast, Deep " reports just "Deep".
    return errstack_create(kBadSettings, "\"%.*s\" is not the name of a verify scrub type.",
                           static_cast<int>(error.name.size()), error.name.data());
  }
  *mask = result;
  return nullptr;
}

std::string bp_verify_scrub_types_format(uint64_t mask) {
  // A plain comparison finds unknown bits because the known ones fill the lowest positions without
  // a gap: 1 and 2 make 3, and any higher bit gives at least 4.
  if (mask > BP_VERIFY_SCRUB_ALL) BV_FAIL("Invalid verify scrub type mask.");
  if (mask == 0) return "None";
  return bp_named_bits_text(mask, kTypes, std::size(kTypes));
}

error_stack* bp_verify_scrub_types_check(uint64_t mask) {
  if (mask > BP_VERIFY_SCRUB_ALL) return errstack_create(kBadSettings, "The verify scrub type is invalid.");
  return nullptr;
}
