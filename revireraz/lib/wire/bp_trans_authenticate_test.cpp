// Authenticate: the proof blocks and session keys of both halves against
// values made with the openssl command, both halves over loopback for every
// method (TLS with certificates made at test time), the refusals of each
// side, the misbehaving peers, and which methods encrypt the next parcel
// (seen on the wire through a relay).
#include "revireraz/lib/wire/bp_trans_authenticate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_secure_socket.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::channel_text;
using bpwire::Link;
using bpwire::openssl_dgst;
using bpwire::openssl_enc;
using bpwire::take_failure;

// ---- Fixed random numbers ------------------------------------------------------

std::mutex g_random_mutex;
// Shared by whichever threads draw random numbers, so it is read and changed only under
// g_random_mutex.
std::deque<std::string> g_random;

// Stands in for the random source of both halves. Each call uses up one queued value, in the order
// given to FixedRandom. An empty queue yields a run of 0x5a bytes, so a draw beyond the planned
// ones still gives a repeatable result.
void queued_random(void* buffer, size_t length) {
  std::lock_guard<std::mutex> hold(g_random_mutex);
  std::string next = g_random.empty() ? std::string(length, '\x5a') : g_random.front();
  if (!g_random.empty()) g_random.pop_front();
  // Fits the value to the request so that memcpy reads exactly length bytes: a shorter value gets
  // trailing zeros, a longer one is cut.
  next.resize(length, '\0');
  std::memcpy(buffer, next.data(), length);
}

// Makes X or Y predictable for the lifetime of the object. The source and the queue are global, so
// two of these must not overlap: the first destructor would restore the system generator for both.
struct FixedRandom {
  explicit FixedRandom(std::vector<std::string> values) {
    std::lock_guard<std::mutex> hold(g_random_mutex);
    // assign replaces the queue, so values an earlier test left unused cannot shift the draws of
    // this one.
    g_random.assign(values.begin(), values.end());
    bp_auth_set_random_source(queued_random);
  }
  ~FixedRandom() { bp_auth_set_random_source(nullptr); }
};

// Gives n consecutive byte values starting at first: counting(28, 0x41) runs from 0x41 to 0x5c.
// Different starts give the distinct X and Y that a successful exchange needs.
std::string counting(size_t n, unsigned char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i);
  return s;
}

// ---- Families as the openssl command computes them ------------------------------

struct Family {
  // The spelling both halves put on the wire; the tests also send it in lower case to show that
  // matching ignores case.
  const char* method;
  // The method number, used alike in the server's security entry and in the client's credential.
  uint32_t code;
  const char* dgst;    // openssl digest name
  const char* cipher;  // openssl cipher name
  // Lengths in bytes of the random number, the digest and the cipher key. As nothing is padded, n
  // + h must be a multiple of the 16-byte AES block: 28 + 20 = 48 and 32 + 32 = 64.
  size_t n, h, key;
  bool encrypts;
  // Passed to tr_start_encryption, and so read only for rows whose encrypts is true.
  uint32_t cipher_id;
};
// The tests below pick rows by index (0, 2 and 3 in the refusals, 0 to 3 in the wire test), so the
// order must stay as it is or those indexes must change with it.
const Family kFamilies[] = {
    {"SHA-AES", 4, "sha1", "aes-128-cbc", 28, 20, 16, true, BV_CIPHER_AES128_CBC},
    {"SHA-None", 5, "sha1", "aes-128-cbc", 28, 20, 16, false, BV_CIPHER_AES128_CBC},
    {"SHA256-AES256", 6, "sha256", "aes-256-cbc", 32, 32, 32, true, BV_CIPHER_AES256_CBC},
    {"SHA256-None", 7, "sha256", "aes-256-cbc", 32, 32, 32, false, BV_CIPHER_AES256_CBC},
};

// The values of one exchange under the names of the protocol table: hp is H(P), k the verifier, s
// the session key. The three blocks are the ciphertexts due on channels 2, 3 and 4.
struct Proof {
  std::string hp, k, x, y, s, x_block, y_block, p_block;
};

// Works out the whole exchange with the openssl command alone, so an error in the library's own
// hashing or encryption cannot cancel itself out in the comparison. For SHA-AES the blocks come to
// 48, 48 and 32 bytes.
Proof proof_of(const Family& f, const std::string& password, const std::string& x, const std::string& y) {
  Proof p;
  p.hp = openssl_dgst(f.dgst, password);
  p.k = openssl_dgst(f.dgst, p.hp);
  p.x = x;
  p.y = y;
  // The order K, X, Y matters, and K goes in with its full digest length, even for the SHA-1
  // methods, whose cipher key is 16 bytes of a 20-byte digest.
  p.s = openssl_dgst(f.dgst, p.k + x + y);
  p.x_block = openssl_enc(f.cipher, p.k, f.key, x + openssl_dgst(f.dgst, x));
  p.y_block = openssl_enc(f.cipher, p.k, f.key, y + openssl_dgst(f.dgst, y));
  std::string padded = p.hp;
  // A SHA-1 digest of 20 bytes gets 12 zero bytes to fill two AES blocks; a SHA-256 digest already
  // has 32 and stays as it is.
  padded.resize(32, '\0');
  // Encrypted with S and not K, so the block depends on both random numbers and differs from one
  // exchange to the next.
  p.p_block = openssl_enc(f.cipher, p.s, f.key, padded);
  return p;
}

// ---- Security arrays ---------------------------------------------------------

struct Methods {
  // Entries stand in the order of the add calls, which matters: the first is the default the
  // server names on channel 1, and the offered list follows the same order.
  bv_array* array = bv_array_create(sizeof(bp_vserver_security_t));
  // Owns the TLS contexts that array entries point to; the entries' ropes are instead freed
  // through the entries themselves.
  std::vector<bv_security_credentials*> contexts;
  ~Methods() {
    // The ropes are reached through the array, so they go first and the array last. The null
    // checks are needed because a None entry has no secret and a TLS entry has neither rope.
    for (uint64_t i = 0; i < array_get_length(array); ++i) {
      auto* e = static_cast<bp_vserver_security_t*>(bv_array_element(array, i));
      if (e->password) rope_destroy(e->password);
      if (e->secret) rope_destroy(e->secret);
    }
    for (auto* c : contexts) bv_security_credentials_destroy(c);
    bv_array_destroy(array);
  }
  // A password method with its verifier made by the openssl command.
  void add(const Family& f, const std::string& password) {
    // The empty braces zero every field, which the null checks in the destructor rely on for the
    // ropes an entry does not set.
    bp_vserver_security_t e{};
    e.method = f.code;
    e.password = rope_create_from_text(password.c_str());
    // Hashes the password twice, giving K = H(H(P)). The digest is binary and may hold zero bytes,
    // so the next line passes its size instead of treating it as text.
    std::string k = openssl_dgst(f.dgst, openssl_dgst(f.dgst, password));
    e.secret = rope_create_from_bytes(k.data(), k.size());
    bv_array_append(array, &e);
  }
  void add_none() {
    bp_vserver_security_t e{};
    e.method = BP_SECURITY_METHOD_NONE;
    e.password = rope_create_from_text("");
    bv_array_append(array, &e);
  }
  // Returns false, adding nothing, when no certificates could be made at test time; callers then
  // leave out their TLS part.
  bool add_tls() {
    const auto& pki = bv::nettest::pki();
    if (pki.dir.empty()) return false;
    bp_vserver_security_t e{};
    e.method = BP_SECURITY_METHOD_TLS;
    error_stack* es = bv_security_credentials_create(pki.ca.c_str(), pki.server_cert.c_str(), pki.server_key.c_str(),
                                                     nullptr, &e.tls_context);
    EXPECT_EQ(es, nullptr);
    if (es) errstack_destroy(es);
    contexts.push_back(e.tls_context);
    bv_array_append(array, &e);
    return true;
  }
};

// The caller owns the credential and must destroy it with bp_credential_destroy.
bp_credential* password_credential(uint32_t method, const char* password) {
  bp_credential* c = nullptr;
  EXPECT_EQ(bp_credential_create_password(method, password, &c), nullptr);
  return c;
}

// Uses the same certificate authority file as Methods::add_tls, so that each end can check the
// other's certificate. The caller destroys the credential.
bp_credential* tls_credential() {
  const auto& pki = bv::nettest::pki();
  bp_credential* c = nullptr;
  error_stack* es = bp_credential_create_certificate_files(8, BP_CERTIFICATE_FORMAT_FILES, pki.ca.c_str(),
                                                           pki.client_cert.c_str(), pki.client_key.c_str(), nullptr, &c);
  EXPECT_EQ(es, nullptr);
  if (es) errstack_destroy(es);
  return c;
}

class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  // Probes the command with a tiny digest; an empty result means it cannot be used, and tests that
  // compare against it skip themselves.
  bool have_openssl() { return !openssl_dgst("sha1", "x").empty(); }
};

// After a successful Authenticate both ends exchange one more request; it
// works only when both switched encryption alike.
void echo_round(Link& link) {
  // The server takes the word from channel 1 and returns it on channel 2 with a prefix, so the
  // client's check covers both directions of the link.
  link.serve([](bv_transact* tr) {
    std::string word = channel_text(tr, 1);
    bpwire::script(tr, {{2, "echo:" + word}}, true, true);
  });
  bpwire::script(link.client, {{0, "Echo"}, {1, "hello"}}, false, false);
  EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
  EXPECT_EQ(channel_text(link.client, 2), "echo:hello");
  EXPECT_EQ(tr_end_e(link.client), nullptr);
  link.join();
}

TEST_F(AuthTest, ClientProofsMatchTheOpensslCommand) {
  if (!have_openssl()) GTEST_SKIP() << "no openssl command";
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.method);
    // X runs from 0x01 and Y from 0x41. They must differ, because the client takes a Y equal to
    // its X for a replay.
    std::string x = counting(f.n, 0x01), y = counting(f.n, 0x41);
    Proof p = proof_of(f, "secret", x, y);
    // Guards the reference itself: with padding left on, openssl would add a whole block, giving
    // 64 bytes instead of 48 for SHA-1.
    ASSERT_EQ(p.x_block.size(), f.n + f.h);
    // One value is enough, since the client draws only X here; Y is already inside the scripted
    // server's block.
    FixedRandom fixed({x});
    Link link;
    bv_transact* server_tr = link.server;
    link.serve([&](bv_transact* tr) {
      // A server written by hand; the names in another letter case.
      std::string lower = f.method;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(channel_text(tr, 0), "Authenticate");
      EXPECT_EQ(tr_write_string_eoc_e(tr, 5, ("none, " + lower).c_str()), nullptr);
      // The default differs from the credential's method, so the client has to find its own in the
      // list and name it on channel 5.
      EXPECT_EQ(tr_write_string_eoc_e(tr, 1, "None"), nullptr);
      EXPECT_EQ(channel_text(tr, 1), "OK");
      // The client answers in its own spelling, not in the lower case it was offered.
      EXPECT_EQ(channel_text(tr, 5), f.method);
      EXPECT_EQ(channel_text(tr, 2), p.x_block);
      EXPECT_EQ(tr_write_string_eoc_e(tr, 2, "OK"), nullptr);
      // The blocks are binary, so they are written with an explicit size and the channel is closed
      // by a separate call, unlike the text answers.
      EXPECT_EQ(tr_write_e(tr, 3, p.y_block.data(), p.y_block.size()), nullptr);
      EXPECT_EQ(tr_send_eoc_e(tr, 3), nullptr);
      EXPECT_EQ(channel_text(tr, 3), "OK");
      EXPECT_EQ(channel_text(tr, 4), p.p_block);
      EXPECT_EQ(tr_write_string_eoc_e(tr, 4, "OK"), nullptr);
      EXPECT_EQ(tr_send_eot_e(tr), nullptr);
      EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
      // The session key as the openssl command made it.
      if (f.encrypts) tr_start_encryption(server_tr, f.cipher_id, p.s.data(), f.key);
      EXPECT_EQ(tr_end_e(tr), nullptr);
    });
    bp_credential* cred = password_credential(f.code, "secret");
    // No lines means no error; take_failure turns the returned error stack into a value that can
    // be compared.
    EXPECT_EQ(take_failure(bp_trans_authenticate(link.client, cred)).lines, std::vector<std::string>{});
    link.join();
    echo_round(link);
    bp_credential_destroy(cred);
  }
}

TEST_F(AuthTest, ServerProofsMatchTheOpensslCommand) {
  if (!have_openssl()) GTEST_SKIP() << "no openssl command";
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.method);
    std::string x = counting(f.n, 0x21), y = counting(f.n, 0x81);
    Proof p = proof_of(f, "secret", x, y);
    Methods methods;
    methods.add_none();
    methods.add(f, "secret");
    // The server half draws only Y; X comes ready-made in the scripted client's block.
    FixedRandom fixed({y});
    Link link;
    // Neither of the server half's results (0 and 2), so a half that never returned cannot pass
    // for success.
    int result = -1;
    bpwire::CapturedLog log;
    link.serve([&](bv_transact* tr) { result = bp_trans_authenticate_serve(tr, log.get(), methods.array); });
    bv_transact* tr = link.client;
    EXPECT_EQ(tr_write_string_eoc_e(tr, 0, "Authenticate"), nullptr);
    EXPECT_EQ(channel_text(tr, 1), "None");
    // The list keeps the array's order and spelling, for example "None, SHA-AES".
    EXPECT_EQ(channel_text(tr, 5), std::string("None, ") + f.method);
    std::string lower = f.method;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(tr_write_string_eoc_e(tr, 5, lower.c_str()), nullptr);
    EXPECT_EQ(tr_write_string_eoc_e(tr, 1, "OK"), nullptr);
    EXPECT_EQ(tr_write_e(tr, 2, p.x_block.data(), p.x_block.size()), nullptr);
    EXPECT_EQ(tr_send_eoc_e(tr, 2), nullptr);
    EXPECT_EQ(channel_text(tr, 2), "OK");
    EXPECT_EQ(channel_text(tr, 3), p.y_block);
    EXPECT_EQ(tr_write_string_eoc_e(tr, 3, "OK"), nullptr);
    EXPECT_EQ(tr_write_e(tr, 4, p.p_block.data(), p.p_block.size()), nullptr);
    EXPECT_EQ(tr_send_eoc_e(tr, 4), nullptr);
    EXPECT_EQ(channel_text(tr, 4), "OK");
    // The server ends its side first, so this client waits before sending its own end. The
    // scripted server in the test above does the same two steps the other way round.
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    EXPECT_EQ(tr_send_eot_e(tr), nullptr);
    if (f.encrypts) tr_start_encryption(tr, f.cipher_id, p.s.data(), f.key);
    EXPECT_EQ(tr_end_e(tr), nullptr);
    link.join();
    EXPECT_EQ(result, 0);
    // The comparison with encrypts works in both directions: the -AES methods must log the line
    // and the -None methods must not.
    EXPECT_EQ(log.has(LOG_INFORMATION, "The connection will be encrypted using"), f.encrypts);
    echo_round(link);
  }
}

// ---- Both halves -----------------------------------------------------------------

struct Outcome {
  bpwire::Failure client;
  int server = -1;
  std::vector<std::pair<int, std::string>> log;
};

// Runs the real client against the real server over one link and gathers what each reported. The
// methods and the credential stay the caller's.
Outcome run_both(const bv_array* methods, const bp_credential* credential) {
  Outcome o;
  Link link;
  bpwire::CapturedLog log;
  link.serve([&](bv_transact* tr) { o.server = bp_trans_authenticate_serve(tr, log.get(), methods); });
  o.client = take_failure(bp_trans_authenticate(link.client, credential));
  link.join();
  // A second request makes sense only after success on both sides, as a refusal ends the
  // connection.
  if (o.client.code == 0 && o.server == 0) echo_round(link);
  o.log = log.messages();
  return o;
}

// The whole message must be equal; part of it is not enough.
bool logged(const Outcome& o, const std::string& text) {
  for (const auto& m : o.log)
    if (m.second == text) return true;
  return false;
}

TEST_F(AuthTest, EveryMethodBetweenBothHalves) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.method);
    Methods methods;
    methods.add(f, "pass word");
    bp_credential* cred = password_credential(f.code, "pass word");
    Outcome o = run_both(methods.array, cred);
    EXPECT_EQ(o.client.code, 0);
    EXPECT_EQ(o.server, 0);
    bp_credential_destroy(cred);
  }
  Methods none;
  none.add_none();
  bp_credential* empty = password_credential(BP_SECURITY_METHOD_NONE, "");
  Outcome o = run_both(none.array, empty);
  EXPECT_EQ(o.client.code, 0);
  EXPECT_EQ(o.server, 0);
  bp_credential_destroy(empty);

  Methods tls;
  // TLS comes last because GTEST_SKIP leaves the test at once; by then the password methods and
  // None have been checked.
  if (!tls.add_tls()) GTEST_SKIP() << "the openssl command could not make certificates";
  bp_credential* cert = tls_credential();
  Outcome t = run_both(tls.array, cert);
  EXPECT_EQ(t.client.code, 0);
  EXPECT_EQ(t.server, 0);
  EXPECT_TRUE(logged(t, "The connection will be encrypted using TLS-AES256 from now on."));
  bp_credential_destroy(cert);
}

TEST_F(AuthTest, RefusalsOfBothHalves) {
  // Picked by position in kFamilies: SHA-AES, SHA256-AES256 and SHA256-None.
  const Family& sha = kFamilies[0];
  const Family& sha256 = kFamilies[2];
  const Family& sha256_none = kFamilies[3];
  struct Case {
    const char* what;
    std::vector<std::pair<const Family*, const char*>> offered;  // null family: None
    uint32_t client_method;
    const char* client_password;
    // The client's error code, 0 for success. It also decides the server's expected result: 0 goes
    // with 0, any other code with 2.
    int32_t code;
    std::vector<std::string> lines;
    // Left empty where no particular server message is expected; the check is then skipped.
    std::string server_log;
  };
  // In "preferred of two" the default is SHA-AES, but the client holds method 6 and must pick the
  // second entry. In "wrong password" the X block is made with the K of "other", so what the
  // server decrypts with the K of "pw" does not match its digest and it answers "Bye" on channel
  // 2. The cases logged as a rejected method end earlier: the client itself gives up before any
  // proof is sent.
  const Case cases[] = {
      {"preferred of two", {{&sha, "pw"}, {&sha256, "pw"}}, 6, "pw", 0, {}, ""},
      {"not offered", {{&sha, "pw"}}, 6, "pw", 10028,
       {"You specified the \"SHA256-AES256\" security method for this connection. However, the server uses security "
        "method(s) \"SHA-AES\"."},
       "The client rejected the security method."},
      {"wrong password", {{&sha, "pw"}}, 4, "other", 10027,
       {"Internal reference #AD286E52.",
        "The server identified the password you provided as incorrect. (Note: The password was not disclosed to the "
        "server)."},
       "In SHA-AES authentication, client provided incorrect password (X vs H(X) error)."},
      {"wrong password 256", {{&sha256_none, "pw"}}, 7, "other", 10027,
       {"Internal reference #3B8C2E19.",
        "The server identified the password you provided as incorrect. (Note: The password was not disclosed to the "
        "server)."},
       "In SHA256-None authentication, client provided incorrect password (X vs H(X) error)."},
      {"no password", {{&sha256, "pw"}}, 6, "", 10027,
       {"Internal reference #AFCF5D0.",
        "The server uses the SHA256-AES256 security method, which requires a password. However, you did not provide "
        "a password, so the communication failed."},
       "The client rejected the security method."},
      {"password for None", {{nullptr, ""}}, 1, "pw", 10027,
       {"Internal reference #C802D089.", "You provided a password, but the server is using the None security",
        "method and does not perform any authentication or channel encryption.",
        "Aborting, in case you were relying on getting a secure connection.",
        "To connect to this server, do not provide a password."},
       "The client rejected the security method."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Methods methods;
    for (auto [family, password] : c.offered) {
      if (family)
        methods.add(*family, password);
      else
        methods.add_none();
    }
    bp_credential* cred = password_credential(c.client_method, c.client_password);
    Outcome o = run_both(methods.array, cred);
    EXPECT_EQ(o.client.code, c.code);
    EXPECT_EQ(o.client.lines, c.lines);
    EXPECT_EQ(o.server, c.code ? 2 : 0);
    if (!c.server_log.empty()) {
      EXPECT_TRUE(logged(o, c.server_log)) << c.server_log;
    }
    bp_credential_destroy(cred);
  }
}

// A client written by hand against the server half.
int serve_scripted_client(const bv_array* methods, bpwire::CapturedLog* log,
                          const std::function<void(bv_transact*)>& client) {
  // The server half runs through link.serve while the script runs in the calling thread. The join
  // must come before result is read.
  Link link;
  int result = -1;
  link.serve([&](bv_transact* tr) { result = bp_trans_authenticate_serve(tr, log->get(), methods); });
  client(link.client);
  link.join();
  return result;
}

TEST_F(AuthTest, ServerRefusesWhatItDidNotOffer) {
  Methods methods;
  methods.add(kFamilies[0], "pw");
  // A real method that is not in the array and a name that does not exist must get the same
  // refusal.
  for (const char* named : {"None", "SHA256-None", "Bogus"}) {
    SCOPED_TRACE(named);
    bpwire::CapturedLog log;
    std::string answer;
    int result = serve_scripted_client(methods.array, &log, [&](bv_transact* tr) {
      EXPECT_EQ(tr_write_string_eoc_e(tr, 0, "Authenticate"), nullptr);
      EXPECT_EQ(tr_write_string_eoc_e(tr, 5, named), nullptr);
      EXPECT_EQ(tr_write_string_eoc_e(tr, 1, "OK"), nullptr);
      // The refusal arrives on channel 2, where the answer to the X block would otherwise come,
      // though this client sent no block.
      answer = channel_text(tr, 2);
      EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(answer, "Bye");
    EXPECT_TRUE(log.has(LOG_SEVERE, std::string("In Auth.chan2, server was expecting an authentication method, "
                                                 "received \"") + named + "\"."));
  }
  bpwire::CapturedLog log;
  // Here the word on channel 1 is neither "OK" nor "Bye"; the server must give up on that alone,
  // with nothing sent on channel 5.
  int result = serve_scripted_client(methods.array, &log, [&](bv_transact* tr) {
    EXPECT_EQ(tr_write_string_eoc_e(tr, 0, "Authenticate"), nullptr);
    EXPECT_EQ(tr_write_string_eoc_e(tr, 1, "Maybe"), nullptr);
  });
  EXPECT_EQ(result, 2);
  EXPECT_TRUE(log.has(LOG_SEVERE, "In Auth.chan1, server was expecting \"OK\" or \"Bye\", received \"Maybe\"."));
}

TEST_F(AuthTest, ServerRefusesItsOwnRandomNumber) {
  if (!have_openssl()) GTEST_SKIP() << "no openssl command";
  // One method for each digest is enough to cover both lengths of random number.
  for (const Family& f : {kFamilies[0], kFamilies[2]}) {
    SCOPED_TRACE(f.method);
    std::string y = counting(f.n, 0x11);
    Proof p = proof_of(f, "pw", y, y);  // the client's X is the server's Y
    Methods methods;
    methods.add(f, "pw");
    FixedRandom fixed({y});
    bpwire::CapturedLog log;
    std::string answer;
    int result = serve_scripted_client(methods.array, &log, [&](bv_transact* tr) {
      EXPECT_EQ(tr_write_string_eoc_e(tr, 0, "Authenticate"), nullptr);
      EXPECT_EQ(tr_write_string_eoc_e(tr, 5, f.method), nullptr);
      EXPECT_EQ(tr_write_string_eoc_e(tr, 1, "OK"), nullptr);
      // The block is a correct proof, made with the right K and a matching digest, so only the
      // comparison of X with Y can make the server refuse it.
      EXPECT_EQ(tr_write_e(tr, 2, p.x_block.data(), p.x_block.size()), nullptr);
      EXPECT_EQ(tr_send_eoc_e(tr, 2), nullptr);
      answer = channel_text(tr, 2);
      EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(answer, "Bye");
    // The message gives the length in bits: 8 * 28 = 224 for SHA-1 and 8 * 32 = 256 for SHA-256.
    EXPECT_TRUE(log.has(LOG_FATAL, "In a coincidence that defies the imagination, two " + std::to_string(8 * f.n) +
                                       "-bit random numbers generated by the client and the server are identical."));
  }
}

TEST_F(AuthTest, ClientUnmasksMisbehavingServers) {
  if (!have_openssl()) GTEST_SKIP() << "no openssl command";
  const Family& f = kFamilies[0];
  std::string x = counting(f.n, 0x01), y = counting(f.n, 0x41);
  Proof p = proof_of(f, "pw", x, y);
  // The client's own block sent back. It decrypts under K and its digest matches, so nothing but
  // the comparison with X tells it from a true answer.
  std::string replay = openssl_enc(f.cipher, p.k, f.key, x + openssl_dgst(f.dgst, x));
  // Has the right length, 28 + 20 = 48 bytes, so it passes the length check and must fail on the
  // digest inside.
  std::string spoof(f.n + f.h, '\x33');
  struct Case {
    const char* what;
    std::string chan2, chan3, chan4;  // the server's answers ("" stops there)
    // Empty where the script does not read that channel, so it then equals the untouched said.
    std::string client_chan3;         // what the client then says on channel 3
    std::vector<std::string> lines;
  };
  // Each case goes one step further than a failure the client must catch. "short" has 5 bytes
  // instead of 48; spoof and replay have the right length and are answered with "Bye"; the two
  // chan4 cases send the true Y block, so the client says "OK" and fails only on the last answer.
  const Case cases[] = {
      {"spoof", "OK", spoof, "", "Bye",
       {"Internal reference #BA543092.", "The server could not prove that it was configured using the password",
        "you provided, despite its claim of having just authenticated your",
        "password. In theory, this means that the server to which you connected",
        "could be a spoof server. Consequently, the connection was aborted.",
        "(Note: The password was not disclosed to the server during all this)."}},
      {"replay", "OK", replay, "", "Bye",
       {"Internal reference #7FB5A33D.",
        "The server returned a random number identical to that provided by this client. This suggests that the "
        "server is a spoof server that is attempting a replay attack. (Note: The password was not disclosed to the "
        "server during all this)."}},
      {"chan2", "Maybe", "", "", "",
       {"Internal reference #50C8C140.", "The server returned an incorrect response in Auth.Chan2."}},
      {"chan3 length", "OK", "short", "", "",
       {"Internal reference #CC9829D4.", "The server returned an incorrect response in Auth.Chan3."}},
      {"chan4 rejected", "OK", p.y_block, "Bye", "OK",
       {"Internal reference #54502071.",
        "The server rejected the hashed password in Auth.Chan4. This implies an error in the client or server "
        "software. (Note: The password was not disclosed to the server)."}},
      {"chan4", "OK", p.y_block, "Sure", "OK",
       {"Internal reference #44C83DE9.", "The server returned an incorrect response in Auth.Chan4."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Renewed for each case, as every run uses up the queued X; without it the expected X block
    // would no longer match.
    FixedRandom fixed({x});
    Link link;
    std::string said;
    link.serve([&](bv_transact* tr) {
      EXPECT_EQ(channel_text(tr, 0), "Authenticate");
      EXPECT_EQ(tr_write_string_eoc_e(tr, 5, "SHA-AES"), nullptr);
      EXPECT_EQ(tr_write_string_eoc_e(tr, 1, "SHA-AES"), nullptr);
      EXPECT_EQ(channel_text(tr, 2), p.x_block);
      EXPECT_EQ(tr_write_string_eoc_e(tr, 2, c.chan2.c_str()), nullptr);
      // Ending the script here leaves the client to fail on the answers it already has.
      if (c.chan3.empty()) return;
      EXPECT_EQ(tr_write_e(tr, 3, c.chan3.data(), c.chan3.size()), nullptr);
      EXPECT_EQ(tr_send_eoc_e(tr, 3), nullptr);
      if (!c.client_chan3.empty()) said = channel_text(tr, 3);
      if (c.chan4.empty()) return;
      EXPECT_EQ(tr_write_string_eoc_e(tr, 4, c.chan4.c_str()), nullptr);
    });
    bp_credential* cred = password_credential(4, "pw");
    auto failure = take_failure(bp_trans_authenticate(link.client, cred));
    link.join();
    // All the cases share this code, so the lines compared next are what tells them apart.
    EXPECT_EQ(failure.code, 10021);
    EXPECT_EQ(failure.lines, c.lines);
    EXPECT_EQ(said, c.client_chan3);
    bp_credential_destroy(cred);
  }
}

// ---- What the wire shows after Authenticate ----------------------------------------

// A relay between a client and the server's listener that records what the
// client sends.
class Relay {
 public:
  // The thread starts last because run reads the listener and the server's port.
  explicit Relay(uint16_t server_port) {
    listener_ = bv::nettest::listen_on("127.0.0.1", &port_);
    server_port_ = server_port;
    thread_ = std::thread([this] { run(); });
  }
  // The listener is closed only after the join, since run may still be polling it. The polls time
  // out after 50 ms, so the thread soon sees stop_.
  ~Relay() {
    stop_ = true;
    thread_.join();
    bv_socket_close(listener_);
  }
  uint16_t port() const { return port_; }
  // Returns a copy made under the lock, as the relay thread may be appending at the same moment.
  std::string sent() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }

 private:
  // Carries a single connection: accepts one client, connects on to the server, then passes bytes
  // both ways until an end closes, a transfer fails or stop_ is set.
  void run() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{bv_socket_handle(listener_), POLLIN, 0};
      if (poll(&p, 1, 50) == 1) client = ::accept(bv_socket_handle(listener_), nullptr, nullptr);
    }
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_port_);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // A timeout or a failed poll only leads back to the stop_ check.
      if (poll(p, 2, 50) <= 0) continue;
      char buffer[65536];
      // Any event counts, including a hang-up or an error; the read then returns 0 or less and
      // ends the loop.
      if (p[0].revents) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        {
          std::lock_guard<std::mutex> hold(mutex_);
          // Recorded before it is forwarded, so whatever the server has received is already in
          // sent_. The wire test relies on this when it looks at the record after the server's
          // reply.
          sent_.append(buffer, static_cast<size_t>(n));
        }
        if (::write(server, buffer, static_cast<size_t>(n)) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0) break;
        if (::write(client, buffer, static_cast<size_t>(n)) != n) break;
      }
    }
    ::close(client);
    ::close(server);
  }
  bv_socket* listener_ = nullptr;
  uint16_t port_ = 0, server_port_ = 0;
  // Set by the destructor's thread and polled by the relay thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string sent_;
  std::thread thread_;
};

TEST_F(AuthTest, OnlyTheEncryptingMethodsHideTheNextParcel) {
  const std::string marker = "MARKER-PLAINTEXT-0123456789";
  struct Case {
    const char* what;
    int family;  // -1 TLS
    bool hidden;
  };
  // The number is the row in kFamilies, not the method's code.
  const Case cases[] = {{"SHA-AES", 0, true},       {"SHA-None", 1, false}, {"SHA256-AES256", 2, true},
                        {"SHA256-None", 3, false}, {"TLS", -1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Methods methods;
    bp_credential* cred = nullptr;
    if (c.family < 0) {
      // Without certificates only this row is dropped; the others still count.
      if (!methods.add_tls()) continue;
      cred = tls_credential();
    } else {
      methods.add(kFamilies[c.family], "pw");
      cred = password_credential(kFamilies[c.family].code, "pw");
    }
    uint16_t server_port = 0;
    bv_socket* listener = bv::nettest::listen_on("127.0.0.1", &server_port);
    Relay relay(server_port);
    bv_client_server* client_cs = nullptr;
    // The client connects to the relay's port, while the accept below takes the connection the
    // relay opens to the real listener.
    ASSERT_EQ(cs_connect("127.0.0.1", relay.port(), 10000, nullptr, nullptr, &client_cs), nullptr);
    bv_client_server* server_cs = nullptr;
    ASSERT_EQ(cs_accept(listener, 10000, nullptr, &server_cs), nullptr);
    bv_transact* client = tr_create(client_cs);
    bv_transact* server = tr_create(server_cs);
    int result = -1;
    std::string received;
    // Each half waits for the other's answers, so the server needs a thread of its own.
    std::thread serving([&] {
      result = bp_trans_authenticate_serve(server, nullptr, methods.array);
      if (result == 0) {
        received = channel_text(server, 1);
        bpwire::script(server, {{2, "done"}}, true, true);
      }
    });
    ASSERT_EQ(take_failure(bp_trans_authenticate(client, cred)).code, 0);
    // Marks where the later traffic starts. The relay may still be passing on the end of the
    // exchange, but that does no harm: the marker has not been sent yet, and sent_ only grows, so
    // substr stays in range.
    size_t before = relay.sent().size();
    bpwire::script(client, {{0, "Echo"}, {1, marker}}, false, false);
    EXPECT_EQ(tr_wait_for_eot_e(client), nullptr);
    EXPECT_EQ(channel_text(client, 2), "done");
    EXPECT_EQ(tr_end_e(client), nullptr);
    // Both result and received are written by the serving thread and may be read only after this
    // join.
    serving.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(received, marker);
    std::string after = relay.sent().substr(before);
    // Both outcomes are required: a hiding method must not show the marker, and a -None method
    // must show it in the clear, which also proves that the relay really recorded the request.
    EXPECT_EQ(after.find(marker) == std::string::npos, c.hidden);
    // The transactions go before the connections they were created on.
    tr_destroy(client);
    tr_destroy(server);
    cs_destroy(client_cs);
    cs_destroy(server_cs);
    bv_socket_close(listener);
    bp_credential_destroy(cred);
  }
}

}  // namespace
