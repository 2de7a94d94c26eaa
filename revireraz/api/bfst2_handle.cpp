// Credentials, remote handles, connect, open, close and sessions of the
// bfst2 interface.
//
// Handle states: 0 not connected -> bfst2_connect -> 1 connected ->
// bfst2_open -> 2 open; bfst2_close -> 1. A network failure of open, close,
// session start or finish, or of the Ping of bfst2_handle_is_valid records
// 3, another failure of close 4. bfst2_disconnect takes any of 1-4 back to
// 0: from 3 it drops the connection without End (nothing more goes over a
// broken connection), from the others it sends End first. Every state test
// and change happens under the handle mutex, which is also held across
// each request, so one handle carries one request at a time.
//
// Session states: 0 idle -> bfst2_session_start -> 1 started -> (a store
// or retrieve exists) 2 in operation -> 1 -> bfst2_session_finish -> 0.
#include <cstring>
#include <mutex>

#include "lib_brisvane_c/bv_arg.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/comline.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_i.h"
#include "revireraz/api/bfst2_objects_i.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_handle.h"

namespace {

// The two magic words stand at either end of the credential object, around the library pointer.
// api_check_credential wants both, so an overwrite at one end is enough to have the object
// refused.
constexpr uint32_t kCredentialMagic1 = 0x40D1C772;
constexpr uint32_t kCredentialMagic2 = 0xF44A710A;
// Set while the library credential is being destroyed, so that a check made in that time already
// refuses the object; kCredentialDead1 replaces it just before the memory is freed.
constexpr uint32_t kCredentialDying1 = 0xBF2E388D;
constexpr uint32_t kCredentialDead1 = 0x0BB58EF5;
constexpr uint32_t kSessionMagic1 = 0xDAFC2266;
constexpr uint32_t kSessionMagic2 = 0xEE6C7B07;
constexpr uint32_t kSessionDead1 = 0x2503DD99;
constexpr uint32_t kSessionDead2 = 0x119384F8;
// Also a marker: bfst2_handle_get_remote_identifier compares against this text to tell that no
// identifier was received. Each handle starts with it and bfst2_disconnect restores it.
constexpr const char kUnknownIdentifier[] = "Unknown";

// Holds the mutex for the enclosing scope, so every early return unlocks. It keeps its own copy of
// the mutex pointer, which lets a session or handle be deleted while the lock is held, provided
// the mutex itself lives until the scope ends.
class HandleLock {
 public:
  explicit HandleLock(bv_mutex* m) : m_(m) { bv_mutex_lock(m_); }
  ~HandleLock() { bv_mutex_unlock(m_); }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

 private:
  bv_mutex* m_;
};

// The interface's security methods and the library's numbers.
struct Method {
  uint32_t api;
  uint32_t library;
};
// Each interface number appears once. A method missing here is refused by every function that goes
// through library_method.
constexpr Method kMethods[] = {
    {BFST2_SECURITY_METHOD_NONE, BP_SECURITY_METHOD_NONE},
    {BFST2_SECURITY_METHOD_SHA_AES, BP_SECURITY_METHOD_SHA_AES},
    {BFST2_SECURITY_METHOD_SHA_NONE, BP_SECURITY_METHOD_SHA_NONE},
    {BFST2_SECURITY_METHOD_SHA256_AES256, BP_SECURITY_METHOD_SHA256_AES256},
    {BFST2_SECURITY_METHOD_SHA256_NONE, BP_SECURITY_METHOD_SHA256_NONE},
    {BFST2_SECURITY_METHOD_TLS_SHA256_AES256, BP_SECURITY_METHOD_TLS},
};

// A linear search of the table. An unlisted number gives BP_SECURITY_METHOD_UNKNOWN, which callers
// must test for before they create a credential.
uint32_t library_method(uint32_t api) {
  for (const Method& m : kMethods)
    if (m.api == api) return m.library;
  return BP_SECURITY_METHOD_UNKNOWN;
}

// Writes the text and returns the matching code, so a caller can refuse in one return statement.
// name is the interface function that appears in the message.
bfst2_error_t invalid_method(const char* name, char** error_text) {
  api_error_text(error_text, "%s() failed: The 'security_method' argument does not contain a valid security method.",
                 name);
  return BFST2_ERROR_INVALID_ARGUMENT;
}

// The internal code of an error stack, without consuming it.
int32_t code_of(const error_stack* es) { return es == nullptr ? 0 : errstack_code(es); }

// Hands the error stack to api_take_error, which consumes it, so es must not be used afterwards.
// Callers also pass null after a successful request, and the code then starts out as success.
bfst2_error_t take(error_stack* es, const char* name, char** error_text) {
  bfst2_error_t code = BFST2_SUCCESS;
  api_take_error(es, name, &code, error_text);
  return code;
}

// True for states 1 and 2 only. The two failed states count as not connected here, although they
// still need a bfst2_disconnect before the handle can connect again.
bool connected(int32_t state) { return state == API_HANDLE_CONNECTED || state == API_HANDLE_OPEN; }

// The common step of the remote handle creations.
_bfst2_handle_t* create_handle(const char* servername, int32_t port, const char* serverid,
                               const bp_credential* credential, bp_credential* owned, bfst2_flags_t flags) {
  // Value initialisation zeroes the members not set below, among them session_exists and session,
  // so a new handle has no session.
  auto* h = new _bfst2_handle_t{};
  h->magic1 = kApiHandleMagic1;
  h->mutex = bv_mutex_create("BFST Handle Remote", false, 0);
  h->info = bp_connect_info_create();
  h->info->kind = BP_HANDLE_REMOTE;
  h->info->host = servername;
  h->info->port = static_cast<uint16_t>(port);
  h->info->bnp_version = 4;
  h->info->virtual_server = serverid;
  h->info->credential = credential;
  // Null when the credential belongs to the caller; otherwise the same pointer as credential, and
  // bfst2_handle_destroy then frees it.
  h->owned_credential = owned;
  h->log = log_create(nullptr, nullptr, nullptr);
  h->library = bp_handle_create_remote(api_program_name());
  h->state = API_HANDLE_NOT_CONNECTED;
  std::strcpy(h->remote_identifier, kUnknownIdentifier);
  h->creation_flags = flags;
  h->magic2 = kApiHandleMagic2;
  // Registered last, once both magic words and all fields are in place, so api_check_handle cannot
  // accept a handle that is only half built.
  api_registry_add(h);
  return h;
}

// After a request on the connection failed: a network failure leaves the
// handle for a drop.
void note_failure(_bfst2_handle_t* h, const error_stack* es) {
  // Failures other than network ones leave the state alone, so the handle stays usable. A null es
  // has code 0 and changes nothing, which bfst2_session_finish relies on. The caller must hold the
  // handle mutex and must call this before take consumes es.
  if (code_of(es) == BP_ERR_NETWORK) h->state = API_HANDLE_NETWORK_FAILED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Object checks.

bfst2_error_t api_check_handle(const char* name, _bfst2_handle_t* handle, char** error_text) {
  if (handle == nullptr) {
    api_error_text(error_text, "%1s() failed: Invalid NULL handle.", name);
    return BFST2_ERROR_INVALID_HANDLE;
  }
  // The registry is asked before any field is read here, so a pointer to a destroyed or foreign
  // object is refused without this function looking into it.
  if (!api_registry_contains(handle)) {
    api_error_text(error_text, "%1s() failed: Invalid handle.", name);
    return BFST2_ERROR_INVALID_HANDLE;
  }
  // Reached only for registered handles, so a mismatch means that a live handle's memory was
  // overwritten.
  if (handle->magic1 != kApiHandleMagic1 || handle->magic2 != kApiHandleMagic2) {
    api_error_text(error_text, "%1s() failed: Corrupted BFST handle.", name);
    return BFST2_ERROR_INVALID_HANDLE;
  }
  return BFST2_SUCCESS;
}

// The parameter name is passed in because the functions that use this check name their argument
// differently, and the message quotes it.
bfst2_error_t api_check_credential(const char* name, const _bfst2_credential_t* credential, const char* parameter,
                                   char** error_text) {
  // A null credential gets the same refusal as any other null parameter; only a non-null one may
  // have its magic words read.
  if (credential == nullptr) return api_check_pointer(name, credential, parameter, error_text);
  if (credential->magic1 != kCredentialMagic1 || credential->magic2 != kCredentialMagic2) {
    api_error_text(error_text, "%s() failed: Parameter \"%s\" is not valid.", name, parameter);
    return BFST2_ERROR_INVALID_ARGUMENT;
  }
  return BFST2_SUCCESS;
}

// Unlike handles, sessions are not looked up in a registry. The pointer must be null or refer to
// an existing session, because the magic words are read straight from it.
bfst2_error_t api_check_session(const char* name, const _bfst2_session_t* session, char** error_text) {
  if (session == nullptr) {
    api_error_text(error_text, "%s() failed: Invalid NULL session.", name);
    return BFST2_ERROR_INVALID_SESSION;
  }
  if (session->magic1 != kSessionMagic1 || session->magic2 != kSessionMagic2) {
    api_error_text(error_text, "%s() failed: Corrupted BFST session.", name);
    return BFST2_ERROR_INVALID_SESSION;
  }
  return BFST2_SUCCESS;
}

// Accepts only the started state. Both refusals return BFST2_ERROR_SESSION, whereas start, finish
// and destroy report a session in operation as BFST2_ERROR_OPERATION_IN_USE. The session must
// already have passed api_check_session.
bfst2_error_t api_check_session_started(const char* name, _bfst2_session_t* session, char** error_text) {
  HandleLock hold(session->mutex);
  if (session->state == API_SESSION_IDLE) {
    api_error_text(error_text, "%s() failed: Session not started.", name);
    return BFST2_ERROR_SESSION;
  }
  if (session->state == API_SESSION_IN_OPERATION) {
    api_error_text(error_text, "%s() failed: Session still in operation.", name);
    return BFST2_ERROR_SESSION;
  }
  return BFST2_SUCCESS;
}

// The handle must already have passed api_check_handle, since its mutex and library are used
// without a test. Both refusals are built as error stacks, so they go through the same translation
// as library errors.
bfst2_error_t api_check_tag(const char* name, _bfst2_handle_t* handle, const _bfst2_tag_t* tag, char** error_text) {
  error_stack* es = nullptr;
  if (tag == nullptr) {
    es = errstack_create(BP_ERR_INVALID_ARGUMENT, "NULL tag passed.");
  } else {
    uint32_t width = 0;
    {
      // The lock covers only the read of the width; the comparison and the error text need nothing
      // from the handle.
      HandleLock hold(handle->mutex);
      width = bp_handle_get_tag_width(handle->library);
    }
    // The length must match exactly. With a width of 32, a 16-byte tag is refused with "Expected
    // 32 characters", and a longer tag is refused as well.
    if (api_tag_length(tag) != width)
      es = errstack_create(BP_ERR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %lu characters.",
                           static_cast<unsigned long>(width));
  }
  if (es == nullptr) return BFST2_SUCCESS;
  return take(es, name, error_text);
}

// ---------------------------------------------------------------------------
// Credentials.

bfst2_error_t bfst2_credential_create_certificate_files(uint32_t security_method, int32_t certificate_format,
                                                        const char* cacert_file, const char* cert_file,
                                                        const char* key_file, const char* crl_file,
                                                        bfst2_flags_t flags, _bfst2_credential_t** p_credential,
                                                        char** error_text) {
  static const char kName[] = "bfst2_credential_create_certificate_files";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    // The checks form a chain: each runs only while code is still zero, so the first failure
    // decides both the code and the text. The same pattern opens the other interface functions.
    // crl_file is left out of the chain and is passed to the library as given, even when null.
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, p_credential, "p_credential", error_text);
    if (!code) code = api_check_pointer(kName, cacert_file, "cacert_file", error_text);
    if (!code) code = api_check_pointer(kName, cert_file, "cert_file", error_text);
    if (!code) code = api_check_pointer(kName, key_file, "key_file", error_text);
    if (code) return code;
    if (certificate_format != BFST2_CERTIFICATE_FORMAT_FILES) {
      api_error_text(error_text, "%s() failed: The 'certificate_format' argument does not contain a valid format.",
                     kName);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    uint32_t method = library_method(security_method);
    if (method == BP_SECURITY_METHOD_UNKNOWN) return invalid_method(kName, error_text);
    // The mirror of the check in bfst2_credential_create_password: TLS takes certificate files,
    // and the other known methods take a password.
    if (method != BP_SECURITY_METHOD_TLS) {
      api_error_text(error_text, "%s() failed: The selected security method cannot contain certificate files.", kName);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    bp_credential* credential = nullptr;
    // On failure the function returns before the wrapper is allocated, so *p_credential keeps the
    // value it had.
    if (error_stack* es = bp_credential_create_certificate_files(method, BP_CERTIFICATE_FORMAT_FILES, cacert_file,
                                                                 cert_file, key_file, crl_file, &credential))
      return take(es, kName, error_text);
    *p_credential = new _bfst2_credential_t{kCredentialMagic1, credential, kCredentialMagic2};
    if (error_text) *error_text = nullptr;
    return BFST2_SUCCESS;
  });
}

// The password may be empty but not null, even for the method without security.
// bfst2_handle_create_remote is more lenient and turns null into an empty password.
bfst2_error_t bfst2_credential_create_password(uint32_t security_method, const char* password, bfst2_flags_t flags,
                                               _bfst2_credential_t** p_credential, char** error_text) {
  static const char kName[] = "bfst2_credential_create_password";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, p_credential, "p_credential", error_text);
    if (!code) code = api_check_pointer(kName, password, "password", error_text);
    if (code) return code;
    uint32_t method = library_method(security_method);
    if (method == BP_SECURITY_METHOD_UNKNOWN) return invalid_method(kName, error_text);
    // An unknown method was refused just before, so the caller can tell a wrong number from a
    // known method that needs certificates instead.
    if (method == BP_SECURITY_METHOD_TLS) {
      api_error_text(error_text, "%s() failed: The selected security method cannot contain a password.", kName);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    bp_credential* credential = nullptr;
    if (error_stack* es = bp_credential_create_password(method, password, &credential))
      return take(es, kName, error_text);
    *p_credential = new _bfst2_credential_t{kCredentialMagic1, credential, kCredentialMagic2};
    return BFST2_SUCCESS;
  });
}

// Frees the wrapper and the library credential inside it. Credentials that a handle made for
// itself have no wrapper and are freed by bfst2_handle_destroy instead.
bfst2_error_t bfst2_credential_destroy(_bfst2_credential_t* credential, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_credential_destroy";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_credential(kName, credential, "p_credential", error_text);
    if (code) return code;
    // Changing one magic word is enough, since the check needs both. It is done before the library
    // call so that the object stops being valid before its contents go.
    credential->magic1 = kCredentialDying1;
    bp_credential_destroy(credential->credential);
    credential->magic1 = kCredentialDead1;
    delete credential;
    return BFST2_SUCCESS;
  });
}

// ---------------------------------------------------------------------------
// Handles.

bfst2_error_t bfst2_handle_create_local(const char*, bfst2_flags_t, _bfst2_handle_t**, char** error_text) {
  static const char kName[] = "bfst2_handle_create_local";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    // None of the arguments is looked at. The answer is the translated error stack from
    // bp_create_unsupported, so bad arguments get the same result as good ones.
    return take(bp_create_unsupported(), kName, error_text);
  });
}

// Builds the credential itself from the method and password and gives it to the handle, which
// frees it on destroy. The unnamed third parameter is ignored.
bfst2_error_t bfst2_handle_create_remote(const char* servername, int32_t port, uint32_t, uint32_t security_method,
                                         const char* serverid, const char* password, bfst2_flags_t flags,
                                         _bfst2_handle_t** p_bfst_handle, char** error_text) {
  static const char kName[] = "bfst2_handle_create_remote";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, servername, "servername", error_text);
    if (!code) code = api_check_pointer(kName, serverid, "serverid", error_text);
    if (!code) code = api_check_pointer(kName, p_bfst_handle, "p_bfst_handle", error_text);
    if (code) return code;
    uint32_t method = library_method(security_method);
    if (method == BP_SECURITY_METHOD_UNKNOWN) return invalid_method(kName, error_text);
    // TLS needs certificates, and this function has only a password to offer. Such handles come
    // from the credential or the node string variants.
    if (method == BP_SECURITY_METHOD_TLS) {
      api_error_text(error_text, "%s() failed: Unsupported security method.", kName);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    bp_credential* credential = nullptr;
    if (error_stack* es = bp_credential_create_password(method, password ? password : "", &credential))
      return take(es, kName, error_text);
    *p_bfst_handle = create_handle(servername, port, serverid, credential, credential, flags);
    return BFST2_SUCCESS;
  });
}

// The security method comes with the credential, so none is passed. The null given as the owned
// credential keeps bfst2_handle_destroy from freeing it: the caller still has to call
// bfst2_credential_destroy. The connect info refers to the same library credential, so it should
// live as long as the handle may connect.
bfst2_error_t bfst2_handle_create_remote_with_credential(const char* servername, int32_t port, uint64_t,
                                                         const char* serverid, _bfst2_credential_t* credential,
                                                         bfst2_flags_t flags, _bfst2_handle_t** p_bfst_handle,
                                                         char** error_text) {
  static const char kName[] = "bfst2_handle_create_remote_with_credential";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, servername, "servername", error_text);
    if (!code) code = api_check_pointer(kName, serverid, "serverid", error_text);
    if (!code) code = api_check_pointer(kName, p_bfst_handle, "p_bfst_handle", error_text);
    if (!code) code = api_check_credential(kName, credential, "credential", error_text);
    if (code) return code;
    *p_bfst_handle = create_handle(servername, port, serverid, credential->credential, nullptr, flags);
    return BFST2_SUCCESS;
  });
}

namespace {

// The parts of a node text, read as the network argument N of a command line.
struct NodeText {
  // The members are created here and released in the destructor, so every return from
  // bfst2_handle_create_remote_string cleans up without code of its own.
  comline* cl = cl_create();
  o_stream* os = os_create();
  rope* messages = rope_create_from_text("");  // the parser's lines; not shown
  dg_tuple_t* report = dg_create();
  bv_arg_remote remote{};

  NodeText() {
    // Sends what the parser prints into messages, where it is dropped with the object.
    os_att_rope(os, messages);
    // The ropes start empty rather than null, so a part missing from the node text can be read
    // like any other; an empty security_method is how the missing method is recognised.
    for (rope** r : {&remote.id, &remote.security_method, &remote.domain, &remote.credential, &remote.path})
      *r = rope_create_from_text("");
    // The port used when the node text does not give one.
    remote.port = 1062;
  }
  ~NodeText() {
    for (rope* r : {remote.id, remote.security_method, remote.domain, remote.credential, remote.path})
      rope_destroy(r);
    // The stream is detached and destroyed before the rope it writes to, so it never refers to a
    // destroyed rope.
    os_det(os, messages);
    os_destroy(os);
    rope_destroy(messages);
    dg_destroy(report);
    cl_destroy(cl);
  }

  // Only N may be given: any other word of the text would otherwise be
  // dropped (or switch N off) and the handle would name another node.
  bool only_network_given() const {
    // Walks all the parser's parameters by letter and skips only N. Each of the others must still
    // be in state 'g' with an empty value; a single one that is not makes the whole text
    // unacceptable.
    for (int i = 0; i < CL_PARAMETERS; i++) {
      char name = cl_itc(i);
      if (name == 'N') continue;
      if (cl_g_b(cl, name) != 'g' || !cl_value_is_empty(cl, name)) return false;
    }
    // N itself must be switched on and have a value, so an empty node text is refused here.
    return cl_g_b(cl, 'N') == 'Y' && !cl_value_is_empty(cl, 'N');
  }
};

}  // namespace

bfst2_error_t bfst2_handle_create_remote_string(const char* node, uint32_t, bfst2_flags_t flags,
                                                _bfst2_handle_t** p_bfst_handle, char** error_text) {
  static const char kName[] = "bfst2_handle_create_remote_string";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, p_bfst_handle, "p_bfst_handle", error_text);
    if (!code) code = api_check_pointer(kName, node, "node", error_text);
    if (code) return code;
    NodeText parsed;
    // Puts "+N" in front so that the text is parsed as the value of parameter N: a node text "abc"
    // becomes "+Nabc". Words after it would be parsed as further parameters, which
    // only_network_given then catches.
    rope* line = rope_printf("+N%s", node);
    rope* failure = cl_par(parsed.cl, rope_data(line), 0, nullptr, false);
    rope_destroy(line);
    // A non-null rope is the parser's message and belongs to this function, so it is destroyed
    // once its text has been copied into the error.
    if (failure != nullptr) {
      api_error_text(error_text, "%s() failed: %1s", kName, rope_data(failure));
      rope_destroy(failure);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    // The order matters: the network argument is taken apart only when nothing else was on the
    // line. Both failures give the same text.
    if (!parsed.only_network_given() ||
        !cl_get_network_argument(parsed.os, parsed.cl, parsed.report, &parsed.remote, BV_ARG_NODE, 'N')) {
      api_error_text(error_text, "%s() failed: Unable to process node argument.", kName);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    // The ropes live as long as parsed, that is until this lambda returns, so their text can be
    // passed on below without a copy.
    const bv_arg_remote& r = parsed.remote;
    // A node without a method speaks "None".
    const char* method_name = rope_is_empty(r.security_method) ? "None" : rope_data(r.security_method);
    // The method is looked up by name here, not by interface number, so library_method and its
    // table play no part.
    uint32_t method = bp_security_method_parse(method_name);
    if (method == BP_SECURITY_METHOD_UNKNOWN)
      return take(errstack_create(8, "The 'security_method' argument does not contain a valid security method."),
                  kName, error_text);
    bp_credential* credential = nullptr;
    // The same credential part of the node serves both cases: for TLS it is the certificate text,
    // for other methods the password.
    error_stack* es =
        method == BP_SECURITY_METHOD_TLS
            ? bp_credential_create_certificate_text(method, BP_CERTIFICATE_FORMAT_FILES, rope_data(r.credential),
                                                    &credential)
            : bp_credential_create_password(method, rope_data(r.credential), &credential);
    // The credential is handed to create_handle as owned only when it was built without error; on
    // an error nothing is stored in *p_bfst_handle.
    if (es != nullptr) return take(es, kName, error_text);
    *p_bfst_handle = create_handle(rope_data(r.domain), r.port, rope_data(r.id), credential, credential, flags);
    return BFST2_SUCCESS;
  });
}

// Only a handle in state 0 can be destroyed, so even a failed one needs bfst2_disconnect first. As
// disconnect refuses while a session exists, no session can still point to a handle that gets this
// far.
bfst2_error_t bfst2_handle_destroy(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_handle_destroy";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (code) return code;
    {
      HandleLock hold(handle->mutex);
      if (handle->state != API_HANDLE_NOT_CONNECTED) {
        api_error_text(error_text, "%s() failed: The handle is still connected.", kName);
        return BFST2_ERROR_HANDLE_STILL_CONNECTED;
      }
    }
    // Taken out of the registry before anything is freed, so later calls with this pointer end at
    // "Invalid handle" in api_check_handle.
    api_registry_remove(handle);
    // Copied out because the mutex is still needed after the handle that holds the pointer has
    // been deleted.
    bv_mutex* mutex = handle->mutex;
    {
      // Taking the mutex again waits for any call still working under it before the parts are
      // freed.
      HandleLock hold(mutex);
      bp_handle_destroy(handle->library);
      log_destroy(handle->log);
      bp_connect_info_destroy(handle->info);
      // The connect info that refers to the credential is already gone. A caller's own credential
      // is not touched, because owned_credential is null for it.
      if (handle->owned_credential) bp_credential_destroy(handle->owned_credential);
      handle->magic1 = kApiHandleDead1;
      handle->magic2 = kApiHandleDead2;
      delete handle;
    }
    // Must stay outside the inner scope: the lock's destructor unlocks the mutex at the closing
    // brace, and only then may it be destroyed.
    bv_mutex_destroy_free(mutex);
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_connect(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_connect";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, BFST2_ACCEPT_CONNECT, error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (code) return code;
    HandleLock hold(handle->mutex);
    // Refuses the failed states as well as 1 and 2, so a broken connection has to be cleared with
    // bfst2_disconnect before a new one is made.
    if (handle->state != API_HANDLE_NOT_CONNECTED) {
      api_error_text(error_text, "%s() failed: The handle is already connected.", kName);
      return BFST2_ERROR_HANDLE_STILL_CONNECTED;
    }
    // Set again on every connect, so a reconnect starts from 4 whatever the connect info holds
    // after an earlier attempt.
    handle->info->bnp_version = 4;
    // On failure the state stays at not connected, so the caller may simply try again, and no
    // disconnect is needed.
    if (error_stack* es = bp_handle_establish(handle->library, handle->info)) return take(es, kName, error_text);
    handle->state = API_HANDLE_CONNECTED;
    const char* id = bp_handle_get_remote_identifier(handle->library);
    // When the server gives no identifier the field keeps "Unknown", which is what
    // bfst2_handle_get_remote_identifier looks for.
    if (id[0] != '\0') {
      // strncpy adds no zero when the source fills the space, so the last byte is set by hand; a
      // longer identifier is cut to fit.
      std::strncpy(handle->remote_identifier, id, sizeof handle->remote_identifier - 1);
      handle->remote_identifier[sizeof handle->remote_identifier - 1] = '\0';
    }
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_disconnect(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_disconnect";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (code) return code;
    HandleLock hold(handle->mutex);
    if (handle->state == API_HANDLE_NOT_CONNECTED) {
      api_error_text(error_text, "%s() failed: The handle is not connected.", kName);
      return BFST2_ERROR_HANDLE_NOT_CONNECTED;
    }
    // The session must be destroyed first, even after a network failure. Otherwise it would go on
    // pointing to a handle that could then be destroyed.
    if (handle->session_exists) {
      api_error_text(error_text, "%s() failed: There is an unfinished session.", kName);
      return BFST2_ERROR_SESSION;
    }
    error_stack* es = handle->state == API_HANDLE_NETWORK_FAILED ? bp_handle_disconnect(handle->library)
                                                                 : bp_handle_end(handle->library);
    std::strcpy(handle->remote_identifier, kUnknownIdentifier);
    // Set whatever the library answered. An error from End is still returned, but the handle is
    // back at 0 and can be connected again or destroyed.
    handle->state = API_HANDLE_NOT_CONNECTED;
    return take(es, kName, error_text);
  });
}

bfst2_error_t bfst2_open(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_open";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, BFST2_ACCEPT_OPEN, error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (code) return code;
    HandleLock hold(handle->mutex);
    // Tested before the general check, so an open handle gets its own error. The failed states
    // fall through to the next test and are reported as not connected.
    if (handle->state == API_HANDLE_OPEN) {
      api_error_text(error_text, "%s() failed: The handle is already opened.", kName);
      return BFST2_ERROR_OPEN;
    }
    if (handle->state != API_HANDLE_CONNECTED) {
      api_error_text(error_text, "%s() failed: The handle is not connected.", kName);
      return BFST2_ERROR_HANDLE_NOT_CONNECTED;
    }
    // Chooses only how recovery is done when opening: in the background unless the caller sets
    // BFST2_FLAG_FOREGROUND.
    uint32_t mode = (flags & BFST2_FLAG_FOREGROUND) ? BP_OPEN_RECOVER_FOREGROUND : BP_OPEN_RECOVER_BACKGROUND;
    error_stack* es = bp_handle_open(handle->library, mode, 0, handle->log);
    // The state is settled while es still exists, since take consumes it. A failure outside the
    // network leaves the handle connected, so open can be tried again.
    if (es == nullptr)
      handle->state = API_HANDLE_OPEN;
    else
      note_failure(handle, es);
    return take(es, kName, error_text);
  });
}

bfst2_error_t bfst2_close(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_close";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (code) return code;
    HandleLock hold(handle->mutex);
    // Covers not connected, merely connected and failed alike; all of them get the same error.
    if (handle->state != API_HANDLE_OPEN) {
      api_error_text(error_text, "Handle is closed.");
      return BFST2_ERROR_HANDLE_CLOSED;
    }
    // Any existing session blocks the close, even one that is idle, so bfst2_session_destroy has
    // to come first.
    if (handle->session_exists) return take(errstack_create(BP_ERR_STATE, "There is an open session."), kName, error_text);
    error_stack* es = bp_handle_close(handle->library, true, true, handle->log);
    // Unlike a failed open, a failed close never leaves the old state. A network error gives 3 and
    // any other gives 4, and from both only bfst2_disconnect leads on.
    if (es == nullptr)
      handle->state = API_HANDLE_CONNECTED;
    else
      handle->state = code_of(es) == BP_ERR_NETWORK ? API_HANDLE_NETWORK_FAILED : API_HANDLE_FAILED;
    return take(es, kName, error_text);
  });
}

bfst2_error_t bfst2_handle_is_valid(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_handle_is_valid";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (code) return code;
    HandleLock hold(handle->mutex);
    if (handle->state == API_HANDLE_NOT_CONNECTED) {
      api_error_text(error_text, "%s() failed: The handle is not connected.", kName);
      return BFST2_ERROR_HANDLE_NOT_CONNECTED;
    }
    // States 3 and 4 are answered from the recorded state, without sending anything over the
    // connection.
    if (!connected(handle->state)) {
      api_error_text(error_text, "%s() failed: The handle's connection failed; disconnect it.", kName);
      return BFST2_ERROR_INVALID_HANDLE;
    }
    // A store or retrieve owns the connection while the session is in
    // operation: a Ping cannot go between its requests.
    if (handle->session != nullptr && handle->session->state == API_SESSION_IN_OPERATION) {
      // Answers success on the strength of the recorded state alone, without a request. The
      // session's state can be read here because the session shares the handle's mutex.
      if (error_text) *error_text = nullptr;
      return BFST2_SUCCESS;
    }
    // The only request this function sends. A network error moves the handle to state 3, so the
    // next call is refused earlier, without a Ping; after another kind of error the next call
    // sends a Ping again.
    if (error_stack* es = bp_handle_ping(handle->library)) {
      note_failure(handle, es);
      // Called for the text and to consume the stack. Its code is dropped, because the caller is
      // to get BFST2_ERROR_INVALID_HANDLE whatever made the Ping fail.
      take(es, kName, error_text);
      return BFST2_ERROR_INVALID_HANDLE;
    }
    if (error_text) *error_text = nullptr;
    return BFST2_SUCCESS;
  });
}

// Works in every state, the failed ones included, so a caller can use it to find out whether a
// disconnect is due.
bfst2_error_t bfst2_handle_get_state(_bfst2_handle_t* handle, int32_t* p_handle_state, bfst2_flags_t flags,
                                     char** error_text) {
  static const char kName[] = "bfst2_handle_get_state";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, p_handle_state, "p_handle_state", error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (code) return code;
    HandleLock hold(handle->mutex);
    *p_handle_state = handle->state;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_get_tag_length(_bfst2_handle_t* handle, uint32_t* tag_length, char** error_text) {
  static const char kName[] = "bfst2_get_tag_length";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_handle(kName, handle, error_text);
    if (!code) code = api_check_pointer(kName, tag_length, "tag_length", error_text);
    if (code) return code;
    HandleLock hold(handle->mutex);
    // The width is given out only with a live connection, so a failed handle is refused as well.
    if (!connected(handle->state)) {
      api_error_text(error_text, "%s() failed: The handle is not connected.", kName);
      return BFST2_ERROR_HANDLE_NOT_CONNECTED;
    }
    *tag_length = bp_handle_get_tag_width(handle->library);
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_handle_set_socket_option(_bfst2_handle_t* handle, int32_t option, int64_t value,
                                             bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_handle_set_socket_option";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (code) return code;
    // The parameter is 64 bits wide, but the library takes 32. Without this test a value such as
    // 4294967297 would silently become 1.
    if (value < INT32_MIN || value > INT32_MAX) {
      api_error_text(error_text, "%s() failed: Option value exceeds bounds. Value must be between %i and %i", kName,
                     INT32_MIN, INT32_MAX);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    HandleLock hold(handle->mutex);
    // Options can be set only before bfst2_connect, or after a disconnect, never on a live or
    // failed connection.
    if (handle->state != API_HANDLE_NOT_CONNECTED) {
      api_error_text(error_text, "%s() failed: This handle must not be connected.", kName);
      return BFST2_ERROR_HANDLE_STILL_CONNECTED;
    }
    uint32_t library_option = 0;
    // Translates the interface's option constants into the library's own numbers. An unknown
    // option returns here, so the call below never sees the initial 0.
    switch (option) {
      case BFST2_SOCKET_OPTION_KEEPIDLE: library_option = 8; break;
      case BFST2_SOCKET_OPTION_KEEPINTVL: library_option = 9; break;
      case BFST2_SOCKET_OPTION_KEEPCNT: library_option = 7; break;
      default:
        api_error_text(error_text, "%s() failed: Invalid socket option.", kName);
        return BFST2_ERROR_BAD_SETTINGS;
    }
    bp_handle_set_socket_option(handle->library, library_option, static_cast<uint32_t>(value));
    return BFST2_SUCCESS;
  });
}

// Gives out a pointer into the handle, not a copy. The caller must not free it. Its text turns to
// "Unknown" on disconnect, and the pointer is dead once the handle is destroyed.
bfst2_error_t bfst2_handle_get_remote_identifier(_bfst2_handle_t* handle, bfst2_flags_t flags, char** p_identifier,
                                                 char** error_text) {
  static const char kName[] = "bfst2_handle_get_remote_identifier";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (!code) code = api_check_pointer(kName, p_identifier, "p_identifier", error_text);
    if (code) return code;
    HandleLock hold(handle->mutex);
    if (!connected(handle->state)) {
      api_error_text(error_text, "%s() failed: This handle must be connected.", kName);
      return BFST2_ERROR_HANDLE_NOT_CONNECTED;
    }
    *p_identifier = handle->remote_identifier;
    // The pointer has already been stored, so with this error the caller still receives the
    // readable text "Unknown". No error text is written.
    if (std::strcmp(handle->remote_identifier, kUnknownIdentifier) == 0) return BFST2_ERROR_FEATURE_UNSUPPORTED;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_handle_get_reported_address(_bfst2_handle_t* handle, bfst2_flags_t flags,
                                                char** p_reported_address, char** error_text) {
  static const char kName[] = "bfst2_handle_get_reported_address";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (!code) code = api_check_pointer(kName, p_reported_address, "p_reported_address", error_text);
    if (code) return code;
    HandleLock hold(handle->mutex);
    if (!connected(handle->state)) {
      api_error_text(error_text, "%s() failed: The handle is not connected.", kName);
      return BFST2_ERROR_HANDLE_NOT_CONNECTED;
    }
    // The string belongs to the library. The cast is there only to fit the parameter's type, so
    // callers must neither write to it nor free it.
    const char* address = bp_handle_get_reported_address(handle->library);
    *p_reported_address = const_cast<char*>(address);
    // The pointer was stored before this test, so on this error the caller holds an empty string
    // and not a stale value.
    if (address[0] == '\0') {
      api_error_text(error_text, "%s() failed: The server did not report our IP.", kName);
      return BFST2_ERROR_FEATURE_UNSUPPORTED;
    }
    return BFST2_SUCCESS;
  });
}

// ---------------------------------------------------------------------------
// Sessions.

bfst2_error_t bfst2_session_create(_bfst2_handle_t* handle, bfst2_flags_t flags, _bfst2_session_t** p_bfst_session,
                                   char** error_text) {
  static const char kName[] = "bfst2_session_create";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_handle(kName, handle, error_text);
    if (!code) code = api_check_pointer(kName, p_bfst_session, "p_bfst_session", error_text);
    if (code) return code;
    HandleLock hold(handle->mutex);
    // Connected is not enough: the handle must have been opened. A handle that has failed is
    // refused with the same error.
    if (handle->state != API_HANDLE_OPEN) {
      api_error_text(error_text, "%s() failed: The handle is not open.", kName);
      return BFST2_ERROR_HANDLE_NOT_CONNECTED;
    }
    // A handle carries one session at a time. On this refusal the output is set to null, so the
    // caller cannot mistake an old value for a new session; the other refusals leave it alone.
    if (handle->session_exists) {
      api_error_text(error_text, "%s() failed: There is already a session created for this handle.", kName);
      *p_bfst_session = nullptr;
      return BFST2_ERROR_SESSION;
    }
    bp_session_handle* library = nullptr;
    // The handle's session fields are still untouched, so after a failure here another create may
    // be tried.
    if (error_stack* es = bp_session_handle_create(handle->library, handle->log, &library))
      return take(es, kName, error_text);
    // The session gets the handle's own mutex and not a new one. Locking either object therefore
    // locks both, and the session functions may change the handle's state.
    auto* session = new _bfst2_session_t{kSessionMagic1, handle, handle->mutex, API_SESSION_IDLE, library,
                                         kSessionMagic2};
    // Both fields are set together under the lock: session_exists blocks close and disconnect, and
    // session lets bfst2_handle_is_valid see a running operation.
    handle->session_exists = true;
    handle->session = session;
    *p_bfst_session = session;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_session_start(_bfst2_session_t* session, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_session_start";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_session(kName, session, error_text);
    if (code) return code;
    HandleLock hold(session->mutex);
    if (session->state == API_SESSION_STARTED) {
      api_error_text(error_text, "%s() failed: Session already started.", kName);
      return BFST2_ERROR_SESSION;
    }
    if (session->state == API_SESSION_IN_OPERATION) {
      api_error_text(error_text, "%s() failed: Session still in operation.", kName);
      return BFST2_ERROR_OPERATION_IN_USE;
    }
    // Only a session in the idle state gets here. On failure it stays idle, so it can be destroyed
    // without a finish, while a network error also marks the handle as failed.
    error_stack* es = bp_session_handle_start(session->library);
    if (es == nullptr)
      session->state = API_SESSION_STARTED;
    else
      note_failure(session->handle, es);
    return take(es, kName, error_text);
  });
}

bfst2_error_t bfst2_session_finish(_bfst2_session_t* session, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_session_finish";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_session(kName, session, error_text);
    if (code) return code;
    HandleLock hold(session->mutex);
    // Finishing twice is refused, but a new start is possible after each finish, so one session
    // object can be used several times.
    if (session->state == API_SESSION_IDLE) {
      api_error_text(error_text, "%s() failed: Session already finished.", kName);
      return BFST2_ERROR_SESSION;
    }
    if (session->state == API_SESSION_IN_OPERATION) {
      api_error_text(error_text, "%s() failed: Session still in operation.", kName);
      return BFST2_ERROR_OPERATION_IN_USE;
    }
    error_stack* es = nullptr;
    // After a network failure nothing more goes over the connection.
    if (session->handle->state != API_HANDLE_NETWORK_FAILED) es = bp_session_handle_finish(session->library);
    // Runs before take, which consumes es. When the finish request was skipped es is null, and the
    // handle keeps its network failure state.
    note_failure(session->handle, es);
    // Goes back to idle even when the request failed; the error is still returned. Otherwise a
    // broken session could never be destroyed, and disconnect would go on refusing because it
    // exists.
    session->state = API_SESSION_IDLE;
    return take(es, kName, error_text);
  });
}

bfst2_error_t bfst2_session_destroy(_bfst2_session_t* session, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_session_destroy";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_session(kName, session, error_text);
    if (code) return code;
    _bfst2_handle_t* handle = session->handle;
    // The lock copies the mutex pointer, and the mutex belongs to the handle, so unlocking still
    // works after the session has been deleted below.
    HandleLock hold(session->mutex);
    if (session->state == API_SESSION_STARTED) {
      api_error_text(error_text, "%s() failed: Session has been started.", kName);
      return BFST2_ERROR_SESSION;
    }
    if (session->state == API_SESSION_IN_OPERATION) {
      api_error_text(error_text, "%s() failed: Session still in operation.", kName);
      return BFST2_ERROR_OPERATION_IN_USE;
    }
    // Both words are changed before the library part goes, so the object no longer passes
    // api_check_session while it is being taken apart.
    session->magic1 = kSessionDead1;
    session->magic2 = kSessionDead2;
    error_stack* es = bp_session_handle_destroy(session->library, handle->log);
    // Cleared whatever the library returned, so the handle can be closed again. The pointer must
    // go too, because bfst2_handle_is_valid would otherwise read a deleted session.
    handle->session_exists = false;
    handle->session = nullptr;
    delete session;
    return take(es, kName, error_text);
  });
}

// Reads the state under the shared mutex, so it waits for any request running on the handle before
// it answers.
bfst2_error_t bfst2_session_get_state(_bfst2_session_t* session, int32_t* p_session_state, bfst2_flags_t flags,
                                      char** error_text) {
  static const char kName[] = "bfst2_session_get_state";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, p_session_state, "p_session_state", error_text);
    if (!code) code = api_check_session(kName, session, error_text);
    if (code) return code;
    HandleLock hold(session->mutex);
    *p_session_state = session->state;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_session_get_tag_length(_bfst2_session_t* session, uint32_t* tag_length, char** error_text) {
  static const char kName[] = "bfst2_session_get_tag_length";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_session(kName, session, error_text);
    // The handle is taken from the session only when the session check has passed; after a failure
    // the pointer is not followed, which matters for a null session.
    if (!code) code = api_check_handle(kName, session->handle, error_text);
    if (!code) code = api_check_pointer(kName, tag_length, "tag_length", error_text);
    if (code) return code;
    HandleLock hold(session->mutex);
    // Tests the handle's state and not the session's, so an idle session can be asked for the
    // length as well.
    if (!connected(session->handle->state)) {
      api_error_text(error_text, "%s() failed: The handle is not connected.", kName);
      return BFST2_ERROR_HANDLE_NOT_CONNECTED;
    }
    *tag_length = bp_handle_get_tag_width(session->handle->library);
    return BFST2_SUCCESS;
  });
}
