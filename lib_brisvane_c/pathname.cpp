/*
 * Splits a name into directory, base name, extension and version by cutting at the last '/', ';'
 * and '.' in turn, and joins the fields back in order. The part functions parse into a temporary
 * record through with_parsed and append the fields they want to the caller's rope. Merging parses
 * two names and lays the second's non-empty fields over the first's. The current directory comes
 * from pathname_get_cwd, whose closing '/' makes it parse as a directory with no file name.
 */
#include "lib_brisvane_c/pathname.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Results are appended, so text already in the rope would end up in front of the answer.
void require_empty(const rope* out, const char* message) {
  if (rope_length(out) != 0) BV_FAIL("%s", message);
}

// Parses and hands the record to fn, then frees it.
template <typename Fn>
void with_parsed(const char* bytes, size_t length, int mode, Fn fn) {
  // A new record each time, since bv_pathname_parse refuses one whose fields are filled. Its ropes
  // die when fn returns, so fn must copy out what it needs.
  bv_pathname* name = bv_pathname_create();
  bv_pathname_parse(name, bytes, length, mode);
  fn(name);
  bv_pathname_destroy(name);
}

void append_rope(rope* out, const rope* part) {
  rope_append_bytes(out, rope_data_const(part), rope_length(part));
}

}  // namespace

bv_pathname* bv_pathname_create() {
  auto* name = static_cast<bv_pathname*>(mem_alloc(sizeof(bv_pathname)));
  name->pnf_path = rope_create_from_text(nullptr);
  name->pnf_ident = rope_create_from_text(nullptr);
  name->pnf_exten = rope_create_from_text(nullptr);
  name->pnf_vers = rope_create_from_text(nullptr);
  return name;
}

void bv_pathname_destroy(bv_pathname* name) {
  rope_destroy(name->pnf_path);
  rope_destroy(name->pnf_ident);
  rope_destroy(name->pnf_exten);
  rope_destroy(name->pnf_vers);
  mem_free(name);
}

// The order of the cuts matters. "/var/log/app.log;12" first loses "/var/log/", then ";12", then
// ".log", and "app" remains. Were the extension cut before the version, it would come out as
// ".log;12".
void bv_pathname_parse(bv_pathname* name, const char* bytes, size_t length, int mode) {
  if (rope_length(name->pnf_path) != 0) BV_FAIL("pnf_path  is non-empty.");
  if (rope_length(name->pnf_ident) != 0) BV_FAIL("pnf_ident is non-empty.");
  if (rope_length(name->pnf_exten) != 0) BV_FAIL("pnf_exten is non-empty.");
  if (rope_length(name->pnf_vers) != 0) BV_FAIL("pnf_vers  is non-empty.");
  if (mode != PATHNAME_WITH_DIRECTORY && mode != PATHNAME_FILE_ONLY)
    BV_FAIL("pnip argument is not legal.");
  std::string_view rest(bytes, length);
  // In file-only mode a '/' is an ordinary character, and the search for the dot can cross it:
  // "a.d/x" gives base name "a" and extension ".d/x".
  if (mode == PATHNAME_WITH_DIRECTORY) {
    size_t slash = rest.rfind('/');
    if (slash != std::string_view::npos) {
      rope_set_bytes(name->pnf_path, rest.data(), slash + 1);
      rest.remove_prefix(slash + 1);
    }
  }
  size_t semi = rest.rfind(';');
  if (semi != std::string_view::npos) {
    bool digits = true;
    // No characters after the ';' also count as digits, so "notes;" has the version ";". One other
    // character, as in "x;1a", leaves the whole text in the name.
    for (char c : rest.substr(semi + 1)) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      rope_set_bytes(name->pnf_vers, rest.data() + semi, rest.size() - semi);
      rest = rest.substr(0, semi);
    }
  }
  // Only the last dot counts: "a.tar.gz" has the extension ".gz", and ".profile" is all extension
  // with an empty base name.
  size_t dot = rest.rfind('.');
  if (dot != std::string_view::npos) {
    rope_set_bytes(name->pnf_exten, rest.data() + dot, rest.size() - dot);
    rest = rest.substr(0, dot);
  }
  rope_set_bytes(name->pnf_ident, rest.data(), rest.size());
}

void bv_pathname_join(const bv_pathname* name, rope* out) {
  require_empty(out, "Argument rope is not empty.");
  append_rope(out, name->pnf_path);
  append_rope(out, name->pnf_ident);
  append_rope(out, name->pnf_exten);
  append_rope(out, name->pnf_vers);
}

// Tries larger and larger buffers, 2048 bytes more each time, until the path fits or getcwd fails
// for a reason other than size.
bool pathname_get_cwd(rope* out) {
  require_empty(out, "Argument rope is not empty.");
  size_t size = 2048;
  for (;;) {
    char* buffer = static_cast<char*>(mem_alloc(size));
    // Cleared so that an ERANGE left by some earlier call cannot be taken for this one's and keep
    // the loop going.
    errno = 0;
    char* got = bv_os_file.getcwd(buffer, size);
    if (got != nullptr) {
      // Also guards the look at the last character below, which needs a length of at least 1.
      if (buffer[0] == '\0') BV_FAIL("Result path is of zero length.");
      rope_set_text(out, buffer);
      mem_free(buffer);
      // The root directory is already "/" and must not become "//".
      if (rope_data_const(out)[rope_length(out) - 1] != '/') rope_append_char(out, '/');
      return true;
    }
    // Saved before mem_free, which may change errno.
    int error = errno;
    mem_free(buffer);
    if (error != ERANGE) return false;
    size += 2048;
  }
}

// Empty when the name has no '/'.
void pathname_directory(const char* bytes, size_t length, rope* out) {
  require_empty(out, "Argument rope is not empty.");
  with_parsed(bytes, length, PATHNAME_WITH_DIRECTORY,
              [&](bv_pathname* n) { append_rope(out, n->pnf_path); });
}

void pathname_file_name(const char* bytes, size_t length, rope* out) {
  require_empty(out, "Argument rope is not empty.");
  with_parsed(bytes, length, PATHNAME_WITH_DIRECTORY, [&](bv_pathname* n) {
    append_rope(out, n->pnf_ident);
    append_rope(out, n->pnf_exten);
    append_rope(out, n->pnf_vers);
  });
}

void pathname_ident(const char* bytes, size_t length, rope* out) {
  require_empty(out, "Argument rope is not empty.");
  with_parsed(bytes, length, PATHNAME_WITH_DIRECTORY,
              [&](bv_pathname* n) { append_rope(out, n->pnf_ident); });
}

void pathname_extension(const char* bytes, size_t length, rope* out) {
  require_empty(out, "Argument rope is not empty.");
  with_parsed(bytes, length, PATHNAME_WITH_DIRECTORY,
              [&](bv_pathname* n) { append_rope(out, n->pnf_exten); });
}

void pathname_version(const char* bytes, size_t length, rope* out) {
  require_empty(out, "Argument rope is not empty.");
  with_parsed(bytes, length, PATHNAME_WITH_DIRECTORY,
              [&](bv_pathname* n) { append_rope(out, n->pnf_vers); });
}

// Because nothing is split off as a directory, "d/x.c;2" gives "d/x" as its base name.
void pathname_pith(const char* bytes, size_t length, int kind, rope* out) {
  require_empty(out, "Argument rope is non-empty.");
  if (kind != PATHNAME_PITH_NAME && kind != PATHNAME_PITH_IDENT) BV_FAIL("Bad pith kind.");
  with_parsed(bytes, length, PATHNAME_FILE_ONLY, [&](bv_pathname* n) {
    append_rope(out, n->pnf_ident);
    if (kind == PATHNAME_PITH_NAME) {
      append_rope(out, n->pnf_exten);
      append_rope(out, n->pnf_vers);
    }
  });
}

// Builds the text just to measure it, so the kind is checked as in pathname_pith.
size_t pathname_pith_length(const char* bytes, size_t length, int kind) {
  rope* out = rope_create_from_text(nullptr);
  pathname_pith(bytes, length, kind, out);
  size_t result = rope_length(out);
  rope_destroy(out);
  return result;
}

// An empty field in the second name means "keep the first's", so a merge can replace a field but
// never remove one. "/a/b/old.txt;1" with "x;2" becomes "/a/b/x.txt;2".
void pathname_merge(rope* name, const char* bytes, size_t length) {
  bv_pathname* first = bv_pathname_create();
  bv_pathname_parse(first, rope_data_const(name), rope_length(name), PATHNAME_WITH_DIRECTORY);
  bv_pathname* second = bv_pathname_create();
  bv_pathname_parse(second, bytes, length, PATHNAME_WITH_DIRECTORY);
  rope* bv_pathname::*fields[] = {&bv_pathname::pnf_path, &bv_pathname::pnf_ident,
                                  &bv_pathname::pnf_exten, &bv_pathname::pnf_vers};
  for (auto field : fields) {
    const rope* other = second->*field;
    if (rope_length(other) != 0) rope_set_bytes(first->*field, rope_data_const(other), rope_length(other));
  }
  // bv_pathname_join accepts only an empty rope; by now both names have been parsed.
  rope_clear(name);
  bv_pathname_join(first, name);
  bv_pathname_destroy(first);
  bv_pathname_destroy(second);
}

void pathname_merge_text(rope* name, const char* text) { pathname_merge(name, text, strlen(text)); }

// The current directory is the first name here, so it serves only as a default: "f.c" gains it,
// while "sub/f.c" has a directory of its own and stays as it is. pathname_absolute prefixes both.
bool pathname_merge_cwd(rope* name) {
  rope* cwd = rope_create_from_text(nullptr);
  if (!pathname_get_cwd(cwd)) {
    rope_destroy(cwd);
    return false;
  }
  pathname_merge(cwd, rope_data_const(name), rope_length(name));
  rope_set_bytes(name, rope_data_const(cwd), rope_length(cwd));
  rope_destroy(cwd);
  return true;
}

bool pathname_has_delimiter(const char* text) { return strchr(text, '/') != nullptr; }

// The empty string counts as relative; null is not allowed.
bool pathname_is_relative(const char* text) { return text[0] != '/'; }

// Extension and version belong to the name part, so "/a/.profile" has a file name although its
// base name is empty.
bool pathname_has_file_name(const char* text) {
  if (text == nullptr) return false;
  rope* name = rope_create_from_text(nullptr);
  pathname_file_name(text, strlen(text), name);
  bool has = rope_length(name) != 0;
  rope_destroy(name);
  return has;
}

// Compares the text alone: "/a/x" and "/a/./y" differ. Two names without any '/' give false too,
// as their directory parts are empty.
bool pathname_same_directory(const char* first, const char* second) {
  if (first == nullptr || second == nullptr) return false;
  rope* a = rope_create_from_text(nullptr);
  rope* b = rope_create_from_text(nullptr);
  pathname_directory(first, strlen(first), a);
  pathname_directory(second, strlen(second), b);
  bool same = rope_length(a) != 0 && rope_length(a) == rope_length(b) &&
              memcmp(rope_data_const(a), rope_data_const(b), rope_length(a)) == 0;
  rope_destroy(a);
  rope_destroy(b);
  return same;
}

// Puts the two texts together without tidying them, so a ".." in the text stays.
rope* pathname_absolute(const char* text) {
  if (text[0] == '/') return rope_create_from_text(text);
  rope* result = rope_create_from_text(nullptr);
  if (!pathname_get_cwd(result)) rope_clear(result);
  rope_append_text(result, text);
  return result;
}

char* pathname_temporary_name(char* buffer) {
  if (buffer == nullptr) return nullptr;
  for (unsigned long n = 1;; ++n) {
    // "tmpf0001.tmp" is 12 characters, which with the closing NUL fills the 13 bytes.
    snprintf(buffer, 13, "tmpf%04lu.tmp", n);
    buffer[12] = '\0';
    if (!file_can_open(buffer)) return buffer;
  }
}
