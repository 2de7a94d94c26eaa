/*
 * Keeps a path as a NUL-terminated text with a stored length, in the object's inline buffer at
 * first and in a heap buffer once it has outgrown that. The public functions validate the object,
 * find the text through active() and add to it through append_bytes, which has
 * bv_file_path_reserve make room first. The stored length must equal the strlen of the text, and
 * full_check confirms this around the larger edits. Growing can move the text, so a pointer from
 * active() must be fetched again after an append.
 */
#include "lib_brisvane_c/bv_file_path.h"

#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

// The two marks are the first and last fields, so they bracket the object. Deinit replaces them
// with the dead pair, which makes a later use or a second deinit stop in bv_file_path_check.
constexpr uint32_t kMagic1 = 0x575E9E52u;
constexpr uint32_t kMagic2 = 0x9CC1CDE9u;
constexpr uint32_t kDeadMagic1 = 0xA8A161ADu;
constexpr uint32_t kDeadMagic2 = 0x633E3216u;
constexpr size_t kCwdBuffer = 32768;

// The heap pointer alone decides where the text is; heap_size only has to agree with it.
char* active(bv_file_path* p) { return p->heap != nullptr ? p->heap : p->inline_text; }
const char* active(const bv_file_path* p) { return p->heap != nullptr ? p->heap : p->inline_text; }

// Walks the whole text, unlike the constant-time bv_file_path_check, and also catches a NUL that
// ended up inside the counted length.
void full_check(const bv_file_path* p) {
  bv_file_path_check(p);
  if (strlen(active(p)) != p->length) BV_FAIL("File path stored length disagrees with reality.");
}

// Rounds up to the growth step: 1025 bytes become (1025 + 511) / 512 = 3 steps, or 1536, and 1536
// itself stays as it is.
uint32_t round_up(uint32_t bytes) {
  return (bytes + BV_FILE_PATH_GROWTH - 1) / BV_FILE_PATH_GROWTH * BV_FILE_PATH_GROWTH;
}

// Makes room for added more characters (and the NUL).
void bv_file_path_reserve(bv_file_path* p, size_t added) {
  // The sum wraps when it passes 32 bits, for instance 10 + 4294967290 gives 4, which is below the
  // old length and is caught. The separate test on added catches sizes whose upper bits the cast
  // dropped.
  uint32_t new_length = p->length + static_cast<uint32_t>(added);
  if (new_length < p->length || added > UINT32_MAX) BV_FAIL("Integer overflow");
  if (p->heap == nullptr) {
    if (new_length <= BV_FILE_PATH_INLINE - 1) return;
    uint32_t size = round_up(new_length + 1);
    char* heap = static_cast<char*>(mem_alloc(size));
    // The copy takes the NUL along and must come before the inline text is emptied. Once heap is
    // set, active() no longer looks at the inline buffer.
    memcpy(heap, p->inline_text, p->length + 1);
    p->inline_text[0] = '\0';
    p->heap = heap;
    p->heap_size = size;
    return;
  }
  // The heap size includes the NUL: 1535 characters fill a 1536-byte buffer, and one more asks for
  // 1537 and gets 2048.
  if (p->heap_size < new_length + 1) {
    uint32_t size = round_up(new_length + 1);
    void* block = p->heap;
    mem_realloc(&block, size);
    p->heap = static_cast<char*>(block);
    p->heap_size = size;
  }
}

// The bytes need no NUL of their own, as one is added. They must not lie inside this path's own
// text, which the reserve step may move before the copy.
void append_bytes(bv_file_path* p, const char* bytes, size_t count) {
  bv_file_path_reserve(p, count);
  // Fetched after the reserve, because that call can switch from the inline to the heap buffer or
  // move the heap block.
  char* text = active(p);
  memcpy(text + p->length, bytes, count);
  p->length += static_cast<uint32_t>(count);
  text[p->length] = '\0';
}

// For shortening only: it makes no room, so the length must lie within the current text.
void set_length(bv_file_path* p, uint32_t length) {
  p->length = length;
  active(p)[length] = '\0';
}

}  // namespace

void bv_file_path_check(const bv_file_path* p) {
  if (p == nullptr) BV_FAIL("File path is NULL");
  if (p->magic1 != kMagic1 || p->magic2 != kMagic2) BV_FAIL("File path magic number mismatch.");
  if (p->heap != nullptr) {
    if (p->heap_size < BV_FILE_PATH_GROWTH)
      BV_FAIL("File path dynamic, but allocated chars too small.");
    if (p->heap_size % BV_FILE_PATH_GROWTH != 0)
      BV_FAIL("File path dynamic, but allocated chars not multiple of growth.");
  } else if (p->heap_size != 0) {
    BV_FAIL("File path static, but dynamic count is not zero.");
  }
}

// Overwrites the fields without looking at them, so it accepts raw memory. On a live object it
// would lose the heap buffer; bv_file_path_reset is the way to start over.
void bv_file_path_init(bv_file_path* p, const char* text) {
  if (p == nullptr) BV_FAIL("File path is NULL.");
  p->magic1 = kMagic1;
  p->length = 0;
  p->inline_text[0] = '\0';
  p->heap = nullptr;
  p->heap_size = 0;
  p->magic2 = kMagic2;
  // Comes last because the append checks the magic numbers and the buffer fields set above.
  if (text != nullptr) bv_file_path_append_text(p, text);
}

void bv_file_path_deinit(bv_file_path* p) {
  bv_file_path_check(p);
  if (p->heap != nullptr) mem_free(p->heap);
  p->heap = nullptr;
  p->heap_size = 0;
  p->length = 0;
  p->inline_text[0] = '\0';
  p->magic1 = kDeadMagic1;
  p->magic2 = kDeadMagic2;
}

// Needs a live object, since deinit checks it first. The text must not point into the same path,
// whose buffer is released before the text is read.
void bv_file_path_reset(bv_file_path* p, const char* text) {
  bv_file_path_deinit(p);
  bv_file_path_init(p, text);
}

bv_file_path* bv_file_path_create(const char* text) {
  auto* p = static_cast<bv_file_path*>(mem_alloc(sizeof(bv_file_path)));
  bv_file_path_init(p, text);
  return p;
}

void bv_file_path_destroy(bv_file_path* p) {
  bv_file_path_deinit(p);
  mem_free(p);
}

const char* bv_file_path_text(const bv_file_path* p) {
  bv_file_path_check(p);
  return active(p);
}

uint32_t bv_file_path_length(const bv_file_path* p) {
  bv_file_path_check(p);
  return p->length;
}

// A heap buffer is kept for reuse, so filling the path again up to the same size allocates
// nothing.
void bv_file_path_clear(bv_file_path* p) {
  bv_file_path_check(p);
  set_length(p, 0);
}

void bv_file_path_append_text(bv_file_path* p, const char* text) {
  bv_file_path_check(p);
  if (text == nullptr) return;
  append_bytes(p, text, strlen(text));
  full_check(p);
}

void bv_file_path_append(bv_file_path* p, const char* component) {
  full_check(p);
  // Leaving here keeps an empty component from adding a lone '/' to the text.
  if (component == nullptr || component[0] == '\0') return;
  // An empty path gets no '/', so "" plus "b" stays the relative "b". When both sides bring a '/',
  // both are kept and "a/" plus "/b" gives "a//b".
  if (p->length != 0 && active(p)[p->length - 1] != '/' && component[0] != '/')
    append_bytes(p, "/", 1);
  append_bytes(p, component, strlen(component));
  full_check(p);
}

void bv_file_path_append_directory(bv_file_path* p, const char* component) {
  bv_file_path_append(p, component);
  // Without this guard an empty component on an empty path would stop the process in the call
  // below.
  if (p->length != 0) bv_file_path_ensure_trailing_delimiter(p);
}

int bv_file_path_append_vformat(bv_file_path* p, const char* format, va_list args) {
  full_check(p);
  va_list measure;
  // The formatter uses up a va_list, so the measuring pass works on a copy and the original is
  // left for the real pass.
  va_copy(measure, args);
  int count = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (count < 0) BV_FAIL("Printf return error.");
  // Looks only at the existing text, because the formatted part is not known yet: "n" with a
  // result of "/m" becomes "n//m". The '/' is added even if the result is empty, and it is not
  // part of the returned count.
  if (p->length != 0 && active(p)[p->length - 1] != '/') append_bytes(p, "/", 1);
  bv_file_path_reserve(p, static_cast<size_t>(count));
  vsnprintf(active(p) + p->length, static_cast<size_t>(count) + 1, format, args);
  p->length += static_cast<uint32_t>(count);
  full_check(p);
  return count;
}

int bv_file_path_append_format(bv_file_path* p, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int count = bv_file_path_append_vformat(p, format, args);
  va_end(args);
  return count;
}

void bv_file_path_ensure_trailing_delimiter(bv_file_path* p) {
  bv_file_path_check(p);
  // An empty path is refused because a '/' added to it would turn it into the root directory.
  if (p->length == 0) BV_FAIL("File path is empty.");
  if (active(p)[p->length - 1] != '/') append_bytes(p, "/", 1);
}

// The object for the removed part must not be the path itself, as it is emptied before the path is
// read.
void bv_file_path_remove_last(bv_file_path* p, bv_file_path* last) {
  full_check(p);
  bv_file_path temporary;
  bv_file_path* into = last;
  if (into == nullptr) {
    bv_file_path_init(&temporary, nullptr);
    into = &temporary;
  } else {
    bv_file_path_clear(into);
  }
  if (p->length != 0) {
    const char* text = active(p);
    // One trailing '/' belongs to the last component.
    uint32_t start = 0;
    // Starting at length - 2 steps over a trailing '/'. For "/data/cluster/" the search stops at
    // index 5, so "cluster/" is removed and "/data/" stays. The index is signed because a text of
    // one character starts at -1 and skips the loop.
    for (int64_t i = static_cast<int64_t>(p->length) - 2; i >= 0; --i) {
      if (text[i] == '/') {
        // A '/' at index 0 goes together with the component, so "/a" leaves an empty text and not
        // "/".
        start = i == 0 ? 0 : static_cast<uint32_t>(i) + 1;
        break;
      }
    }
    // The copy has to come before the cut, which writes a NUL at start into the very text being
    // copied.
    bv_file_path_append_text(into, text + start);
    set_length(p, start);
  }
  if (into == &temporary) bv_file_path_deinit(&temporary);
  full_check(p);
}

void bv_file_path_set_parts(bv_file_path* p, const char* directory, const char* name,
                            const char* extension) {
  bv_file_path_check(p);
  auto empty = [](const char* s) { return s == nullptr || s[0] == '\0'; };
  if (!empty(directory)) {
    bv_file_path_clear(p);
    bv_file_path_append_text(p, directory);
    bv_file_path_ensure_trailing_delimiter(p);
  } else {
    // Tested before the clear, so the old text is still intact when the process stops here.
    if (empty(name) && empty(extension))
      BV_FAIL("All path components are NULL or empty strings. This is certainly wrong.");
    bv_file_path_clear(p);
  }
  bv_file_path_append_text(p, name);
  if (!empty(extension)) {
    if (extension[0] != '.') append_bytes(p, ".", 1);
    bv_file_path_append_text(p, extension);
  }
  full_check(p);
}

// The search covers the whole text and not just the last component, so "/a.b/c" yields ".b/c". The
// target must be a different object, since it is emptied before the search.
void bv_file_path_get_extension(const bv_file_path* p, bv_file_path* extension) {
  full_check(p);
  bv_file_path_clear(extension);
  const char* dot = strrchr(active(p), '.');
  if (dot != nullptr) bv_file_path_append_text(extension, dot);
}

void bv_file_path_set_cwd(bv_file_path* p) {
  bv_file_path_clear(p);
  char* buffer = static_cast<char*>(mem_alloc(kCwdBuffer));
  if (bv_os_file.getcwd(buffer, kCwdBuffer) == nullptr) {
    mem_free(buffer);
    BV_FAIL("Current working directory too long for bv_file_path");
    return;
  }
  bv_file_path_append_text(p, buffer);
  mem_free(buffer);
  if (p->length != 0) bv_file_path_ensure_trailing_delimiter(p);
}

// There is no way to insert at the front, so the result is built in a second path and copied back.
// An empty path becomes the current directory with a trailing '/', and ".." steps are left for
// bv_file_path_normalise.
void bv_file_path_make_absolute(bv_file_path* p) {
  full_check(p);
  if (p->length != 0 && active(p)[0] == '/') return;
  bv_file_path cwd;
  bv_file_path_init(&cwd, nullptr);
  bv_file_path_set_cwd(&cwd);
  bv_file_path_append_text(&cwd, active(p));
  bv_file_path_clear(p);
  bv_file_path_append_text(p, bv_file_path_text(&cwd));
  bv_file_path_deinit(&cwd);
}

void bv_file_path_convert_delimiters(bv_file_path* p) {
  bv_file_path_check(p);
  char* text = active(p);
  for (uint32_t i = 0; i < p->length; ++i)
    if (text[i] == '\\') text[i] = '/';
}

void bv_file_path_normalise(bv_file_path* p) {
  bv_file_path_convert_delimiters(p);
  // Can be kept for the whole function, because the text only gets shorter and no buffer moves.
  char* text = active(p);
  uint32_t length = p->length;
  // Closes the hole and moves the NUL along, hence the + 1. Only the local length follows; the
  // stored one is out of date until the loop is done.
  auto cut = [&](uint32_t from, uint32_t count) {
    memmove(text + from, text + from + count, length - from - count + 1);
    length -= count;
  };
  uint32_t i = 0;
  while (i < length) {
    if (text[i] != '/') {
      ++i;
      continue;
    }
    if (i + 1 < length && text[i + 1] == '/') {
      // The index stays on the same '/' after a cut, so a run such as "///" is reduced one by one
      // and whatever moves up is examined again.
      cut(i + 1, 1);
    } else if (i + 2 < length && text[i + 1] == '.' && text[i + 2] == '/') {
      cut(i + 1, 2);
    } else if (i + 3 < length && text[i + 1] == '.' && text[i + 2] == '.' && text[i + 3] == '/') {
      // Asking for the '/' after the dots keeps names such as "..x" whole, and is also why a
      // trailing "/.." is not resolved.
      if (i == 0) {
        ++i;
        continue;
      }
      // The previous component starts after the preceding '/', or at the
      // beginning of a relative text.
      int64_t prev = static_cast<int64_t>(i) - 1;
      while (prev >= 0 && text[prev] != '/') --prev;
      if (prev < 0) {
        // There is no '/' before the component, so it goes from the very start: in "a/../b" the
        // first 5 characters are cut and "b" is left.
        cut(0, i + 4);
        i = 0;
      } else {
        uint32_t from = static_cast<uint32_t>(prev) + 1;
        cut(from, i + 4 - from);
        // Goes back to the '/' before the removed component so that a following ".." is seen too.
        // "/a/b/c/../../d" first becomes "/a/b/../d" with the index at 4, then "/a/d".
        i = static_cast<uint32_t>(prev);
      }
    } else {
      ++i;
    }
  }
  p->length = length;
  full_check(p);
}

bool bv_file_path_is_absolute(const bv_file_path* p) {
  bv_file_path_check(p);
  return p->length != 0 && active(p)[0] == '/';
}

bool bv_file_path_ends_with_delimiter(const bv_file_path* p) {
  bv_file_path_check(p);
  return p->length != 0 && active(p)[p->length - 1] == '/';
}

// Counts delimiters and not components, so "/a/b" is 2 but "/a/b/" is 3.
uint32_t bv_file_path_depth(const bv_file_path* p) {
  if (!bv_file_path_is_absolute(p)) return 0;
  uint32_t depth = 0;
  for (const char* c = active(p); *c != '\0'; ++c) depth += *c == '/';
  return depth;
}

bool bv_file_path_equal(const bv_file_path* a, const bv_file_path* b) {
  bv_file_path_check(a);
  bv_file_path_check(b);
  if (a == b) return true;
  // Compares the bytes as they are, wherever each text is stored. Nothing is normalised, so "a//b"
  // and "a/b" differ.
  return a->length == b->length && memcmp(active(a), active(b), a->length) == 0;
}

bool bv_file_path_text_is_valid_name(const char* text) {
  if (text == nullptr) BV_FAIL("NULL path supplied.");
  size_t length = strlen(text);
  // The empty test must come first, as it keeps text[length - 1] from reading in front of the
  // text. The first and last character are those of the whole text, and '/' is allowed, so a full
  // path can pass too.
  if (length == 0 || text[0] == ' ' || text[0] == '-' || text[length - 1] == '.') return false;
  for (size_t i = 0; i < length; ++i) {
    // Unsigned, so that bytes of multi-byte UTF-8 characters count as 128 and up and fail the
    // upper limit.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7F) return false;
  }
  return true;
}

bool bv_file_path_is_valid_name(const bv_file_path* p) {
  return bv_file_path_text_is_valid_name(bv_file_path_text(p));
}
