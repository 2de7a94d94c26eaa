/*
 * Holds a table of 36 texts and substitutes them for "$" sequences in a line. lm_chin turns a
 * macro name into its slot; lm_define fills a slot and lm_sub reads it while copying the line to
 * an output rope. lm_expand wraps lm_sub to replace a rope's own text. Each function that takes a
 * table runs lm_check on it first, directly or through a callee.
 */
#include "lib_brisvane_c/linemac.h"

#include <cstdint>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {
constexpr uint32_t kMagic1 = 0x84690F35;
constexpr uint32_t kMagic2 = 0x85E86821;
}  // namespace

struct linemac {
  uint32_t magic1;
  rope* texts[36];
  uint32_t magic2;
};

linemac* lm_create() {
  auto* lm = static_cast<linemac*>(mem_alloc(sizeof(linemac)));
  lm->magic1 = kMagic1;
  // Each slot owns a rope from the start, so an undefined macro is an empty text and no code has
  // to test for a missing rope.
  for (auto& t : lm->texts) t = rope_create_from_text(nullptr);
  lm->magic2 = kMagic2;
  return lm;
}

linemac* lm_copy(const linemac* src) {
  lm_check(src);
  linemac* lm = lm_create();
  for (int i = 0; i < 36; ++i) rope_set_rope(lm->texts[i], src->texts[i]);
  return lm;
}

void lm_clear(linemac* lm) {
  lm_check(lm);
  for (auto* t : lm->texts) rope_clear(t);
}

void lm_destroy(linemac* lm) {
  lm_check(lm);
  for (auto* t : lm->texts) rope_destroy(t);
  lm->magic1 = lm->magic2 = 0;
  mem_free(lm);
}

void lm_check(const linemac* lm) {
  BV_ASSERT(lm, "p_lm==NULL!");
  BV_ASSERT(lm->magic1 == kMagic1, "Magic1 failed!");
  BV_ASSERT(lm->magic2 == kMagic2, "Magic2 failed!");
}

bool lm_is_name(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Digits map to 0-9 and letters to 10-35: '7' gives 7, 'A' gives 10, 'Z' gives 35.
int lm_chin(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  BV_FAIL("linemac.chin: Argument character is not a macro name.");
  return 0;
}

void lm_define(linemac* lm, char name, const char* text) {
  lm_check(lm);
  BV_ASSERT(lm_is_name(name), "Argument character is not a macro name.");
  rope_set_text(lm->texts[lm_chin(name)], text);
}

const char* lm_get(const linemac* lm, char name) {
  lm_check(lm);
  BV_ASSERT(lm_is_name(name), "Argument character is not a macro name.");
  return rope_data_const(lm->texts[lm_chin(name)]);
}

// One pass over text; macro texts go straight to out and are not scanned again, so a "$" inside
// them stays as it is and macros cannot recurse.
int lm_sub(const linemac* lm, const char* text, rope* out) {
  lm_check(lm);
  BV_ASSERT(rope_is_empty(out), "lm_sub: Argument rope is not empty.");
  for (const char* p = text; *p; ++p) {
    if (*p != '$') {
      rope_append_char(out, *p);
      continue;
    }
    // For a "$" at the end of the line c is the NUL. It matches no branch and returns 1 before the
    // loop could step past the terminator.
    char c = *++p;
    if (c == '$') {
      rope_append_char(out, '$');
    } else if (c == '.' || c == '/' || c == ']') {
      rope_append_char(out, '/');
    } else if (c == '[') {
      rope_append_text(out, "./");
    } else if (lm_is_name(c)) {
      rope_append_rope(out, lm->texts[lm_chin(c)]);
    } else {
      rope_clear(out);
      return 1;
    }
  }
  return 0;
}

// Expands into a second rope, since lm_sub needs an empty output and still reads r's text while
// writing. r is replaced after success alone.
int lm_expand(const linemac* lm, rope* r) {
  rope* out = rope_create_from_text(nullptr);
  int rc = lm_sub(lm, rope_data_const(r), out);
  if (rc == 0) rope_set_rope(r, out);
  rope_destroy(out);
  return rc;
}
