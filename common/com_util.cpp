/*
 * Reports failed assertions, names status codes, and formats and splits text for other code. The
 * helpers keep no state of their own; the assertion report goes to the global log. Formatting goes
 * through one va_list routine, which the variadic form wraps. The splitters return copies or fill
 * the caller's strings, except next_token, which cuts the caller's buffer in place.
 */
#include "common/com_util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace {

// Index n holds the name of 0x21e00000 + n, up to MI_STS_EMAX.
const char* const kStatusNames[] = {
    "MI_STS_BASE",
    "MI_STS_EINVAL",
    "MI_STS_EMALLOC",
    "MI_STS_EASYNCOPS",
    "MI_STS_EASYNCDATA",
    "MI_STS_EBUSY",
    "MI_STS_EEXIST",
    "MI_STS_ECLIENTVERSION",
    "MI_STS_EPLUGINVERSION",
    "MI_STS_ECLAIM",
    "MI_STS_EINIT",
    "MI_STS_EOFFSET",
    "MI_STS_EAGAIN",
    "MI_STS_ENOENT",
    "MI_STS_EABORT",
    "MI_STS_ESAVEAS",
    "MI_STS_ENOTSUP",
    "MI_STS_ESYS",
    "MI_STS_EFNOTFOUND",
    "MI_STS_ESOCKET",
    "MI_STS_ECONNECT",
    "MI_STS_EPROTO",
    "MI_STS_EINTERNAL",
    "MI_STS_ESHUTDOWN",
    "MI_STS_EINTERFACE",
    "MI_STS_ECLIENT",
    "MI_STS_ESERVER",
    "MI_STS_ESTARTFILE",
    "MI_STS_EDNS",
    "MI_STS_EAUTH",
    "MI_STS_EIMGOVERLAP",
    "MI_STS_ENOSPC",
    "MI_STS_EREPEATSTAT",
    "MI_STS_ENOLICENSE",
    "MI_STS_ENOTENABLED",
    "MI_STS_EACCESS",
    "MI_STS_ESAVEAS_MISMATCH",
    "MI_STS_EPERM",
    "MI_STS_ENXIO",
    "MI_STS_EIMGSTATE",
    "MI_STS_ESTSVERSION",
    "MI_STS_EIMAGECOMPLETE",
    "MI_STS_EFULLNOTFOUND",
    "MI_STS_ENOEVENT",
    "MI_STS_EEFSCHK",
    "MI_STS_EPGNBUSY",
    "MI_STS_EPLUGIN",
    "MI_STS_ESERVERVERSION",
    "MI_STS_ESYS_DLOPEN",
    "MI_STS_ESYS_DLSYM",
    "MI_STS_ESYS_PTHREAD_COND_INIT",
    "MI_STS_EBPDBM",
    "MI_STS_EBPDBM_CRITICAL",
    "MI_STS_ESYS_LOADLIBRARY",
    "MI_STS_ESYS_GETPROCADDRESS",
    "MI_STS_ESYS_CREATEEVENT",
    "MI_STS_ESTH",
    "MI_STS_EOSTPXYPI",
    "MI_STS_EOSTPXYSRV",
    "MI_STS_EPGNCRASHED",
    "MI_STS_EINVALID_STORAGE",
    "MI_STS_EADMINALERTDISABLED",
    "MI_STS_EMAX",
};

}  // namespace

// Logs the place first and the optional message after it, then aborts, so it does not return to
// the caller. A message longer than 1023 characters is cut.
void com_assert_failed(const char* file, const char* function, int32_t line, const char* fmt,
                       ...) {
  Log_t* log = LogGetGlobal();
  LogMessage(3, __FILE__, __LINE__, log, nullptr, "******** An assertion failed! ********\n");
  LogMessage(3, __FILE__, __LINE__, log, nullptr, "*** In %s at %s:%d\n", function, file, line);
  if (fmt != nullptr) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, not as the format, so a percent sign in it is
    // not expanded again.
    LogMessage(3, __FILE__, __LINE__, log, nullptr, "*** %s", text);
  }
  std::abort();
}

// Returns a constant string that the caller must not free. The two codes tested first are not
// looked up in the table; 0x21e00005 gives n = 5, MI_STS_EBUSY.
const char* mi_status_name(int32_t code) {
  if (code == MI_STS_EOK) return "MI_STS_EOK";
  if (code == MI_STS_ECMNMAX) return "MI_STS_ECMNMAX";
  // Widened to 64 bits because subtracting the base from a very negative code would overflow 32.
  int64_t n = static_cast<int64_t>(code) - MI_STS_BASE;
  // 62 is the index of MI_STS_EMAX, the last entry; a name added to the table must move this bound
  // too.
  if (n >= 0 && n <= 62) return kStatusNames[n];
  return "UNKNOWN server error";
}

// Tries a stack buffer first and formats again only when the result is too long: 1023 characters
// fit with their terminator, 1024 take the second pass. A formatting error gives an empty string.
std::string com_vformat_string(const char* fmt, va_list ap) {
  char buf[1024];
  va_list first;
  // Formatting uses up a va_list, so each pass works on its own copy and ap stays intact for the
  // second.
  va_copy(first, ap);
  int len = std::vsnprintf(buf, sizeof buf, fmt, first);
  va_end(first);
  if (len < 0) return std::string();
  if (static_cast<size_t>(len) < sizeof buf) return std::string(buf, static_cast<size_t>(len));
  std::string out(static_cast<size_t>(len), '\0');
  va_list second;
  va_copy(second, ap);
  // The extra byte is for the terminator, which lands on the string's own closing zero.
  std::vsnprintf(out.data(), out.size() + 1, fmt, second);
  va_end(second);
  return out;
}

std::string com_format_string(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = com_vformat_string(fmt, ap);
  va_end(ap);
  return s;
}

// Overwrites the separator with a zero and moves the cursor past it; the last token sets the
// cursor to null, so the next call returns null. Neighbouring separators give empty tokens: "a,,b"
// yields "a", "" and "b".
char* next_token(char** cursor, const char* separators) {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  char* token = *cursor;
  char* sep = std::strpbrk(token, separators);
  if (sep == nullptr) {
    *cursor = nullptr;
  } else {
    *sep = '\0';
    *cursor = sep + 1;
  }
  return token;
}

// Splits at the first separator only and returns 1 if there was one: "a:b:c" at ':' gives "a" and
// "b:c". text must not view the contents of first, which is overwritten before second is read.
int split_at(std::string_view text, char sep, std::string& first, std::string& second) {
  size_t pos = text.find(sep);
  if (pos == std::string_view::npos) {
    first.assign(text);
    second.clear();
    return 0;
  }
  first.assign(text.substr(0, pos));
  second.assign(text.substr(pos + 1));
  return 1;
}

// Text without '=' becomes the key with an empty value, so "k" and "k=" give the same result.
// Later '=' signs stay in the value.
void split_key_value(std::string_view text, std::string& key, std::string& value) {
  size_t pos = text.find('=');
  if (text.empty() || pos == std::string_view::npos) {
    key.assign(text);
    value.clear();
    return;
  }
  key.assign(text.substr(0, pos));
  value.assign(text.substr(pos + 1));
}

// Strips spaces and tabs only; a line end stays and shields blanks before it.
void trim_blanks(std::string& s) {
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string::npos) {
    s.clear();
    return;
  }
  size_t end = s.find_last_not_of(" \t");
  s = s.substr(start, end - start + 1);
}

// Text that does not open with a quote, or is a single character, comes back unchanged. Otherwise
// copying stops at the first unescaped quote and drops what follows, or runs to the end if none
// closes it.
std::string unquote(std::string_view text) {
  if (text.size() <= 1 || text[0] != '"') return std::string(text);
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= text.size()) break;
      // The character after a backslash is taken literally, so \" gives a quote and \n gives the
      // letter n.
      out.push_back(text[++i]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Empty pieces between commas are kept but one after a final comma is not: "a, b,,c," gives "a",
// "b", "" and "c". Empty text gives an empty list.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = text.substr(start, end - start);
    size_t b = 0, e = piece.size();
    while (b < e && std::isspace(static_cast<unsigned char>(piece[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(piece[e - 1]))) --e;
    out.emplace_back(piece.substr(b, e - b));
    // Without this break, npos + 1 would wrap to 0 and the scan would start over.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
