/*
 * Turns a method name and a credential text into a bp_credential, serves its parts back and tears
 * it down. Text enters through bp_credential_create_from_text, which parses the name and passes
 * the text either to the password creator or to the splitter for certificate paths, and that one
 * ends in the creator that builds the TLS context. Each creator clears the out-parameter first and
 * sets it as its last step, so a half-built credential does not reach the caller. The getters run
 * bp_credential_check before they read a field, and the pointers they return belong to the
 * credential.
 */
#include "revireraz/lib/wire/bp_credential.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_secure_socket.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_error.h"

namespace {

// The bitwise complements of the live magics (0xf74366ac becomes 0x08bc9953). Destroy writes them,
// so a record that carries them fails bp_credential_check.
constexpr uint32_t kDeadMagic1 = 0x08bc9953;
constexpr uint32_t kDeadMagic2 = 0x11d0c08f;

struct MethodName {
  uint32_t code;
  const char* name;
};
// Searched in both directions, code to name and name to code. A new method needs a row here and
// also a place in the range tests below, which compare codes and do not consult this table.
constexpr MethodName kMethods[] = {
    {BP_SECURITY_METHOD_NONE, "None"},
    {BP_SECURITY_METHOD_SHA_AES, "SHA-AES"},
    {BP_SECURITY_METHOD_SHA_NONE, "SHA-None"},
    {BP_SECURITY_METHOD_SHA256_AES256, "SHA256-AES256"},
    {BP_SECURITY_METHOD_SHA256_NONE, "SHA256-None"},
    {BP_SECURITY_METHOD_TLS, "TLS-SHA256-AES256"},
};

// The empty braces zero the whole record, so ropes and context start out null.
// bp_credential_destroy relies on this when it gets a credential that was only partly filled.
bp_credential* new_credential(uint32_t method, uint32_t format) {
  auto* c = new bp_credential{};
  c->magic1 = BP_CREDENTIAL_MAGIC1;
  c->security_method = method;
  c->certificate_format = format;
  c->magic2 = BP_CREDENTIAL_MAGIC2;
  return c;
}

// Keeps "not given" apart from "given but empty": a null CRL path stays a null rope.
rope* copy_or_null(const char* text) { return text ? rope_create_from_text(text) : nullptr; }

const char* text_of(const rope* r) { return r ? rope_data_const(r) : nullptr; }

}  // namespace

void bp_wipe(void* bytes, uint64_t n) {
  // A plain memset just before a free may be dropped by the compiler as a dead store;
  // OPENSSL_cleanse is made to survive that.
  if (bytes != nullptr && n > 0) OPENSSL_cleanse(bytes, n);
}

void bp_wipe_and_destroy(rope* secret) {
  if (secret == nullptr) return;
  // The wipe has to come first, because the bytes and their length are reachable only while the
  // rope exists.
  bp_wipe(rope_data(secret), rope_length(secret));
  rope_destroy(secret);
}

const char* bp_security_method_name(uint32_t method) {
  for (const MethodName& m : kMethods)
    if (m.code == method) return m.name;
  BV_FAIL("Bad security method.");
  return "Unknown";
}

// Compares whole strings, so the prefix "SHA256" or "SHA-AES " with a trailing blank matches no
// row and gives 0.
uint32_t bp_security_method_parse(const char* name) {
  if (name == nullptr) return BP_SECURITY_METHOD_UNKNOWN;
  for (const MethodName& m : kMethods)
    if (strcasecmp(m.name, name) == 0) return m.code;
  return BP_SECURITY_METHOD_UNKNOWN;
}

bool bp_security_method_takes_password(uint32_t method) {
  // The range works because the password methods hold the consecutive codes 4 to 7. None (1) is
  // tested apart, since the retired 2 and 3 lie between.
  return method == BP_SECURITY_METHOD_NONE ||
         (method >= BP_SECURITY_METHOD_SHA_AES && method <= BP_SECURITY_METHOD_SHA256_NONE);
}

bool bp_security_method_takes_certificates(uint32_t method) { return method == BP_SECURITY_METHOD_TLS; }

// The magics are the first and last fields of the record, so damage at either end shows up here.
void bp_credential_check(const bp_credential* credential) {
  BV_ASSERT(credential != nullptr, "Credential is NULL.");
  BV_ASSERT(credential->magic1 == BP_CREDENTIAL_MAGIC1, "MAG1.");
  BV_ASSERT(credential->magic2 == BP_CREDENTIAL_MAGIC2, "MAG2.");
}

error_stack* bp_credential_create_password(uint32_t method, const char* password, bp_credential** out) {
  *out = nullptr;
  BV_ASSERT(bp_security_method_takes_password(method), "Security method does not take a password.");
  bp_credential* c = new_credential(method, BP_CERTIFICATE_FORMAT_NONE);
  c->password = rope_create_from_text(password);
  *out = c;
  return nullptr;
}

error_stack* bp_credential_create_certificate_files(uint32_t method, uint32_t format, const char* cacert,
                                                    const char* cert, const char* key, const char* crl,
                                                    bp_credential** out) {
  *out = nullptr;
  BV_ASSERT(bp_security_method_takes_certificates(method), "Security method does not take certificates.");
  BV_ASSERT(format == BP_CERTIFICATE_FORMAT_FILES, "Certificate format not supported.");
  BV_ASSERT(cacert != nullptr, "cacert file cannot be NULL.");
  BV_ASSERT(cert != nullptr, "cert file cannot be NULL.");
  BV_ASSERT(key != nullptr, "key file cannot be NULL.");
  bp_credential* c = new_credential(method, format);
  c->cacert_file = rope_create_from_text(cacert);
  c->cert_file = rope_create_from_text(cert);
  c->key_file = rope_create_from_text(key);
  c->crl_file = copy_or_null(crl);
  // The path ropes are stored before this call, so on failure they hang on c and one destroy
  // releases them along with the record.
  error_stack* es = bv_security_credentials_create(cacert, cert, key, crl, &c->context);
  if (es != nullptr) {
    bp_credential_destroy(c);
    return es;
  }
  *out = c;
  return nullptr;
}

error_stack* bp_credential_create_certificate_text(uint32_t method, uint32_t format, const char* text,
                                                   bp_credential** out) {
  *out = nullptr;
  // Empty pieces count: a name cannot be empty, and the TLS layer names the
  // missing file better than a count would.
  std::vector<std::string> parts;
  // A null text becomes an empty one, which splits into a single empty part and is then refused as
  // too few.
  std::string whole = text ? text : "";
  size_t start = 0;
  // Cuts at each colon; there is no escape for a colon inside a path. "a:b:c" gives three parts,
  // "a::c" gives three with an empty middle, and "a:b:c:" gives four with an empty last one,
  // because substr at the very end of a string is allowed and returns nothing.
  while (true) {
    size_t colon = whole.find(':', start);
    parts.push_back(whole.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Not enough files in the credential string.");
  if (parts.size() > 4) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Too many files in the credential string.");
  // The c_str pointers stay valid through the call because parts outlives it; the creator makes
  // its own ropes from them.
  return bp_credential_create_certificate_files(method, format, parts[0].c_str(), parts[1].c_str(), parts[2].c_str(),
                                                parts.size() == 4 ? parts[3].c_str() : nullptr, out);
}

error_stack* bp_credential_create_from_text(const char* method_name, const char* text, bp_credential** out) {
  *out = nullptr;
  BV_ASSERT(method_name != nullptr, "Security method is NULL.");
  BV_ASSERT(text != nullptr, "Credential is NULL.");
  uint32_t method = bp_security_method_parse(method_name);
  // None is handled ahead of the other password methods because it accepts nothing but an empty
  // text.
  if (method == BP_SECURITY_METHOD_NONE) {
    if (*text != '\0') return errstack_create(BP_ERR_INVALID_ARGUMENT, "Security method does not take a password.");
    return bp_credential_create_password(method, "", out);
  }
  // The text is used whole, so a password such as "x:y" keeps its colon.
  if (method >= BP_SECURITY_METHOD_SHA_AES && method <= BP_SECURITY_METHOD_SHA256_NONE)
    return bp_credential_create_password(method, text, out);
  if (method == BP_SECURITY_METHOD_TLS)
    return bp_credential_create_certificate_text(method, BP_CERTIFICATE_FORMAT_FILES, text, out);
  // An empty name parses to 0 and therefore gets this far; with a non-empty text it falls through
  // to the error.
  if (*method_name == '\0' && *text == '\0') return bp_credential_create_password(BP_SECURITY_METHOD_NONE, nullptr, out);
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "Invalid security method.");
}

rope* bp_credential_to_text(const bp_credential* credential) {
  bp_credential_check(credential);
  // Duplicated so that the caller owns the result in both branches. This copy holds the password
  // in clear, and bp_wipe_and_destroy can dispose of it.
  if (credential->security_method != BP_SECURITY_METHOD_TLS) return rope_duplicate(credential->password);
  rope* r = rope_printf("%s:%s:%s", text_of(credential->cacert_file), text_of(credential->cert_file),
                        text_of(credential->key_file));
  // An empty CRL is left out, so a credential made from "a:b:c:" is written back as "a:b:c".
  if (credential->crl_file != nullptr && !rope_is_empty(credential->crl_file))
    rope_append_printf(r, ":%s", text_of(credential->crl_file));
  return r;
}

uint32_t bp_credential_get_security_method(const bp_credential* credential) {
  bp_credential_check(credential);
  return credential->security_method;
}

const char* bp_credential_get_security_method_name(const bp_credential* credential) {
  bp_credential_check(credential);
  return bp_security_method_name(credential->security_method);
}

uint32_t bp_credential_get_certificate_format(const bp_credential* credential) {
  bp_credential_check(credential);
  return credential->certificate_format;
}

// Null for password methods. The context is released by bp_credential_destroy, so it must not be
// used after that.
bv_security_credentials* bp_credential_get_security_context(const bp_credential* credential) {
  bp_credential_check(credential);
  return credential->context;
}

const char* bp_credential_get_password(const bp_credential* credential) {
  bp_credential_check(credential);
  BV_ASSERT(bp_security_method_takes_password(credential->security_method),
            "Security method does not hold a password.");
  return text_of(credential->password);
}

namespace {
// The pointer-to-member picks the field, which lets the four getters share one check of the magics
// and the method.
const char* certificate_part(const bp_credential* credential, rope* bp_credential::*part) {
  bp_credential_check(credential);
  BV_ASSERT(bp_security_method_takes_certificates(credential->security_method),
            "Security method does not hold certificates.");
  return text_of(credential->*part);
}
}  // namespace

const char* bp_credential_get_cacert_file(const bp_credential* c) { return certificate_part(c, &bp_credential::cacert_file); }
const char* bp_credential_get_cert_file(const bp_credential* c) { return certificate_part(c, &bp_credential::cert_file); }
const char* bp_credential_get_key_file(const bp_credential* c) { return certificate_part(c, &bp_credential::key_file); }
const char* bp_credential_get_crl_file(const bp_credential* c) { return certificate_part(c, &bp_credential::crl_file); }

// Null is not accepted here: the check stops the process on it.
void bp_credential_destroy(bp_credential* credential) {
  bp_credential_check(credential);
  credential->magic1 = kDeadMagic1;
  if (credential->context != nullptr) bv_security_credentials_destroy(credential->context);
  // Only the password is wiped. The other ropes hold file paths, not the contents of the files.
  bp_wipe_and_destroy(credential->password);
  for (rope* r : {credential->cacert_file, credential->cert_file, credential->key_file, credential->crl_file})
    if (r != nullptr) rope_destroy(r);
  credential->magic2 = kDeadMagic2;
  delete credential;
}
