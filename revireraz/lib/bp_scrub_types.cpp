#include "revireraz/lib/bp_scrub_types.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"

namespace {

constexpr int32_t kBadSettings = 9;

struct ScrubType {
  uint64_t bit;
  const char* name;
};
constexpr ScrubType kTypes[] = {
    {BP_VERIFY_SCRUB_CLUSTERS_FAST, "ClustersFast"},
    {BP_VERIFY_SCRUB_BLOBS_FAST, "BLOBsFast"},
};

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equal_ignoring_case(std::string_view a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

error_stack* bp_verify_scrub_types_parse(const char* text, uint64_t* mask) {
  *mask = 0;
  if (text == nullptr || *text == '\0') return errstack_create(kBadSettings, "Empty verify scrub type.");
  std::string_view whole(text);
  if (equal_ignoring_case(trim_blanks(whole), "None")) return nullptr;
  uint64_t result = 0;
  std::string_view rest = whole;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view name = trim_blanks(rest.substr(0, comma));
    if (name.empty()) {
      // An empty last element after a comma is a trailing comma.
      bool trailing = comma == std::string_view::npos && rest.size() != whole.size();
      return errstack_create(kBadSettings,
                             trailing ? "Missing verify scrub type after ',' in \"%s\"."
                                      : "Missing verify scrub type in \"%s\".",
                             text);
    }
    bool known = false;
    for (const auto& t : kTypes) {
      if (equal_ignoring_case(name, t.name)) {
        result |= t.bit;
        known = true;
        break;
      }
    }
    if (!known)
      return errstack_create(kBadSettings, "\"%.*s\" is not the name of a verify scrub type.",
                             static_cast<int>(name.size()), name.data());
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  *mask = result;
  return nullptr;
}

std::string bp_verify_scrub_types_format(uint64_t mask) {
  if (mask > BP_VERIFY_SCRUB_ALL) BV_FAIL("Invalid verify scrub type mask.");
  if (mask == 0) return "None";
  std::string text;
  for (const auto& t : kTypes) {
    if ((mask & t.bit) == 0) continue;
    if (!text.empty()) text += ',';
    text += t.name;
  }
  return text;
}

error_stack* bp_verify_scrub_types_check(uint64_t mask) {
  if (mask > BP_VERIFY_SCRUB_ALL) return errstack_create(kBadSettings, "The verify scrub type is invalid.");
  return nullptr;
}
