// Credentials, remote handles and sessions of the interface against the
// blob-store server loop in this process (with the stand-in of the pool
// lines) on a loopback port: the daemon's whole call order, the tag length
// that Open's settings give, the state rules of handles and sessions, a
// server that fails during Open, a server without BNP4, and the server
// information block.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/linemac.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/server.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_test_util.h"
#include "revireraz/api/bfst2_objects_i.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_loop_server_test_util.h"
#include "revireraz/lib/wire/bp_server.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/wire_test_util.h"
#include "tests/fakes/pool_double.h"

namespace {

using bfst2test::call;
using bfst2test::Outcome;

using bpwire::LoopServer;

// Fixture that gives each test its own pool double and loop server, while the library itself is
// initialised once for the whole suite. The tests drive the interface as a client, and the double
// lets them set or count what the server side holds, such as pools and transactions. A test has to
// bring its handles back to unconnected and destroy them, because a handle still allocated makes
// the suite's finalize fail.
class Bfst2HandleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char* text = nullptr;
    ASSERT_EQ(bfst2_initialize("bfst2_handle_test", &text), 0u);
  }
  // Finalize refuses while handles are allocated, as WrongPasswordAndALiveHandleAtFinalize shows,
  // so a handle leaked by some test turns up here as an error with its count in the text.
  static void TearDownTestSuite() {
    char* text = nullptr;
    EXPECT_EQ(bfst2_finalize(&text), 0u) << (text ? text : "");
  }
  // The double is reset and installed before the server is built, so no connection can be served
  // without it, and no blob, hash or hook set by an earlier test is met.
  void SetUp() override {
    vvtest::pool_double_reset();
    vvtest::pool_double_install();
    server_ = std::make_unique<LoopServer>(log_.get());
  }
  // The reverse order of SetUp: the server goes while the double is still installed. Clearing the
  // withheld features here covers tests that set the mask and then stop at a failed ASSERT;
  // otherwise the next test's server would lack those features too.
  void TearDown() override {
    server_.reset();
    vvtest::pool_double_uninstall();
    bp_server_features_withhold_for_tests(0);
  }

  // A credential and a handle on the loop server; both freed by the test.
  void make_handle(_bfst2_credential_t** credential, _bfst2_handle_t** handle, const char* password = "pw") {
    // A failed ASSERT leaves only this helper, not the calling test. The caller then goes on with
    // a null handle, which the interface refuses with an error.
    ASSERT_EQ(call([&](char** t) {
                return bfst2_credential_create_password(BFST2_SECURITY_METHOD_SHA_AES, password, 0, credential, t);
              }).code,
              0u);
    // The handle is created from the credential but not connected, so a wrong password goes
    // unnoticed until bfst2_connect. The tests destroy the handle first and the credential after
    // it.
    ASSERT_EQ(call([&](char** t) {
                return bfst2_handle_create_remote_with_credential("127.0.0.1", server_->port(), 0, "ost", *credential,
                                                                  0, handle, t);
              }).code,
              0u);
  }
  // Handle states as the tests meet them: 0 unconnected, 1 connected, 2 open, 3 after a network
  // failure. The start value -1 is none of these, so a query that leaves the output unwritten
  // shows up in the comparison.
  static int32_t state_of(_bfst2_handle_t* h) {
    int32_t state = -1;
    char* t = nullptr;
    EXPECT_EQ(bfst2_handle_get_state(h, &state, 0, &t), 0u);
    return state;
  }
  // Session states seen here are 0 for idle and 1 for started; -1 again marks an output that was
  // not written.
  static int32_t state_of(_bfst2_session_t* s) {
    int32_t state = -1;
    char* t = nullptr;
    EXPECT_EQ(bfst2_session_get_state(s, &state, 0, &t), 0u);
    return state;
  }

  // The server holds a pointer obtained from this log. Members are destroyed in reverse order of
  // declaration, so the log has to stay declared above the server to outlive it.
  bpwire::CapturedLog log_;
  std::unique_ptr<LoopServer> server_;
};

// Goes up through connect, open, session create and start, then back down in the opposite order.
// Each step is checked twice: by the state the handle or session reports and, where the server is
// involved, by the pools and transactions that the double counts.
TEST_F(Bfst2HandleTest, TheDaemonsWholeOrder) {
  _bfst2_credential_t* credential = nullptr;
  _bfst2_handle_t* handle = nullptr;
  make_handle(&credential, &handle);
  EXPECT_EQ(state_of(handle), 0);
  EXPECT_EQ(call([&](char** t) { return bfst2_connect(handle, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(state_of(handle), 1);
  // The server numbered its first connection 41 and saw us on 127.0.0.1.
  char* identifier = nullptr;
  EXPECT_EQ(call([&](char** t) { return bfst2_handle_get_remote_identifier(handle, 0, &identifier, t); }).code, 0u);
  EXPECT_STREQ(identifier, "41");
  char* address = nullptr;
  EXPECT_EQ(call([&](char** t) { return bfst2_handle_get_reported_address(handle, 0, &address, t); }).code, 0u);
  EXPECT_STREQ(address, "127.0.0.1");
  // Opening moves the handle from 1 to 2. The tag length asked for below depends on it, because it
  // comes from the settings that the server returns to Open.
  EXPECT_EQ(call([&](char** t) { return bfst2_open(handle, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(state_of(handle), 2);
  uint32_t width = 0;
  EXPECT_EQ(call([&](char** t) { return bfst2_get_tag_length(handle, &width, t); }).code, 0u);
  EXPECT_EQ(width, 16u);  // MD5 under the default BLOB tag algorithm
  _bfst2_session_t* session = nullptr;
  EXPECT_EQ(call([&](char** t) { return bfst2_session_create(handle, 0, &session, t); }).code, 0u);
  ASSERT_NE(session, nullptr);
  // Two rounds on one session object show that finishing returns it to idle and that it can be
  // started again without a new create. Start opens exactly one transaction on the server, and
  // finish brings the count back to 0.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call([&](char** t) { return bfst2_session_start(session, 0, t); }), (Outcome{0, ""})) << round;
    EXPECT_EQ(state_of(session), 1);
    EXPECT_EQ(vvtest::pool_double_open_transactions(), 1);
    EXPECT_EQ(call([&](char** t) { return bfst2_session_finish(session, 0, t); }), (Outcome{0, ""})) << round;
    EXPECT_EQ(state_of(session), 0);
    EXPECT_EQ(vvtest::pool_double_open_transactions(), 0);
  }
  // The same length asked through the session instead of the handle; both must agree, here on 16
  // bytes.
  uint32_t session_width = 0;
  EXPECT_EQ(call([&](char** t) { return bfst2_session_get_tag_length(session, &session_width, t); }).code, 0u);
  EXPECT_EQ(session_width, 16u);
  EXPECT_EQ(call([&](char** t) { return bfst2_handle_is_valid(handle, 0, t); }), (Outcome{0, ""}));
  // The session has to go before the close, since bfst2_close refuses a handle that still has one,
  // even an idle one.
  EXPECT_EQ(call([&](char** t) { return bfst2_session_destroy(session, 0, t); }).code, 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_close(handle, 0, t); }), (Outcome{0, ""}));
  // Close undoes only the open: the connection stays, so the state is 1 and not 0, while the
  // double's pool count shows that the server closed its side too.
  EXPECT_EQ(state_of(handle), 1);
  EXPECT_EQ(vvtest::pool_double_open_pools(), 0);
  EXPECT_EQ(call([&](char** t) { return bfst2_disconnect(handle, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(state_of(handle), 0);
  // Destroying is allowed only from state 0, which is why the disconnect comes first. The
  // credential goes last, after the handle that was made from it.
  EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(handle, 0, t); }).code, 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_credential_destroy(credential, 0, t); }).code, 0u);
  server_->drain();  // the server ended the connection after End
}

TEST_F(Bfst2HandleTest, TagLengthFollowsTheServersHashFunction) {
  // Pairs of the server's hash setting and the tag length in bytes that the client must derive
  // from it. For example, with hash 1 set in the double, Open returns settings with that value and
  // bfst2_get_tag_length gives 20.
  const struct {
    int64_t hash;
    uint32_t width;
  } cases[] = {{0, 16}, {1, 20}, {11, 32}};
  for (const auto& c : cases) {
    // The hash must be in place before Open, because the client takes the length from the settings
    // of that Open. A new handle for each case keeps the length of the previous case from being
    // seen again.
    vvtest::pool_double_set_hash(c.hash);
    _bfst2_credential_t* credential = nullptr;
    _bfst2_handle_t* handle = nullptr;
    make_handle(&credential, &handle);
    ASSERT_EQ(call([&](char** t) { return bfst2_connect(handle, 0, t); }).code, 0u);
    ASSERT_EQ(call([&](char** t) { return bfst2_open(handle, 0, t); }).code, 0u);
    uint32_t width = 0;
    EXPECT_EQ(call([&](char** t) { return bfst2_get_tag_length(handle, &width, t); }).code, 0u);
    EXPECT_EQ(width, c.width) << c.hash;
    EXPECT_EQ(call([&](char** t) { return bfst2_close(handle, 0, t); }).code, 0u);
    EXPECT_EQ(call([&](char** t) { return bfst2_disconnect(handle, 0, t); }).code, 0u);
    EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(handle, 0, t); }).code, 0u);
    EXPECT_EQ(call([&](char** t) { return bfst2_credential_destroy(credential, 0, t); }).code, 0u);
  }
}

// Each refusal of the state rules, with its code and text; none changes
// the handle's or the session's state.
TEST_F(Bfst2HandleTest, StateRules) {
  _bfst2_credential_t* credential = nullptr;
  _bfst2_handle_t* handle = nullptr;
  make_handle(&credential, &handle);
  // The lambdas below capture this variable by reference. It is null until the "session" case
  // fills it in, and the later cases then use the created session without being rebuilt.
  _bfst2_session_t* session = nullptr;
  // One call with its expected outcome. A handle_state of -1 skips the state query, which the last
  // case needs because the handle no longer exists after its destroy.
  struct Case {
    const char* step;
    std::function<bfst2_error_t(char**)> f;
    Outcome expected;
    int32_t handle_state;  // after the call
  };
  // Outputs for the queries that must be refused; the handle is unconnected then, so these calls
  // have no value to deliver.
  uint32_t width = 0;
  char* identifier = nullptr;
  char* address = nullptr;
  // Runs the cases strictly in order on the one shared handle. A case that succeeds sets the state
  // for those after it, so inserting or moving one changes what the following cases test. The
  // state is read after each call, so a refusal that moved it is reported under its own step name.
  auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(call(c.f), c.expected) << c.step;
      if (c.handle_state >= 0) {
        EXPECT_EQ(state_of(handle), c.handle_state) << c.step;
      }
    }
  };
  // State 0.
  run({
      {"open unconnected", [&](char** t) { return bfst2_open(handle, 0, t); },
       {154969047, "bfst2_open() failed: The handle is not connected."}, 0},
      {"close unconnected", [&](char** t) { return bfst2_close(handle, 0, t); }, {60833540, "Handle is closed."}, 0},
      {"disconnect unconnected", [&](char** t) { return bfst2_disconnect(handle, 0, t); },
       {154969047, "bfst2_disconnect() failed: The handle is not connected."}, 0},
      {"is_valid unconnected", [&](char** t) { return bfst2_handle_is_valid(handle, 0, t); },
       {154969047, "bfst2_handle_is_valid() failed: The handle is not connected."}, 0},
      {"session unconnected", [&](char** t) { return bfst2_session_create(handle, 0, &session, t); },
       {154969047, "bfst2_session_create() failed: The handle is not open."}, 0},
      {"tag length unconnected", [&](char** t) { return bfst2_get_tag_length(handle, &width, t); },
       {154969047, "bfst2_get_tag_length() failed: The handle is not connected."}, 0},
      {"identifier unconnected", [&](char** t) { return bfst2_handle_get_remote_identifier(handle, 0, &identifier, t); },
       {154969047, "bfst2_handle_get_remote_identifier() failed: This handle must be connected."}, 0},
      {"address unconnected", [&](char** t) { return bfst2_handle_get_reported_address(handle, 0, &address, t); },
       {154969047, "bfst2_handle_get_reported_address() failed: The handle is not connected."}, 0},
      {"option too large", [&](char** t) {
         // 2147483648 is 2^31, one more than the largest 32-bit signed value. The option itself is
         // valid, so only the range check can refuse the call, and the handle is unconnected, so
         // the state rule does not step in first.
         return bfst2_handle_set_socket_option(handle, BFST2_SOCKET_OPTION_KEEPCNT, 2147483648LL, 0, t);
       },
       {142949813,
        "bfst2_handle_set_socket_option() failed: Option value exceeds bounds. Value must be between -2147483648 "
        "and 2147483647"},
       0},
      {"unknown option", [&](char** t) { return bfst2_handle_set_socket_option(handle, 7, 3, 0, t); },
       {228824084, "bfst2_handle_set_socket_option() failed: Invalid socket option."}, 0},
      {"connect", [&](char** t) { return bfst2_connect(handle, 0, t); }, {0, ""}, 1},
  });
  // State 1.
  run({
      {"connect twice", [&](char** t) { return bfst2_connect(handle, 0, t); },
       {163146378, "bfst2_connect() failed: The handle is already connected."}, 1},
      {"destroy connected", [&](char** t) { return bfst2_handle_destroy(handle, 0, t); },
       {163146378, "bfst2_handle_destroy() failed: The handle is still connected."}, 1},
      {"close connected", [&](char** t) { return bfst2_close(handle, 0, t); }, {60833540, "Handle is closed."}, 1},
      {"session connected", [&](char** t) { return bfst2_session_create(handle, 0, &session, t); },
       {154969047, "bfst2_session_create() failed: The handle is not open."}, 1},
      {"option connected", [&](char** t) {
         // Option and value are both acceptable here; the refusal comes from the connection alone.
         // Socket options therefore have to be set between creating the handle and connecting it.
         return bfst2_handle_set_socket_option(handle, BFST2_SOCKET_OPTION_KEEPIDLE, 30, 0, t);
       },
       {163146378, "bfst2_handle_set_socket_option() failed: This handle must not be connected."}, 1},
      {"ping", [&](char** t) { return bfst2_handle_is_valid(handle, 0, t); }, {0, ""}, 1},
      {"open both ways", [&](char** t) {
         // Either flag alone is acceptable, as the "open" case after this one shows with the
         // foreground flag. The refused combination leaves the handle in state 1, so that open can
         // still succeed.
         return bfst2_open(handle, BFST2_FLAG_FOREGROUND | BFST2_FLAG_BACKGROUND, t);
       },
       {142949813,
        "bfst2_open() failed: BFST2_FLAG_FOREGROUND and BFST2_FLAG_BACKGROUND can not be specified together."},
       1},
      {"open", [&](char** t) { return bfst2_open(handle, BFST2_FLAG_FOREGROUND, t); }, {0, ""}, 2},
  });
  // State 2 and the session states.
  run({
      {"open twice", [&](char** t) { return bfst2_open(handle, 0, t); },
       {207203279, "bfst2_open() failed: The handle is already opened."}, 2},
      {"session", [&](char** t) { return bfst2_session_create(handle, 0, &session, t); }, {0, ""}, 2},
  });
  // Starts as a non-null address that is never read through. The refused create has to overwrite
  // it with null, which the check after this block relies on; starting from null would prove
  // nothing.
  _bfst2_session_t* second = reinterpret_cast<_bfst2_session_t*>(&width);
  // The rules for a handle with a session: neither a second session, nor close, nor disconnect is
  // allowed, whether or not the session has been started. Start and finish are each refused when
  // repeated, and a started session cannot be destroyed before it is finished.
  run({
      {"second session", [&](char** t) { return bfst2_session_create(handle, 0, &second, t); },
       {249413407, "bfst2_session_create() failed: There is already a session created for this handle."}, 2},
      {"close with a session", [&](char** t) { return bfst2_close(handle, 0, t); },
       {249413407, "bfst2_close() failed: There is an open session.\n"}, 2},
      {"disconnect with a session", [&](char** t) { return bfst2_disconnect(handle, 0, t); },
       {249413407, "bfst2_disconnect() failed: There is an unfinished session."}, 2},
      {"finish idle", [&](char** t) { return bfst2_session_finish(session, 0, t); },
       {249413407, "bfst2_session_finish() failed: Session already finished."}, 2},
      {"start", [&](char** t) { return bfst2_session_start(session, 0, t); }, {0, ""}, 2},
      {"start twice", [&](char** t) { return bfst2_session_start(session, 0, t); },
       {249413407, "bfst2_session_start() failed: Session already started."}, 2},
      {"destroy started", [&](char** t) { return bfst2_session_destroy(session, 0, t); },
       {249413407, "bfst2_session_destroy() failed: Session has been started."}, 2},
  });
  EXPECT_EQ(second, nullptr);
  // The refused second start and the refused destroy left the session started, so its transaction
  // is still waiting for the finish further down.
  EXPECT_EQ(state_of(session), 1);
  // A store or retrieve would hold the session in operation.
  session->state = API_SESSION_IN_OPERATION;
  // An operation in progress has its own error code, 230918556, which differs from the 249413407
  // of a wrong session state. It takes precedence: the session was started before, yet start does
  // not answer "already started".
  run({
      {"start in operation", [&](char** t) { return bfst2_session_start(session, 0, t); },
       {230918556, "bfst2_session_start() failed: Session still in operation."}, 2},
      {"finish in operation", [&](char** t) { return bfst2_session_finish(session, 0, t); },
       {230918556, "bfst2_session_finish() failed: Session still in operation."}, 2},
      {"destroy in operation", [&](char** t) { return bfst2_session_destroy(session, 0, t); },
       {230918556, "bfst2_session_destroy() failed: Session still in operation."}, 2},
      // The store owns the connection: no Ping goes between its requests.
      {"valid in operation", [&](char** t) { return bfst2_handle_is_valid(handle, 0, t); }, {0, ""}, 2},
  });
  // Puts back the state the session really had. Without this the finish below would be refused as
  // in operation, the transaction would stay open, and the close and destroy steps would fail in
  // turn.
  session->state = API_SESSION_STARTED;
  // The way down: finish, destroy the session, close, then open once more to show that a closed
  // handle can be opened again over the same connection. The last open is left without a close on
  // purpose, for the disconnect that follows.
  run({
      {"finish", [&](char** t) { return bfst2_session_finish(session, 0, t); }, {0, ""}, 2},
      {"destroy session", [&](char** t) { return bfst2_session_destroy(session, 0, t); }, {0, ""}, 2},
      {"close", [&](char** t) { return bfst2_close(handle, 0, t); }, {0, ""}, 1},
      {"open again", [&](char** t) { return bfst2_open(handle, 0, t); }, {0, ""}, 2},
      // An opened handle may be disconnected without closing it.
      {"disconnect open", [&](char** t) { return bfst2_disconnect(handle, 0, t); }, {0, ""}, 0},
      {"destroy", [&](char** t) { return bfst2_handle_destroy(handle, 0, t); }, {0, ""}, -1},
  });
  EXPECT_EQ(call([&](char** t) { return bfst2_credential_destroy(credential, 0, t); }).code, 0u);
}

// Bad objects, and the interface's checks of its arguments.
TEST_F(Bfst2HandleTest, ObjectAndArgumentChecks) {
  // Serves both as the null handle and as the output of the creations that must fail. It has to
  // stay null, because the last case passes it as a null handle again.
  _bfst2_handle_t* none = nullptr;
  // An address the library never handed out. The call has to refuse it by finding that it is not
  // registered, since reading through it to check its contents would normally crash.
  _bfst2_handle_t* stranger = reinterpret_cast<_bfst2_handle_t*>(0x1000);
  _bfst2_credential_t* credential = nullptr;
  // Each case spoils one thing, and the expected text shows which check answers. The last case
  // also fixes an order: it passes a null handle together with a flag that connect does not take,
  // and the flag is reported, so flags are checked before the handle.
  const struct {
    const char* step;
    std::function<bfst2_error_t(char**)> f;
    Outcome expected;
  } cases[] = {
      {"null handle", [&](char** t) { return bfst2_connect(none, 0, t); },
       {257512487, "bfst2_connect() failed: Invalid NULL handle."}},
      {"unregistered handle", [&](char** t) { return bfst2_connect(stranger, 0, t); },
       {257512487, "bfst2_connect() failed: Invalid handle."}},
      {"null session", [&](char** t) { return bfst2_session_start(nullptr, 0, t); },
       {21743683, "bfst2_session_start() failed: Invalid NULL session."}},
      {"null credential", [&](char** t) {
         return bfst2_handle_create_remote_with_credential("h", 1062, 0, "ost", nullptr, 0, &none, t);
       },
       {142949813, "bfst2_handle_create_remote_with_credential() failed: Parameter \"credential\" is NULL."}},
      {"password for TLS", [&](char** t) {
         // Security methods come in two kinds, with a password or with certificates. This case
         // gives a password to a certificate method; "files for a password method" below is the
         // opposite mismatch.
         return bfst2_credential_create_password(BFST2_SECURITY_METHOD_TLS_SHA256_AES256, "pw", 0, &credential, t);
       },
       {142949813, "bfst2_credential_create_password() failed: The selected security method cannot contain a password."}},
      {"handle with TLS", [&](char** t) {
         // The short form takes a password directly and so has no place for certificate files. It
         // refuses TLS as unsupported, with a different text from the one credential creation
         // gives for the same method.
         return bfst2_handle_create_remote("h", 1062, 0, BFST2_SECURITY_METHOD_TLS_SHA256_AES256, "ost", "pw", 0,
                                           &none, t);
       },
       {142949813, "bfst2_handle_create_remote() failed: Unsupported security method."}},
      {"unknown method", [&](char** t) { return bfst2_credential_create_password(12345, "pw", 0, &credential, t); },
       {142949813,
        "bfst2_credential_create_password() failed: The 'security_method' argument does not contain a valid "
        "security method."}},
      {"files for a password method", [&](char** t) {
         return bfst2_credential_create_certificate_files(BFST2_SECURITY_METHOD_SHA_AES,
                                                          BFST2_CERTIFICATE_FORMAT_FILES, "a", "b", "c", nullptr, 0,
                                                          &credential, t);
       },
       {142949813,
        "bfst2_credential_create_certificate_files() failed: The selected security method cannot contain "
        "certificate files."}},
      {"bad certificate format", [&](char** t) {
         // The method is TLS here so that the method check passes and the format check is reached;
         // 1 is not an accepted format. The file names are placeholders and need not exist.
         return bfst2_credential_create_certificate_files(BFST2_SECURITY_METHOD_TLS_SHA256_AES256, 1, "a", "b", "c",
                                                          nullptr, 0, &credential, t);
       },
       {142949813,
        "bfst2_credential_create_certificate_files() failed: The 'certificate_format' argument does not contain a "
        "valid format."}},
      {"local handle", [&](char** t) { return bfst2_handle_create_local("/x", 0, &none, t); },
       {62783328, "bfst2_handle_create_local() failed: Revireraz feature is not supported.\n"}},
      {"connect with a flag it does not take", [&](char** t) { return bfst2_connect(none, BFST2_FLAG_BNP, t); },
       {142949813, "bfst2_connect() failed: Invalid flag encountered '0x00000001'."}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.f), c.expected) << c.step;
  // None of the refused creations left a credential behind, so there is nothing to destroy.
  EXPECT_EQ(credential, nullptr);
}

// Two failures on one handle: a connect that the server refuses because of the password, and a
// finalize that comes too early. After both, the handle must still answer and be destroyed
// normally.
TEST_F(Bfst2HandleTest, WrongPasswordAndALiveHandleAtFinalize) {
  _bfst2_credential_t* wrong = nullptr;
  _bfst2_handle_t* handle = nullptr;
  make_handle(&wrong, &handle, "not-pw");
  Outcome refused = call([&](char** t) { return bfst2_connect(handle, 0, t); });
  // The refusal appears at connect and not at creation, since only the server can tell that the
  // password is wrong.
  EXPECT_EQ(refused.code, 158083499u) << refused;
  // A refused connect leaves the handle unconnected, so it can be destroyed without a disconnect.
  EXPECT_EQ(state_of(handle), 0);
  // The interface stays up while a handle lives.
  EXPECT_EQ(call([&](char** t) { return bfst2_finalize(t); }),
            (Outcome{184764445, "finalise_internal() failed: There are 1 allocated BFST handles."}));
  // The handle still answers after the refused finalize, so that call took nothing down. The
  // suite's own finalize later succeeds because the handle is destroyed below.
  EXPECT_EQ(state_of(handle), 0);
  EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(handle, 0, t); }).code, 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_credential_destroy(wrong, 0, t); }).code, 0u);
}

// The server half-closes the connection on the serving thread (from a hook
// of the pool double) and counts what the client still sends until it
// closes; the count arrives through the future.
std::function<void()> cut_and_count(uint16_t port, std::promise<ssize_t>* after_cut) {
  // The promise is held by pointer, so it must outlive the hook; the tests wait for its future
  // before they return. A promise accepts one value only, so one hook can serve a single Open or a
  // single TransactionStart.
  return [port, after_cut] {
    int fd = bv::nettest::find_socket(port, 0);
    // If the socket is not found, the ASSERT returns from the lambda without setting the promise,
    // and the waiting test then fails at its time limit instead of hanging.
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);  // the client reads the end of its connection
    ssize_t total = 0;
    char bytes[4096];
    // Only the sending half was shut down, so bytes from the client still arrive and are counted.
    // The loop ends when recv returns 0, after the client has closed, or a negative value on an
    // error. Until then the serving thread is held here and sends no answer to the request.
    for (;;) {
      ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      if (n <= 0) break;
      total += n;
    }
    // Set only after the client has closed, so the count is complete once the future is ready.
    after_cut->set_value(total);
  };
}

// The server fails while Open is on its way: the handle records the
// network failure (state 3), and disconnect drops the connection without
// sending End over it.
TEST_F(Bfst2HandleTest, ServerFailingDuringOpen) {
  std::promise<ssize_t> after_cut;
  // The hook runs while the server handles Open, when the client is already waiting for the
  // answer. Connect is therefore not affected, and the client reads the end of the connection
  // instead of a reply.
  vvtest::pool_double_set_open_hook(cut_and_count(server_->port(), &after_cut));
  _bfst2_credential_t* credential = nullptr;
  _bfst2_handle_t* handle = nullptr;
  make_handle(&credential, &handle);
  ASSERT_EQ(call([&](char** t) { return bfst2_connect(handle, 0, t); }).code, 0u);
  Outcome open = call([&](char** t) { return bfst2_open(handle, 0, t); });
  EXPECT_EQ(open.code, 8107160u) << open;
  EXPECT_EQ(state_of(handle), 3);
  // State 3 has its own text that asks for a disconnect, unlike the "not connected" refusal of
  // state 0.
  EXPECT_EQ(call([&](char** t) { return bfst2_handle_is_valid(handle, 0, t); }),
            (Outcome{257512487, "bfst2_handle_is_valid() failed: The handle's connection failed; disconnect it."}));
  // The missing output pointer is reported as an invalid argument, 142949813, even though the
  // handle is also in the failed state: the argument check comes first.
  EXPECT_EQ(call([&](char** t) { return bfst2_session_create(handle, 0, nullptr, t); }).code, 142949813u);
  // The drop reports the connection's read error; the handle is unconnected.
  Outcome dropped = call([&](char** t) { return bfst2_disconnect(handle, 0, t); });
  // Disconnect returns the network error and still does its work, as state 0 below shows. A caller
  // must not take the error to mean that the handle is still connected.
  EXPECT_EQ(dropped.code, 8107160u) << dropped;
  EXPECT_NE(dropped.text.find("Error reading from server."), std::string::npos) << dropped;
  EXPECT_EQ(state_of(handle), 0);
  auto sent = after_cut.get_future();
  // The hook fulfils the promise only after the client closes, so this wait belongs after the
  // disconnect; placed before it, it would run into the 20 seconds. The limit turns a connection
  // that is never closed into a failure instead of a hang.
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(sent.get(), 0);  // no End
  EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(handle, 0, t); }).code, 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_credential_destroy(credential, 0, t); }).code, 0u);
}

// The same during TransactionStart: the session stays idle, finishing it
// sends nothing, and neither does the disconnect after it.
TEST_F(Bfst2HandleTest, ServerFailingDuringSessionStart) {
  std::promise<ssize_t> after_cut;
  // This hook fires at the start of a transaction, so connect, open and session create go through
  // normally and the cut hits the request sent by bfst2_session_start.
  vvtest::pool_double_set_transaction_hook(cut_and_count(server_->port(), &after_cut));
  _bfst2_credential_t* credential = nullptr;
  _bfst2_handle_t* handle = nullptr;
  make_handle(&credential, &handle);
  ASSERT_EQ(call([&](char** t) { return bfst2_connect(handle, 0, t); }).code, 0u);
  ASSERT_EQ(call([&](char** t) { return bfst2_open(handle, 0, t); }).code, 0u);
  _bfst2_session_t* session = nullptr;
  ASSERT_EQ(call([&](char** t) { return bfst2_session_create(handle, 0, &session, t); }).code, 0u);
  Outcome start = call([&](char** t) { return bfst2_session_start(session, 0, t); });
  EXPECT_EQ(start.code, 8107160u) << start;
  // The start was never confirmed, so the session remains idle while the handle takes the failure.
  // Being idle, the session can be destroyed without a finish, which would need the lost
  // connection.
  EXPECT_EQ(state_of(session), 0);
  EXPECT_EQ(state_of(handle), 3);
  EXPECT_EQ(call([&](char** t) { return bfst2_session_destroy(session, 0, t); }).code, 0u);
  // The session is destroyed before this because a disconnect with a session present is refused.
  // As in the previous test, the call reports the read error although it drops the connection.
  EXPECT_EQ(call([&](char** t) { return bfst2_disconnect(handle, 0, t); }).code, 8107160u);
  auto sent = after_cut.get_future();
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(sent.get(), 0);  // neither TransactionFinish nor End
  EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(handle, 0, t); }).code, 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_credential_destroy(credential, 0, t); }).code, 0u);
}

// The handle layer's own rules on a remote handle.
TEST_F(Bfst2HandleTest, RemoteHandleRules) {
  // This test works one layer below the interface, on bp_handle itself. Functions there return an
  // error stack, and null means success.
  bp_credential* credential = nullptr;
  ASSERT_EQ(bp_credential_create_password(BP_SECURITY_METHOD_SHA_AES, "pw", &credential), nullptr);
  bp_handle* handle = bp_handle_create_remote("test");
  // The connection data is filled in by hand, as the interface would do it. The credential is only
  // pointed to, so it has to stay alive while the info is in use; the test destroys the info
  // before the credential.
  bp_connect_info* info = bp_connect_info_create();
  info->kind = BP_HANDLE_REMOTE;
  info->host = "127.0.0.1";
  info->port = server_->port();
  info->virtual_server = "ost";
  info->credential = credential;
  info->bnp_version = 4;
  rope* text = rope_create_from_text("");
  // The stream writes its text into the rope. Both are needed here because connect reports its
  // progress to the stream it is given.
  o_stream* out = os_create();
  os_att_rope(out, text);
  ASSERT_EQ(bp_handle_connect(handle, info, 0, BP_CONNECT_MODE_SERVER, nullptr, out), nullptr);
  // The stream has to be flushed before the rope is read, otherwise buffered text could be missing
  // from the comparison.
  os_flush(out);
  EXPECT_EQ(std::string(rope_data_const(text), rope_length(text)),
            "Connecting to server \"127.0.0.1\"...\nSuccessfully connected.\nRemote identifier: \"41\".\n");
  // Version 4 was asked for and the server offers it, so the info keeps 4 and the handle reports
  // the same.
  EXPECT_EQ(info->bnp_version, 4);
  EXPECT_EQ(bp_handle_get_bnp_version(handle), 4);
  // At this layer the connect in server mode has already opened the pool, without a separate open
  // call as in the interface tests.
  EXPECT_EQ(vvtest::pool_double_open_pools(), 1);
  // Close clear sends nothing: the pool stays open on the server.
  EXPECT_EQ(bp_handle_close(handle, false, true, nullptr), nullptr);
  // The close before this touched the client side only, so the connection still answers a ping,
  // and the pool count of 1 shows that the server was not told.
  EXPECT_EQ(bp_handle_ping(handle), nullptr);
  EXPECT_EQ(vvtest::pool_double_open_pools(), 1);
  // Without a network error: close (left unclosed) and End.
  EXPECT_EQ(bp_handle_close_and_disconnect(handle, nullptr, nullptr), nullptr);
  EXPECT_FALSE(bp_client_is_connected(bp_handle_get_client(handle)));
  server_->drain();
  // A local handle has no connection, so remote operations on it are programming errors. They
  // raise an assertion with a fixed text instead of returning an error stack.
  bp_handle* local = bp_handle_create_local();
  // Option 7 is also unknown, yet the assertion names the local handle: the kind of handle is
  // checked before the option.
  EXPECT_BV_ASSERT(bp_handle_set_socket_option(local, 7, 1), "Socket options cannot be set on a local handle.");
  EXPECT_BV_ASSERT((void)bp_handle_ping(local), "Not remote!");
  // The info still says BP_HANDLE_REMOTE, which does not match the local handle; its other fields
  // are valid.
  EXPECT_BV_ASSERT((void)bp_handle_establish(local, info), "Handle type does not match connection information type");
  bp_handle_destroy(local);
  // The stream goes before the rope it is attached to, so it cannot write into freed text.
  os_destroy(out);
  rope_destroy(text);
  bp_connect_info_destroy(info);
  bp_handle_destroy(handle);
  bp_credential_destroy(credential);
}

// BLOB queries through a remote session: QueryBLOBLength when the server
// offers it, QueryBLOB for the same answer when it does not.
TEST_F(Bfst2HandleTest, BlobQueriesThroughARemoteSession) {
  // 16 bytes, the tag length of the default hash, so the size passed to the queries below fits the
  // repository.
  const std::string tag(16, '\x42');
  // Registers the blob with 3 references and a length of 12345, the numbers both queries must
  // return. The double keeps it for both rounds of the loop.
  vvtest::pool_double_add_blob("/pool-a/", tag, 3, 12345);
  const auto* bytes = reinterpret_cast<const uint8_t*>(tag.data());
  for (bool length_request : {true, false}) {
    SCOPED_TRACE(length_request);
    // The mask has one bit for each feature number, so the shift selects just QueryBLOBLength. It
    // is set before the connect because the client learns the server's features while connecting.
    bp_server_features_withhold_for_tests(length_request ? 0 : 1u << BP_SERVER_FEATURES_QUERY_BLOB_LENGTH);
    _bfst2_credential_t* credential = nullptr;
    _bfst2_handle_t* handle = nullptr;
    make_handle(&credential, &handle);
    ASSERT_EQ(call([&](char** t) { return bfst2_connect(handle, 0, t); }).code, 0u);
    ASSERT_EQ(call([&](char** t) { return bfst2_open(handle, 0, t); }).code, 0u);
    _bfst2_session_t* session = nullptr;
    ASSERT_EQ(call([&](char** t) { return bfst2_session_create(handle, 0, &session, t); }).code, 0u);
    ASSERT_EQ(call([&](char** t) { return bfst2_session_start(session, 0, t); }).code, 0u);
    // Makes sure that the two rounds really take different paths. Without this check both could
    // pass by way of QueryBLOB alone.
    EXPECT_EQ(bp_session_handle_check_feature(session->library, BP_SERVER_FEATURES_QUERY_BLOB_LENGTH),
              length_request);
    uint32_t references = 0, attributes[4] = {};
    uint64_t length = 0;
    int64_t attribute64 = 0;
    EXPECT_EQ(bp_handle_query_blob(session->library, nullptr, bytes, 16, &references, &length, attributes,
                                   &attribute64),
              nullptr);
    EXPECT_EQ(references, 3u);
    EXPECT_EQ(length, 12345u);
    bool exists = false;
    // Cleared so that the 12345 expected below has to come from the second query and cannot be
    // left over from the first.
    length = 0;
    // The caller makes the same call in both rounds. When the feature is withheld, the answer is
    // built from QueryBLOB, and existence and length must come out the same.
    EXPECT_EQ(bp_handle_query_blob_length(session->library, nullptr, bytes, 16, &exists, &length), nullptr);
    EXPECT_TRUE(exists);
    EXPECT_EQ(length, 12345u);
    EXPECT_EQ(call([&](char** t) { return bfst2_session_finish(session, 0, t); }).code, 0u);
    EXPECT_EQ(call([&](char** t) { return bfst2_session_destroy(session, 0, t); }).code, 0u);
    // The pool is still open here; disconnecting without a close is allowed once the session is
    // gone.
    EXPECT_EQ(call([&](char** t) { return bfst2_disconnect(handle, 0, t); }).code, 0u);
    EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(handle, 0, t); }).code, 0u);
    EXPECT_EQ(call([&](char** t) { return bfst2_credential_destroy(credential, 0, t); }).code, 0u);
  }
}

// Two handles connect, open and run sessions at the same time, each on a
// thread of its own, while a third thread asks both for their state.
TEST_F(Bfst2HandleTest, TwoHandlesOnParallelThreads) {
  // One credential is shared by both handles and used by two threads at once, so it is destroyed
  // only after both handles.
  _bfst2_credential_t* credential = nullptr;
  ASSERT_EQ(call([&](char** t) {
              return bfst2_credential_create_password(BFST2_SECURITY_METHOD_SHA_AES, "pw", 0, &credential, t);
            }).code,
            0u);
  _bfst2_handle_t* handles[2] = {};
  for (auto& h : handles)
    ASSERT_EQ(call([&](char** t) {
                return bfst2_handle_create_remote_with_credential("127.0.0.1", server_->port(), 0, "ost", credential,
                                                                  0, &h, t);
              }).code,
              0u);
  std::atomic<bool> done{false};
  // Polls both handles while the workers change them. Any state from 0 up is accepted, because
  // which one is seen depends on timing; the aim is that the query works alongside connect, open
  // and disconnect on other threads.
  std::thread watcher([&] {
    while (!done)
      for (auto* h : handles) {
        int32_t state = -1;
        char* t = nullptr;
        EXPECT_EQ(bfst2_handle_get_state(h, &state, 0, &t), 0u);
        EXPECT_GE(state, 0);
      }
  });
  // One handle's complete cycle, repeated three times to show that a disconnected handle can start
  // over. Each worker uses only its own handle, and the session lives for one round.
  auto work = [&](_bfst2_handle_t* h) {
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(call([&](char** t) { return bfst2_connect(h, 0, t); }).code, 0u);
      EXPECT_EQ(call([&](char** t) { return bfst2_open(h, 0, t); }).code, 0u);
      _bfst2_session_t* session = nullptr;
      EXPECT_EQ(call([&](char** t) { return bfst2_session_create(h, 0, &session, t); }).code, 0u);
      EXPECT_EQ(call([&](char** t) { return bfst2_session_start(session, 0, t); }).code, 0u);
      // Asked while the session is started but not in operation, so the check may use the
      // connection between two session calls.
      EXPECT_EQ(call([&](char** t) { return bfst2_handle_is_valid(h, 0, t); }).code, 0u);
      EXPECT_EQ(call([&](char** t) { return bfst2_session_finish(session, 0, t); }).code, 0u);
      EXPECT_EQ(call([&](char** t) { return bfst2_session_destroy(session, 0, t); }).code, 0u);
      EXPECT_EQ(call([&](char** t) { return bfst2_disconnect(h, 0, t); }).code, 0u);
    }
  };
  std::thread first(work, handles[0]), second(work, handles[1]);
  // The order matters: the workers end first, then the flag stops the watcher, and only after its
  // join are the handles destroyed. Destroying them earlier would let the watcher query a handle
  // that is gone.
  first.join();
  second.join();
  done = true;
  watcher.join();
  for (auto* h : handles) EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(h, 0, t); }).code, 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_credential_destroy(credential, 0, t); }).code, 0u);
}

// A server whose Hello does not name BNP4 is refused at connect, and the
// same handle connects again once the server offers it.
TEST_F(Bfst2HandleTest, ServerWithoutBnp4) {
  // Withheld before the connect, since the client decides from the server's Hello whether the
  // differencing protocol is available.
  bp_server_features_withhold_for_tests(1u << BP_SERVER_FEATURES_BNP4);
  _bfst2_credential_t* credential = nullptr;
  _bfst2_handle_t* handle = nullptr;
  make_handle(&credential, &handle);
  Outcome refused = call([&](char** t) { return bfst2_connect(handle, 0, t); });
  EXPECT_EQ(refused,
            (Outcome{62783328,
                     "bfst2_connect() failed: The requested differencing protocol \"BNP4\" is not supported by the "
                     "server.\n"}));
  EXPECT_EQ(state_of(handle), 0);
  // Offers the feature again. The refused connect left the handle in state 0, so it needs no
  // disconnect and no new handle before the next try.
  bp_server_features_withhold_for_tests(0);
  EXPECT_EQ(call([&](char** t) { return bfst2_connect(handle, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(call([&](char** t) { return bfst2_disconnect(handle, 0, t); }).code, 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(handle, 0, t); }).code, 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_credential_destroy(credential, 0, t); }).code, 0u);
}

// The client layer over the loop server: what a connect with open false
// leaves (no settings count), and what Open fills in.
TEST_F(Bfst2HandleTest, ServerInformationOfARealClient) {
  bp_credential* credential = nullptr;
  ASSERT_EQ(bp_credential_create_password(BP_SECURITY_METHOD_SHA_AES, "pw", &credential), nullptr);
  bp_client* client = bp_client_create();
  // Prints the current information block into a rope of its own and returns a copy. The flush
  // makes the text complete, and the string is copied before the rope is destroyed, so nothing
  // returned refers to freed memory.
  auto print = [&] {
    rope* text = rope_create_from_text("");
    o_stream* out = os_create();
    os_att_rope(out, text);
    bp_client_print_server_information(client, out);
    os_flush(out);
    os_destroy(out);
    std::string s(rope_data_const(text), rope_length(text));
    rope_destroy(text);
    return s;
  };
  // A connect that fails half-way leaves nothing behind: the next one works.
  error_stack* refused = bp_client_connect(client, "127.0.0.1", server_->port(), "no-such-server", credential, 4,
                                           30000, false, false, nullptr, nullptr);
  // A returned error stack belongs to the caller, so the expected error is destroyed here after
  // the check.
  ASSERT_NE(refused, nullptr);
  errstack_destroy(refused);
  EXPECT_FALSE(bp_client_is_connected(client));
  // The same client object is used again right after the failed connect, so anything that attempt
  // had left half set up would disturb this one.
  ASSERT_EQ(bp_client_connect(client, "127.0.0.1", server_->port(), "ost", credential, 4, 30000, false, false,
                              nullptr, nullptr),
            nullptr);
  // The count is not known before Open; -1 stands for that and is printed as "Unknown" in the
  // block below.
  EXPECT_EQ(bp_client_get_settings_count(client), -1);
  // Further values of a list are indented under the first one. The label column is 25 characters
  // wide and ": " adds 2, which makes 27.
  const std::string pad(27, ' ');
  std::string unopened = print();
  // The block is compared in pieces because the version, the port and the feature list vary; the
  // first piece stops right after the product name. The last piece ends with an empty line, which
  // shows that COMPRESS_NONE is the only compression before Open.
  for (const std::string& line :
       {std::string("\nServer Information\n------------------\nVersion                  : Revireraz "),
         "Host                     : 127.0.0.1:" + std::to_string(server_->port()) + "\n",
        std::string("Virtual server           : ost\nNegotiated channels      : 32\n"
                    "Settings count           : Unknown\nFeatures                 : "),
        "Differencing protocols   : None\n" + pad + "BNP4\n", std::string("Compression set          : COMPRESS_NONE\n\n")})
    EXPECT_NE(unopened.find(line), std::string::npos) << line << "\n" << unopened;
  ASSERT_EQ(bp_client_open(client, BP_OPEN_RECOVER_FOREGROUND), nullptr);
  std::string opened = print();
  EXPECT_NE(opened.find("Repository ID            : 4242\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("Settings count           : 196\n"), std::string::npos) << opened;
  // The second entry appears only now: Open adds to the compression set, where the block printed
  // before listed COMPRESS_NONE alone.
  EXPECT_NE(opened.find("Compression set          : COMPRESS_NONE\n" + pad + "COMPRESS_RLC\n"), std::string::npos) << opened;
  // Ending also drops the connection, so the client can be destroyed without a further call.
  EXPECT_EQ(bp_client_end(client), nullptr);
  EXPECT_FALSE(bp_client_is_connected(client));
  bp_client_destroy(client);
  bp_credential_destroy(credential);
}

}  // namespace

// Checks how a node text is taken apart into host, port, virtual server, security method and
// credential, which texts are refused, and finally that a handle made this way can connect. Apart
// from that last part nothing is sent to a server, so the host names need not exist.
TEST_F(Bfst2HandleTest, HandleFromNodeText) {
  const auto& pki = bv::nettest::pki();
  ASSERT_FALSE(pki.dir.empty());
  // After the method come the CA, certificate and key files, separated by colons. A fourth file,
  // the CRL, is optional and is added only in the last valid case.
  const std::string tls = "/TLS-SHA256-AES256:" + pki.ca + ":" + pki.client_cert + ":" + pki.client_key;
  // The parts expected from one node text. An empty crl means that none was given.
  struct Valid {
    std::string node;
    const char* host;
    uint16_t port;
    const char* id;
    uint32_t method;
    const char* password;  // null: certificate credential
    std::string crl;
  };
  // Parts left out take defaults: port 1062, an empty virtual server, no security method and an
  // empty password. For example, "vs/sha256-none:secret@[::1]:7" gives server "vs", password
  // "secret", host "::1" without its brackets and port 7. The method name is accepted in lower
  // case here and in upper case in the next entry. In "pw:only@h" the part before the colon is the
  // server, not the password.
  const Valid valid[] = {
      {"store", "store", 1062, "", BP_SECURITY_METHOD_NONE, "", ""},
      {"vs@h.example:99", "h.example", 99, "vs", BP_SECURITY_METHOD_NONE, "", ""},
      {"vs/sha256-none:secret@[::1]:7", "::1", 7, "vs", BP_SECURITY_METHOD_SHA256_NONE, "secret", ""},
      {"vs_2/SHA-AES:@10.1.2.3", "10.1.2.3", 1062, "vs_2", BP_SECURITY_METHOD_SHA_AES, "", ""},
      {"pw:only@h", "h", 1062, "pw", BP_SECURITY_METHOD_NONE, "only", ""},
      {"vs" + tls + "@localhost:1063", "localhost", 1063, "vs", BP_SECURITY_METHOD_TLS, nullptr, ""},
      {"vs" + tls + ":" + pki.crl + "@localhost", "localhost", 1062, "vs", BP_SECURITY_METHOD_TLS, nullptr, pki.crl},
  };
  for (const Valid& v : valid) {
    _bfst2_handle_t* handle = nullptr;
    // An ASSERT, because the checks below read through the handle.
    ASSERT_EQ(call([&](char** t) { return bfst2_handle_create_remote_string(v.node.c_str(), 0, 0, &handle, t); }),
              (Outcome{0, ""}))
        << v.node;
    EXPECT_EQ(handle->info->host, v.host) << v.node;
    EXPECT_EQ(handle->info->port, v.port) << v.node;
    EXPECT_EQ(handle->info->virtual_server, v.id) << v.node;
    const bp_credential* c = handle->info->credential;
    ASSERT_NE(c, nullptr);
    // The credential was made from the text, so no caller holds it and the handle owns it. That is
    // why destroying the handle is enough here, unlike with a handle created from a caller's
    // credential.
    EXPECT_EQ(handle->owned_credential, c) << v.node;
    EXPECT_EQ(c->security_method, v.method) << v.node;
    if (v.password != nullptr) {
      EXPECT_STREQ(rope_data(c->password), v.password) << v.node;
    } else {
      EXPECT_EQ(c->certificate_format, BP_CERTIFICATE_FORMAT_FILES);
      EXPECT_STREQ(rope_data(c->cacert_file), pki.ca.c_str());
      EXPECT_STREQ(rope_data(c->cert_file), pki.client_cert.c_str());
      EXPECT_STREQ(rope_data(c->key_file), pki.client_key.c_str());
      // Null and an empty name both count as no CRL, so the comparison treats them alike.
      EXPECT_EQ(c->crl_file == nullptr ? std::string() : std::string(rope_data(c->crl_file)), v.crl);
    }
    EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(handle, 0, t); }).code, 0u);
  }

  const std::string unable = "bfst2_handle_create_remote_string() failed: Unable to process node argument.";
  struct Invalid {
    const char* node;
    Outcome expected;
  };
  // Most refusals share one general text; 70000, for instance, is above 65535, the largest port.
  // The last two come from splitting the command line, and their caret counts the "+N" put before
  // the node: in "+Nh" and a tab, the tab has three characters before it, so three spaces precede
  // the caret. In the quote case it stands after all six characters, where the closing quote is
  // missing.
  const Invalid invalid[] = {
      {"", {142949813, unable}},
      {"a/foo@h", {142949813, unable}},
      {"a@b@c", {142949813, unable}},
      {"h:70000", {142949813, unable}},
      {"h/file", {142949813, unable}},
      // Further words would be dropped and the handle would name another node.
      {"vs x@h", {142949813, unable}},
      {"h -N", {142949813, unable}},
      {"h +Mx", {142949813, unable}},
      {"h\t", {142949813,
               "bfst2_handle_create_remote_string() failed: +Nh?\n   ^\nNon-printable character in command line.\n"}},
      {"h \"x", {142949813,
                 "bfst2_handle_create_remote_string() failed: +Nh \"x\n      ^\nMissing closing double quote.\n"}},
  };
  for (const Invalid& c : invalid) {
    _bfst2_handle_t* handle = nullptr;
    EXPECT_EQ(call([&](char** t) { return bfst2_handle_create_remote_string(c.node, 0, 0, &handle, t); }),
              c.expected)
        << c.node;
    // A refused text leaves the output null, so there is no handle to destroy.
    EXPECT_EQ(handle, nullptr);
  }
  // Certificate texts that the TLS method cannot use fail the creation: too
  // few files (invalid argument), a file the TLS layer cannot read (its code).
  const std::pair<std::string, bfst2_error_t> certificates[] = {
      {"vs/TLS-SHA256-AES256:a:b@h", 142949813},
      {"vs/TLS-SHA256-AES256@h", 142949813},
      {"vs/TLS-SHA256-AES256:" + pki.ca + ":/nonexistent.pem:" + pki.client_key + "@h", 8107160},
  };
  for (const auto& [text, code] : certificates) {
    _bfst2_handle_t* handle = nullptr;
    const std::string& node = text;  // clang 14 lambdas cannot capture structured bindings
    Outcome got = call([&](char** t) { return bfst2_handle_create_remote_string(node.c_str(), 0, 0, &handle, t); });
    EXPECT_EQ(got.code, code) << node << " " << got;
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix and nothing else.
    EXPECT_EQ(got.text.rfind("bfst2_handle_create_remote_string() failed: ", 0), 0u) << got;
    EXPECT_EQ(handle, nullptr);
  }
  _bfst2_handle_t* handle = nullptr;
  // A null node is reported by its parameter name, whereas the empty text above gets the general
  // message; callers can tell the two apart.
  Outcome null_node = call([&](char** t) { return bfst2_handle_create_remote_string(nullptr, 0, 0, &handle, t); });
  EXPECT_EQ(null_node, (Outcome{142949813, "bfst2_handle_create_remote_string() failed: Parameter \"node\" is NULL."}));

  // A handle made from a node text really reaches its server.
  std::string node = "ost/SHA-AES:pw@127.0.0.1:" + std::to_string(server_->port());
  ASSERT_EQ(call([&](char** t) { return bfst2_handle_create_remote_string(node.c_str(), 0, 0, &handle, t); }).code,
            0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_connect(handle, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(call([&](char** t) { return bfst2_disconnect(handle, 0, t); }).code, 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(handle, 0, t); }).code, 0u);
}
