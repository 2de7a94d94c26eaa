// Small operations on std::string: quoting, printf formatting, joining.
#pragma once

#include <cstdarg>
#include <string>

namespace bv::string {

// "text" with a backslash before every double quote and backslash.
std::string quote(const std::string& text);
// Inverse of quote for a text that begins with a double quote (and is longer
// than one byte); any other text comes back unchanged.
std::string unquote(const std::string& text);
std::string vformat(const char* format, va_list args);
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends separator (when s is not empty) and item.
void append_with_separator(std::string& s, const std::string& item, const std::string& separator);

}  // namespace bv::string
