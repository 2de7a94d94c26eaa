/*
 * Turns parts of a parsed command line into checked values: remote server arguments, memory and
 * huge page limits, bounded numbers and credentials. For remote text, bv_arg_process_network_combo
 * settles whether the first argument or parameter N carries the network part,
 * cl_get_network_argument checks the sign in node mode, and bv_arg_parse_remote cuts the text from
 * left to right into the caller's ropes. The remote and limit functions print and count their
 * problems, while the numeric functions print nothing and hand back an error stack. Fields parsed
 * before a problem was found stay in the ropes, so they count only when the result is true.
 */
#include "lib_brisvane_c/bv_arg.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/comline.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr const char* kSrc = "lib_brisvane_c/bv_arg";
// A macro rather than a function, so that __LINE__ is the line of the check that failed.
#define ARG_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)

// Compared without regard to case. The message for an unknown method spells the same list out by
// hand, so a new entry here has to be added there too.
constexpr const char* kMethods[] = {"None", "SHA-AES", "SHA-None", "SHA256-AES256", "SHA256-None",
                                    "TLS-SHA256-AES256"};

// The word appears in prompts, messages and help, for example as "<serverID>". A null or empty
// program kind falls back to "server", so the texts never lose the word.
const char* server_word() {
  const char* kind = bv_library_program_kind();
  return kind != nullptr && kind[0] != '\0' ? kind : "server";
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// In node mode each example is shown as a value of the parameter, such as +N before the node; in
// the other modes a path is appended instead. The unit test feeds each example back to the parser
// after cutting the five leading spaces, so layout and content must both stay parseable.
void write_example_block(o_stream* os, int mode, char name) {
  const char* w = server_word();
  os_write_text(os, "   Examples:\n");
  static const char* const kNode[] = {"archive/SHA256-AES256:secret@store.example.com:1234",
                                      "archive:secret@192.168.1.20:1234", "archive@[fd00::17]",
                                      "archive@store.example.com"};
  static const char* const kTail1[] = {"/home/joe/report.txt", "/home/joe/report.txt", "/home/joe/report.txt",
                                       "/home/joe/report.txt"};
  static const char* const kTail2[] = {"/home/joe/", "/home/joe/", "/home/joe/", "/home/joe/"};
  static const char* const kTail3[] = {"/home/joe/report.txt", "/home/joe/", "/home/joe/", "/home/joe/"};
  (void)w;
  for (int i = 0; i < 4; i++) {
    if (mode == BV_ARG_NODE) {
      os_printf(os, "     +%c%s\n", name, kNode[i]);
    } else {
      const char* tail = mode == BV_ARG_FILE ? kTail1[i] : mode == BV_ARG_DIR ? kTail2[i] : kTail3[i];
      os_printf(os, "     %s%s\n", kNode[i], tail);
    }
  }
}

// Writes "S: <description><message>", the further lines and the help text,
// and counts one severe problem.
bool serious(o_stream* os, dg_tuple_t* report, const char* description, int mode, char name, const char* message,
             const char* line2 = nullptr, const char* line3 = nullptr) {
  os_printf(os, "S: %s%s\n", description, message);
  if (line2 != nullptr) os_printf(os, "%s\n", line2);
  if (line3 != nullptr) os_printf(os, "%s\n", line3);
  bv_arg_remote_help(os, mode, name);
  report->severe++;
  // The constant result lets a parser report a problem and leave in one statement.
  return false;
}

// The array must end with a null pointer, which stops the loop. However many lines are written,
// they count as one fatal problem.
void fatal_lines(o_stream* os, dg_tuple_t* report, const char* const* lines) {
  for (const char* const* l = lines; *l != nullptr; l++) os_printf(os, "%s\n", *l);
  report->fatal++;
}

}  // namespace

void bv_arg_remote_help(o_stream* os, int mode, char name) {
  const char* w = server_word();
  os_write_text(os, "   Note that if you specify an IPv6 address, then it must be enclosed in\n");
  os_write_text(os, "   square brackets.\n");
  os_write_text(os, "   Syntax:\n");
  switch (mode) {
    case BV_ARG_NODE:
      os_printf(os, "     +%c[<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]\n", name, w);
      break;
    case BV_ARG_FILE:
      os_printf(os, "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/file]\n", w);
      break;
    case BV_ARG_DIR:
      os_printf(os, "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/dir]\n", w);
      break;
    case BV_ARG_FILE_OR_DIR:
      os_printf(os, "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/file_or_directory]\n",
                w);
      break;
    case BV_ARG_CERTIFICATE_HELP:
      os_printf(os,
                "     [<%sID>][/<securitymethod>]:<ca_filename>:<certificate_filename>:<private_key_filename>"
                "[:crl_filename]@<domain/IP>[:<port>][/file_or_directory]\n",
                w);
      // Leaves before the example block, whose examples show a single credential rather than the
      // certificate file names.
      return;
    default:
      ARG_FAIL("Illegal mode");
      return;
  }
  write_example_block(os, mode, name);
}

bool bv_arg_parse_remote(o_stream* os, dg_tuple_t* report, const char* description, bv_arg_remote* remote,
                         int mode, char name, const char* text) {
  // The ropes must start empty because the parser writes only the fields that the text contains.
  // Parsing "host" never touches the id rope, so an older id would survive and look like part of
  // this argument.
  if (!rope_is_empty(remote->id)) ARG_FAIL("serv_id");
  if (!rope_is_empty(remote->security_method)) ARG_FAIL("serv_secm");
  if (!rope_is_empty(remote->domain)) ARG_FAIL("serv_dom");
  if (!rope_is_empty(remote->credential)) ARG_FAIL("credential");
  if (mode < 0 || mode > 3) ARG_FAIL("mode");
  // Node mode never writes the path, so a filled path rope does no harm there and is let through.
  if (mode != BV_ARG_NODE && !rope_is_empty(remote->path)) ARG_FAIL("path");
  const char* d = description;
  const char* w = server_word();
  char line[256];

  // The @ is located first because it decides how the rest is read. With a second one refused
  // here, everything before it is identity and everything after it is address.
  const char* at = strchr(text, '@');
  if (at != nullptr && strchr(at + 1, '@') != nullptr)
    return serious(os, report, d, mode, name, " contains more than one @ character.");

  // Without an @ the text starts directly at the domain, so "h:80" is a host and a port, not an ID
  // and a credential.
  const char* p = text;
  if (at != nullptr) {
    // The @ is among the stop characters and is known to exist, so the scan ends there at the
    // latest. An empty ID, as in "@h", passes the loop and is accepted.
    const char* id_end = p + strcspn(p, "/:@");
    for (const char* c = p; c < id_end; c++) {
      if (!is_alnum(*c) && *c != '.' && *c != '-' && *c != '_' && *c != ' ') {
        char message[128];
        snprintf(message, sizeof message, "'s %sid field contains an invalid character.", w);
        snprintf(line, sizeof line, "   The %s ID must consist only of letters, decimal digits,", w);
        return serious(os, report, d, mode, name, message, line, "   dot, hyphen and underscore.");
      }
    }
    rope_set_bytes(remote->id, p, static_cast<uint64_t>(id_end - p));
    p = id_end;
    if (*p == '/') {
      p++;
      const char* method_end = p + strcspn(p, ":@");
      if (method_end == p) return serious(os, report, d, mode, name, " has an empty protocol field following \"/\".");
      // Stored before it is checked, because strcasecmp needs the method as a separate string. The
      // user's spelling is kept: "tls-sha256-aes256" matches the table but stays in lower case.
      rope_set_bytes(remote->security_method, p, static_cast<uint64_t>(method_end - p));
      bool known = false;
      for (const char* m : kMethods) known = known || strcasecmp(m, rope_data(remote->security_method)) == 0;
      if (!known) {
        // Built in a rope because the method name comes from the user and can have any length.
        // serious has finished with the text when it returns, so the rope is destroyed after that
        // call.
        rope* message = rope_printf(" contains an unknown security method of \"%s\".",
                                    rope_data(remote->security_method));
        serious(os, report, d, mode, name, rope_data(message),
                "   Known methods are [None,SHA-AES,SHA-None,SHA256-AES256,SHA256-None,TLS-SHA256-AES256].");
        rope_destroy(message);
        return false;
      }
      p = method_end;
    }
    if (*p == ':') {
      p++;
      // The credential runs up to the @ with no further splitting. Colons and slashes inside it
      // are kept, which lets "/c/ca.pem:/c/me.pem:/c/me.key" arrive in one piece for a certificate
      // method.
      rope_set_bytes(remote->credential, p, static_cast<uint64_t>(at - p));
      // The flag tells "id:@host" from "id@host". Both leave the credential rope empty, but only
      // the first gave a credential field. It is only ever set here, so the caller must have
      // cleared it.
      if (at == p) remote->empty_credential = true;
    }
    p = at + 1;
  }

  // Brackets keep the colons of an IPv6 address apart from the colon that starts the port.
  if (*p == '[') {
    const char* close = strchr(p, ']');
    if (close == nullptr) {
      os_printf(os, "S: %s has a missing ']' for a literal IPv6 address.\n", d);
      bv_arg_remote_help(os, mode, name);
      report->severe++;
      return false;
    }
    // This checks the form only: hexadecimal digits and colons, with at least two colons. "[fe80]"
    // fails with no colon and "[fe80::g1]" fails on the g, but group sizes and the number of
    // groups are not examined.
    int colons = 0;
    bool valid = true;
    for (const char* c = p + 1; c < close; c++) {
      if (*c == ':') colons++;
      else if (!is_hex(*c)) valid = false;
    }
    // Only the port or the path may follow the closing bracket.
    if (colons < 2 || !valid || (close[1] != '\0' && close[1] != ':' && close[1] != '/')) {
      os_printf(os, "S: %s contains an invalid literal IPv6 address.\n", d);
      bv_arg_remote_help(os, mode, name);
      report->severe++;
      return false;
    }
    // The brackets are dropped, so "[fe80::1]:22" stores "fe80::1" and p moves on to ":22".
    rope_set_bytes(remote->domain, p + 1, static_cast<uint64_t>(close - p - 1));
    p = close + 1;
  } else {
    // An empty domain is refused here, which also covers a text such as ":80" and one that ends
    // right after the @.
    const char* domain_end = p + strcspn(p, ":/");
    if (domain_end == p)
      return serious(os, report, d, mode, name, " has a domain name component that is empty.",
                     "   If you specify networking syntax you must specify a domain or IP address.");
    for (const char* c = p; c < domain_end; c++) {
      if (!is_alnum(*c) && *c != '.' && *c != '-')
        return serious(os, report, d, mode, name, " has a domain component that contains an invalid character.",
                       "   The domain argument must consist only of letters, decimal digits,",
                       "   dot, and hyphen.");
    }
    rope_set_bytes(remote->domain, p, static_cast<uint64_t>(domain_end - p));
    p = domain_end;
  }

  if (*p == ':') {
    p++;
    // The port ends at the first slash or at the end of the text, so a colon inside the path is
    // not mistaken for a second port separator. "h:1:2" is caught by the check below, before any
    // number conversion.
    const char* port_end = p + strcspn(p, "/");
    if (memchr(p, ':', static_cast<size_t>(port_end - p)) != nullptr)
      return serious(os, report, d, mode, name, " has two colons to the right of the @ character.");
    // The digits are copied out so that the converter sees "80" and not "80/f".
    rope* port_text = rope_create_from_bytes(p, static_cast<uint64_t>(port_end - p));
    uint16_t port = 0;
    const char* error = bv_string_to_u16(rope_data(port_text), &port);
    rope_destroy(port_text);
    if (error != nullptr) {
      snprintf(line, sizeof line, "   %s", error);
      return serious(os, report, d, mode, name, " has an error in its port component.", line);
    }
    // Written only after a successful conversion. When the text has no port, the default that the
    // caller put there remains.
    remote->port = port;
    p = port_end;
  }

  if (*p == '/') {
    if (mode == BV_ARG_NODE) {
      os_printf(os, "S: You cannot specify a file or a directory in the %s.\n", d);
      bv_arg_remote_help(os, mode, name);
      report->severe++;
      return false;
    }
    // "/name" and "//abs/file" lose the first slash; "/dir/file" keeps it.
    size_t length = strlen(p);
    // Worked cases: "/name" has no second slash and gives "name"; "//abs/file" gives "/abs/file";
    // "/dir/file" and "/d/" have a later slash and stay whole. A lone "/" has length 1 and is
    // kept, since stripping it would leave an empty path.
    bool strip = length > 1 && (strchr(p + 1, '/') == nullptr || p[1] == '/');
    rope_set_text(remote->path, strip ? p + 1 : p);
  }
  return true;
}

bool cl_get_network_argument(o_stream* os, const comline* cl, dg_tuple_t* report, bv_arg_remote* remote,
                             int mode, char name) {
  // Here the parameter's sign is not looked at, and name serves only to fetch the value and to
  // fill in the help text.
  if (mode != BV_ARG_NODE)
    return bv_arg_parse_remote(os, report, "First argument", remote, mode, name, cl_get_value(cl, name));
  char description[64];
  snprintf(description, sizeof description, "Network (%c) argument", name);
  char sign = cl_g_b(cl, name);
  bool has_value = !cl_value_is_empty(cl, name);
  // Anything but 'Y' means the parameter is not turned on. With no value that is a normal run
  // without networking: the result is true and remote is left as it was. A value, as in =Nhost or
  // -Nhost, is refused.
  if (sign != 'Y') {
    if (!has_value) return true;
    os_printf(os,
              "S: You can only provide a value for the network (%c) argument if you have\n"
              "   turned the argument on. Use the form +%c<node> rather than =%c<node>\n"
              "   or -%c<node>.\n",
              name, name, name, name);
    bv_arg_remote_help(os, mode, name);
    report->severe++;
    return false;
  }
  if (!has_value) {
    os_printf(os, "S: If you turn on the %s, you must specify\n   a network node.\n", description);
    bv_arg_remote_help(os, mode, name);
    report->severe++;
    return false;
  }
  return bv_arg_parse_remote(os, report, description, remote, mode, name, cl_get_value(cl, name));
}

bool bv_arg_process_network_combo(o_stream* os, comline* cl, dg_tuple_t* report, bv_arg_remote* remote,
                                  bool* network, bool* empty_credential, int mode) {
  // Mode 4 exists only for the help text. Letting it through would index past the four entries of
  // kWhat.
  if (mode < 0 || mode > 3) {
    ARG_FAIL("bv_arg_process_network_combo: mode");
    return false;
  }
  const char* first = cl_get_value(cl, '1');
  int ats = 0;
  for (const char* c = first; *c != '\0'; c++) ats += *c == '@';
  *network = false;
  *empty_credential = false;
  // bv_arg_parse_remote would refuse a second @ as well; catching it here gives a message that
  // tells what the first argument may hold in this mode, and leaves the syntax help out.
  if (ats >= 2) {
    static const char* const kWhat[] = {"", " (as well as a file path)", " (as well as a dir path)",
                                        " (as well as a dir or file path)"};
    os_printf(os,
              "S: The first argument contains more than one occurrence of the @ character.\n"
              "   The @ character is optionally used in the first argument to specify\n"
              "   a virtual %s%s, so there may only be one @.\n",
              server_word(), kWhat[mode]);
    report->severe++;
    return false;
  }
  if (ats == 1) {
    // The value is tested before the sign, so "-Nhost" beside an @ is reported as given twice, not
    // as turned off.
    if (!cl_value_is_empty(cl, 'N')) {
      os_write_text(os,
                    "S: The first argument contains an occurence of the @ character which implies\n"
                    "   that the network syntax is being invoked, but the Network (N) argument is\n"
                    "   also given. Please specify network information in only one place.\n");
      report->severe++;
      return false;
    }
    if (cl_g_b(cl, 'N') == 'C') {
      os_write_text(os,
                    "S: The first argument contains an occurrence of the @ character which implies\n"
                    "   that the network syntax is being invoked, but the Network (N) argument is\n"
                    "   given as off (-N). Please specify network information in only one place.\n");
      report->severe++;
      return false;
    }
    // The text came from cl itself, so it is copied before cl is changed. Setting N to 'Y' is what
    // lets node mode pass the sign check in cl_get_network_argument; the change stays in cl after
    // the return.
    rope* value = rope_create_from_text(first);
    cl_set(cl, 'N', 'Y', rope_data(value));
    rope_destroy(value);
    *network = true;
    bool ok = cl_get_network_argument(os, cl, report, remote, mode, 'N');
    *empty_credential = remote->empty_credential;
    return ok;
  }
  *network = cl_g_b(cl, 'N') == 'Y';
  // Without an @ the first argument is no network text, so N is parsed as a bare node whatever
  // mode the caller passed. A path inside N is therefore an error.
  bool ok = cl_get_network_argument(os, cl, report, remote, BV_ARG_NODE, 'N');
  if (!ok) *network = false;
  *empty_credential = remote->empty_credential;
  // The first argument becomes the path unchanged, with none of the slash stripping that remote
  // text gets. This happens on failure too: "prog file +N" returns false with the path "file".
  rope_set_text(remote->path, first);
  return ok;
}

// The sign chooses the source: off means unlimited, the default sign 'g' takes default_limit, and
// otherwise the value is parsed. The three ways meet at the minimum check.
bool bv_arg_memory_limit(o_stream* os, const comline* cl, dg_tuple_t* report, uint64_t minimum,
                         uint64_t default_limit, uint64_t* limit) {
  char sign = cl_g_b(cl, 'M');
  if (sign == 'C') {
    if (!cl_value_is_empty(cl, 'M')) {
      static const char* const kLines[] = {"F: Arguments to (-M) are not permitted (use (+M) instead).",
                                           "   Aborting...", nullptr};
      fatal_lines(os, report, kLines);
      return false;
    }
    *limit = UINT64_MAX;
  } else if (sign == 'g') {
    *limit = default_limit;
  } else {
    uint64_t value = 0;
    // A missing amount and an unreadable one share the same message, so the parser's own error
    // text is dropped.
    if (cl_value_is_empty(cl, 'M') || misc_text_to_size(cl_get_value(cl, 'M'), 1, &value) != nullptr) {
      static const char* const kLines[] = {"F: The memory limit argument (M) requires a memory limit amount.",
                                           "   For example:",
                                           "      +M5000 for 5000 bytes",
                                           "      +M100M for 100MB",
                                           "      +M2G   for 2GB",
                                           "   Aborting...",
                                           nullptr};
      fatal_lines(os, report, kLines);
      return false;
    }
    *limit = value;
  }
  // The caller's default is held to the minimum as well, while UINT64_MAX from -M always passes.
  // The limit has already been stored at this point, so after a failure it holds the value that
  // was too low.
  if (*limit < minimum) {
    char text[MISC_TEXT_SIZE];
    // Counted like every other fatal line, so a caller that only checks the
    // counts stops as well.
    os_printf(os, "F: The memory limit argument (M) is too low. The minimum memory limit   is %s.\n",
              misc_bytes_to_text(minimum, text));
    report->fatal++;
    return false;
  }
  return true;
}

// Turning H off means 0, no huge pages, where turning M off means no limit. There is no minimum
// here, and each successful case returns as soon as the limit is set.
bool bv_arg_huge_page_limit(o_stream* os, const comline* cl, dg_tuple_t* report, uint64_t default_limit,
                            uint64_t* limit) {
  char sign = cl_g_b(cl, 'H');
  bool has_value = !cl_value_is_empty(cl, 'H');
  if (sign == 'C') {
    if (has_value) {
      static const char* const kLines[] = {"F: Arguments to (-H) are not permitted (use (+H) instead).",
                                           "   Aborting...", nullptr};
      fatal_lines(os, report, kLines);
      return false;
    }
    *limit = 0;
    return true;
  }
  if (sign == 'g') {
    *limit = default_limit;
    return true;
  }
  if (!has_value) {
    static const char* const kLines[] = {"F: The huge page memory limit argument (H) requires a memory limit amount.",
                                         "   For example:",
                                         "      +H5000 for 5000 bytes",
                                         "      +H100M for 100MB",
                                         "      +H2G   for 2GB",
                                         "   Aborting...",
                                         nullptr};
    fatal_lines(os, report, kLines);
    return false;
  }
  uint64_t value = 0;
  // Unlike the memory limit, a value that cannot be parsed is reported with the parser's own
  // explanation; only a missing value gets the examples.
  const char* error = misc_text_to_size(cl_get_value(cl, 'H'), 1, &value);
  if (error != nullptr) {
    os_printf(os, "F: Failed to parse the huge page memory limit argument (+H).\n   %s\n", error);
    report->fatal++;
    return false;
  }
  *limit = value;
  return true;
}

namespace {

// Parses the parameter's value with parse and checks its bounds; a problem
// gives an error stack naming the parameter on its second line.
template <class T, class Parse>
error_stack* get_in_range(const comline* cl, const char* description, char name, T minimum, T maximum, T* out,
                          Parse parse, const char* range_format) {
  // Parsing into a local keeps the caller's variable unchanged when the text is bad or the number
  // is out of bounds.
  T value = 0;
  const char* error = parse(cl_get_value(cl, name), &value);
  error_stack* es = nullptr;
  if (error != nullptr) {
    es = errstack_create(BV_ARG_ERROR_CODE, "%s", error);
  } else if (!(value >= minimum && value <= maximum)) {
    char text[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format has to contain three conversions that fit T, in the order minimum, maximum,
    // value. With the warning switched off for this call the compiler does not check that, so each
    // wrapper must pass a matching string.
    snprintf(text, sizeof text, range_format, minimum, maximum, value);
#pragma GCC diagnostic pop
    es = errstack_create(BV_ARG_ERROR_CODE, "%s", text);
  }
  if (es == nullptr) {
    *out = value;
    return nullptr;
  }
  // The name is shown with the sign the user gave, so =Q11 is reported as (=Q). The stack passes
  // to the caller, who destroys it.
  errstack_add(es, "Error parsing %s argument (%c%c).", description, cl_sign_char(cl_g_b(cl, name)), name);
  return es;
}

}  // namespace

error_stack* bv_arg_get_u32_range(const comline* cl, const char* description, char name, uint32_t minimum,
                                  uint32_t maximum, uint32_t* out) {
  return get_in_range(cl, description, name, minimum, maximum, out, bv_string_to_u32,
                      "Parsed value must be at least %u, but no greater than %u, not (%u).");
}

// The bounds are inclusive, and a NaN is refused because it fails both comparisons of the range
// test. %g prints six significant digits, so a value just above a maximum of 1, such as 1.0000001,
// appears as 1 in the message.
error_stack* bv_arg_get_double_range(const comline* cl, const char* description, char name, double minimum,
                                     double maximum, double* out) {
  return get_in_range(cl, description, name, minimum, maximum, out, bv_string_to_double,
                      "Parsed value must be at least %g, but no greater than %g, not %g.");
}

bool bv_arg_get_credential(rope* credential, bool prompt, const char* label, const char* env_name) {
  // A credential that the caller already holds, for instance from a remote argument, wins over
  // both other sources and suppresses the prompt.
  if (prompt && rope_is_empty(credential)) {
    rope* text = rope_printf("%s %s credential: ", label, server_word());
    ms_read_terminal_line(rope_data(text), credential, MS_NO_ECHO);
    rope_destroy(text);
  }
  // Tested again after the prompt, so an empty reply at the terminal still falls back to the
  // environment.
  if (rope_is_empty(credential)) ms_getenv(env_name, credential);
  return true;
}
