/*
 * Builds and transforms std::string values: quoted text and its inverse, printf-style formatting,
 * and joining with a separator. The variadic format is a thin wrapper over vformat, which reports
 * formatting errors through bv_assert_failed. No state is kept between calls.
 */
#include "lib_brisvane_c/bv_string_helpers.h"

#include <cstdio>

#include "lib_brisvane_c/low/low_log.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/bv_string_helpers";
}

namespace bv::string {

std::string quote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string unquote(const std::string& text) {
  // Size 1 is excluded so that a lone quote comes back as it is instead of becoming empty.
  if (text.size() <= 1 || text[0] != '"') return text;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') break;
    if (c == '\\') {
      // A lone backslash at the very end has nothing to escape: dropped.
      if (i + 1 >= text.size()) break;
      c = text[++i];
    }
    out += c;
  }
  return out;
}

std::string vformat(const char* format, va_list args) {
  char area[1024];
  va_list copy;
  // The first vsnprintf uses up args, so the second pass needed for long text must have its own
  // copy.
  va_copy(copy, args);
  int n = std::vsnprintf(area, sizeof area, format, args);
  if (n < 0) {
    va_end(copy);
    bv_assert_failed(kSrc, "", __LINE__, "Failed to get string length (got %d).", n);
    return std::string();
  }
  if (n <= 1023) {
    va_end(copy);
    return std::string(area, static_cast<size_t>(n));
  }
  // The extra byte takes the terminator that vsnprintf writes: n = 1024 gives a buffer of 1025,
  // cut back to 1024 at the end.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  int m = std::vsnprintf(out.data(), out.size(), format, copy);
  va_end(copy);
  if (m != n) bv_assert_failed(kSrc, "", __LINE__, "Length changed on second invocation of vsnprintf().");
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = vformat(format, ap);
  va_end(ap);
  return s;
}

void append_with_separator(std::string& s, const std::string& item, const std::string& separator) {
  if (!s.empty()) s += separator;
  s += item;
}

}  // namespace bv::string
