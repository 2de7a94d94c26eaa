// Common helpers of the client: the assertion report, MI status codes and
// their names, printf-style formatting into a string, and the small text
// helpers used to read the credentials and configuration files.
// All helpers work on their arguments only and may run on any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// MI reply status codes: 0 or 0x21e00000 + n.
#define MI_STS_CODE(n) (0x21e00000 + (n))
enum mi_status_t : int32_t {
  MI_STS_EOK = 0,
  MI_STS_BASE = MI_STS_CODE(0),
  MI_STS_EINVAL = MI_STS_CODE(1),
  MI_STS_EMALLOC = MI_STS_CODE(2),
  MI_STS_EASYNCOPS = MI_STS_CODE(3),
  MI_STS_EASYNCDATA = MI_STS_CODE(4),
  MI_STS_EBUSY = MI_STS_CODE(5),
  MI_STS_EEXIST = MI_STS_CODE(6),
  MI_STS_ECLIENTVERSION = MI_STS_CODE(7),
  MI_STS_EPLUGINVERSION = MI_STS_CODE(8),
  MI_STS_ECLAIM = MI_STS_CODE(9),
  MI_STS_EINIT = MI_STS_CODE(10),
  MI_STS_EOFFSET = MI_STS_CODE(11),
  MI_STS_EAGAIN = MI_STS_CODE(12),
  MI_STS_ENOENT = MI_STS_CODE(13),
  MI_STS_EABORT = MI_STS_CODE(14),
  MI_STS_ESAVEAS = MI_STS_CODE(15),
  MI_STS_ENOTSUP = MI_STS_CODE(16),
  MI_STS_ESYS = MI_STS_CODE(17),
  MI_STS_EFNOTFOUND = MI_STS_CODE(18),
  MI_STS_ESOCKET = MI_STS_CODE(19),
  MI_STS_ECONNECT = MI_STS_CODE(20),
  MI_STS_EPROTO = MI_STS_CODE(21),
  MI_STS_EINTERNAL = MI_STS_CODE(22),
  MI_STS_ESHUTDOWN = MI_STS_CODE(23),
  MI_STS_EINTERFACE = MI_STS_CODE(24),
  MI_STS_ECLIENT = MI_STS_CODE(25),
  MI_STS_ESERVER = MI_STS_CODE(26),
  MI_STS_ESTARTFILE = MI_STS_CODE(27),
  MI_STS_EDNS = MI_STS_CODE(28),
  MI_STS_EAUTH = MI_STS_CODE(29),
  MI_STS_EIMGOVERLAP = MI_STS_CODE(30),
  MI_STS_ENOSPC = MI_STS_CODE(31),
  MI_STS_EREPEATSTAT = MI_STS_CODE(32),
  MI_STS_ENOLICENSE = MI_STS_CODE(33),
  MI_STS_ENOTENABLED = MI_STS_CODE(34),
  MI_STS_EACCESS = MI_STS_CODE(35),
  MI_STS_ESAVEAS_MISMATCH = MI_STS_CODE(36),
  MI_STS_EPERM = MI_STS_CODE(37),
  MI_STS_ENXIO = MI_STS_CODE(38),
  MI_STS_EIMGSTATE = MI_STS_CODE(39),
  MI_STS_ESTSVERSION = MI_STS_CODE(40),
  MI_STS_EIMAGECOMPLETE = MI_STS_CODE(41),
  MI_STS_EFULLNOTFOUND = MI_STS_CODE(42),
  MI_STS_ENOEVENT = MI_STS_CODE(43),
  MI_STS_EEFSCHK = MI_STS_CODE(44),
  MI_STS_EPGNBUSY = MI_STS_CODE(45),
  MI_STS_EPLUGIN = MI_STS_CODE(46),
  MI_STS_ESERVERVERSION = MI_STS_CODE(47),
  MI_STS_ESYS_DLOPEN = MI_STS_CODE(48),
  MI_STS_ESYS_DLSYM = MI_STS_CODE(49),
  MI_STS_ESYS_PTHREAD_COND_INIT = MI_STS_CODE(50),
  MI_STS_EBPDBM = MI_STS_CODE(51),
  MI_STS_EBPDBM_CRITICAL = MI_STS_CODE(52),
  MI_STS_ESYS_LOADLIBRARY = MI_STS_CODE(53),
  MI_STS_ESYS_GETPROCADDRESS = MI_STS_CODE(54),
  MI_STS_ESYS_CREATEEVENT = MI_STS_CODE(55),
  MI_STS_ESTH = MI_STS_CODE(56),
  MI_STS_EOSTPXYPI = MI_STS_CODE(57),
  MI_STS_EOSTPXYSRV = MI_STS_CODE(58),
  MI_STS_EPGNCRASHED = MI_STS_CODE(59),
  MI_STS_EINVALID_STORAGE = MI_STS_CODE(60),
  MI_STS_EADMINALERTDISABLED = MI_STS_CODE(61),
  MI_STS_EMAX = MI_STS_CODE(62),
  MI_STS_ECMNMAX = MI_STS_CODE(1023),
};

// Writes the three assertion lines to the process-wide log at level 3 and
// aborts. fmt may be null.
[[noreturn]] void com_assert_failed(const char* file, const char* function, int32_t line,
                                    const char* fmt, ...);

#define COM_ASSERT(cond) \
  ((cond) ? (void)0 : com_assert_failed(__FILE__, __func__, __LINE__, nullptr))

// Name of an MI status code; "UNKNOWN server error" for any other code.
const char* mi_status_name(int32_t code);

std::string com_vformat_string(const char* fmt, va_list ap);
std::string com_format_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Next token of *cursor (modified in place: the separator found becomes a
// NUL). Null when *cursor is null; *cursor becomes null after the last token.
char* next_token(char** cursor, const char* separators);

// 1 when sep occurs: first/second get the text before/after its first
// occurrence. Otherwise first = text, second = "", and 0.
int split_at(std::string_view text, char sep, std::string& first, std::string& second);

// key/value at the first "="; without one the key is the whole text.
void split_key_value(std::string_view text, std::string& key, std::string& value);

// Removes leading and trailing spaces and tabs in place.
void trim_blanks(std::string& s);

// A text of more than one character beginning with '"' is read up to the
// next unescaped '"' (backslash escapes one character); others unchanged.
std::string unquote(std::string_view text);

// Cuts at ",", trims white space of each piece; a trailing "," adds no
// empty piece; an empty text gives an empty list.
std::vector<std::string> split_list(std::string_view text);

std::string to_upper(std::string_view text);
