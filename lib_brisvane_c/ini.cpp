/*
 * Parses INI text line by line from a reader that behaves like fgets, and hands each name and
 * value to the handler with the current section. The file, path and text entry points all end in
 * ini_read_stream. Lines are cut up in place in a stack buffer, so the strings a handler receives
 * last only for that call. A bad line or a handler returning zero does not stop the parse; the
 * first such line number is returned, or 0 if there was none.
 */
#include "lib_brisvane_c/ini.h"

#include <cctype>
#include <cstring>

namespace {

constexpr int kLineSize = 200;
constexpr size_t kNameMax = 49;

void copy_cut(char* out, const char* in) {
  std::strncpy(out, in, kNameMax);
  // strncpy writes no terminator when the input has 49 characters or more.
  out[kNameMax] = '\0';
}

bool ends_line(const char* chunk) {
  size_t n = std::strlen(chunk);
  return n > 0 && chunk[n - 1] == '\n';
}

char* fgets_reader(char* buffer, int size, void* stream) {
  return std::fgets(buffer, size, static_cast<FILE*>(stream));
}

}  // namespace

char* ini_skip_space(const char* text) {
  while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  return const_cast<char*>(text);
}

char* ini_trim_right(char* text) {
  char* end = text + std::strlen(text);
  while (end > text && std::isspace(static_cast<unsigned char>(end[-1]))) *--end = '\0';
  return text;
}

// Stops at a character of set, at a ';' that follows whitespace, or at the terminator, so callers
// must check what they landed on. In "a;b ;c" with a null set it stops at the second ';'.
char* ini_find_delimiter(const char* text, const char* set) {
  bool was_space = false;
  while (*text && (!set || !std::strchr(set, *text)) && !(was_space && *text == ';')) {
    was_space = std::isspace(static_cast<unsigned char>(*text));
    ++text;
  }
  return const_cast<char*>(text);
}

char* ini_text_reader(char* buffer, int size, void* state) {
  auto* s = static_cast<ini_text_state*>(state);
  // A size below 2 leaves no room for a character beside the terminator.
  if (s->remaining == 0 || size < 2) return nullptr;
  int n = 0;
  while (n < size - 1 && s->remaining > 0) {
    char c = *s->position++;
    --s->remaining;
    buffer[n++] = c;
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return buffer;
}

int ini_read_stream(ini_reader_fn reader, void* stream, ini_handler_fn handler, void* user) {
  char line[kLineSize];
  char next[kLineSize];
  char section[kNameMax + 1] = "";
  char prev_name[kNameMax + 1] = "";
  int error = 0;
  int lineno = 0;
  bool have_next = false;

  for (;;) {
    if (have_next) {
      std::memcpy(line, next, sizeof line);
      have_next = false;
    } else if (!reader(line, kLineSize, stream)) {
      break;
    }
    ++lineno;

    // A chunk that fills the buffer without a newline is only part of its
    // line. Peek at the next chunk: a lone newline or the end means the
    // line was exactly full; anything else means it is too long.
    if (std::strlen(line) == kLineSize - 1 && !ends_line(line)) {
      if (reader(next, kLineSize, stream)) {
        if (std::strcmp(next, "\n") != 0) {
          // The rest of the long line is read and dropped, so it is neither parsed as new lines
          // nor counted in lineno.
          bool done = ends_line(next);
          while (!done && reader(next, kLineSize, stream)) done = ends_line(next);
          if (!error) error = lineno;
          continue;
        }
      }
    }

    char* start = line;
    // A UTF-8 byte order mark is skipped on the first line only, or it would become part of the
    // first name or hide a '['.
    if (lineno == 1 && static_cast<unsigned char>(start[0]) == 0xEF &&
        static_cast<unsigned char>(start[1]) == 0xBB && static_cast<unsigned char>(start[2]) == 0xBF)
      start += 3;
    // Must be noted before the leading space is skipped below.
    bool indented = std::isspace(static_cast<unsigned char>(*start)) && *start != '\0';
    start = ini_skip_space(ini_trim_right(start));

    if (*start == '\0' || *start == ';' || *start == '#') continue;

    // An indented line after a name is another value for that name: "a=1" then "  2" calls the
    // handler twice for a. A section header clears prev_name, so an indented line right after it
    // is parsed normally.
    if (prev_name[0] != '\0' && indented) {
      if (!handler(user, section, prev_name, start) && !error) error = lineno;
    } else if (*start == '[') {
      char* end = ini_find_delimiter(start + 1, "]");
      if (*end == ']') {
        *end = '\0';
        copy_cut(section, start + 1);
        prev_name[0] = '\0';
      } else if (!error) {
        error = lineno;
      }
    } else {
      // The first '=' or ':' splits the line, so "a:b=c" gives name a and value "b=c".
      char* end = ini_find_delimiter(start, "=:");
      if (*end != '=' && *end != ':') {
        if (!error) error = lineno;
        continue;
      }
      *end = '\0';
      char* name = ini_trim_right(start);
      char* value = end + 1;
      // The search starts just after the delimiter, so "x= ;y" has an empty value while "x=;y"
      // keeps ";y".
      char* comment = ini_find_delimiter(value, nullptr);
      *comment = '\0';
      value = ini_trim_right(ini_skip_space(value));
      copy_cut(prev_name, name);
      if (!handler(user, section, name, value) && !error) error = lineno;
    }
  }
  return error;
}

int ini_read_file(FILE* file, ini_handler_fn handler, void* user) {
  return ini_read_stream(fgets_reader, file, handler, user);
}

// Returns -1 when the file cannot be opened, which cannot be confused with a line number.
int ini_read_path(const char* path, ini_handler_fn handler, void* user) {
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  int rc = ini_read_file(f, handler, user);
  std::fclose(f);
  return rc;
}

int ini_read_text(const char* text, ini_handler_fn handler, void* user) {
  ini_text_state state{text, std::strlen(text)};
  return ini_read_stream(ini_text_reader, &state, handler, user);
}
