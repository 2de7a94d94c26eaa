/*
 * Composes directory paths from an absolute part and a stack of names kept as length-prefixed
 * bytes in one rope, so a push is an append and a pop is a truncation. Functions that take an
 * object run a structural check, directly or through bv_dirpath_get_full, and a damaged object
 * stops the process. The composing functions then walk the names into a rope that the caller must
 * hand over empty. Names are not examined when pushed, only when a full path is built. The text
 * checks on plain bytes need no object.
 */
#include "lib_brisvane_c/dirpath.h"

#include <cstring>
#include <string_view>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/pathname.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Stored in the first and last fields at creation and zeroed on destroy; bv_dirpath_check stops
// the process when either differs.
constexpr uint32_t kMagic1 = 0x7ED61D3Bu;
constexpr uint32_t kMagic2 = 0x417EDD19u;

}  // namespace

// Components are stored one after another as a host-order u64 length
// followed by the bytes; walking the lengths must land on the end.
struct bv_dirpath {
  uint32_t magic1;
  rope* absolute;
  int64_t depth;
  rope* components;
  uint32_t magic2;
};

namespace {

// Uses memcpy because a length can start at any byte offset after a name, where a direct uint64_t
// read could be misaligned.
uint64_t read_length(const char* at) {
  uint64_t length;
  memcpy(&length, at, sizeof length);
  return length;
}

// Walks the whole chain, so each call costs time in proportion to the depth. With "x" and "y"
// pushed, each takes 8 + 1 bytes: the offset goes 0, 9, 18 and must end on the rope length, 18.
void bv_dirpath_check(const bv_dirpath* p) {
  if (p == nullptr) BV_FAIL("Pointer is NULL!");
  if (p->magic1 != kMagic1) BV_FAIL("Bad magic1.");
  if (p->magic2 != kMagic2) BV_FAIL("Bad magic2.");
  if (p->depth > BV_DIRPATH_MAX_DEPTH) BV_FAIL("Relative path is too deep.");
  const char* base = rope_data_const(p->components);
  size_t total = rope_length(p->components);
  size_t at = 0;
  for (int64_t i = 0; i < p->depth; ++i) {
    // The eight length bytes must lie inside the rope before they are read.
    if (at + sizeof(uint64_t) > total) BV_FAIL("Relpath ptr too high.");
    at += sizeof(uint64_t) + read_length(base + at);
    if (at > total) BV_FAIL("Relpath ptr too high.");
  }
  // Bytes left after the last component mean that depth and rope disagree.
  if (at < total) BV_FAIL("Relpath ptr too low.");
  if (at != total) BV_FAIL("Relpath ptr (post).");
}

// Calls fn(bytes, length) for each component in order.
template <typename Fn>
void each_component(const bv_dirpath* p, Fn fn) {
  // Tests no bounds, so callers run bv_dirpath_check first. The pointers given to fn lie inside
  // the rope, so fn must not change the components.
  const char* at = rope_data_const(p->components);
  for (int64_t i = 0; i < p->depth; ++i) {
    uint64_t length = read_length(at);
    fn(at + sizeof(uint64_t), static_cast<size_t>(length));
    at += sizeof(uint64_t) + length;
  }
}

// Returns the message of the first broken rule, or null. The caller supplies the messages, so
// directory and file names share the rules but not the wording. Only the exact names "." and ".."
// are refused; "..." passes.
const char* check_name(std::string_view name, const char* empty, const char* slash,
                       const char* nul, const char* dot, const char* dotdot) {
  if (name.empty()) return empty;
  if (name.find('/') != std::string_view::npos) return slash;
  if (name.find('\0') != std::string_view::npos) return nul;
  if (name == ".") return dot;
  if (name == "..") return dotdot;
  return nullptr;
}

void require_empty(const rope* out, const char* message) {
  if (rope_length(out) != 0) BV_FAIL("%s", message);
}

// A lone "/" passes, being both first and last byte; the empty rope of a new object fails.
bool is_absolute_form(const rope* r) {
  size_t n = rope_length(r);
  return n != 0 && rope_data_const(r)[0] == '/' && rope_data_const(r)[n - 1] == '/';
}

}  // namespace

// The absolute part starts empty, so bv_dirpath_set_absolute must run before a full path can be
// composed; the relative and display forms work at once.
bv_dirpath* bv_dirpath_create() {
  auto* p = static_cast<bv_dirpath*>(mem_alloc(sizeof(bv_dirpath)));
  p->magic1 = kMagic1;
  p->absolute = rope_create_from_text(nullptr);
  p->depth = 0;
  p->components = rope_create_from_text(nullptr);
  p->magic2 = kMagic2;
  return p;
}

void bv_dirpath_destroy(bv_dirpath* p) {
  bv_dirpath_check(p);
  rope_destroy(p->absolute);
  rope_destroy(p->components);
  p->magic1 = 0;
  p->magic2 = 0;
  mem_free(p);
}

// Looks only at the two ends, so "/" passes and so does a doubled slash inside the path.
const char* bv_dirpath_check_absolute(const char* bytes, size_t length) {
  if (length == 0) return "Path must be non-empty.";
  if (bytes[0] != '/') return "Path must start with '/'.";
  if (bytes[length - 1] != '/') return "Path must end with '/'.";
  return nullptr;
}

// Replaces only the absolute part; components already pushed stay and now lie below the new
// directory.
void bv_dirpath_set_absolute(bv_dirpath* p, const char* bytes, size_t length) {
  bv_dirpath_check(p);
  if (bv_dirpath_check_absolute(bytes, length) != nullptr) BV_FAIL("Illegal absolute path.");
  rope_set_bytes(p->absolute, bytes, length);
}

void bv_dirpath_get_absolute(const bv_dirpath* p, const char** bytes, size_t* length) {
  bv_dirpath_check(p);
  *bytes = rope_data_const(p->absolute);
  *length = rope_length(p->absolute);
}

// Any bytes can be stored, since the length and not a delimiter ends a name. A name that breaks
// the rules shows up later, in bv_dirpath_get_full.
void bv_dirpath_push(bv_dirpath* p, const char* bytes, size_t length) {
  bv_dirpath_check(p);
  // Refused before the change, so the object stays usable.
  if (p->depth == BV_DIRPATH_MAX_DEPTH) BV_FAIL("Relative path is too deep.");
  uint64_t stored = length;
  rope_append_bytes(p->components, reinterpret_cast<const char*>(&stored), sizeof stored);
  rope_append_bytes(p->components, bytes, length);
  ++p->depth;
  bv_dirpath_check(p);
}

// Lengths can only be followed forwards, so the start of the last component is found by walking
// the ones before it. With "x" and "y", keep becomes 8 + 1 = 9 and the truncation drops the length
// and byte of "y".
void bv_dirpath_pop(bv_dirpath* p) {
  bv_dirpath_check(p);
  if (p->depth == 0) BV_FAIL("Zero length path.");
  size_t keep = 0;
  const char* base = rope_data_const(p->components);
  for (int64_t i = 0; i + 1 < p->depth; ++i) keep += sizeof(uint64_t) + read_length(base + keep);
  rope_truncate(p->components, keep);
  --p->depth;
  bv_dirpath_check(p);
}

void bv_dirpath_clear_relative(bv_dirpath* p) {
  bv_dirpath_check(p);
  rope_clear(p->components);
  p->depth = 0;
}

int64_t bv_dirpath_depth(const bv_dirpath* p) {
  bv_dirpath_check(p);
  return p->depth;
}

// "/data/" has two slashes and gives 1, "/" gives 0. Pushed components do not count.
int64_t bv_dirpath_absolute_depth(const bv_dirpath* p) {
  bv_dirpath_check(p);
  int64_t slashes = 0;
  for (size_t i = 0; i < rope_length(p->absolute); ++i) slashes += rope_data_const(p->absolute)[i] == '/';
  return slashes == 0 ? 0 : slashes - 1;
}

void bv_dirpath_component(const bv_dirpath* p, int64_t n, const char** bytes, size_t* length) {
  bv_dirpath_check(p);
  if (n <= 0 || n > p->depth) BV_FAIL("Index is out of range.");
  int64_t i = 0;
  each_component(p, [&](const char* b, size_t l) {
    if (++i == n) {
      *bytes = b;
      *length = l;
    }
  });
}

void bv_dirpath_get_relative(const bv_dirpath* p, rope* out) {
  bv_dirpath_check(p);
  require_empty(out, "Argument rope is non-empty.");
  each_component(p, [&](const char* b, size_t l) {
    rope_append_bytes(out, b, l);
    rope_append_char(out, '/');
  });
}

void bv_dirpath_get_full(const bv_dirpath* p, rope* out) {
  bv_dirpath_check(p);
  require_empty(out, "Argument rope is non-empty.");
  if (!is_absolute_form(p->absolute)) BV_FAIL("Bad absolute path.");
  rope_append_bytes(out, rope_data_const(p->absolute), rope_length(p->absolute));
  each_component(p, [&](const char* b, size_t l) {
    // Push takes any bytes, so this test is what keeps a slash, a nul, "." or ".." out of a
    // composed path.
    if (bv_dirpath_check_directory_name(b, l) != nullptr) BV_FAIL("Bad relative path.");
    rope_append_bytes(out, b, l);
    rope_append_char(out, '/');
  });
}

void bv_dirpath_get_full_no_delimiter(const bv_dirpath* p, rope* out) {
  bv_dirpath_get_full(p, out);
  // bv_dirpath_get_full yields at least "/", so the subtraction cannot wrap. For "/" nothing is
  // left, and "/." stands in so that the result still names the root.
  rope_truncate(out, rope_length(out) - 1);
  if (rope_length(out) == 0) rope_set_text(out, "/.");
}

void bv_dirpath_get_file(const bv_dirpath* p, const char* bytes, size_t length, rope* out) {
  if (bv_dirpath_check_file_name(bytes, length) != nullptr) BV_FAIL("Bad block arg.");
  bv_dirpath_get_full(p, out);
  rope_append_bytes(out, bytes, length);
}

// Unlike bv_dirpath_get_full, accepts an unset absolute part and names that break the rules.
void bv_dirpath_get_display(const bv_dirpath* p, bool absolute, rope* out) {
  bv_dirpath_check(p);
  require_empty(out, "Argument rope is non-empty.");
  if (absolute && rope_length(p->absolute) != 0)
    rope_append_bytes(out, rope_data_const(p->absolute), rope_length(p->absolute));
  else
    rope_append_text(out, "#/");
  each_component(p, [&](const char* b, size_t l) {
    rope_append_bytes(out, b, l);
    rope_append_char(out, '/');
  });
}

const char* bv_dirpath_check_directory_name(const char* bytes, size_t length) {
  return check_name(std::string_view(bytes, length), "Directory name is empty.",
                    "Directory name contains a slash (/).", "Directory name contains a nul.",
                    "Directory name is \".\".", "Directory name is \"..\".");
}

const char* bv_dirpath_check_file_name(const char* bytes, size_t length) {
  return check_name(std::string_view(bytes, length), "Filename is empty.",
                    "Filename contains a slash (/).", "Filename contains a nul.",
                    "Filename is \".\".", "Filename is \"..\".");
}

// The final slash demanded of both paths makes a plain byte comparison enough: "/a/" is no prefix
// of "/ab/", because its third byte is '/' and not 'b'.
bool bv_dirpath_is_prefix(const char* first, size_t first_length, const char* second,
                          size_t second_length) {
  if (first_length == 0) BV_FAIL("Arg1.0");
  if (second_length == 0) BV_FAIL("Arg2.0");
  if (first[0] != '/' || first[first_length - 1] != '/') BV_FAIL("Arg1.");
  if (second[0] != '/' || second[second_length - 1] != '/') BV_FAIL("Arg2.");
  if (first_length > second_length) return false;
  return memcmp(first, second, first_length) == 0;
}

// Adds the final slash that the other functions expect. "/a/b/" is refused because nothing follows
// its last slash, and a bare "b" because it has no directory part. On a complaint, out stays
// empty.
const char* bv_dirpath_directory_form(const char* bytes, size_t length, rope* out) {
  require_empty(out, "Rope.");
  rope* directory = rope_create_from_text(nullptr);
  rope* name = rope_create_from_text(nullptr);
  pathname_directory(bytes, length, directory);
  pathname_file_name(bytes, length, name);
  const char* complaint = nullptr;
  if (rope_length(directory) == 0)
    complaint = "Path must be non-empty.";
  else if (rope_data_const(directory)[0] != '/')
    complaint = "Path must start with '/'.";
  else
    complaint = bv_dirpath_check_directory_name(rope_data_const(name), rope_length(name));
  if (complaint == nullptr) {
    rope_append_bytes(out, rope_data_const(directory), rope_length(directory));
    rope_append_bytes(out, rope_data_const(name), rope_length(name));
    rope_append_char(out, '/');
  }
  // The complaint is a static text, so it outlives both ropes.
  rope_destroy(directory);
  rope_destroy(name);
  return complaint;
}
