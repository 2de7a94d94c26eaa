/*
 * Wraps a compiled PCRE pattern in a handle with a marker at each end. Creation compiles the
 * pattern and works out how many offset pairs a full result may need; matching runs pcre_exec from
 * the start of the subject and copies the offsets into the caller's array. The other functions
 * check both markers before they use the handle.
 */
#include "lib_brisvane_c/bv_regexp.h"

#include <pcre.h>

#include <cstring>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr uint32_t kMagic1 = 0xB89AA35B;
constexpr uint32_t kMagic2 = 0xD37F728D;
}  // namespace

struct bv_regexp {
  uint32_t magic1;
  pcre* code;
  uint64_t pairs;
  uint32_t magic2;
};

error_stack* bv_regexp_create(bv_regexp** out, const char* pattern, uint32_t flags) {
  *out = nullptr;
  const char* message = nullptr;
  int offset = 0;
  // Only the caseless bit is passed on; other bits in flags have no effect.
  pcre* code = pcre_compile(pattern, (flags & BV_REGEXP_CASELESS) ? PCRE_CASELESS : 0, &message, &offset, nullptr);
  if (!code) return errstack_create(-1, "Unable to create regexp, %s at character %i", message, offset);
  auto* re = static_cast<bv_regexp*>(mem_alloc(sizeof(bv_regexp)));
  re->magic1 = kMagic1;
  re->code = code;
  uint64_t open = 0;
  // A capture group opens with a bracket, so this count is never below the number of groups.
  // "(a)(b)" gives 2, and one more for the whole match makes 3 pairs.
  for (const char* p = pattern; *p; ++p) open += *p == '(';
  re->pairs = open + 1;
  re->magic2 = kMagic2;
  *out = re;
  return nullptr;
}

void bv_regexp_check(const bv_regexp* re) {
  BV_ASSERT(re, "bv_regexp_check: Regexp is NULL.");
  BV_ASSERT(re->magic1 == kMagic1, "bv_regexp_check: Regexp MAG1.");
  BV_ASSERT(re->magic2 == kMagic2, "bv_regexp_check: Regexp MAG2.");
}

uint64_t bv_regexp_pairs(const bv_regexp* re) {
  bv_regexp_check(re);
  return re->pairs;
}

void bv_regexp_matches(const bv_regexp* re, const void* subject, uint64_t length, uint64_t max_pairs,
                       bv_array* matches) {
  bv_regexp_check(re);
  BV_ASSERT(bv_array_element_size(matches) == sizeof(bv_regexp_match_t),
            "bv_regexp_matches: p_matches not an array of bv_regexp_match_t.");
  bv_array_clear(matches);
  uint64_t pairs = max_pairs ? max_pairs : re->pairs;
  // PCRE wants three ints per pair, two for the offsets and one as workspace, so 3 pairs take 9.
  std::vector<int> ovector(3 * pairs);
  int rc = pcre_exec(re->code, nullptr, static_cast<const char*>(subject), static_cast<int>(length), 0, 0,
                     ovector.data(), static_cast<int>(ovector.size()));
  if (rc <= 0) return;  // no match, an error, or a vector too small
  // rc is one more than the highest group that was set: "a(b)?c" on "ac" gives 1, so the unset
  // last group is not reported.
  for (int i = 0; i < rc; ++i) {
    bv_regexp_match_t m{ovector[2 * i], ovector[2 * i + 1]};
    bv_array_append(matches, &m);
  }
}

bool bv_regexp_test(const bv_regexp* re, const void* subject, uint64_t length, bool whole) {
  bv_regexp_check(re);
  int ovector[3];
  int rc = pcre_exec(re->code, nullptr, static_cast<const char*>(subject), static_cast<int>(length), 0, 0, ovector, 3);
  // Three ints hold the whole match only. For a pattern with groups pcre_exec then returns 0,
  // which is still a match, so only negative results are refused.
  if (rc < 0) return false;
  return !whole || (ovector[0] == 0 && static_cast<uint64_t>(ovector[1]) == length);
}

void bv_regexp_destroy(bv_regexp* re) {
  bv_regexp_check(re);
  pcre_free(re->code);
  // Both markers become their bitwise complements before the block is freed, so that they no
  // longer pass bv_regexp_check.
  re->magic1 = 0x47655CA4;
  re->magic2 = 0x2C808D72;
  mem_free(re);
}
