// Credentials and security methods: how a blob-store connection proves
// itself to a server. A credential holds a security method and either a
// password (methods None, SHA-AES, SHA-None, SHA256-AES256, SHA256-None) or
// a set of certificate files and the TLS context built from them (method
// TLS-SHA256-AES256).
//
// Method names travel on the wire and are typed by users; they are matched
// without regard to ASCII case. Numbers 2 and 3 are retired methods without
// names; 0 means "no method" (what an unknown name parses to).
//
// Ownership: every creator hands the caller a new credential through its
// out-parameter (left null on failure), freed with bp_credential_destroy,
// which wipes the password before freeing it. A credential does not change
// after creation and may be read by several connections at once.
// Misuse (wrong kind of credential, bad magic, missing argument) stops the
// process through the assertion handler.
#pragma once

#include <cstdint>

struct bv_security_credentials;
struct error_stack;
struct rope;

inline constexpr uint32_t BP_SECURITY_METHOD_UNKNOWN = 0;
inline constexpr uint32_t BP_SECURITY_METHOD_NONE = 1;
inline constexpr uint32_t BP_SECURITY_METHOD_SHA_AES = 4;
inline constexpr uint32_t BP_SECURITY_METHOD_SHA_NONE = 5;
inline constexpr uint32_t BP_SECURITY_METHOD_SHA256_AES256 = 6;
inline constexpr uint32_t BP_SECURITY_METHOD_SHA256_NONE = 7;
inline constexpr uint32_t BP_SECURITY_METHOD_TLS = 8;

inline constexpr uint32_t BP_CERTIFICATE_FORMAT_FILES = 0x0a5b4f12;
inline constexpr uint32_t BP_CERTIFICATE_FORMAT_NONE = 0x06e3f227;

inline constexpr uint32_t BP_CREDENTIAL_MAGIC1 = 0xf74366ac;
inline constexpr uint32_t BP_CREDENTIAL_MAGIC2 = 0xee2f3f70;

// The method's name ("None", "SHA-AES", ...); another code stops the
// process ("Bad security method.").
const char* bp_security_method_name(uint32_t method);
// The code of a name (any letter case), 0 for an unknown name.
uint32_t bp_security_method_parse(const char* name);
// Whether the method takes a password (1, 4 to 7) or certificates (8).
bool bp_security_method_takes_password(uint32_t method);
bool bp_security_method_takes_certificates(uint32_t method);

struct bp_credential {
  uint32_t magic1;
  uint32_t security_method;
  rope* password;  // password methods only; empty when created with none
  uint32_t certificate_format;
  rope* cacert_file;
  rope* cert_file;
  rope* key_file;
  rope* crl_file;  // optional
  bv_security_credentials* context;
  uint32_t magic2;
};

// A password credential of a method that takes one; password may be null.
// Never fails (the error stack is always null).
[[nodiscard]] error_stack* bp_credential_create_password(uint32_t method, const char* password,
                                                         bp_credential** out);
// A certificate credential of method 8 in format BP_CERTIFICATE_FORMAT_FILES
// (crl may be null). The TLS context is built here: files that the TLS
// layer cannot load fail the creation with its error.
[[nodiscard]] error_stack* bp_credential_create_certificate_files(uint32_t method, uint32_t format,
                                                                  const char* cacert, const char* cert,
                                                                  const char* key, const char* crl,
                                                                  bp_credential** out);
// The text "CA:CERT:KEY[:CRL]"; fewer than 3 or more than 4 parts: code 8.
[[nodiscard]] error_stack* bp_credential_create_certificate_text(uint32_t method, uint32_t format,
                                                                 const char* text, bp_credential** out);
// From a method name and a credential text (both required): "None" with an
// empty text, a password method with the text as password, the TLS method
// with certificate files; an empty name with an empty text is method None
// without a password. Code 8 for an invalid name or a password given to
// None.
[[nodiscard]] error_stack* bp_credential_create_from_text(const char* method_name, const char* text,
                                                          bp_credential** out);
// New rope (rope_destroy): "CA:CERT:KEY[:CRL]" for method 8, else the
// password itself.
rope* bp_credential_to_text(const bp_credential* credential);

void bp_credential_check(const bp_credential* credential);
uint32_t bp_credential_get_security_method(const bp_credential* credential);
const char* bp_credential_get_security_method_name(const bp_credential* credential);
uint32_t bp_credential_get_certificate_format(const bp_credential* credential);
bv_security_credentials* bp_credential_get_security_context(const bp_credential* credential);
// Password methods only; the text stays the credential's.
const char* bp_credential_get_password(const bp_credential* credential);
// Method 8 only; the CRL getter gives null when there is none.
const char* bp_credential_get_cacert_file(const bp_credential* credential);
const char* bp_credential_get_cert_file(const bp_credential* credential);
const char* bp_credential_get_key_file(const bp_credential* credential);
const char* bp_credential_get_crl_file(const bp_credential* credential);

void bp_credential_destroy(bp_credential* credential);

// Overwrites the rope's bytes so that a secret does not outlive its use,
// then destroys it (null is ignored).
void bp_wipe_and_destroy(rope* secret);
// Overwrites n bytes of memory in a way the compiler keeps.
void bp_wipe(void* bytes, uint64_t n);
