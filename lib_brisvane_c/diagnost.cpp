/*
 * Keeps eight diagnostic counters in a plain struct and converts them to a sentence, to a compact
 * tuple text and back. Five counters are problem classes that feed the total and the severity; the
 * three user counters appear only in the bulk operations and the tuple text. dg_parse accepts the
 * form that dg_tup writes, so the two must change together.
 */
#include "lib_brisvane_c/diagnost.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

// Position in this string is the counter's index, so letters, messages and struct fields must keep
// the same order.
constexpr char kLetters[] = "WESFAXYZ";
const char* const kTooBig[8] = {"dg_tup: war.", "dg_tup: err.",  "dg_tup: sev.",  "dg_tup: fat.",
                                "dg_tup: ass.", "dg_tup: usr1.", "dg_tup: usr2.", "dg_tup: usr3."};

// Lets loops index the counters from 0 to 7, which requires eight adjacent uint64_t fields
// starting with warnings.
uint64_t* counts(dg_tuple_t* t) { return &t->warnings; }
const uint64_t* counts(const dg_tuple_t* t) { return &t->warnings; }

}  // namespace

dg_tuple_t* dg_create() {
  auto* t = static_cast<dg_tuple_t*>(mem_alloc(sizeof(dg_tuple_t)));
  dg_clear(t);
  return t;
}

void dg_destroy(dg_tuple_t* t) {
  dg_clear(t);
  mem_free(t);
}

void dg_clear(dg_tuple_t* t) { std::memset(t, 0, sizeof *t); }

void dg_copy(dg_tuple_t* dst, const dg_tuple_t* src) { *dst = *src; }

void dg_add(dg_tuple_t* dst, const dg_tuple_t* src) {
  for (int i = 0; i < 8; ++i) counts(dst)[i] += counts(src)[i];
}

bool dg_equal(const dg_tuple_t* a, const dg_tuple_t* b) {
  for (int i = 0; i < 8; ++i)
    if (counts(a)[i] != counts(b)[i]) return false;
  return true;
}

uint64_t dg_problem_count(const dg_tuple_t* t) {
  return t->warnings + t->errors + t->severe + t->fatal + t->assertions;
}

int dg_severity(const dg_tuple_t* t) {
  if (t->assertions) return 5;
  if (t->fatal) return 4;
  if (t->severe) return 3;
  if (t->errors) return 2;
  if (t->warnings) return 1;
  return 0;
}

char* dg_str(const dg_tuple_t* t, char* buffer) {
  const uint64_t values[5] = {t->assertions, t->fatal, t->severe, t->errors, t->warnings};
  const char* const words[5] = {"Assertion error", "Fatal error", "Severe error", "Error", "Warning"};
  int parts = 0;
  // The number of non-zero classes is needed in advance to choose the separators: 2 errors and 1
  // warning give "There were 2 Errors and 1 Warning."
  for (uint64_t v : values) parts += v != 0;
  if (parts == 0) {
    std::strcpy(buffer, "SUCCESS: No diagnostics.");
    return buffer;
  }
  std::strcpy(buffer, "There ");
  int done = 0;
  for (int i = 0; i < 5; ++i) {
    if (!values[i]) continue;
    char* end = buffer + std::strlen(buffer);
    if (done == 0) end += std::sprintf(end, "%s", values[i] == 1 ? "was " : "were ");
    end += std::sprintf(end, "%" PRIu64 " %s%s", values[i], words[i], values[i] == 1 ? "" : "s");
    ++done;
    int left = parts - done;
    std::strcpy(end, left >= 2 ? ", " : left == 1 ? " and " : ".");
  }
  return buffer;
}

char* dg_tup(const dg_tuple_t* t, char* buffer) {
  char* end = buffer;
  *end++ = '(';
  bool first = true;
  for (int i = 0; i < 8; ++i) {
    uint64_t v = counts(t)[i];
    // The 32-bit limit caps each number at 10 digits, so the full tuple takes at most 97
    // characters plus terminator.
    BV_ASSERT(v <= 0xFFFFFFFFu, "%s", kTooBig[i]);
    if (!v) continue;
    end += std::sprintf(end, "%s%c%" PRIu64, first ? "" : ",", kLetters[i], v);
    first = false;
  }
  std::strcpy(end, ")");
  return buffer;
}

// The tuple is cleared first, but after a false return it may hold the counts read before the
// error.
bool dg_parse(dg_tuple_t* t, const char* text) {
  dg_clear(t);
  if (*text++ != '(') return false;
  if (std::strcmp(text, ")") == 0) return true;
  int next = 0;  // letters must come in order, none twice
  for (;;) {
    const char* at = std::strchr(kLetters, *text);
    // The test for the end of the text is needed because strchr also finds the terminating zero of
    // kLetters.
    if (!*text || !at || at - kLetters < next) return false;
    int slot = static_cast<int>(at - kLetters);
    ++text;
    // Rejects zero counts and leading zeros, which dg_tup doesn't write either.
    if (*text < '1' || *text > '9') return false;
    uint64_t v = 0;
    while (*text >= '0' && *text <= '9') {
      v = v * 10 + static_cast<uint64_t>(*text++ - '0');
      // Checking after each digit keeps v small enough that the next multiplication by 10 can't
      // overflow 64 bits.
      if (v > 0xFFFFFFFFu) return false;
    }
    counts(t)[slot] = v;
    next = slot + 1;
    if (*text == ')') return text[1] == '\0';
    if (*text++ != ',') return false;
  }
}
