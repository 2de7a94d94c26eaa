/*
 * Loads a server configuration from a private text file and then keeps the connection counts of
 * its virtual servers. The text passes through a stream to a parser that expects the master
 * section, the defaults and at least one virtual server in that order; each value has its macros
 * expanded before a field handler checks and stores it. Most settings are held as text, some with
 * a converted value beside it, and a null text means "not given", on which inheritance and the
 * checks for missing fields depend. Virtual servers form trees through MemberOf, and a connection
 * is counted on its server and all ancestors, each under its own mutex.
 */
#include "revireraz/lib/admin/bp_config.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/dirpath.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/linemac.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/parse.h"
#include "lib_brisvane_c/parse_name_value.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/user.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_credential.h"

namespace {

constexpr int32_t kFieldError = -1;
constexpr int32_t kEofError = 1;
constexpr int32_t kSecurityError = BP_ERR_SECURITY_METHOD;
// The largest 32-bit value, which the comparison of the count with the limit in
// bp_config_vserver_acquire does not reach in practice.
constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
// 512 MiB, in bytes.
constexpr uint64_t kMinimumMemoryLimit = 536870912;
constexpr uint32_t kMaxMaxClients = 1500;
// The answers go into the macros $1 to $7, one digit for each argument.
constexpr uint32_t kMaxArguments = 7;

// The file markers begin with "=" and the section markers with "-". The reader depends on this:
// "-" ends a run of fields or starts another virtual server, and anything else after a virtual
// server has to be the end marker of the file.
constexpr const char* kBeginFile = "=====(BeginRevirerazServerConfigV1)=====";
constexpr const char* kEndFile = "=====(EndRevirerazServerConfigV1)=====";
constexpr const char* kBeginMaster = "-----(BeginMasterServer)-----";
constexpr const char* kEndMaster = "-----(EndMasterServer)-----";
constexpr const char* kBeginDefaults = "-----(BeginDefaultSettings)-----";
constexpr const char* kEndDefaults = "-----(EndDefaultSettings)-----";
constexpr const char* kBeginVserver = "-----(BeginVirtualServer)-----";
constexpr const char* kEndVserver = "-----(EndVirtualServer)-----";

// Gives null for a field that was not given instead of reading through a null rope.
const char* text(const rope* r) { return r ? rope_data_const(r) : nullptr; }

// Replaces the text, which the field owns. The old rope is destroyed first, so value must not
// point into it.
void set_text(rope** field, const char* value) {
  if (*field) rope_destroy(*field);
  *field = rope_create_from_text(value);
}

// The field is null afterwards, which means "not given", and a second call does nothing.
void destroy_text(rope** field) {
  if (*field) rope_destroy(*field);
  *field = nullptr;
}

// ---- Security arrays -------------------------------------------------------

void free_security_entry(bp_vserver_security_t* entry) {
  BV_ASSERT(entry->tls_context == nullptr || entry->method == BP_SECURITY_METHOD_TLS, "Incorrect security mode.");
  bp_wipe_and_destroy(entry->password);
  bp_wipe_and_destroy(entry->secret);
  // The TLS context was obtained from this credential and is not released by itself. Only the
  // credential is destroyed, and the pointer to the context is cleared with the rest of the entry.
  if (entry->tls_credential) bp_credential_destroy(entry->tls_credential);
  *entry = {};
}

// The array holds its entries by value, so what they own has to be released before the array
// itself.
void destroy_security_array(bv_array** array) {
  if (*array == nullptr) return;
  for (uint64_t i = 0; i < array_get_length(*array); ++i)
    free_security_entry(static_cast<bp_vserver_security_t*>(bv_array_element(*array, i)));
  bv_array_destroy(*array);
  *array = nullptr;
}

// The verifier of a SHA or SHA256 entry: the hexadecimal digits after the
// prefix, or the digest of the digest of the password.
error_stack* prepare_verifier(bp_vserver_security_t* entry) {
  bool sha256 = entry->method == BP_SECURITY_METHOD_SHA256_AES256 || entry->method == BP_SECURITY_METHOD_SHA256_NONE;
  const char* prefix = sha256 ? "SHA256-" : "SHA-";
  const char* method = bp_security_method_name(entry->method);
  // Relies on the method's name beginning with the prefix. The remainder is used only to build the
  // error messages.
  const char* rest = method + std::strlen(prefix);
  size_t width = sha256 ? 32 : 20;
  const char* password = text(entry->password);
  if (*password == '\0') return errstack_create(kSecurityError, "Missing password.");
  // Made before the password is examined. On an error below it stays in the entry, and
  // parse_security releases it together with the array.
  entry->secret = rope_create(width);
  // The prefix decides how the value is read, whatever the case of its letters. A clear password
  // that begins with "SHA-" is therefore taken for a verifier too, and refused unless 40 digits
  // follow.
  if (strncasecmp(password, prefix, std::strlen(prefix)) == 0) {
    const char* hex = password + std::strlen(prefix);
    // Two digits for each byte: 64 for SHA256, 40 for SHA.
    if (std::strlen(hex) != 2 * width)
      return errstack_create(kSecurityError, "%s%s:%sXX... argument is of the wrong length.", prefix, rest, prefix);
    if (const char* complaint = misc_hextobin_buffer(hex, 2 * width, rope_data(entry->secret), width))
      return errstack_create(kSecurityError, "%s Format is \"%s%s:%s%s\".", complaint, prefix, rest, prefix,
                             std::string(2 * width, 'X').c_str());
    return nullptr;
  }
  // Computes digest(digest(password)). The buffer has room for the longer digest, and the second
  // step takes only width bytes of it, so for SHA the last 12 of the 32 bytes are not hashed.
  bv_signature* sig = signature_create(sha256 ? SIG_SHA256 : SIG_SHA1);
  uint8_t once[32];
  signature_buffer(sig, password, std::strlen(password), once);
  signature_buffer(sig, once, width, reinterpret_cast<uint8_t*>(rope_data(entry->secret)));
  signature_destroy(sig);
  bp_wipe(once, sizeof once);
  return nullptr;
}

// Turns the text after the colon into what the method needs: nothing for None, a credential for
// TLS, and a verifier for the rest. What it has made before an error stays in the entry for the
// caller to release.
error_stack* prepare_entry(bp_vserver_security_t* entry) {
  switch (entry->method) {
    case BP_SECURITY_METHOD_NONE:
      if (!rope_is_empty(entry->password)) return errstack_create(kSecurityError, "Security credential set when none expected.");
      return nullptr;
    case BP_SECURITY_METHOD_TLS: {
      // For TLS the password text describes the certificate files, not a password.
      error_stack* es = bp_credential_create_certificate_text(BP_SECURITY_METHOD_TLS, BP_CERTIFICATE_FORMAT_FILES,
                                                              text(entry->password), &entry->tls_credential);
      if (es) {
        // Replaces the code of the credential functions, so that errors in a Security value share
        // one code.
        errstack_set_code(es, kSecurityError);
        return es;
      }
      entry->tls_context = bp_credential_get_security_context(entry->tls_credential);
      return nullptr;
    }
    default:
      return prepare_verifier(entry);
  }
}

// Parses and prepares a Security value into a new array (*out), or fails
// with code 10028 and *out null.
error_stack* parse_security(const char* value, unsigned long line, bv_array** out) {
  *out = nullptr;
  bv_array* array = bv_array_create(sizeof(bp_vserver_security_t));
  // Releases the entries made so far. An entry is appended before it is prepared, so one that
  // failed halfway is in the array and is released as well.
  auto fail = [&](error_stack* es) {
    destroy_security_array(&array);
    return es;
  };
  std::string whole = value;
  size_t start = 0;
  // The position goes one past the length after the last item, which ends the loop. For "A,B", of
  // length 3, start is 0, then 2, then 4. An empty value gets one pass with an empty item and ends
  // in the error for an empty array.
  while (start <= whole.size()) {
    size_t comma = whole.find(',', start);
    std::string item = whole.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? whole.size() + 1 : comma + 1;
    std::string packed;
    // Spaces are dropped anywhere in the item, also inside the password: "SHA-AES: a b" gives the
    // password "ab".
    for (char c : item)
      if (c != ' ') packed.push_back(c);
    if (packed.empty()) continue;
    // Refuses a method with nothing after its colon, and thereby also a password that ends in a
    // colon.
    if (packed.back() == ':') return fail(errstack_create(kSecurityError, "Missing password."));
    // Splits at the first colon, so further colons belong to the password. A comma cannot, since
    // the value was cut at commas before.
    size_t colon = packed.find(':');
    std::string name = packed.substr(0, colon);
    std::string password = colon == std::string::npos ? "" : packed.substr(colon + 1);
    uint32_t method = bp_security_method_parse(name.c_str());
    bp_wipe(packed.data(), packed.size());
    if (method == BP_SECURITY_METHOD_UNKNOWN)
      return fail(errstack_create(kSecurityError, "Security method \"%s\" is not known.", name.c_str()));
    // A method may appear once, so a search by method has at most one result.
    for (uint64_t i = 0; i < array_get_length(array); ++i)
      if (static_cast<bp_vserver_security_t*>(bv_array_element(array, i))->method == method)
        return fail(errstack_create(kSecurityError, "Security method \"%s\" has been defined more than once.",
                                    name.c_str()));
    auto* entry = static_cast<bp_vserver_security_t*>(bv_array_append(array, nullptr));
    entry->method = method;
    entry->password = rope_create_from_text(password.c_str());
    bp_wipe(password.data(), password.size());
    if (error_stack* es = prepare_entry(entry)) return fail(es);
  }
  // Reached with no entry when the value holds nothing but commas and spaces.
  if (array_get_length(array) == 0)
    return fail(errstack_create(kSecurityError, "Unrecognized security syntax on line %lu.", line));
  *out = array;
  return nullptr;
}

// ---- Users and groups --------------------------------------------------------

enum class GroupCheck { kOk, kUnknownUser, kUnknownGroup };

// Accepts "*", the name of a known group, or the form group(user), for which the user has to
// exist. The two failures are kept apart because the master and the virtual server report them
// with different messages.
GroupCheck check_group(const char* value) {
  if (std::strcmp(value, "*") == 0) return GroupCheck::kOk;
  if (rope* user = us_group_text(value)) {
    bool known = us_exists(rope_data_const(user));
    rope_destroy(user);
    return known ? GroupCheck::kOk : GroupCheck::kUnknownUser;
  }
  return ms_get_group_id(value) >= 0 ? GroupCheck::kOk : GroupCheck::kUnknownGroup;
}

// ---- Records -----------------------------------------------------------------

bp_vserver_t* new_vserver() {
  // The braces clear all fields, so each text starts as null, meaning "not given". The mutex has
  // to be initialised before the record is shared.
  auto* v = new bp_vserver_t{};
  bv_mutex_initialise(&v->access, "virtual server access", kBvMutexRankNone);
  return v;
}

// Releases the record and all it owns; its connections must have been released before. A rope
// field added to the record has to be added to this list too, or its text leaks.
void destroy_vserver(bp_vserver_t* v) {
  BV_ASSERT(v->connection_count == 0, "Connection count not zero.");
  for (rope** r : {&v->id, &v->enabled, &v->desc, &v->member_of, &v->domain, &v->domain_alias, &v->server_ip,
                   &v->client_ip, &v->security, &v->compression, &v->bp_root_dir, &v->user, &v->group,
                   &v->timeout_text, &v->admin_email, &v->file_write_root, &v->max_clients_text,
                   &v->store_network_threads})
    destroy_text(r);
  destroy_security_array(&v->security_methods);
  bv_mutex_finalise(&v->access);
  delete v;
}

// Sets only converted values. The texts stay null, so the check for missing fields and the later
// defaults still see them as not given.
bp_config_t* bp_config_create() {
  auto* c = new bp_config_t{};
  c->log_file_severity = c->log_stream_severity = c->log_system_severity = c->network_log_severity = LOG_INFORMATION;
  c->hard_termination_secs = 30;
  c->needs_super = 0;
  return c;
}

// ---- The reader --------------------------------------------------------------

struct Reader {
  // The struct only groups the three pointers and releases none of them. bp_config_load makes them
  // and frees them, except for the configuration when the load succeeds.
  i_stream* is;
  linemac* macros;
  bp_config_t* config;
  unsigned long line() const { return static_cast<unsigned long>(is_line_number(is)); }
};

// The attribute lets the compiler check the arguments against the format, as it does for printf.
error_stack* field_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
error_stack* field_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_stack* es = errstack_create_va(kFieldError, format, args);
  va_end(args);
  return es;
}

// The check returns a complaint, so null means that the path is acceptable.
bool is_absolute_directory(const rope* value) {
  return bv_dirpath_check_absolute(rope_data_const(value), rope_length(value)) == nullptr;
}

// Cuts blanks, tabs and carriage returns from the end only, so a file with CR LF line ends reads
// the same. The value "abc \t\r" goes from six characters to three. It runs before macro
// expansion, so blanks at the end of a macro's text are kept.
void trim_value(rope* value) {
  uint64_t n = rope_length(value);
  const char* v = rope_data_const(value);
  while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t' || v[n - 1] == '\r')) --n;
  rope_truncate(value, n);
}

// Reads field lines up to the first item that begins with "-", expanding
// each value's macros before handing it to handle.
template <typename Handle>
error_stack* read_fields(Reader& r, Handle handle) {
  // Both ropes are reused for each pair, so a handler must not keep a pointer into them.
  rope* name = rope_create_from_text("");
  rope* value = rope_create_from_text("");
  error_stack* es = nullptr;
  while (es == nullptr) {
    parse_name_value_skip_comments(r.is);
    // The "-" is looked at but not consumed, because the caller reads the marker next. A field
    // name can therefore not begin with "-".
    if (is_at_end(r.is) || is_current_char(r.is) == '-') break;
    es = parse_name_value_read_pair(r.is, true, name, value);
    if (es) break;
    trim_value(value);
    if (lm_expand(r.macros, value) != 0) {
      es = field_error("Incorrect $ macro invocation syntax (e.g. \"$#\") on line %lu.", r.line());
      break;
    }
    // An error from the handler ends the loop. The lines after it are not read.
    es = handle(rope_data_const(name), value);
  }
  // The value may last have held a password, so its contents are wiped and not merely released.
  bp_wipe_and_destroy(value);
  rope_destroy(name);
  return es;
}

error_stack* expect_marker(Reader& r, const char* marker) {
  return parse_name_value_expect_text(r.is, marker, false);
}

// ---- Arguments ---------------------------------------------------------------

// Asks the operator for argument word (ending in /I: without echo from the
// terminal; /P: on standard output, from standard input). A few empty
// answers in a row (no terminal, input at its end) end the load rather
// than ask for ever.
error_stack* prompt_argument(const std::string& word, rope* answer) {
  // Drops the two-character suffix: "Password/I" is shown as "Password: ".
  std::string prompt = word.substr(0, word.size() - 2) + ": ";
  // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so "/I" and "/i" are the
  // same.
  bool hidden = (word.back() | 0x20) == 'i';
  for (int attempt = 0; attempt < 5; ++attempt) {
    rope_clear(answer);
    ms_read_terminal_line(prompt.c_str(), answer, hidden ? MS_NO_ECHO : MS_ECHO);
    if (!rope_is_empty(answer)) return nullptr;
  }
  return field_error("No value was given for the argument \"%s\".", word.c_str());
}

// Checks the template and gets a value for each argument that has none yet. The count starts at 0
// and is set only after the last answer, so it stays 0 on any error.
error_stack* process_arguments(Reader& r, const rope* value) {
  bp_config_t* c = r.config;
  c->argument_count = 0;
  if (strcasecmp(rope_data_const(value), "None") == 0) return nullptr;
  std::vector<std::string> words;
  // The pieces are separate allocations that belong to this function. Each is freed once copied,
  // and then the array that held the pointers.
  bv_array* pieces = bv_string_split(rope_data_const(value), ' ');
  for (uint64_t i = 0; i < array_get_length(pieces); ++i) {
    char* piece = *static_cast<char**>(bv_array_element(pieces, i));
    words.emplace_back(piece);
    mem_free(piece);
  }
  bv_array_destroy(pieces);
  if (words.size() > kMaxArguments)
    return field_error("Arguments template (on line %lu) can contain no more than seven arguments.", r.line());
  // The whole template is checked before the first question, so the operator is not asked for
  // values that a later bad word would make useless.
  for (const std::string& w : words) {
    // At least one character has to stand before the suffix, so "/I" alone is refused.
    bool ok = w.size() > 2 && w[w.size() - 2] == '/' && ((w.back() | 0x20) == 'i' || (w.back() | 0x20) == 'p');
    if (!ok) return field_error("Unexpected argument value \"%s\"on line %lu. ", rope_data_const(value), r.line());
  }
  for (size_t i = 0; i < words.size(); ++i) {
    // The first word sets $1, the second $2, and so on. The limit of seven words keeps this within
    // the digits.
    char macro = static_cast<char>('1' + i);
    // A value the caller has already put in the macro table is used without asking.
    if (*lm_get(r.macros, macro) != '\0') continue;
    rope* answer = rope_create_from_text("");
    error_stack* es = prompt_argument(words[i], answer);
    if (!es) lm_define(r.macros, macro, rope_data_const(answer));
    bp_wipe_and_destroy(answer);
    if (es) return es;
  }
  c->argument_count = static_cast<uint32_t>(words.size());
  return nullptr;
}

// ---- Master fields -----------------------------------------------------------

error_stack* master_field(Reader& r, const char* name, const rope* value) {
  // Field names are compared without regard to case, with one exception below. Most fields store
  // their text first and check it afterwards, so a refused value is already in the record, and
  // bp_config_destroy releases it when the load fails.
  bp_config_t* c = r.config;
  i_stream* is = r.is;
  const char* v = rope_data_const(value);
  auto is_name = [&](const char* field) { return strcasecmp(name, field) == 0; };
  error_stack* es = nullptr;
  if (is_name("Arguments")) {
    if ((es = pa_set_string_field(is, true, &c->arguments, value))) return es;
    // The answers are asked for while the file is being read, and values are expanded line by
    // line. A line that uses $1 therefore has to come after this field.
    return process_arguments(r, value);
  }
  if (is_name("ListenIP")) return pa_set_ip_field(is, true, &c->listen_ip, value);
  if (is_name("ServerIP")) return pa_set_address_field(is, true, &c->server_ip, value);
  if (is_name("ClientIP")) return pa_set_address_field(is, true, &c->client_ip, value);
  if (is_name("Port")) {
    if ((es = pa_set_number_field(is, true, &c->port_text, value, &c->port))) return es;
    // Port 0 is accepted.
    if (c->port > 65535) return field_error("On line %lu, port must be in the range [0,65535].", r.line());
    return nullptr;
  }
  if (is_name("PortRetryTimeoutSecs")) {
    if ((es = pa_set_number_field(is, true, &c->port_retry_text, value, &c->port_retry_secs))) return es;
    if (c->port_retry_secs > 10000000) return field_error("On line %lu, port timeout is greater than 10000000.", r.line());
    return nullptr;
  }
  if (is_name("MaxClients")) {
    if ((es = pa_set_number_field(is, true, &c->max_clients_text, value, &c->max_clients))) return es;
    if (c->max_clients > kMaxMaxClients)
      return field_error("On line %lu, maximum number of clients must not be greater than %u.", r.line(), kMaxMaxClients);
    // With no limit the server frame serves every client on its accepting
    // thread, where one idle client would stall all others.
    if (c->max_clients == 0)
      return field_error("On line %lu, maximum number of clients must be at least 1.", r.line());
    return nullptr;
  }
  // This old name is refused with a hint rather than as an unknown field, since taking its number
  // over unchanged would read kilobytes as bytes.
  if (is_name("MaxMemK"))
    return field_error(
        "On line %lu, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. The default unit has "
        "also changed from kilobytes to bytes.",
        r.line());
  if (is_name("MemoryLimit")) {
    if ((es = pa_set_string_field(is, true, &c->memory_limit_text, value))) return es;
    if (strcasecmp(v, "None") == 0) {
      // All bits set stands for no limit. This returns before the minimum is checked, which it
      // would pass anyway.
      c->memory_limit = ~uint64_t{0};
      return nullptr;
    }
    if (const char* complaint = misc_text_to_size(v, 1, &c->memory_limit)) {
      es = field_error("%s", complaint);
      errstack_add(es, "Invalid MemoryLimit on line %lu.", r.line());
      return es;
    }
    // Numbers without a unit are bytes, so "1024" means 1024 bytes and is refused here.
    if (c->memory_limit < kMinimumMemoryLimit) {
      char minimum[MISC_TEXT_SIZE];
      return field_error("Invalid MemoryLimit on line %lu, the  minimum memory limit is %s.", r.line(),
                         misc_ulong_to_unit_text(kMinimumMemoryLimit, minimum));
    }
    return nullptr;
  }
  if (is_name("HugePageMemoryLimit")) {
    if ((es = pa_set_string_field(is, true, &c->huge_page_limit_text, value))) return es;
    if (const char* complaint = misc_text_to_size(v, 1, &c->huge_page_limit)) {
      es = field_error("%s", complaint);
      errstack_add(es, "Invalid HugePageMemoryLimit on line %lu.", r.line());
      return es;
    }
    return nullptr;
  }
  if (is_name("ServerDir")) {
    if ((es = pa_set_string_field(is, true, &c->server_dir, value))) return es;
    if (!is_absolute_directory(value))
      return field_error(
          "On line %lu, ServerDir must consist of a legal absolute directory path. Note: Include the trailing "
          "delimiter (e.g. \"%s\").",
          r.line(), "/home/vserver/");
    return nullptr;
  }
  if (is_name("LogFile")) return pa_set_string_field(is, true, &c->log_file, value);
  if (is_name("LogFileSeverity")) return parse_log_level_field(is, &c->log_file_severity_text, &c->log_file_severity, value);
  if (is_name("LogStreamSeverity"))
    return parse_log_level_field(is, &c->log_stream_severity_text, &c->log_stream_severity, value);
  if (is_name("LogSystemSeverity"))
    return parse_log_level_field(is, &c->log_system_severity_text, &c->log_system_severity, value);
  if (is_name("NetworkLogSeverity"))
    return parse_log_level_field(is, &c->network_log_severity_text, &c->network_log_severity, value);
  if (is_name("PIDFile")) return pa_set_string_field(is, true, &c->pid_file, value);
  if (is_name("User")) {
    if ((es = pa_set_string_field(is, true, &c->user, value))) return es;
    // "*" is accepted as it stands; any other name has to be a user known to this system.
    if (std::strcmp(v, "*") != 0 && !us_exists(v)) return field_error("On line %lu, unknown user.", r.line());
    return nullptr;
  }
  if (is_name("Group")) {
    if ((es = pa_set_string_field(is, true, &c->group, value))) return es;
    switch (check_group(v)) {
      case GroupCheck::kUnknownUser: return field_error("On line %lu, argument to group(...) is not a known user.", r.line());
      case GroupCheck::kUnknownGroup: return field_error("On line %lu, unknown group.", r.line());
      case GroupCheck::kOk: return nullptr;
    }
  }
  if (is_name("TimeoutMillisecs")) return pa_set_number_field(is, true, &c->timeout_text, value, &c->timeout_ms);
  // The one master field whose name must be written exactly so.
  if (std::strcmp(name, "HardTerminationTimeout") == 0) {
    if ((es = pa_set_number_field(is, true, &c->hard_termination_text, value, &c->hard_termination_secs))) return es;
    if (c->hard_termination_secs < 10 || c->hard_termination_secs > 10000000)
      return field_error("On line %lu, field HardTerminationTimeout must be in the range [10,10000000].", r.line());
    return nullptr;
  }
  if (is_name("NeedsSuper")) return pa_set_yes_no_field(is, true, &c->needs_super_text, value, &c->needs_super);
  if (is_name("AdminEmail")) return pa_set_string_field(is, true, &c->admin_email, value);
  // A misspelt name ends up here and fails the load, so it cannot quietly leave a setting at its
  // default.
  return field_error("Unknown Master Server field name \"%s\" at start of line %lu.", name, r.line());
}

// Looks at the texts, not at the converted values, so "Port 0" is told apart from a missing port.
// The master fields that are not listed get their values from apply_master_defaults. The first one
// missing, in this order, is reported.
error_stack* check_master_required(bp_config_t* c) {
  const struct {
    const char* name;
    const rope* field;
  } kRequired[] = {
      {"Arguments", c->arguments}, {"ListenIP", c->listen_ip},     {"ServerIP", c->server_ip},
      {"ClientIP", c->client_ip},  {"Port", c->port_text},         {"MemoryLimit", c->memory_limit_text},
      {"ServerDir", c->server_dir}, {"LogFile", c->log_file},       {"PIDFile", c->pid_file},
      {"User", c->user},           {"Group", c->group},            {"TimeoutMillisecs", c->timeout_text},
      {"NeedsSuper", c->needs_super_text}, {"AdminEmail", c->admin_email},
  };
  for (const auto& f : kRequired)
    if (f.field == nullptr) return field_error("The field \"%s\" is missing from this record.", f.name);
  return nullptr;
}

// Fills in the optional fields whose text is still null. Text and number are set together and have
// to agree, as messages may show one while the code uses the other.
void apply_master_defaults(bp_config_t* c) {
  // The comma operator puts both assignments under the condition, so a number read from the file
  // is not overwritten.
  if (!c->port_retry_text) set_text(&c->port_retry_text, "0"), c->port_retry_secs = 0;
  if (!c->max_clients_text) set_text(&c->max_clients_text, "16"), c->max_clients = 16;
  if (!c->huge_page_limit_text) set_text(&c->huge_page_limit_text, "0"), c->huge_page_limit = 0;
  for (auto [text_field, level] : {std::pair{&c->log_file_severity_text, &c->log_file_severity},
                                   std::pair{&c->log_stream_severity_text, &c->log_stream_severity},
                                   std::pair{&c->log_system_severity_text, &c->log_system_severity},
                                   std::pair{&c->network_log_severity_text, &c->network_log_severity}}) {
    if (*text_field) continue;
    set_text(text_field, "Information");
    *level = LOG_INFORMATION;
  }
  if (!c->hard_termination_text) set_text(&c->hard_termination_text, "30"), c->hard_termination_secs = 30;
}

// ---- Virtual server fields ---------------------------------------------------

constexpr const char* kIdCharacters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";

// False as long as no ID has been read. A record with the ID "*" is excused from some checks on
// BPRootDir, User and Group, but only if its ID line comes before those lines.
bool id_is_star(const bp_vserver_t* v) { return v->id && std::strcmp(rope_data_const(v->id), "*") == 0; }

// Handles one line for both the defaults and the virtual servers. The caller refuses the fields
// that the defaults may not have.
error_stack* bp_config_parse_vserver_field(Reader& r, bp_vserver_t* v, const char* name, const rope* value) {
  i_stream* is = r.is;
  const char* t = rope_data_const(value);
  auto is_name = [&](const char* field) { return strcasecmp(name, field) == 0; };
  error_stack* es = nullptr;
  if (is_name("ID")) {
    // A value that still starts with "<" is a placeholder from the template that nobody filled in.
    if (t[0] == '<')
      return field_error("Invalid ID on line %lu, ID starts with \"<\" . Have you edited the server configuration template?",
                         r.line());
    if (std::strcmp(t, "*") != 0 && !bv_string_consists_of(t, kIdCharacters))
      return field_error(
          "Invalid ID on line %lu, ID must consist only of letters, digits, hyphen, dot, space and underscore.", r.line());
    // Looks through the records already finished; the one being read is linked into the list only
    // when it is complete. Case is ignored, so "Main" and "main" count as the same ID.
    for (bp_vserver_t* other = r.config->vservers; other; other = other->next)
      if (other->id && strcasecmp(rope_data_const(other->id), t) == 0)
        return field_error("Duplicate ID on line %lu. Each virtual server must have a unique ID.", r.line());
    return pa_set_string_field(is, true, &v->id, value);
  }
  if (is_name("Enabled")) return pa_set_yes_no_field(is, true, &v->enabled, value, &v->enabled_flag);
  if (is_name("Desc")) return pa_set_string_field(is, true, &v->desc, value);
  if (is_name("MemberOf")) return pa_set_string_field(is, true, &v->member_of, value);
  if (is_name("Domain")) return pa_set_string_field(is, true, &v->domain, value);
  if (is_name("DomainAlias")) return pa_set_string_field(is, true, &v->domain_alias, value);
  if (is_name("ServerIP")) return pa_set_address_field(is, true, &v->server_ip, value);
  if (is_name("ClientIP")) return pa_set_address_field(is, true, &v->client_ip, value);
  if (is_name("Security")) {
    if ((es = pa_set_string_field(is, true, &v->security, value))) return es;
    // The text alone is not enough: the entries with their verifiers or credentials are made here,
    // so a bad value is reported with the line it stands on.
    es = parse_security(t, r.line(), &v->security_methods);
    if (es) errstack_add(es, "Error occurred on line number %lu.", r.line());
    return es;
  }
  if (is_name("Compression")) {
    if ((es = pa_set_string_field(is, true, &v->compression, value))) return es;
    for (const char* ok : {"None", "RLC", "BZip2", "GZip", "FastGZip", "LZJB"})
      if (strcasecmp(t, ok) == 0) return nullptr;
    if (std::strcmp(t, "*") == 0) return nullptr;
    return field_error("On line %lu, compression field must be one of [None,BZip2,FastGZip,GZip,LZJB,RLC,*].", r.line());
  }
  if (is_name("BPRootDir")) {
    if ((es = pa_set_string_field(is, true, &v->bp_root_dir, value))) return es;
    if (id_is_star(v)) return nullptr;
    if (t[0] == '<')
      return field_error("On line %lu, BPRootDir starts with \"<\". Have you edited the server configuration template?",
                         r.line());
    if (std::strcmp(t, "*") != 0 && !is_absolute_directory(value))
      return field_error("On line %lu, BPRootDir must be a legal absolute directory path with trailing delimiter.",
                         r.line());
    return nullptr;
  }
  // These two are accepted and their values dropped, so a record that has them still loads.
  if (is_name("LogFile") || is_name("MasterLog")) return nullptr;
  if (is_name("User")) {
    if ((es = pa_set_string_field(is, true, &v->user, value))) return es;
    if (id_is_star(v) || std::strcmp(t, "*") == 0 || us_exists(t)) return nullptr;
    return field_error("Unknown user on line %lu.", r.line());
  }
  if (is_name("Group")) {
    if ((es = pa_set_string_field(is, true, &v->group, value))) return es;
    if (id_is_star(v)) return nullptr;
    switch (check_group(t)) {
      case GroupCheck::kUnknownUser: return field_error("Argument to group(...) on line %lu is not a known user.", r.line());
      case GroupCheck::kUnknownGroup: return field_error("Unknown group on line %lu.", r.line());
      case GroupCheck::kOk: return nullptr;
    }
  }
  if (is_name("TimeoutMillisecs")) {
    if ((es = pa_set_number_field(is, true, &v->timeout_text, value, &v->timeout_ms))) return es;
    if (v->timeout_ms > 10000000)
      return field_error("TimeoutMillisecs (on line %lu), must be in the range [0,10000000].", r.line());
    return nullptr;
  }
  if (is_name("AdminEmail")) return pa_set_string_field(is, true, &v->admin_email, value);
  if (is_name("FileWriteRoot")) {
    // Unlike for BPRootDir, a record with the ID "*" is not excused from the checks that follow.
    if ((es = pa_set_string_field(is, true, &v->file_write_root, value))) return es;
    if (t[0] == '<')
      return field_error("FileWriteRoot (on line %lu) starts with \"<\". Have you edited the server configuration template?",
                         r.line());
    if (!is_absolute_directory(value))
      return field_error("FileWriteRoot (on line %lu) must be a legal absolute  directory path with trailing delimiter.",
                         r.line());
    return nullptr;
  }
  if (is_name("MaxClients")) return pa_set_limit_field(is, true, &v->max_clients_text, value, &v->max_clients);
  if (is_name("StoreNetworkThreads"))
    return pa_set_yes_no_field(is, true, &v->store_network_threads, value, &v->store_network_threads_flag);
  return field_error("Unknown Virtual Server field name at start of line %lu.", r.line());
}

// A value given in the record itself wins. The text is duplicated because each record destroys its
// own ropes.
void inherit_text(rope** field, const rope* from) {
  if (*field == nullptr && from != nullptr) *field = rope_duplicate(from);
}

// Fills what the record left out from the defaults. A converted value has to be copied before its
// text, because a null text is the sign that the field was not given. The ID is not taken over.
void bp_vserver_inherit(bp_vserver_t* v, const bp_vserver_t* d) {
  if (!v->enabled && d->enabled) v->enabled_flag = d->enabled_flag;
  inherit_text(&v->enabled, d->enabled);
  inherit_text(&v->desc, d->desc);
  inherit_text(&v->member_of, d->member_of);
  inherit_text(&v->domain, d->domain);
  inherit_text(&v->domain_alias, d->domain_alias);
  inherit_text(&v->server_ip, d->server_ip);
  inherit_text(&v->client_ip, d->client_ip);
  if (!v->security && d->security) {
    v->security = rope_duplicate(d->security);
    error_stack* es = parse_security(rope_data_const(v->security), 0, &v->security_methods);
    if (es) {
      errstack_destroy(es);
      BV_FAIL("Inherited security settings could not be prepared.");
    }
  }
  inherit_text(&v->compression, d->compression);
  inherit_text(&v->bp_root_dir, d->bp_root_dir);
  inherit_text(&v->user, d->user);
  inherit_text(&v->group, d->group);
  if (!v->timeout_text && d->timeout_text) v->timeout_ms = d->timeout_ms;
  inherit_text(&v->timeout_text, d->timeout_text);
  inherit_text(&v->admin_email, d->admin_email);
  inherit_text(&v->file_write_root, d->file_write_root);
  // With the text copied first, this test would find it set and leave max_clients at 0. The check
  // in bp_config_vserver_acquire would then be 0 >= 0, and each connection would be refused.
  if (!v->max_clients_text && d->max_clients_text) v->max_clients = d->max_clients;
  inherit_text(&v->max_clients_text, d->max_clients_text);
  if (!v->store_network_threads && d->store_network_threads)
    v->store_network_threads_flag = d->store_network_threads_flag;
  inherit_text(&v->store_network_threads, d->store_network_threads);
}

// Meant to run after inheritance, so a field may come from the record or from the defaults. ID and
// Desc are refused in the defaults and therefore have to be in the record. MemberOf is not listed:
// without it the server has no parent.
error_stack* check_vserver_required(const bp_vserver_t* v) {
  const struct {
    const char* name;
    const rope* field;
  } kRequired[] = {
      {"ID", v->id},
      {"Enabled", v->enabled},
      {"Desc", v->desc},
      {"Domain", v->domain},
      {"DomainAlias", v->domain_alias},
      {"ServerIP", v->server_ip},
      {"ClientIP", v->client_ip},
      {"Security", v->security},
      {"Compression", v->compression},
      {"BPRootDir", v->bp_root_dir},
      {"User", v->user},
      {"Group", v->group},
      {"TimeoutMillisecs", v->timeout_text},
      {"AdminEmail", v->admin_email},
      {"FileWriteRoot", v->file_write_root},
      {"MaxClients", v->max_clients_text},
      {"StoreNetworkThreads", v->store_network_threads},
  };
  for (const auto& f : kRequired)
    if (f.field == nullptr) return field_error("The field \"%s\" is missing from this record.", f.name);
  return nullptr;
}

// Applied to the defaults before any virtual server inherits from them, so these two fields are
// present in each record even if the file does not name them.
void default_unlimited(bp_vserver_t* d) {
  if (!d->max_clients_text) set_text(&d->max_clients_text, "Unlimited"), d->max_clients = kUnlimited;
  if (!d->store_network_threads) set_text(&d->store_network_threads, "No"), d->store_network_threads_flag = 0;
}

// Gives null when no record has the ID; the callers decide whether that is an error.
bp_vserver_t* find_exact(bp_config_t* c, const rope* id) {
  for (bp_vserver_t* v = c->vservers; v; v = v->next)
    if (v->id && rope_equal(v->id, id, false)) return v;
  return nullptr;
}

// Follows the parents from each server and fails if a name is unknown or a record turns up twice.
// With A in B and B in A, the walk from A visits A and B and then cannot insert A again. The walks
// in bp_config_vserver_acquire and bp_config_vserver_release have no check for a circle and would
// not end without this one.
error_stack* check_membership(bp_config_t* c) {
  std::unordered_set<const bp_vserver_t*> visited;
  for (bp_vserver_t* start = c->vservers; start; start = start->next) {
    // Two servers may share a parent, so each walk starts with an empty set. Otherwise the second
    // walk would take the shared parent for a circle.
    visited.clear();
    for (bp_vserver_t* v = start; v && v->member_of; ) {
      if (!visited.insert(v).second)
        return field_error("Circular reference in virtual server membership for \"%s\".", text(start->id));
      bp_vserver_t* parent = find_exact(c, v->member_of);
      if (parent == nullptr) return field_error("VServer \"%s\" was not found.", text(v->member_of));
      v = parent;
    }
  }
  return nullptr;
}

// Defines the macros for the user, group, host and directories, replacing values of the same
// letters in the table it is given. That table is the reader's copy, so the caller's own is not
// changed.
void define_standard_macros(linemac* lm) {
  ms_password_entry self;
  bool known = ms_lookup_password_entry_by_uid(ms_get_uid(), &self) != nullptr;
  lm_define(lm, 'A', known ? self.name : "");
  struct group* g = ms_lookup_group_entry(ms_get_gid());
  lm_define(lm, 'B', g ? g->gr_name : "");
  rope* host = rope_create_from_text("");
  if (error_stack* es = bv_net_addr_local_name(host))
    errstack_destroy(es);  // the caller's $C stays
  else
    lm_define(lm, 'C', rope_data_const(host));
  rope_destroy(host);
  std::string home = known ? self.home : "";
  // Values such as "$D.revireraz.pid" put the name straight after the macro, so the directory has
  // to end in "/". With no known home directory the result is "/".
  if (home.empty() || home.back() != '/') home.push_back('/');
  lm_define(lm, 'D', home.c_str());
  lm_define(lm, 'S', "/");
  lm_define(lm, 'V', bv_library_program_name());
  lm_define(lm, 'Z', ".");
}

// Reads the file and refuses one that users other than its owner can read
// (its security entries are verifiers of the passwords).
error_stack* read_private_file(const char* path, rope* content) {
  bv_file* file = nullptr;
  error_stack* es = file_open(&file, path, FILE_RDONLY | FILE_TEXT | FILE_UNBUFFERED);
  if (es) return es;
  uint32_t mode = 0;
  // The mode is asked of the open file and not of the path, so it belongs to the file that is read
  // below.
  es = file_get_mode(file, &mode);
  // Octal 044 covers the read bits of the group and of all others. Mode 0600 gives 0 and passes;
  // 0640 gives 040 and is refused.
  if (!es && (mode & 044) != 0)
    es = errstack_create(kFieldError,
                         "The configuration file \"%s\" can be read by other users (mode %04o). It holds security "
                         "verifiers: allow only its owner to read it (chmod 600).",
                         path, mode);
  char buffer[16384];
  // Not entered when the mode was refused, so in that case no byte of the content is read.
  while (!es) {
    size_t got = 0;
    es = file_read(file, buffer, sizeof buffer, &got);
    if (es || got == 0) break;
    rope_append_bytes(content, buffer, got);
  }
  bp_wipe(buffer, sizeof buffer);
  // The file is closed on success and on error alike, and an error from closing is joined to an
  // earlier one.
  return errstack_chain(es, file_close(file));
}

// Reads the sections in their fixed order and stops at the first error. Finished parts hang on the
// configuration, which the caller destroys on failure; only the virtual server being read has to
// be released here.
error_stack* parse(Reader& r) {
  bp_config_t* c = r.config;
  error_stack* es = nullptr;
  if ((es = expect_marker(r, kBeginFile)) || (es = expect_marker(r, kBeginMaster))) return es;
  es = read_fields(r, [&](const char* name, const rope* value) { return master_field(r, name, value); });
  if (es) return es;
  if ((es = expect_marker(r, kEndMaster)) || (es = pa_expect_char(r.is, '\n', false))) return es;
  if ((es = check_master_required(c))) return es;
  apply_master_defaults(c);

  if ((es = expect_marker(r, kBeginDefaults))) return es;
  // Stored in the configuration at once, so bp_config_destroy releases it if a later step fails.
  c->defaults = new_vserver();
  es = read_fields(r, [&](const char* name, const rope* value) {
    if (error_stack* e = bp_config_parse_vserver_field(r, c->defaults, name, value)) return e;
    // Checked after each field, so the message names the line that set it. The shared field
    // handler has no way to know that it is filling the defaults.
    if (c->defaults->id)
      return field_error("On line %lu, IDs must be unique, so you cannot set a default ID.", r.line());
    if (c->defaults->desc) return field_error("On line %lu, you cannot set a default description.", r.line());
    // The cast gives this return the same type as the others, as a lambda without a stated return
    // type requires; a plain nullptr would not match.
    return static_cast<error_stack*>(nullptr);
  });
  if (es) return es;
  if ((es = expect_marker(r, kEndDefaults)) || (es = pa_expect_char(r.is, '\n', false))) return es;
  default_unlimited(c->defaults);

  while (true) {
    // Each virtual server begins with "-". The "=" of the file's end marker ends the loop.
    parse_name_value_skip_comments(r.is);
    if (is_at_end(r.is) || is_current_char(r.is) != '-') break;
    if ((es = expect_marker(r, kBeginVserver))) return es;
    bp_vserver_t* v = new_vserver();
    es = read_fields(
        r, [&](const char* name, const rope* value) { return bp_config_parse_vserver_field(r, v, name, value); });
    if (!es) es = expect_marker(r, kEndVserver);
    if (!es) {
      // Inheritance comes before the check for missing fields, which would otherwise refuse each
      // field left to the defaults.
      bp_vserver_inherit(v, c->defaults);
      es = check_vserver_required(v);
    }
    if (!es) es = pa_expect_char(r.is, '\n', false);
    if (es) {
      destroy_vserver(v);
      return es;
    }
    // Linked only now that it is complete. New records go to the front, so the list runs in the
    // reverse order of the file.
    v->next = c->vservers;
    c->vservers = v;
  }
  if ((es = expect_marker(r, kEndFile))) return es;
  parse_name_value_skip_comments(r.is);
  // After the end marker only what the comment skipper passes over may follow. This has a code of
  // its own, apart from the errors in fields.
  if (!is_at_end(r.is)) return errstack_create(kEofError, "Expecting EOF on line %lu.", r.line());
  if (c->vservers == nullptr) return field_error("You must provide at least one virtual server record.");
  // Has to wait until all records are read, since MemberOf may name a server that stands further
  // down in the file.
  return check_membership(c);
}

}  // namespace

// Loads the file into a new configuration that the caller has to destroy. On an error *out stays
// null and the caller's macro table is as it was.
error_stack* bp_config_load(const char* path, linemac* macros, bp_config_t** out) {
  *out = nullptr;
  BV_ASSERT(path != nullptr, "bp_config_load: NULL path.");
  BV_ASSERT(macros != nullptr, "bp_config_load: NULL macro table.");
  rope* content = rope_create_from_text("");
  if (error_stack* es = read_private_file(path, content)) {
    bp_wipe_and_destroy(content);
    errstack_add(es, "Error loading configuration file \"%s\".", path);
    return es;
  }
  // The reader works on a copy of the macros, because the arguments and the standard macros are
  // defined while a load may still fail.
  Reader r{is_create(), lm_copy(macros), bp_config_create()};
  define_standard_macros(r.macros);
  is_attach_rope(r.is, content);
  error_stack* es = parse(r);
  // The stream reads from the rope, so it is detached and destroyed before the content is wiped.
  is_detach(r.is);
  is_destroy(r.is);
  bp_wipe_and_destroy(content);
  if (es) {
    bp_config_destroy(r.config);
    lm_destroy(r.macros);
    errstack_add(es, "Error in configuration file \"%s\".", path);
    return es;
  }
  // Only the argument macros go back to the caller. A second load with the same table then finds
  // them set and does not ask the operator again.
  for (char m = '1'; m <= '9'; ++m) lm_define(macros, m, lm_get(r.macros, m));
  lm_destroy(r.macros);
  *out = r.config;
  return nullptr;
}

// Builds a configuration without a file. The macros in its values stay as written, since nothing
// here expands them. Where a field has both a text and a converted value, the two have to be kept
// in step by hand.
bp_config_t* bp_config_create_default() {
  bp_config_t* c = bp_config_create();
  set_text(&c->arguments, "Password/I");
  // Goes with the single word above, whose answer is the $1 used in the Security value further
  // down.
  c->argument_count = 1;
  set_text(&c->listen_ip, "*");
  set_text(&c->server_ip, "*");
  set_text(&c->client_ip, "*");
  set_text(&c->port_text, "1062");
  c->port = 1062;
  set_text(&c->port_retry_text, "0");
  set_text(&c->max_clients_text, "16");
  c->max_clients = 16;
  set_text(&c->memory_limit_text, "None");
  c->memory_limit = ~uint64_t{0};
  set_text(&c->huge_page_limit_text, "0");
  set_text(&c->server_dir, "$D");
  set_text(&c->log_file, "$D.revireraz_master.log");
  set_text(&c->pid_file, "$D.revireraz.pid");
  set_text(&c->user, "$A");
  set_text(&c->group, "$B");
  set_text(&c->timeout_text, "30000");
  c->timeout_ms = 30000;
  set_text(&c->needs_super_text, "No");
  set_text(&c->admin_email, "$A@$C");
  // The retry time, the number of clients and the huge page limit have a text by now and are left
  // alone. This fills the four log levels and the hard termination time.
  apply_master_defaults(c);

  bp_vserver_t* d = new_vserver();
  set_text(&d->enabled, "Yes");
  d->enabled_flag = 1;
  set_text(&d->server_ip, "*");
  set_text(&d->client_ip, "*");
  set_text(&d->timeout_text, "30000");
  d->timeout_ms = 30000;
  set_text(&d->domain, "None");
  set_text(&d->domain_alias, "None");
  set_text(&d->compression, "None");
  // Has to come before the virtual server inherits from this record, or it would get neither a
  // client limit nor the network thread setting.
  default_unlimited(d);
  c->defaults = d;

  bp_vserver_t* v = new_vserver();
  set_text(&v->id, "default");
  set_text(&v->desc, "The $V Server for $A ($D) on $C");
  set_text(&v->security, "SHA-AES:$1");
  // The entry is filled in directly and gets no secret. Passing the value through parse_security
  // would compute the verifier of the literal text "$1" and not of a password.
  v->security_methods = bv_array_create(sizeof(bp_vserver_security_t));
  auto* entry = static_cast<bp_vserver_security_t*>(bv_array_append(v->security_methods, nullptr));
  entry->method = BP_SECURITY_METHOD_SHA_AES;
  entry->password = rope_create_from_text("$1");
  set_text(&v->user, "$A");
  set_text(&v->group, "$B");
  set_text(&v->admin_email, "$A@$C");
  // Inherits the rest; Security is set, so it is not prepared again.
  bp_vserver_inherit(v, d);
  c->vservers = v;
  return c;
}

// Accepts null and a configuration that was only partly read, as bp_config_load passes one after
// an error. A text field added to the master record has to be added to this list.
void bp_config_destroy(bp_config_t* c) {
  if (c == nullptr) return;
  for (rope** r : {&c->arguments, &c->listen_ip, &c->server_ip, &c->client_ip, &c->port_text, &c->port_retry_text,
                   &c->max_clients_text, &c->memory_limit_text, &c->huge_page_limit_text, &c->server_dir,
                   &c->log_file, &c->log_file_severity_text, &c->log_stream_severity_text,
                   &c->log_system_severity_text, &c->network_log_severity_text, &c->pid_file, &c->user, &c->group,
                   &c->timeout_text, &c->hard_termination_text, &c->needs_super_text, &c->admin_email})
    destroy_text(r);
  if (c->defaults) destroy_vserver(c->defaults);
  for (bp_vserver_t* v = c->vservers; v;) {
    // Read before the record is destroyed, as the link is part of it.
    bp_vserver_t* next = v->next;
    destroy_vserver(v);
    v = next;
  }
  delete c;
}

bp_vserver_t* bp_config_get_defaults(bp_config_t* c) {
  BV_ASSERT(c != nullptr, "Master record is NULL.");
  return c->defaults;
}

// Compares the exact spelling: "Default" does not find a server called "default".
bp_vserver_t* bp_config_find_vserver(bp_config_t* c, const char* id) {
  BV_ASSERT(c != nullptr, "Master record is NULL.");
  for (bp_vserver_t* v = c->vservers; v; v = v->next)
    if (v->id && std::strcmp(rope_data_const(v->id), id) == 0) return v;
  return nullptr;
}

// "None" in any case counts as no value, just like a missing field.
bool bp_config_value_is_set(const char* t) { return t != nullptr && strcasecmp(t, "None") != 0; }

// Finds the virtual server whose domain or one of whose aliases is the name, ignoring case. It
// answers only when exactly one record matches; two matches give null, the same as none.
bp_vserver_t* bp_config_match_vserver(bp_config_t* c, const char* name) {
  BV_ASSERT(c != nullptr, "Master record is NULL.");
  bp_vserver_t* match = nullptr;
  int count = 0;
  for (bp_vserver_t* v = c->vservers; v; v = v->next) {
    bool hit = v->domain && bp_config_value_is_set(text(v->domain)) && strcasecmp(text(v->domain), name) == 0;
    if (!hit && v->domain_alias && bp_config_value_is_set(text(v->domain_alias))) {
      std::string alias;
      // Cuts the aliases at spaces and commas. The terminating zero also ends a word, so the last
      // alias is compared before the loop is left. For "alpha, beta" the comma compares "alpha",
      // the space finds an empty word and skips it, and the end compares "beta".
      for (const char* p = text(v->domain_alias);; ++p) {
        if (*p == ' ' || *p == ',' || *p == '\0') {
          if (!alias.empty() && strcasecmp(alias.c_str(), name) == 0) hit = true;
          alias.clear();
          if (*p == '\0') break;
        } else {
          alias.push_back(*p);
        }
      }
    }
    if (hit) {
      match = v;
      // Counts records and not names, so a server that matches by domain and alias at once is
      // still one match.
      ++count;
    }
  }
  return count == 1 ? match : nullptr;
}

// Returns a copy that the caller has to destroy.
rope* bp_config_create_from_bprootdir(const bp_vserver_t* v) {
  BV_ASSERT(v != nullptr, "bp_config_create_from_bprootdir: NULL configuration master.");
  return rope_duplicate(v->bp_root_dir);
}

namespace {

bp_vserver_t* parent_of(bp_config_t* c, const bp_vserver_t* v) { return find_exact(c, v->member_of); }

void lower_text(const rope* r, std::string* out) {
  *out = text(r) ? text(r) : "";
  // The cast to unsigned char matters: tolower has no defined result for the negative values a
  // plain char may hold.
  for (char& ch : *out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
}

// Gives back one slot. A count that is already zero means a release without a matching acquire.
void decrement(bp_vserver_t* v) {
  bv::MutexLock lock(&v->access);
  BV_ASSERT(v->connection_count > 0, "Attempt to release virtual server with zero reference count.");
  --v->connection_count;
}

}  // namespace

// Takes a slot on the server and on each of its ancestors, or on none of them. If a child has room
// but its parent is at 2 of 2, the child goes from 0 to 1, the parent refuses, and the child
// returns to 0. One record's mutex is held at a time, so two connections in one tree cannot block
// each other. Each success needs one bp_config_vserver_release.
error_stack* bp_config_vserver_acquire(bp_config_t* c, bp_vserver_t* v, bv_log* log) {
  BV_ASSERT(c != nullptr && v != nullptr, "bp_config_vserver_acquire: NULL argument.");
  std::string limit;
  bv_mutex_lock(&v->access);
  // The limit may be changed at run time (ServerSet), under the mutex.
  lower_text(v->max_clients_text, &limit);
  // With a limit of 16, a count of 15 still lets one in and makes it 16; the next one is refused.
  if (v->connection_count >= v->max_clients) {
    bv_mutex_unlock(&v->access);
    // The returned error has an empty place where the log message below lists the members, so the
    // caller does not see that list. The limit was copied under the mutex and can be used after
    // unlocking.
    error_stack* es = errstack_create(BP_ERR_BUSY, "VServer \"%s\" limit reached (limit %s)%s.", text(v->id),
                                      limit.c_str(), "");
    // Which members hold the slots, for the log; each count is read under
    // its own record's mutex.
    std::string list;
    // Goes through the members level by level, starting from the full server. The walk ends
    // because the load refused circular memberships.
    std::deque<const bp_vserver_t*> queue{v};
    while (!queue.empty()) {
      const bp_vserver_t* p = queue.front();
      queue.pop_front();
      for (bp_vserver_t* child = c->vservers; child; child = child->next) {
        if (!child->member_of || !rope_equal(child->member_of, p->id, false)) continue;
        uint32_t count;
        {
          bv::MutexLock lock(&child->access);
          count = child->connection_count;
        }
        // Connections to a member's own members are counted on it too, so a member with none has
        // nothing to report below it and its branch is skipped.
        if (count == 0) continue;
        char item[300];
        // A long ID is cut off at the size of the buffer.
        std::snprintf(item, sizeof item, "; %s: %u", text(child->id), count);
        list += item;
        queue.push_back(child);
      }
    }
    if (!list.empty() && log)
      BV_LOG(log, LOG_INFORMATION, "VServer \"%s\" limit reached (limit %s)%s.", text(v->id), limit.c_str(),
             list.c_str());
    return es;
  }
  ++v->connection_count;
  // Done while the mutex is still held, so the mark and the count it was taken from belong
  // together.
  if (v->connection_count > v->high_watermark) {
    v->high_watermark = v->connection_count;
    if (log)
      BV_LOG(log, LOG_INFORMATION, "VServer \"%s\" new high watermark reached at %i (of %s).", text(v->id),
             static_cast<int>(v->connection_count), limit.c_str());
  }
  bv_mutex_unlock(&v->access);
  if (v->member_of == nullptr) return nullptr;
  bp_vserver_t* parent = parent_of(c, v);
  if (parent == nullptr) {
    // The slot taken above is given back, so that a failed acquire leaves no count behind.
    decrement(v);
    return errstack_create(BP_ERR_CORRUPT, "VServer \"%s\" was not found.", text(v->member_of));
  }
  // The parent does the same for its own parent. On a refusal each level adds a line and gives
  // back its slot, so the error shows the path to the server that was full.
  if (error_stack* es = bp_config_vserver_acquire(c, parent, log)) {
    errstack_add(es, "VServer \"%s\" connection limit failed due to VServer \"%s\".", text(v->id), text(parent->id));
    decrement(v);
    return es;
  }
  return nullptr;
}

// Undoes one successful bp_config_vserver_acquire. The whole chain is collected before any count
// changes, and then the counts drop from the root downwards. For A in B the stack is A, B, so B is
// lowered first. A connection still counted on a parent is thus still counted on its child as
// well.
void bp_config_vserver_release(bp_config_t* c, bp_vserver_t* v) {
  BV_ASSERT(c != nullptr && v != nullptr, "bp_config_vserver_release: NULL argument.");
  std::vector<bp_vserver_t*> stack{v};
  for (bp_vserver_t* p = v; p->member_of;) {
    p = parent_of(c, p);
    BV_ASSERT(p != nullptr, "Parent VServer is referred to, but cannot be found.");
    if (p == nullptr) return;
    stack.push_back(p);
  }
  while (!stack.empty()) {
    decrement(stack.back());
    stack.pop_back();
  }
}

// The entry takes over both ropes, which bp_vserver_count_clear destroys.
void bp_vserver_count_init(bp_vserver_count_t* entry, rope* id, rope* name, uint32_t count) {
  entry->id = id;
  entry->name = name;
  entry->count = count;
}

void bp_vserver_count_clear(bp_vserver_count_t* entry) {
  destroy_text(&entry->id);
  destroy_text(&entry->name);
}

// Lists the connections made to each server directly, leaving out those that came in through its
// members. A parent with 5 connections whose members hold 2 and 2 is listed with 1. Servers with
// none are left out. The texts are copies, so the receiver has to clear each entry before
// destroying the array.
bv_array* bp_config_connection_counts(bp_config_t* c) {
  BV_ASSERT(c != nullptr, "Master record is NULL.");
  bv_array* out = bv_array_create(sizeof(bp_vserver_count_t));
  for (bp_vserver_t* p = c->vservers; p; p = p->next) {
    uint64_t sum = 0;
    bool children = false;
    // Direct members are enough, since their counts already include the servers below them.
    for (bp_vserver_t* child = c->vservers; child; child = child->next) {
      if (!child->member_of || !rope_equal(child->member_of, p->id, false)) continue;
      children = true;
      bv::MutexLock lock(&child->access);
      sum += child->connection_count;
      BV_ASSERT(sum <= 0xFFFFFFFFu, "Overflow calculating VServer children connection count.");
    }
    bv::MutexLock lock(&p->access);
    uint32_t own = 0;
    // The counts are read one after another and not at one moment, so the members' sum can be
    // above the parent's count. The server is then skipped, where a subtraction would wrap round
    // to a huge number.
    if (children && p->connection_count > sum)
      own = p->connection_count - static_cast<uint32_t>(sum);
    else if (!children)
      own = p->connection_count;
    if (own == 0) continue;
    // A server without a description is shown by its ID.
    bool described = p->desc && !rope_is_empty(p->desc);
    bp_vserver_count_t entry;
    bp_vserver_count_init(&entry, rope_duplicate(p->id), rope_duplicate(described ? p->desc : p->id), own);
    bv_array_append(out, &entry);
  }
  return out;
}

// Only the value 1 has a name; others give null, which the caller has to expect.
const char* bp_config_kind_name(uint32_t value) { return value == 1 ? "USER" : nullptr; }

// Ignores its first two arguments and gives the caller a new rope to own.
rope* bp_config_copy_text(void*, void*, const char* t) { return rope_create_from_text(t); }

// Returns the record's own array and not a copy; it goes away with the record.
bv_array* bp_vserver_security_methods(const bp_vserver_t* v) { return v->security_methods; }
