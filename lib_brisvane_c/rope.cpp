/*
 * Builds the rope operations on a few helpers that keep one invariant: data holds length + 1 bytes
 * and the last is NUL. New buffers come from fill, and later length changes go through resize,
 * except in rope_try_extend, whose reallocation may be refused. Insertion, append and prepend
 * share insert_bytes, range removals share remove_bytes, and formatted text goes through
 * format_at. These helpers do not check their offsets; the public functions in front of them do so
 * or pass offsets that fit. A change of length can move the buffer, so pointers taken from
 * rope_data do not outlive it.
 */
#include "lib_brisvane_c/rope.h"

#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/bv_char.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr const char* kSrc = "lib_brisvane_c/rope";
// A macro, so that __LINE__ names the failing check itself and not a shared function.
#define ROPE_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)

// Gives a header its first buffer without freeing an earlier one, so r must not own any when it
// comes here. The content bytes stay unset. Length 0 still allocates 1 byte, which keeps data
// readable as an empty text.
void fill(rope* r, uint64_t length) {
  r->magic1 = ROPE_MAGIC1;
  r->data = static_cast<char*>(mem_alloc(length + 1));
  r->length = length;
  r->data[length] = 0;
  r->magic2 = ROPE_MAGIC2;
}

rope* new_header() { return static_cast<rope*>(mem_alloc(sizeof(rope))); }

// After this a released record differs from a live one in both magics, for as long as its memory
// remains.
void poison(rope* r) {
  r->magic1 = ROPE_DEAD_MAGIC1;
  r->magic2 = ROPE_DEAD_MAGIC2;
}

// Exact resize: the buffer always holds length + 1 bytes.
void resize(rope* r, uint64_t length) {
  if (length == r->length) return;
  void* p = r->data;
  mem_realloc(&p, length + 1);
  r->data = static_cast<char*>(p);
  r->length = length;
  r->data[length] = 0;
}

// Source bytes may lie inside the rope's own buffer (appending a rope to
// itself); a resize would move them, so such sources are copied first.
struct Source {
  const void* bytes;
  char* copy = nullptr;
  // The range test includes data + length, because the trailing NUL is part of the buffer and
  // would move with it. A null b stays null without a copy; insert_bytes reads that as a request
  // for zeros.
  Source(const rope* r, const void* b, uint64_t n) : bytes(b) {
    const char* p = static_cast<const char*>(b);
    if (n > 0 && p != nullptr && p >= r->data && p <= r->data + r->length) {
      copy = static_cast<char*>(mem_alloc(n));
      std::memcpy(copy, b, n);
      bytes = copy;
    }
  }
  ~Source() {
    if (copy) mem_free(copy);
  }
};

// Formats at offset, sizing the rope to exactly offset + text length. With no
// rope a new one is made. Returns the rope.
rope* format_at(rope* r, uint64_t offset, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The measuring pass writes nothing and returns the length without the NUL. It uses up args,
  // which is why the writing pass below has its own copy.
  int n = vsnprintf(nullptr, 0, format, args);
  if (n < 0) {
    ROPE_FAIL("Failed to get string length (got %d).", n);
    va_end(copy);
    return r;
  }
  // Callers without a rope pass offset 0, so n alone is the new length. Otherwise, appending "7-x"
  // (n = 3) to "HeL" (offset 3) resizes the rope to 6.
  if (r == nullptr) {
    r = rope_create(static_cast<uint64_t>(n));
  } else if (offset + static_cast<uint64_t>(n) != r->length) {
    resize(r, offset + static_cast<uint64_t>(n));
  }
  // The size n + 1 leaves room for vsnprintf's own NUL, which lands on data[length].
  int m = vsnprintf(r->data + offset, static_cast<size_t>(n) + 1, format, copy);
  va_end(copy);
  if (m < 0 || offset + static_cast<uint64_t>(m) != r->length) ROPE_FAIL("Incorrect length.");
  return r;
}

// Opens a gap of n bytes at offset and fills it from bytes, or with zeros when bytes is null. For
// "abcd", offset 1 and "XY": the rope grows from 4 to 6, the 3 tail bytes move from 1 to 3, and
// the gap takes "XY", giving "aXYbcd". The offset must not exceed the length, or old - offset
// would wrap.
void insert_bytes(rope* r, uint64_t offset, const void* bytes, uint64_t n) {
  if (n == 0) return;
  // Must come before the resize, which may release the memory that bytes points into.
  Source src(r, bytes, n);
  uint64_t old = r->length;
  resize(r, old + n);
  std::memmove(r->data + offset + n, r->data + offset, old - offset);
  if (src.bytes) {
    std::memcpy(r->data + offset, src.bytes, n);
  } else {
    std::memset(r->data + offset, 0, n);
  }
}

// Closes the gap first and shrinks afterwards, since shrinking first would cut off the tail that
// still has to move. For "abcdef", index 1 and count 2, the 3 bytes from 3 move to 1 and the
// length becomes 4: "adef".
void remove_bytes(rope* r, uint64_t index, uint64_t count) {
  std::memmove(r->data + index, r->data + index + count, r->length - index - count);
  resize(r, r->length - count);
}

// Gives the first match. An n of 0 matches at index 0, even when hay_len is 0.
int64_t find_bytes(const char* hay, uint64_t hay_len, const char* needle, uint64_t n) {
  if (n > hay_len) return -1;
  for (uint64_t i = 0; i + n <= hay_len; ++i) {
    if (std::memcmp(hay + i, needle, n) == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

rope* rope_create(uint64_t length) {
  rope* r = new_header();
  fill(r, length);
  return r;
}

rope* rope_create_from_bytes(const void* bytes, uint64_t length) {
  rope* r = rope_create(length);
  // With length 0 the source may be null, which memcpy must not be given.
  if (length) std::memcpy(r->data, bytes, length);
  return r;
}

rope* rope_create_from_text(const char* text) {
  return rope_create_from_bytes(text, text ? std::strlen(text) : 0);
}

rope* rope_duplicate(const rope* r) { return rope_create_from_bytes(r->data, r->length); }

rope* rope_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  rope* r = format_at(nullptr, 0, format, ap);
  va_end(ap);
  return r;
}

// args is used up by the formatting, so the caller may only va_end it afterwards.
rope* rope_vprintf(const char* format, va_list args) { return format_at(nullptr, 0, format, args); }

void rope_init(rope* r, uint64_t length) { fill(r, length); }

void rope_init_from_bytes(rope* r, const void* bytes, uint64_t length) {
  fill(r, length);
  if (length) std::memcpy(r->data, bytes, length);
}

void rope_init_from_text(rope* r, const char* text) {
  rope_init_from_bytes(r, text, text ? std::strlen(text) : 0);
}

void rope_init_from_rope(rope* r, const rope* source) {
  rope_init_from_bytes(r, source->data, source->length);
}

// Releases the buffer but not the header, so an embedded record can be filled again with
// rope_init*.
void rope_destroy_in_place(rope* r) {
  mem_free(r->data);
  r->data = nullptr;
  r->length = 0;
  poison(r);
}

void rope_destroy(rope* r) {
  rope_destroy_in_place(r);
  mem_free(r);
}

// dest keeps its own header and frees its old buffer before taking the new one. source's header is
// freed as well, so source must be a heap rope, distinct from dest, and must not be used or
// destroyed afterwards.
void rope_transfer(rope* source, rope* dest) {
  mem_free(dest->data);
  dest->data = source->data;
  dest->length = source->length;
  source->data = nullptr;
  poison(source);
  mem_free(source);
}

char* rope_data(rope* r) { return r->data; }
const char* rope_data_const(const rope* r) { return r->data; }
char* rope_data_end(rope* r) { return r->data + r->length; }
uint64_t rope_length(const rope* r) { return r->length; }
bool rope_is_empty(const rope* r) { return r->length == 0; }
char rope_byte_at(const rope* r, uint64_t index) { return r->data[index]; }

void rope_set_bytes(rope* r, const void* bytes, uint64_t length) {
  const char* p = static_cast<const char*>(bytes);
  // Setting "HeLLOHeLLO" to 3 of its own bytes from index 5 moves "HeL" to the front and then cuts
  // the length to 3. Resizing first could lose those bytes.
  if (length > 0 && p >= r->data && p <= r->data + r->length) {
    // A range of the rope itself: move it down first, then shrink.
    std::memmove(r->data, p, length);
    resize(r, length);
    return;
  }
  resize(r, length);
  if (length) std::memcpy(r->data, bytes, length);
}

void rope_set_char(rope* r, char c) { rope_set_bytes(r, &c, 1); }
void rope_set_text(rope* r, const char* text) { rope_set_bytes(r, text, std::strlen(text)); }
void rope_set_rope(rope* r, const rope* other) {
  if (r != other) rope_set_bytes(r, other->data, other->length);
}

void rope_printf_into(rope* r, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  format_at(r, 0, format, ap);
  va_end(ap);
  // format_at counts a NUL produced by %c as content. "a%cb" with 0 gives 3 bytes, which this cuts
  // to 1.
  rope_recompute_length(r);
}

void rope_clear(rope* r) { resize(r, 0); }
void rope_set_length(rope* r, uint64_t length) { resize(r, length); }
// A length at or above the present one changes nothing, whereas rope_set_length would grow the
// rope.
void rope_truncate(rope* r, uint64_t length) {
  if (length < r->length) resize(r, length);
}
void rope_extend(rope* r, uint64_t n) { resize(r, r->length + n); }

// Works on a copy of the pointer and touches the record only after success, so data and length
// still match when memory is refused.
bool rope_try_extend(rope* r, uint64_t n) {
  if (n == 0) return true;
  void* p = r->data;
  if (!mem_try_realloc(&p, r->length + n + 1)) return false;
  r->data = static_cast<char*>(p);
  r->length += n;
  r->data[r->length] = 0;
  return true;
}

void rope_recompute_length(rope* r) { resize(r, std::strlen(r->data)); }
void rope_zero(rope* r) { std::memset(r->data, 0, r->length); }

// When offset lies past the end, the bytes between the old end and offset are left unset: one byte
// written at 10 in an 8-byte rope makes 11 bytes, with 8 and 9 undefined.
void rope_write_at(rope* r, uint64_t offset, const void* bytes, uint64_t count) {
  if (count == 0) return;
  Source src(r, bytes, count);
  if (offset + count > r->length) resize(r, offset + count);
  std::memmove(r->data + offset, src.bytes, count);
}

void rope_overwrite_at(rope* r, uint64_t offset, const void* bytes, uint64_t count) {
  std::memmove(r->data + offset, bytes, count);
}

void rope_append_bytes(rope* r, const void* bytes, uint64_t length) {
  insert_bytes(r, r->length, bytes, length);
}
void rope_append_char(rope* r, char c) { rope_append_bytes(r, &c, 1); }
void rope_append_text(rope* r, const char* text) { rope_append_bytes(r, text, std::strlen(text)); }
void rope_append_rope(rope* r, const rope* other) { rope_append_bytes(r, other->data, other->length); }

void rope_append_printf(rope* r, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Unlike rope_printf_into, this keeps a NUL from %c, and what follows it, as counted content.
  format_at(r, r->length, format, ap);
  va_end(ap);
}

void rope_append_vprintf(rope* r, const char* format, va_list args) {
  format_at(r, r->length, format, args);
}

void rope_prepend_bytes(rope* r, const void* bytes, uint64_t length) {
  insert_bytes(r, 0, bytes, length);
}
void rope_prepend_char(rope* r, char c) { rope_prepend_bytes(r, &c, 1); }
void rope_prepend_text(rope* r, const char* text) { rope_prepend_bytes(r, text, std::strlen(text)); }
void rope_prepend_rope(rope* r, const rope* other) { rope_prepend_bytes(r, other->data, other->length); }

void rope_insert_text(rope* r, uint64_t offset, const char* text) {
  if (offset > r->length) {
    ROPE_FAIL("Offset is bigger than rope's length.");
    return;
  }
  insert_bytes(r, offset, text, std::strlen(text));
}

void rope_insert_zeros(rope* r, uint64_t index, uint64_t n) {
  // Returns before the bounds check, so an index past the end is accepted when there is nothing to
  // insert.
  if (n == 0) return;
  if (index > r->length) {
    ROPE_FAIL("Out of bounds.");
    return;
  }
  insert_bytes(r, index, nullptr, n);
}

void rope_remove_front(rope* r, uint64_t n) {
  if (n > r->length) {
    ROPE_FAIL("Not enough bytes.");
    return;
  }
  remove_bytes(r, 0, n);
}

void rope_remove_range(rope* r, uint64_t index, uint64_t count) {
  if (count == 0) return;
  // Compares by subtraction because index + count could wrap around. The first test keeps the
  // subtraction from going below zero. With length 3, index 2 and count 2 fail, as 2 > 1.
  if (index > r->length || count > r->length - index) {
    ROPE_FAIL("Out of bounds.");
    return;
  }
  remove_bytes(r, index, count);
}

// Compacts in place: p reads each byte up to the first NUL and w writes those that are kept, so w
// can never overtake p. Removing 'o' turns "hello world" into "hell wrld".
void rope_remove_char(rope* r, char c) {
  if (c == 0) return;
  char* w = r->data;
  bool removed = false;
  for (const char* p = r->data; *p; ++p) {
    if (*p == c) {
      removed = true;
    } else {
      *w++ = *p;
    }
  }
  // Without a match nothing changes, and bytes behind an embedded NUL stay. With one, the content
  // ends at the NUL written here.
  if (removed) {
    *w = 0;
    rope_recompute_length(r);
  }
}

void rope_strip_trailing_char(rope* r, char c) {
  uint64_t n = r->length;
  while (n > 0 && r->data[n - 1] == c) --n;
  resize(r, n);
}

void rope_trim_leading_space(rope* r) {
  uint64_t n = 0;
  while (n < r->length && bv_char_is_blank(r->data[n])) ++n;
  // The blanks are counted first, so the remaining bytes are moved just once.
  if (n) remove_bytes(r, 0, n);
}

void rope_trim_trailing_space(rope* r) {
  uint64_t n = r->length;
  while (n > 0 && bv_char_is_blank(r->data[n - 1])) --n;
  resize(r, n);
}

bool rope_equal(const rope* a, const rope* b, bool ignore_case) {
  if (a->length != b->length) return false;
  if (!ignore_case) return std::memcmp(a->data, b->data, a->length) == 0;
  for (uint64_t i = 0; i < a->length; ++i) {
    if (bv_char_to_upper(a->data[i]) != bv_char_to_upper(b->data[i])) return false;
  }
  return true;
}

bool rope_equal_bytes(const rope* r, const void* bytes, uint64_t length) {
  return r->length == length && (length == 0 || std::memcmp(r->data, bytes, length) == 0);
}

bool rope_equal_text(const rope* r, const char* text) {
  return rope_equal_bytes(r, text, std::strlen(text));
}

// Compares the common prefix and lets the length decide a tie: "ab" against "abc" agrees on 2
// bytes, and the shorter one sorts first (-1). memcmp promises only a sign, hence the mapping to
// -1 and 1.
int rope_compare(const rope* a, const rope* b) {
  uint64_t n = a->length < b->length ? a->length : b->length;
  int c = std::memcmp(a->data, b->data, n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a->length == b->length) return 0;
  return a->length < b->length ? -1 : 1;
}

int64_t rope_find_char(const rope* r, char c) { return rope_find_char_from(r, 0, c); }

int64_t rope_find_char_from(const rope* r, uint64_t position, char c) {
  // Also keeps the unsigned length - position below from wrapping.
  if (position >= r->length) return -1;
  const void* p = std::memchr(r->data + position, c, r->length - position);
  return p ? static_cast<const char*>(p) - r->data : -1;
}

int64_t rope_find_char_last(const rope* r, char c) {
  for (uint64_t i = r->length; i > 0; --i) {
    if (r->data[i - 1] == c) return static_cast<int64_t>(i - 1);
  }
  return -1;
}

int64_t rope_find_text(const rope* r, const char* text) {
  const char* p = std::strstr(r->data, text);
  return p ? p - r->data : -1;
}

// Tries start positions from the last possible one downwards. For "abxab" and "ab", i starts at 5
// - 2 + 1 = 4 and the match is at index 3. i stays one above the index, so that the unsigned loop
// can end at 0.
int64_t rope_find_text_last(const rope* r, const char* text) {
  uint64_t len = std::strlen(r->data);
  uint64_t tlen = std::strlen(text);
  if (tlen > len) return -1;
  for (uint64_t i = len - tlen + 1; i > 0; --i) {
    if (std::memcmp(r->data + i - 1, text, tlen) == 0) return static_cast<int64_t>(i - 1);
  }
  return -1;
}

bool rope_contains_text(const rope* r, const char* text) {
  // Searches by length and not with strstr, so text behind an embedded NUL is found too.
  return find_bytes(r->data, r->length, text, std::strlen(text)) >= 0;
}

bool rope_has_nul(const rope* r) { return std::memchr(r->data, 0, r->length) != nullptr; }

rope* rope_substring(const rope* r, uint64_t start, uint64_t count) {
  // A start equal to the length fails even for a count of 0, so no substring can be taken from an
  // empty rope.
  if (start >= r->length) {
    ROPE_FAIL("Index is too large.");
    return nullptr;
  }
  if (count > r->length - start) {
    ROPE_FAIL("Length too long.");
    return nullptr;
  }
  return rope_create_from_bytes(r->data + start, count);
}

// Builds the result in a temporary rope and copies it back, so r stays intact while it is read.
// Replacing "b" by "XY" in "abcb" finds i = 1, makes 4 - 1 + 2 = 5 bytes and joins "a", "XY" and
// "cb". Returns false, with r unchanged, when there is no match.
bool rope_replace_first(rope* r, const char* old_text, const char* new_text) {
  uint64_t olen = std::strlen(old_text);
  int64_t at = find_bytes(r->data, r->length, old_text, olen);
  if (at < 0) return false;
  uint64_t i = static_cast<uint64_t>(at);
  uint64_t nlen = std::strlen(new_text);
  rope* t = rope_create(r->length - olen + nlen);
  std::memcpy(t->data, r->data, i);
  std::memcpy(t->data + i, new_text, nlen);
  std::memcpy(t->data + i + nlen, r->data + i + olen, r->length - i - olen);
  rope_set_rope(r, t);
  rope_destroy(t);
  return true;
}

// Each special byte grows into its entity in place. In "a<b" the '<' at 1 becomes "&lt;" (n = 4):
// 3 zeros go in at 2, the 4 bytes are written from 1, and i moves on to 5, the 'b'.
void rope_xml_escape(rope* r) {
  uint64_t i = 0;
  while (i < r->length) {
    const char* entity = nullptr;
    switch (r->data[i]) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: ++i; continue;
    }
    uint64_t n = std::strlen(entity);
    insert_bytes(r, i + 1, nullptr, n - 1);
    std::memcpy(r->data + i, entity, n);
    // Steps over the whole entity; otherwise its own '&' would be escaped again, without end.
    i += n;
  }
}

void rope_dump(const rope* r, char* report_text) {
  // Room for 3 blanks and a quote, up to 65 content bytes, then quote, period, newline and NUL.
  // The loop bound of 65 in the code below must match this size.
  char line[3 + 1 + 65 + 4] = "   \"";
  size_t w = 4;
  for (uint64_t i = 0; i < r->length && i < 65; ++i) {
    if (bv_char_is_printable(r->data[i])) line[w++] = r->data[i];
  }
  line[w++] = '"';
  line[w++] = '.';
  line[w++] = '\n';
  line[w] = 0;
  bv_assert_text_append(report_text, line);
}
