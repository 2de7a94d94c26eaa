/*
 * Runs both ends of the authentication exchange that opens a connection. The server offers its
 * methods, the client names one and accepts or refuses it, and both then run the matching routine.
 * The password methods prove knowledge of the password in both directions without sending it, and
 * derive a session key from random numbers drawn by each side. Encryption or TLS begins only after
 * both sides have ended their message, so the order of sends and waits in the client and server
 * routines must stay matched.
 */
#include "revireraz/lib/wire/bp_trans_authenticate.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/cryptmisc.h"
#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_trans.h"

namespace {

// Channels are used in both directions. A proof travels one way on channels 2, 3 and 4, and the
// verdict, OK or Bye, comes back on the same number. On channel 5 the server lists its methods and
// the client names its choice.
enum : uint32_t { kCommand = 0, kAnswer = 1, kProofX = 2, kProofY = 3, kProofP = 4, kMethods = 5 };

// The larger of the two digest sizes, so the check buffers on the stack fit either family.
constexpr size_t kMaxDigest = 32;
// The same for both families. A 20-byte SHA-1 digest leaves 12 zero bytes at the end, which fills
// two whole AES blocks.
constexpr size_t kProofPBytes = 32;

// The parameters of one password-proof family.
struct Family {
  bool sha256;
  size_t n;  // random number bytes
  size_t h;  // digest bytes
  uint32_t cipher;
  size_t key_length;
  const char* xhx;   // names of the blocks in messages
  const char* xhx2;
  const char* hp;
  // Reference lines of the client's failures, in the order of Failure.
  const char* references[8];
};

const Family kSha = {false, 28, 20, BV_CIPHER_AES128_CBC, 16, "AES(X;H(X))", "AES(X,H(X))", "AES(H(P))",
                     {"77468D7D", "AD286E52", "50C8C140", "CC9829D4", "7FB5A33D", "BA543092", "54502071", "44C83DE9"}};
const Family kSha256 = {true, 32, 32, BV_CIPHER_AES256_CBC, 32, "AES256(X;H(X))", "AES256(X,H(X))", "AES256(H(P))",
                        {"AFCF5D0", "3B8C2E19", "D3F70C8E", "B8C7A8AC", "B2E77352", "F7AD2B56", "F548076D",
                         "B2D58CC7"}};

// The values index Family::references, so the order must match those tables. The two
// authentication failures come first because client_failure tells them apart with a comparison.
enum Failure {
  kRequiresPassword,
  kPasswordIncorrect,
  kChan2,
  kChan3,
  kReplay,
  kCouldNotProve,
  kChan4Rejected,
  kChan4,
};

error_stack* client_failure(const Family& f, Failure which, const char* method) {
  // Only the first two failures are about the password; the others mean the peer broke the
  // protocol and are reported as network errors.
  int32_t code = which <= kPasswordIncorrect ? BP_ERR_AUTHENTICATION : BP_ERR_NETWORK;
  error_stack* es = errstack_create(code, "Internal reference #%s.", f.references[which]);
  switch (which) {
    case kRequiresPassword:
      errstack_add(es,
                   "The server uses the %s security method, which requires\na password. However, you did not provide "
                   "a password, so the\ncommunication failed.",
                   method);
      break;
    case kPasswordIncorrect:
      bp_trans_add_message(es,
                   "The server identified the password you provided as incorrect.\n(Note: The password was not "
                   "disclosed to the server).");
      break;
    case kChan2: errstack_add(es, "The server returned an incorrect response in %s.", "Auth.Chan2"); break;
    case kChan3: errstack_add(es, "The server returned an incorrect response in %s.", "Auth.Chan3"); break;
    case kReplay:
      bp_trans_add_message(es,
                   "The server returned a random number identical to that provided\nby this client. This suggests that "
                   "the server is a spoof server\nthat is attempting a replay attack.\n(Note: The password was not "
                   "disclosed to the server during all this).");
      break;
    case kCouldNotProve:
      bp_trans_add_message(es,
                   "The server could not prove that it was configured using the password\nyou provided, despite its "
                   "claim of having just authenticated your\npassword. In theory, this means that the server to which "
                   "you connected\ncould be a spoof server. Consequently, the connection was aborted.\n(Note: The "
                   "password was not disclosed to the server during all this).");
      break;
    case kChan4Rejected:
      bp_trans_add_message(es,
                   "The server rejected the hashed password in Auth.Chan4.\nThis implies an error in the client or "
                   "server software.\n(Note: The password was not disclosed to the server).");
      break;
    case kChan4: errstack_add(es, "The server returned an incorrect response in %s.", "Auth.Chan4"); break;
  }
  return es;
}

// Writes f.h bytes, so out needs room for 20 or 32 of them.
void digest(const Family& f, const void* data, size_t length, uint8_t* out) {
  if (f.sha256)
    bv_sha256_repeat(data, length, 1, out);
  else
    bv_sha1_repeat(data, length, 1, out);
}

// Overwrites the buffer with a result of the same length, so callers pass whole 16-byte blocks.
// Only the first key_length bytes of the key are used.
void encrypt(const Family& f, int mode, const uint8_t* key, uint8_t* buffer, size_t length) {
  bv_encrypt_buffer(f.cipher, mode, key, f.key_length, buffer, length);
}

// Secret bytes that are wiped when they go out of scope.
struct Secret {
  std::vector<uint8_t> bytes;
  // The vector starts zeroed, which the padding of the proof block relies on, and it is not
  // resized later, so the destructor wipes everything it held.
  explicit Secret(size_t n) : bytes(n) {}
  ~Secret() { bp_wipe(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
  size_t size() const { return bytes.size(); }
};

// Null selects the library's generator. It is read and written atomically, because a test may
// change it while connections run on other threads.
bp_auth_random_fn g_random = nullptr;

void draw(void* buffer, size_t length) {
  // Loaded once into a local, so the pointer tested is also the one called, even if the source is
  // replaced in between.
  bp_auth_random_fn source = __atomic_load_n(&g_random, __ATOMIC_ACQUIRE);
  if (source)
    source(buffer, length);
  else
    bv_random_fill(buffer, length);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so a peer cannot learn a matching
// prefix from the timing.
bool same(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// Text channels of the exchange (waiting for their ends).
error_stack* read_channel(bv_transact* tr, uint32_t channel, uint64_t limit, std::string* out) {
  return bp_trans_read_text(tr, channel, limit, out);
}

error_stack* write_eoc(bv_transact* tr, uint32_t channel, const void* bytes, size_t length) {
  // An empty value sends only the end of the channel, which the peer reads as an empty string.
  // This is how a client names no method.
  error_stack* es = length ? tr_write_e(tr, channel, bytes, length) : nullptr;
  if (!es) es = tr_send_eoc_e(tr, channel);
  return es;
}

error_stack* write_word(bv_transact* tr, uint32_t channel, const char* word) {
  return write_eoc(tr, channel, word, std::strlen(word));
}

// "Bye" on the channel and the end of this side.
error_stack* bye(bv_transact* tr, uint32_t channel) {
  // The word goes out before the end of the transaction, so the peer can read the refusal and not
  // just see the conversation stop.
  error_stack* es = write_word(tr, channel, "Bye");
  if (!es) es = tr_send_eot_e(tr);
  return es;
}

// ---- Client ------------------------------------------------------------------

error_stack* client_none(bv_transact* tr, const bp_credential* credential) {
  const char* password = bp_credential_get_password(credential);
  if (password != nullptr && *password != '\0') {
    // Refuses before reporting, so the server is not left waiting. If even that fails, the network
    // error is returned instead of the password message.
    if (error_stack* es = bye(tr, kAnswer)) return bp_trans_network_error(tr, es);
    error_stack* es = errstack_create(BP_ERR_AUTHENTICATION, "Internal reference #C802D089.");
    bp_trans_add_message(es,
                 "You provided a password, but the server is using the None security\nmethod and does not perform any "
                 "authentication or channel encryption.\nAborting, in case you were relying on getting a secure "
                 "connection.\nTo connect to this server, do not provide a password.");
    return es;
  }
  error_stack* es = write_word(tr, kAnswer, "OK");
  // The server's None branch sends its end first and then waits, so this side waits first.
  if (!es) es = tr_wait_for_eot_e(tr);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_end_e(tr);
  return es ? bp_trans_network_error(tr, es) : nullptr;
}

error_stack* client_tls(bv_transact* tr, const bp_credential* credential) {
  bv_security_credentials* context = bp_credential_get_security_context(credential);
  // The caller must have put a security context into the credential before choosing TLS.
  BV_ASSERT(context != nullptr, "No security context.");
  error_stack* es = write_word(tr, kAnswer, "OK");
  // Here the client ends first and the server waits first, the reverse of the None method.
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  // The handshake may start only when both plain messages have ended, or its bytes would mix with
  // channel data. Its error is returned as it is, not turned into a network error.
  if ((es = tr_secure_connect_e(tr, context))) return es;
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

// With P the password, K = H(H(P)) encrypts the random numbers X and Y. Each side shows it has K
// by sending its number together with the number's digest. The session key is S = H(K;X;Y), and
// the client finally sends H(P) under S. The server stores only K, so it checks H(P) by hashing it
// once more.
error_stack* client_proof(bv_transact* tr, const bp_credential* credential, const Family& f, bool encrypt_link) {
  const char* method = bp_credential_get_security_method_name(credential);
  const char* password = bp_credential_get_password(credential);
  if (password == nullptr || *password == '\0') {
    if (error_stack* es = bye(tr, kAnswer)) return bp_trans_network_error(tr, es);
    return client_failure(f, kRequiresPassword, method);
  }
  if (error_stack* es = write_word(tr, kAnswer, "OK")) return bp_trans_network_error(tr, es);
  // All key material sits in Secret objects, so every early return below wipes it.
  Secret hp(f.h), k(f.h), x(f.n), y(f.n), s(f.h), block(f.n + f.h), proof(kProofPBytes);
  digest(f, password, std::strlen(password), hp.data());
  digest(f, hp.data(), f.h, k.data());
  draw(x.data(), f.n);
  std::memcpy(block.data(), x.data(), f.n);
  // The digest follows the number: for SHA-1, X fills bytes 0 to 27 and H(X) bytes 28 to 47. It
  // lets the receiver see whether decryption used the right key.
  digest(f, x.data(), f.n, block.data() + f.n);
  encrypt(f, BV_CIPHER_ENCRYPT, k.data(), block.data(), block.size());
  if (error_stack* es = write_eoc(tr, kProofX, block.data(), block.size())) return bp_trans_network_error(tr, es);

  std::string answer;
  if (error_stack* es = read_channel(tr, kProofX, 1023, &answer)) return es;
  // The server could not verify X;H(X) with its own K, which is how a wrong password shows.
  if (answer == "Bye") return client_failure(f, kPasswordIncorrect, method);
  if (answer != "OK") return client_failure(f, kChan2, method);
  std::string reply;
  if (error_stack* es = read_channel(tr, kProofY, 1024, &reply)) return es;
  // Must come before the copy, which takes block.size() bytes from the reply.
  if (reply.size() != f.n + f.h) return client_failure(f, kChan3, method);
  std::memcpy(block.data(), reply.data(), block.size());
  bp_wipe(reply.data(), reply.size());
  encrypt(f, BV_CIPHER_DECRYPT, k.data(), block.data(), block.size());
  std::memcpy(y.data(), block.data(), f.n);
  uint8_t check[kMaxDigest];
  digest(f, y.data(), f.n, check);
  Failure refusal = kReplay;
  // Tested before the digest: a server that merely returned the client's own block would pass the
  // H(Y) check, since X;H(X) is valid under K.
  bool refused = same(x.data(), y.data(), f.n);
  // A server without the right K cannot make a block that decrypts to a number followed by its
  // digest.
  if (!refused && !same(check, block.data() + f.n, f.h)) {
    refused = true;
    refusal = kCouldNotProve;
  }
  if (refused) {
    // The verdict on Y goes back on channel 3, where the server waits for it.
    if (error_stack* es = bye(tr, kProofY)) return bp_trans_network_error(tr, es);
    return client_failure(f, refusal, method);
  }
  if (error_stack* es = write_word(tr, kProofY, "OK")) return bp_trans_network_error(tr, es);
  // K, X and Y in this order, 76 bytes for SHA-1 and 96 for SHA-256. The server must join them
  // identically, or the two session keys differ.
  Secret kxy(f.h + 2 * f.n);
  std::memcpy(kxy.data(), k.data(), f.h);
  std::memcpy(kxy.data() + f.h, x.data(), f.n);
  std::memcpy(kxy.data() + f.h + f.n, y.data(), f.n);
  digest(f, kxy.data(), kxy.size(), s.data());
  // Copies h bytes. With SHA-1 the other 12 of the 32 stay zero, and the server ignores them.
  std::memcpy(proof.data(), hp.data(), f.h);
  encrypt(f, BV_CIPHER_ENCRYPT, s.data(), proof.data(), proof.size());
  if (error_stack* es = write_eoc(tr, kProofP, proof.data(), proof.size())) return bp_trans_network_error(tr, es);
  if (error_stack* es = read_channel(tr, kProofP, 1023, &answer)) return es;
  if (answer == "Bye") return client_failure(f, kChan4Rejected, method);
  if (answer != "OK") return client_failure(f, kChan4, method);
  // The server sends its end right after its OK and then waits, so the client waits first.
  error_stack* es = tr_wait_for_eot_e(tr);
  if (!es) es = tr_send_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if (encrypt_link) {
    if (tr_has_error(tr)) return bp_trans_exception_to_error(tr);
    // Uses the first 16 of the 20 bytes of S for SHA-1, or all 32 for SHA-256. Both ends switch
    // after the two ends of message and before tr_end_e, so neither reads cipher text as plain.
    tr_start_encryption(tr, f.cipher, s.data(), f.key_length);
  }
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

bool offered(const std::string& list, const char* name) {
  // The list search works on ropes, so the text is wrapped in a temporary one that is destroyed
  // before returning.
  rope* r = rope_create_from_text(list.c_str());
  bool found = bv_string_list_contains(r, name, BV_STRING_IGNORE_CASE);
  rope_destroy(r);
  return found;
}

// ---- Server ------------------------------------------------------------------

const char* kind() { return bv_library_program_kind(); }

// One password proof with the element's verifier; true when the client
// proved it knows the password.
bool server_proof(bv_transact* tr, bv_log* log, const bp_vserver_security_t* element, const Family& f,
                  bool encrypt_link, const char* method) {
  Secret k(f.h), x(f.n), y(f.n), s(f.h), block(f.n + f.h), proof(kProofPBytes);
  // The stored verifier is K itself, not the password. A shorter one would make the copy read past
  // its end; of a longer one only the first h bytes count.
  BV_ASSERT(element->secret != nullptr && rope_length(element->secret) >= f.h, "Security entry without a verifier.");
  std::memcpy(k.data(), rope_data_const(element->secret), f.h);
  draw(y.data(), f.n);
  std::string received;
  // Failures on this side are logged and destroyed here, as the caller learns only true or false.
  if (error_stack* es = read_channel(tr, kProofX, 1024, &received)) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    return false;
  }
  // Sends Bye on the channel where the client is waiting for a verdict. A failure to send is
  // dropped, because the conversation is over either way.
  auto refuse = [&](uint32_t channel) {
    if (error_stack* es = bye(tr, channel)) errstack_destroy(es);
    return false;
  };
  // The exact size is required before the copy into block: 48 bytes for SHA-1, 64 for SHA-256.
  if (received.size() != f.n + f.h) {
    BP_WIRE_LOG(log, LOG_SEVERE, "In %s authentication, client provided wrong length %s.", method, f.xhx);
    return refuse(kProofX);
  }
  std::memcpy(block.data(), received.data(), block.size());
  encrypt(f, BV_CIPHER_DECRYPT, k.data(), block.data(), block.size());
  std::memcpy(x.data(), block.data(), f.n);
  if (same(x.data(), y.data(), f.n)) {
    // A peer that sends our own number back is replaying, or both ends draw
    // bad random numbers: refused, and the server goes on.
    BP_WIRE_LOG(log, LOG_FATAL,
           "In a coincidence that defies the imagination, two %lu-bit random numbers generated by the client and the "
           "%s are identical. This suggests very bad random number generation or some form of stored-replay attack.",
           static_cast<unsigned long>(8 * f.n), kind());
    return refuse(kProofX);
  }
  uint8_t check[kMaxDigest];
  digest(f, x.data(), f.n, check);
  // With a wrong password the client encrypted under another K, so decryption gives noise whose
  // second part is not the digest of the first.
  if (!same(check, block.data() + f.n, f.h)) {
    BP_WIRE_LOG(log, LOG_SEVERE, "In %s authentication, client provided incorrect password (X vs H(X) error).", method);
    return refuse(kProofX);
  }
  // The client's block has been used up, so the buffer is filled again with Y;H(Y) under the same
  // K.
  std::memcpy(block.data(), y.data(), f.n);
  digest(f, y.data(), f.n, block.data() + f.n);
  encrypt(f, BV_CIPHER_ENCRYPT, k.data(), block.data(), block.size());
  // The OK on channel 2 comes before Y on channel 3, in the order in which client_proof reads
  // them.
  error_stack* es = write_word(tr, kProofX, "OK");
  if (!es) es = write_eoc(tr, kProofY, block.data(), block.size());
  std::string answer;
  if (!es) es = read_channel(tr, kProofY, 1023, &answer);
  if (es) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    return false;
  }
  // The client sends Bye here when Y equals its own X or when the digest of Y does not match.
  if (answer == "Bye") {
    BP_WIRE_LOG(log, LOG_SEVERE,
           "In %s authentication, the client identified the %s's Y;H(Y) as invalid. As the client had already "
           "provided a valid %s, this is unexpected and suggests an attack or a bug in the %s or client.",
           method, kind(), f.xhx2, kind());
    return false;
  }
  if (answer != "OK") {
    BP_WIRE_LOG(log, LOG_SEVERE, "In %s authentication, the client returned an incorrect response.", method);
    return false;
  }
  // The same K;X;Y order as in client_proof; the keys agree only if both sides join the parts
  // alike.
  Secret kxy(f.h + 2 * f.n);
  std::memcpy(kxy.data(), k.data(), f.h);
  std::memcpy(kxy.data() + f.h, x.data(), f.n);
  std::memcpy(kxy.data() + f.h + f.n, y.data(), f.n);
  digest(f, kxy.data(), kxy.size(), s.data());
  if ((es = read_channel(tr, kProofP, 1024, &received))) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    return false;
  }
  if (received.size() != kProofPBytes) {
    BP_WIRE_LOG(log, LOG_SEVERE, "In %s authentication, client provided wrong length %s.", method, f.hp);
    return refuse(kProofP);
  }
  std::memcpy(proof.data(), received.data(), proof.size());
  encrypt(f, BV_CIPHER_DECRYPT, s.data(), proof.data(), proof.size());
  // Hashing the received H(P) must give K. This proves the client knows H(P) and not merely K,
  // which is all the server stores. Only the first h bytes are hashed, so the zero padding does
  // not matter.
  digest(f, proof.data(), f.h, check);
  if (!same(check, k.data(), f.h)) {
    BP_WIRE_LOG(log, LOG_SEVERE, "In %s authentication, client provided an incorrect H(P).", method);
    return refuse(kProofP);
  }
  // OK, this side's end, the client's end, then encryption: the mirror of the last steps in
  // client_proof.
  es = write_word(tr, kProofP, "OK");
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (!es && encrypt_link && !tr_has_error(tr)) tr_start_encryption(tr, f.cipher, s.data(), f.key_length);
  if (!es) es = tr_end_e(tr);
  if (es) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    return false;
  }
  return true;
}

}  // namespace

error_stack* auth_client_none(bv_transact* tr, const bp_credential* credential) { return client_none(tr, credential); }

error_stack* auth_client_sha_aes(bv_transact* tr, const bp_credential* credential, bool encrypt_link) {
  return client_proof(tr, credential, kSha, encrypt_link);
}

error_stack* auth_client_sha256(bv_transact* tr, const bp_credential* credential, bool encrypt_link) {
  return client_proof(tr, credential, kSha256, encrypt_link);
}

bool auth_server_sha_aes(bv_transact* tr, bv_log* log, const bp_vserver_security_t* element, bool encrypt_link) {
  // The method name goes only into log messages; the proof itself is the same with or without
  // encryption.
  return server_proof(tr, log, element, kSha, encrypt_link,
                      bp_security_method_name(encrypt_link ? BP_SECURITY_METHOD_SHA_AES : BP_SECURITY_METHOD_SHA_NONE));
}

bool auth_server_sha256(bv_transact* tr, bv_log* log, const bp_vserver_security_t* element, bool encrypt_link) {
  return server_proof(
      tr, log, element, kSha256, encrypt_link,
      bp_security_method_name(encrypt_link ? BP_SECURITY_METHOD_SHA256_AES256 : BP_SECURITY_METHOD_SHA256_NONE));
}

// The release store pairs with the acquire load in draw. Passing null goes back to the library's
// generator.
void bp_auth_set_random_source(bp_auth_random_fn source) { __atomic_store_n(&g_random, source, __ATOMIC_RELEASE); }

// Joins the names in array order with ", " between them. The text must start empty, as names are
// appended to it.
void bp_security_method_list_text(const bv_array* methods, rope* text) {
  BV_ASSERT(rope_is_empty(text), "Not empty.");
  BV_ASSERT(bv_array_element_size(methods) == sizeof(bp_vserver_security_t), "Array elements incorrect size.");
  for (uint64_t i = 0; i < array_get_length(methods); ++i) {
    auto* m = static_cast<const bp_vserver_security_t*>(bv_array_element(methods, i));
    if (i > 0) rope_append_text(text, ", ");
    rope_append_text(text, bp_security_method_name(m->method));
  }
}

error_stack* bp_trans_authenticate(bv_transact* tr, const bp_credential* credential) {
  error_stack* es = write_word(tr, kCommand, "Authenticate");
  std::string default_method, list;
  if (!es) es = tr_close_channel_e(tr, kAnswer);
  if (!es) es = tr_close_channel_e(tr, kMethods);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = read_channel(tr, kAnswer, BP_TRANS_TEXT_LIMIT, &default_method))) return es;
  if ((es = read_channel(tr, kMethods, BP_TRANS_TEXT_LIMIT, &list))) return es;
  const char* name = bp_credential_get_security_method_name(credential);
  // 0 stands for no common method; it selects the default branch below, where the client refuses.
  uint32_t chosen = 0;
  // The name matches regardless of case, either as the server's default or anywhere in its list.
  if (strcasecmp(name, default_method.c_str()) == 0 || offered(list, name))
    chosen = bp_credential_get_security_method(credential);
  // Sent before any routine answers on channel 1. Without a match the name is empty, and the Bye
  // below keeps the server from taking that as its default method.
  if ((es = write_word(tr, kMethods, chosen ? name : ""))) return bp_trans_network_error(tr, es);
  switch (chosen) {
    case BP_SECURITY_METHOD_NONE: return auth_client_none(tr, credential);
    // The two variants of each password family differ only in the last argument, which decides
    // whether the link is encrypted after the proof.
    case BP_SECURITY_METHOD_SHA_AES: return auth_client_sha_aes(tr, credential, true);
    case BP_SECURITY_METHOD_SHA_NONE: return auth_client_sha_aes(tr, credential, false);
    case BP_SECURITY_METHOD_SHA256_AES256: return auth_client_sha256(tr, credential, true);
    case BP_SECURITY_METHOD_SHA256_NONE: return auth_client_sha256(tr, credential, false);
    case BP_SECURITY_METHOD_TLS: return client_tls(tr, credential);
    default: break;
  }
  if ((es = bye(tr, kAnswer))) return bp_trans_network_error(tr, es);
  // The message quotes the full list, or the default method alone when the list came back empty.
  return errstack_create(BP_ERR_SECURITY_METHOD,
                         "You specified the \"%s\" security method for this connection.\nHowever, the server uses "
                         "security method(s) \"%s\".",
                         name, list.empty() ? default_method.c_str() : list.c_str());
}

// Returns 0 once the client is accepted and 2 on any failure, after which the caller has no error
// object to free. The methods array must hold at least one entry, because the first is used as the
// default.
int bp_trans_authenticate_serve(bv_transact* tr, bv_log* log, const bv_array* methods) {
  BV_ASSERT(methods != nullptr && array_get_length(methods) > 0, "No security methods specified.");
  rope* list = rope_create_from_text("");
  bp_security_method_list_text(methods, list);
  BP_WIRE_LOG(log, LOG_DEBUG, "Virtual %s's security method(s) \"%s\".", kind(), rope_data_const(list));
  // The order of the array matters: its first entry is announced on channel 1 and is used when the
  // client names none.
  auto* first = static_cast<const bp_vserver_security_t*>(bv_array_element(methods, 0));
  error_stack* es = write_word(tr, kMethods, rope_data_const(list));
  // The list text is no longer needed after the write, so it is freed here whether or not the
  // write failed.
  rope_destroy(list);
  if (!es) es = write_word(tr, kAnswer, bp_security_method_name(first->method));
  std::string answer, requested;
  if (!es) es = read_channel(tr, kAnswer, BP_TRANS_TEXT_LIMIT, &answer);
  if (es) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    return 2;
  }
  if (answer == "Bye") {
    BP_WIRE_LOG(log, LOG_SEVERE, "The client rejected the security method.");
    return 2;
  }
  if (answer != "OK") {
    BP_WIRE_LOG(log, LOG_SEVERE,
           "An error occurred in the client/%s transaction. In Auth.chan1, %s was expecting \"OK\" or \"Bye\", "
           "received \"%s\".",
           kind(), kind(), answer.c_str());
    return 2;
  }
  // The client names its method on channel 5 before it answers on channel 1.
  if ((es = read_channel(tr, kMethods, BP_TRANS_TEXT_LIMIT, &requested))) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    return 2;
  }
  // A client that accepts without naming a method gets the default, the one it was told on channel
  // 1.
  uint32_t code = requested.empty() ? first->method : bp_security_method_parse(requested.c_str());
  const bp_vserver_security_t* element = nullptr;
  // Stops at the first match, so if a method is listed twice the earlier entry's verifier or
  // context is used.
  for (uint64_t i = 0; i < array_get_length(methods) && element == nullptr; ++i) {
    auto* m = static_cast<const bp_vserver_security_t*>(bv_array_element(methods, i));
    if (m->method == code) element = m;
  }
  // Only an offered method is ever run, with its own verifier or context.
  if (element == nullptr) {
    BP_WIRE_LOG(log, LOG_SEVERE,
           "An error occurred in the client/%s transaction. In Auth.chan2, %s was expecting an authentication method, "
           "received \"%s\".",
           kind(), kind(), requested.c_str());
    // Sent on channel 2, where a client running a password proof reads its first verdict.
    if ((es = bye(tr, kProofX))) errstack_destroy(es);
    return 2;
  }
  switch (element->method) {
    case BP_SECURITY_METHOD_NONE:
      // The client waits for this side's EOT before it sends its own.
      es = tr_send_eot_e(tr);
      if (!es) es = tr_wait_for_eot_e(tr);
      if (!es) es = tr_end_e(tr);
      if (es) {
        bp_trans_log_error(log, es);
        errstack_destroy(es);
        return 2;
      }
      return 0;
    case BP_SECURITY_METHOD_SHA_AES:
    case BP_SECURITY_METHOD_SHA256_AES256: {
      bool sha256 = element->method == BP_SECURITY_METHOD_SHA256_AES256;
      // Picks the routine for the family; both share one signature. The routine has already logged
      // the reason when it returns false.
      if (!(sha256 ? auth_server_sha256 : auth_server_sha_aes)(tr, log, element, true)) return 2;
      BP_WIRE_LOG(log, LOG_INFORMATION, "The connection will be encrypted using %s from now on.",
             sha256 ? "AES256-CBC" : "AES-CBC");
      return 0;
    }
    case BP_SECURITY_METHOD_SHA_NONE:
      // No encryption message here: the proof only authenticates, and the link stays in plain
      // form.
      return auth_server_sha_aes(tr, log, element, false) ? 0 : 2;
    case BP_SECURITY_METHOD_SHA256_NONE:
      return auth_server_sha256(tr, log, element, false) ? 0 : 2;
    case BP_SECURITY_METHOD_TLS:
      // Waits first because client_tls ends its side first; the handshake follows once both
      // messages are over.
      es = tr_wait_for_eot_e(tr);
      if (!es) es = tr_send_eot_e(tr);
      if (!es) es = tr_secure_accept_e(tr, element->tls_context);
      if (!es) es = tr_end_e(tr);
      if (es) {
        BP_WIRE_LOG(log, LOG_ERROR, "%s", errstack_to_text(es, kErrstackSingleLine));
        errstack_destroy(es);
        return 2;
      }
      BP_WIRE_LOG(log, LOG_INFORMATION, "The connection will be encrypted using %s from now on.", "TLS-AES256");
      return 0;
    default:
      // Reached when a configured entry has a method code with no routine here; the connection is
      // refused.
      return 2;
  }
}
