// The blob-store server loop over loopback with the stand-in of the pool
// lines: the road from the greeting to SelectDifference, Open's settings,
// the session bracket and the queries, Close of a pool still in use, two
// clients sharing a pool, order errors, unknown words and requests this
// server does not serve (also run under ThreadSanitizer).
#include "revireraz/lib/wire/bp_server.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_compress_set.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/linemac.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/server.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_bnp4_client.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_server_access.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans_authenticate.h"
#include "revireraz/lib/wire/bp_trans_greet.h"
#include "revireraz/lib/wire/bp_trans_hello.h"
#include "revireraz/lib/wire/bp_trans_requests.h"
#include "revireraz/lib/wire/bp_trans_select.h"
#include "revireraz/lib/wire/bp_trans_report.h"
#include "revireraz/lib/wire/bp_trans_server_set.h"
#include "revireraz/lib/wire/bp_trans_status.h"
#include "revireraz/lib/wire/wire_test_util.h"
#include "tests/fakes/pool_double.h"

namespace {

using bpwire::be4;
using bpwire::channel_text;
using bpwire::take_failure;

using bpwire::kConfig;

// A server context over the configuration; connections are served on
// threads of the test.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  void SetUp() override {
    char dir[] = "/tmp/bp_server_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/config";
    std::ofstream(path) << kConfig;
    chmod(path.c_str(), 0600);
    linemac* macros = lm_create();
    ASSERT_EQ(bp_config_load(path.c_str(), macros, &config_), nullptr);
    lm_destroy(macros);
    (void)std::system((std::string("rm -rf ") + dir).c_str());
    vvtest::pool_double_reset();
    vvtest::pool_double_install();
    frame_ = server_create();
    context_ = bp_server_context_create(config_, log_.get(), nullptr);
    bp_server_frame_attach(frame_, context_);
  }
  void TearDown() override {
    bp_server_context_destroy(context_);
    server_destroy(frame_);
    bp_config_destroy(config_);
    vvtest::pool_double_uninstall();
  }

  bpwire::CapturedLog log_;
  bp_config_t* config_ = nullptr;
  bv_server* frame_ = nullptr;
  bp_server_context* context_ = nullptr;
};

// One client connection served by bp_server_connection on a thread.
class Client {
 public:
  explicit Client(bv_server* frame, bv_log* log, bool admit = false)
      : pair_(std::make_unique<bv::trtest::StreamPair>()) {
    // As the server frame does before it starts a client thread.
    if (admit) admitted = frame->admit(frame, pair_->server);
    thread_ = std::thread([this, frame, log] {
      bp_server_connection(frame, pair_->server, log);
      // As the server frame does when the connection function returns.
      cs_destroy(pair_->server);
      pair_->server = nullptr;
    });
  }
  ~Client() { hang_up(); }
  // The greeting and Hello.
  int32_t hello() {
    if (error_stack* es = bp_trans_greet(pair_->client)) return bpwire::take_failure(es).code;
    tr = tr_create(pair_->client);
    std::string version, address;
    bp_server_features* features = nullptr;
    error_stack* es = bp_trans_hello(tr, nullptr, &version, &features, &address);
    if (features) bp_server_features_destroy(features);
    return bpwire::take_failure(es).code;
  }
  // Greeting to SelectDifference; the first failure's code (0 success).
  int32_t connect(const char* vserver = "ost", const char* password = "pw") {
    if (int32_t code = hello()) return code;
    std::string offer;
    error_stack* es = bp_trans_select_server(tr, "localhost", vserver);
    bp_credential* cred = nullptr;
    if (!es) es = bp_credential_create_password(4, password, &cred);
    if (!es) es = bp_trans_authenticate(tr, cred);
    if (cred) bp_credential_destroy(cred);
    uint32_t compression = 0;
    if (!es) es = bp_trans_select_compression(tr, &offer, &compression);
    int32_t bnp = 0;
    if (!es) es = bp_trans_select_difference(tr, &offer, &bnp, 4);
    return bpwire::take_failure(es).code;
  }
  bv_client_server* server_stream() { return pair_->server; }
  // Waits for the server's side to end (it must end by itself), after
  // the parcels the client still holds have left.
  void join() {
    if (!thread_.joinable()) return;
    if (tr) errstack_discard(tr_push_e(tr));
    thread_.join();
  }
  // The client goes away; the server's side then ends.
  void hang_up() {
    if (tr) tr_destroy(tr);
    tr = nullptr;
    if (pair_->client) cs_destroy(pair_->client);
    pair_->client = nullptr;
    join();
  }
  bv_transact* tr = nullptr;
  bool admitted = false;

 private:
  std::unique_ptr<bv::trtest::StreamPair> pair_;
  std::thread thread_;
};

bpwire::Failure open_pool(bv_transact* tr, bp_settings_t* settings = nullptr, std::string* root = nullptr,
                          uint64_t* compression = nullptr, int64_t* count = nullptr) {
  bp_settings_t* own = settings ? settings : bp_settings_create();
  std::string r;
  uint64_t c = 0;
  int64_t n = 0;
  auto f = take_failure(bp_trans_open(tr, BP_OPEN_WORD_BACKGROUND, own, &n, &c, &r));
  if (root) *root = r;
  if (compression) *compression = c;
  if (count) *count = n;
  if (!settings) bp_settings_destroy(own);
  return f;
}

std::string observed(bv_observe_t* o, const char* description) {
  bv_observe_data_t d{};
  bv_observe_get_value(o, description, 0, &d);
  return d.value;
}

// A connection's observations and a store's statistics are rows that a
// later value replaces: one connection serves any number of transactions,
// and a row added for each made its list grow without end.
TEST_F(ServerTest, ObservationsOfAConnectionAreReplacedNotAddedAgain) {
  Client c(frame_, log_.get());
  ASSERT_EQ(c.hello(), 0);
  bv_observe_t* o = tr_get_observe(c.tr);
  const uint32_t before = bv_observe_count(o);
  for (const char* type : {"Open", "Store", "Retrieve", "Close"})
    bp_server_observe_connection(c.tr, "Server Transaction Type", type);
  bp_server_observe_connection(c.tr, "Virtual Server ID", "ost");
  bp_server_observe_connection(c.tr, "Virtual Server ID", "Unavailable");
  EXPECT_EQ(bv_observe_count(o), before + 2);
  EXPECT_EQ(observed(o, "Server Transaction Type"), "Close");
  EXPECT_EQ(observed(o, "Virtual Server ID"), "Unavailable");

  bp_statistics_operation_t op;
  bp_statistics_operation_init(&op);
  op.valid = 1;
  for (uint64_t n : {1000, 2000}) {
    op.input_bytes = n;
    op.unique_before = n / 2;
    op.unique_after = n / 4;
    bp_bnp4_observe_operation_statistics(o, &op);
  }
  op.valid = 0;
  bp_bnp4_observe_operation_statistics(o, &op);
  EXPECT_EQ(bv_observe_count(o), before + 2 + 4);
  EXPECT_EQ(observed(o, "Operation stats are valid"), "No");
  EXPECT_EQ(observed(o, "Input bytes"), "2000");
  EXPECT_EQ(observed(o, "Unique bytes post-compression"), "500");
}

// What a connection registers it removes again when it ends; the
// transaction layer's own observations stay.
TEST_F(ServerTest, AConnectionRemovesItsObservations) {
  bv::trtest::StreamPair pair("127.0.0.1", 30000);
  bp_connection* conn = bp_connection_create(pair.server);
  bv_observe_t* o = tr_get_observe(bp_connection_get_transaction(conn));
  const uint32_t before = bv_observe_count(o);
  ASSERT_EQ(take_failure(bp_connection_register_observations(conn)).code, 0);
  bp_server_observe_connection(bp_connection_get_transaction(conn), "Server Transaction Type", "Open");
  EXPECT_EQ(bv_observe_count(o), before + 4);
  ASSERT_EQ(take_failure(bp_connection_deregister_observations(conn)).code, 0);
  EXPECT_EQ(bv_observe_count(o), before);
  EXPECT_EQ(observed(o, "Virtual Server ID"), "Unavailable");
  EXPECT_EQ(observed(o, "Peer"), "Unavailable");
  EXPECT_NE(observed(o, "Transaction Remote Address"), "Unavailable");
  // Again, with nothing left to remove.
  EXPECT_EQ(take_failure(bp_connection_deregister_observations(conn)).code, 0);
  bp_connection_destroy(conn);
}

TEST_F(ServerTest, OpenSessionAndQueries) {
  const std::string tag(16, '\x42');
  vvtest::pool_double_add_blob("/pool-a/", tag, 3, 12345);
  Client client(frame_, log_.get());
  ASSERT_EQ(client.connect(), 0);
  EXPECT_EQ(bp_server_connection_count(context_), 1u);

  bp_settings_t* settings = bp_settings_create();
  std::string root;
  uint64_t compression = 0;
  int64_t count = 0;
  EXPECT_EQ(open_pool(client.tr, settings, &root, &compression, &count).lines, std::vector<std::string>{});
  EXPECT_EQ(bp_settings_get_int(settings, 1), vvtest::kPoolDoubleParser);
  EXPECT_EQ(bp_settings_get_int(settings, 2), vvtest::kPoolDoubleMinimum);
  EXPECT_EQ(bp_settings_get_int(settings, 3), vvtest::kPoolDoubleMean);
  EXPECT_EQ(bp_settings_get_int(settings, 4), vvtest::kPoolDoubleMaximum);
  EXPECT_EQ(bp_settings_get_int(settings, 5), vvtest::kPoolDoubleCompression);
  EXPECT_EQ(bp_settings_get_int(settings, 7), vvtest::kPoolDoubleTag);
  EXPECT_EQ(bp_settings_get_repository_id(settings), vvtest::kPoolDoubleRepository);
  EXPECT_EQ(root, "/pool-a/");
  EXPECT_EQ(compression, bv_compress_set_supported_mask());
  EXPECT_EQ(count, 196);
  bp_settings_destroy(settings);
  EXPECT_EQ(vvtest::pool_double_open_pools(), 1);

  EXPECT_EQ(take_failure(bp_trans_transaction_start(client.tr)).code, 0);
  EXPECT_EQ(vvtest::pool_double_open_transactions(), 1);
  uint32_t references = 0, attributes[4] = {};
  uint64_t length = 0;
  int64_t attribute64 = 0;
  EXPECT_EQ(take_failure(bp_trans_query_blob(client.tr, reinterpret_cast<const uint8_t*>(tag.data()), 16, &references,
                                             &length, attributes, &attribute64))
                .code,
            0);
  EXPECT_EQ(references, 3u);
  EXPECT_EQ(length, 12345u);
  EXPECT_EQ(attributes[3], 4u);
  EXPECT_EQ(attribute64, 64);
  bool exists = false;
  EXPECT_EQ(take_failure(bp_trans_query_blob_length(client.tr, reinterpret_cast<const uint8_t*>(tag.data()), 16,
                                                    &exists, &length))
                .code,
            0);
  EXPECT_TRUE(exists);
  const std::string missing(16, '\x01');
  EXPECT_EQ(take_failure(bp_trans_query_blob(client.tr, reinterpret_cast<const uint8_t*>(missing.data()), 16,
                                             &references, &length, attributes, &attribute64))
                .code,
            5);
  // A tag one byte short is refused before any lookup.
  auto short_tag = take_failure(bp_trans_query_blob_length(client.tr, reinterpret_cast<const uint8_t*>(tag.data()),
                                                           15, &exists, &length));
  EXPECT_EQ(short_tag.code, 10021);
  EXPECT_EQ(short_tag.lines, (std::vector<std::string>{"Internal reference #AE3C3442.", "Error retrieving BLOB tag."}));

  // Close while the session holds the pool: refused, the connection goes on.
  auto busy = take_failure(bp_trans_close(client.tr));
  EXPECT_EQ(busy.code, 10010);  // not allowed while a transaction is started
  EXPECT_EQ(take_failure(bp_trans_transaction_finish(client.tr)).code, 0);
  EXPECT_EQ(vvtest::pool_double_open_transactions(), 0);
  EXPECT_EQ(take_failure(bp_trans_close(client.tr)).code, 0);
  EXPECT_EQ(vvtest::pool_double_open_pools(), 0);
  EXPECT_EQ(take_failure(bp_trans_ping(client.tr)).code, 0);
  EXPECT_EQ(take_failure(bp_trans_end(client.tr)).code, 0);
  client.join();  // the server ended the connection after End
  EXPECT_EQ(config_->vservers->connection_count, 0u);
}

TEST_F(ServerTest, TwoClientsShareAPool) {
  Client a(frame_, log_.get()), b(frame_, log_.get());
  std::thread other([&] { EXPECT_EQ(b.connect(), 0); });
  ASSERT_EQ(a.connect(), 0);
  other.join();
  std::thread starts([&] {
    EXPECT_EQ(take_failure(bp_trans_transaction_start(b.tr)).code, 0);
  });
  EXPECT_EQ(take_failure(bp_trans_transaction_start(a.tr)).code, 0);
  starts.join();
  EXPECT_EQ(vvtest::pool_double_open_pools(), 1);
  EXPECT_EQ(vvtest::pool_double_open_transactions(), 2);
  EXPECT_EQ(config_->vservers->connection_count, 2u);

  EXPECT_EQ(take_failure(bp_trans_transaction_finish(a.tr)).code, 0);
  auto busy = take_failure(bp_trans_close(a.tr));
  EXPECT_EQ(busy.code, 10019);
  EXPECT_EQ(busy.lines,
            std::vector<std::string>{"Unable to close Revireraz \"/pool-a/\" due to active client connections."});
  EXPECT_EQ(take_failure(bp_trans_ping(a.tr)).code, 0);  // the connection goes on
  EXPECT_EQ(vvtest::pool_double_open_pools(), 1);
  EXPECT_EQ(take_failure(bp_trans_transaction_finish(b.tr)).code, 0);
  EXPECT_EQ(take_failure(bp_trans_close(b.tr)).code, 0);
  EXPECT_EQ(vvtest::pool_double_open_pools(), 0);
  a.hang_up();
  b.hang_up();
  EXPECT_EQ(bp_server_connection_count(context_), 0u);
  EXPECT_EQ(config_->vservers->connection_count, 0u);
}

TEST_F(ServerTest, ALeavingClientGivesEverythingBack) {
  Client client(frame_, log_.get());
  ASSERT_EQ(client.connect(), 0);
  EXPECT_EQ(take_failure(bp_trans_transaction_start(client.tr)).code, 0);
  client.hang_up();
  EXPECT_EQ(vvtest::pool_double_open_transactions(), 0);
  EXPECT_EQ(config_->vservers->connection_count, 0u);
  EXPECT_TRUE(log_.has(LOG_SEVERE, "The connection was aborted."));
}

// A request written by hand on the connection's transaction: the reply's
// status code ("" when the server ended the connection instead).
std::string raw_request(bv_transact* tr, const char* word) {
  bpwire::script(tr, {{0, word}}, false, false);
  if (error_stack* es = tr_wait_for_eot_e(tr)) {
    errstack_destroy(es);
    return "";
  }
  std::string status = channel_text(tr, 0);
  std::string text = channel_text(tr, 1);
  EXPECT_EQ(tr_end_e(tr), nullptr);
  return status + text;
}

TEST_F(ServerTest, OrderErrorsAndRefusals) {
  const std::string order = "Invalid transaction order, \"%s\" cannot be called in this sequence.";
  auto order_error = [&](const char* word) {
    char text[200];
    snprintf(text, sizeof text, order.c_str(), word);
    return be4(10010) + text;
  };
  Client client(frame_, log_.get());
  ASSERT_EQ(client.hello(), 0);
  // Open right after Hello: the order error, and the connection goes on.
  EXPECT_EQ(raw_request(client.tr, "Open"), order_error("Open"));
  EXPECT_EQ(raw_request(client.tr, "Ping"), order_error("Ping"));
  EXPECT_EQ(take_failure(bp_trans_select_server(client.tr, "localhost", "ost")).code, 0);
  bp_credential* cred = nullptr;
  ASSERT_EQ(bp_credential_create_password(4, "pw", &cred), nullptr);
  EXPECT_EQ(take_failure(bp_trans_authenticate(client.tr, cred)).code, 0);
  bp_credential_destroy(cred);
  std::string offer;
  uint32_t compression = 0;
  int32_t bnp = 0;
  EXPECT_EQ(take_failure(bp_trans_select_compression(client.tr, &offer, &compression)).code, 0);
  EXPECT_EQ(take_failure(bp_trans_select_difference(client.tr, &offer, &bnp, 0)).code, 0);
  EXPECT_EQ(raw_request(client.tr, "StreamBLOB"), order_error("StreamBLOB"));
  EXPECT_EQ(take_failure(bp_trans_transaction_start(client.tr)).code, 0);
  // Requests this server does not serve: code 7, the connection goes on.
  std::string refused = raw_request(client.tr, "ReportSet");
  EXPECT_EQ(refused.substr(0, 4), be4(7));
  EXPECT_NE(refused.find("This operation is not supported."), std::string::npos) << refused;
  // A pool without BLOB streams refuses StreamBLOB the same way.
  refused = raw_request(client.tr, "StreamBLOB");
  EXPECT_EQ(refused.substr(0, 4), be4(7));
  EXPECT_NE(refused.find("Revireraz feature is not supported."), std::string::npos) << refused;
  // BNP4 is refused with "Cancelled" and no end of transaction: the store
  // client hears 10017, both sides make the channels new, the session goes
  // on. The pull word is answered the same way.
  bp_settings_t* settings = bp_settings_create();
  bp_bnp4_client* bnp4 = nullptr;
  auto cancelled = take_failure(bp_bnp4_client_create(client.tr, settings, 0, 1, false, false, false, 0, nullptr,
                                                      1 << 16, &bnp4));
  bp_settings_destroy(settings);
  EXPECT_EQ(bnp4, nullptr);
  EXPECT_EQ(cancelled.code, 10017);
  EXPECT_EQ(take_failure(bp_trans_ping(client.tr)).code, 0);
  ASSERT_EQ(tr_write_string_eoc_e(client.tr, 0, "BNP4Source"), nullptr);
  EXPECT_EQ(channel_text(client.tr, 0), "Cancelled");
  ASSERT_EQ(bp_bnp4_reset_channels(client.tr), nullptr);
  EXPECT_EQ(take_failure(bp_trans_ping(client.tr)).code, 0);
  // A word no row has ends the connection without a reply.
  EXPECT_EQ(raw_request(client.tr, "Bogus"), "");
  client.join();
  EXPECT_TRUE(log_.contains("Unable to resolve transaction \"Bogus\"."));
  EXPECT_EQ(vvtest::pool_double_open_transactions(), 0);

  // Authenticate out of order has no status channel: the connection ends.
  Client early(frame_, log_.get());
  ASSERT_EQ(early.hello(), 0);
  EXPECT_EQ(raw_request(early.tr, "Authenticate"), "");
  early.join();
}

TEST_F(ServerTest, OpenWithoutAPoolEngine) {
  vvtest::pool_double_uninstall();
  Client client(frame_, log_.get());
  ASSERT_EQ(client.connect(), 0);
  auto refused = open_pool(client.tr);
  EXPECT_EQ(refused.code, 7);
  EXPECT_EQ(refused.lines, std::vector<std::string>{"Revireraz feature is not supported."});
  // The connection is in the pool-open state: TransactionStart is allowed
  // and refused the same way, and the state stays.
  auto start = take_failure(bp_trans_transaction_start(client.tr));
  EXPECT_EQ(start.code, 7);
  EXPECT_EQ(take_failure(bp_trans_close(client.tr)).code, 0);
  EXPECT_EQ(take_failure(bp_trans_end(client.tr)).code, 0);
  client.join();
}

TEST_F(ServerTest, UnauthenticatedConnections) {
  bv_server* frame = server_create();
  bp_server_limits limits;
  limits.auth_deadline_secs = 1;
  limits.unauthenticated_per_peer = 2;
  bp_server_context* context = bp_server_context_create(config_, log_.get(), &limits);
  bp_server_frame_attach(frame, context);
  {
    // Two from one peer are admitted, a third is refused and counted.
    Client quiet(frame, log_.get(), true);
    Client authenticating(frame, log_.get(), true);
    auto refused = std::make_unique<bv::trtest::StreamPair>();
    EXPECT_TRUE(quiet.admitted);
    EXPECT_TRUE(authenticating.admitted);
    EXPECT_FALSE(frame->admit(frame, refused->server));
    EXPECT_EQ(bp_server_peer_refusals(context), 1u);
    EXPECT_TRUE(log_.contains("that have not authenticated."));
    // Authenticating frees the peer's place.
    ASSERT_EQ(authenticating.connect(), 0);
    EXPECT_TRUE(frame->admit(frame, refused->server));
    // The authenticated connection has no deadline any more; the quiet one
    // is ended by its own.
    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(quiet.hello(), 0);
    quiet.join();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(waited, 15.0);
    EXPECT_FALSE(cs_expired(authenticating.server_stream()));
    EXPECT_EQ(take_failure(bp_trans_ping(authenticating.tr)).code, 0);
  }
  bp_server_context_destroy(context);
  server_destroy(frame);
}

TEST_F(ServerTest, AccessSharesSegments) {
  bp_server_access* access = bp_server_access_create(log_.get());
  rope* key = rope_create_from_text("");
  ASSERT_EQ(bv_shared_memory_create("bp_access_test", 4096, 0600, BV_SHM_POSIX, key), nullptr);
  const char* name = rope_data_const(key);
  bv_shared_memory* first = nullptr;
  bv_shared_memory* second = nullptr;
  ASSERT_EQ(bp_server_access_attach_segment(access, name, BV_SHM_POSIX, &first), nullptr);
  ASSERT_EQ(bp_server_access_attach_segment(access, name, BV_SHM_POSIX, &second), nullptr);
  EXPECT_EQ(first, second);  // mapped once
  auto busy = take_failure(bp_server_access_remove_segment(access, name));
  EXPECT_EQ(busy.code, 10019);
  EXPECT_EQ(busy.lines, std::vector<std::string>{"The shared memory segment \"" + std::string(name) +
                                                 "\" is currently in use."});
  bp_server_access_release_segment(access, name);
  EXPECT_EQ(take_failure(bp_server_access_remove_segment(access, name)).code, 10019);
  bp_server_access_release_segment(access, name);
  EXPECT_EQ(take_failure(bp_server_access_remove_segment(access, name)).code, 0);
  auto unknown = take_failure(bp_server_access_remove_segment(access, name));
  EXPECT_EQ(unknown.code, 50005);
  // The segment itself is the creator's to remove.
  bv_shared_memory* own = nullptr;
  ASSERT_EQ(bv_shared_memory_attach(key, BV_SHM_POSIX, BV_SHM_READ_WRITE, &own), nullptr);
  EXPECT_EQ(bv_shared_memory_remove(own), nullptr);
  bv_shared_memory_destroy(own);
  rope_destroy(key);
  // Closing a pool nobody opened is success; releasing one is ignored.
  EXPECT_EQ(bp_server_access_close(access, nullptr, "/nowhere/", nullptr), nullptr);
  bp_server_access_release(access, "/nowhere/");
  bp_server_access_destroy(access);
}

}  // namespace

namespace {

// A server context with these limits, destroyed with it.
struct LimitedServer {
  LimitedServer(bp_config_t* config, bv_log* log, const bp_server_limits& limits)
      : frame(server_create()), context(bp_server_context_create(config, log, &limits)) {
    bp_server_frame_attach(frame, context);
  }
  ~LimitedServer() {
    bp_server_context_destroy(context);
    server_destroy(frame);
  }
  bv_server* frame;
  bp_server_context* context;
};

}  // namespace

// Status shows every connection of the requester's virtual server, the
// requester's own carrying the server's state; while the list is walked
// others connect and leave. A leaving connection is still listed after its
// client hung up, when its transaction has failed and its values cannot be
// refreshed: the requester's answer did fail so (with that connection's
// network error), more often the longer a loaded machine took to end it.
TEST_F(ServerTest, StatusAmidConnects) {
  Client first(frame_, log_.get());
  Client second(frame_, log_.get());
  ASSERT_EQ(first.connect(), 0);
  ASSERT_EQ(second.connect(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> passed{0};
  // Paced, so that on a loaded machine the churn does not starve the
  // requester's own connection.
  std::thread churn([&] {
    while (!stop) {
      Client passing(frame_, log_.get());
      (void)passing.connect();
      passing.hang_up();
      ++passed;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // A failed assertion returns early: the churn still stops and is joined.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, churn};
  // Asked until connections have come and gone meanwhile; the deadline only
  // keeps a churn that makes none from holding the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int i = 0; i < 20 || (passed < 40 && std::chrono::steady_clock::now() < deadline); ++i) {
    std::vector<bp_status_object> objects;
    ASSERT_EQ(take_failure(bp_trans_status(first.tr, &objects)).code, 0) << "request " << i;
    ASSERT_GE(objects.size(), 2u);
    int own = 0;
    for (const bp_status_object& o : objects) {
      const std::string* vserver = bp_status_find(o, "Virtual Server ID");
      ASSERT_NE(vserver, nullptr);
      EXPECT_EQ(*vserver, "ost");
      if (const std::string* state = bp_status_find(o, "Server State")) {
        ++own;
        EXPECT_EQ(*state, "Running");
        EXPECT_EQ(*bp_status_find(o, "Revireraz Open?"), "No");
        EXPECT_EQ(*bp_status_find(o, "Server Transaction Type"), "Status");
      }
    }
    EXPECT_EQ(own, 1);
  }
  EXPECT_GE(passed, 40);
  stop = true;
  churn.join();
  EXPECT_EQ(take_failure(bp_trans_ping(second.tr)).code, 0);
}

// Administrative requests on another virtual server than the one named
// are refused and the connection goes on; Terminate is served only to a
// peer on the server's own address (decided by the check's seam here: on
// loopback every peer has that address).
TEST_F(ServerTest, AdminRowsAndLocalOnlyRows) {
  {
    bp_server_limits limits;
    limits.admin_vserver = "admin";
    LimitedServer server(config_, log_.get(), limits);
    Client client(server.frame, log_.get());
    ASSERT_EQ(client.connect(), 0);
    std::vector<bp_status_object> objects;
    auto refused = take_failure(bp_trans_status(client.tr, &objects));
    EXPECT_EQ(refused.code, 7);
    EXPECT_EQ(refused.lines,
              std::vector<std::string>{"\"Status\" is served only on the virtual server \"admin\", not on \"ost\"."});
    EXPECT_EQ(take_failure(bp_trans_failure_unset(client.tr)).code, 7);
    EXPECT_EQ(take_failure(bp_trans_ping(client.tr)).code, 0);
  }
  {
    bp_server_limits limits;
    limits.peer_is_local = [](bv_client_server*) { return false; };
    LimitedServer server(config_, log_.get(), limits);
    // Each refusal ends its connection.
    const std::vector<std::function<error_stack*(bv_transact*)>> local_only = {
        [](bv_transact* tr) { return bp_trans_terminate(tr, 0); },
        [](bv_transact* tr) { return bp_trans_failure_set(tr, "x"); },
        [](bv_transact* tr) { return bp_trans_failure_unset(tr); },
        [](bv_transact* tr) { return bp_trans_server_set(tr, "LogFileSeverity=Debug", ""); },
        [](bv_transact* tr) { return bp_trans_server_reopen_logs(tr); },
    };
    for (size_t i = 0; i < local_only.size(); ++i) {
      SCOPED_TRACE(i);
      Client client(server.frame, log_.get());
      ASSERT_EQ(client.connect(), 0);
      EXPECT_EQ(take_failure(local_only[i](client.tr)).code, 10024);
      client.join();  // the connection ended
    }
    // ServerGet only reads: any peer of the virtual server may ask.
    Client client(server.frame, log_.get());
    ASSERT_EQ(client.connect(), 0);
    std::string text;
    EXPECT_EQ(take_failure(bp_trans_server_get(client.tr, &text, false)).code, 0);
  }
  // ConnectionsReport: an admin row, served only to a local peer; it
  // counts the requester's own connection.
  auto connections = [](bv_server* frame, bv_log* log, std::vector<bp_vserver_count_t>* entries) {
    Client client(frame, log);
    EXPECT_EQ(client.connect(), 0);
    EXPECT_EQ(open_pool(client.tr).code, 0);
    EXPECT_EQ(take_failure(bp_trans_transaction_start(client.tr)).code, 0);
    uint32_t time = 0;
    const int32_t code = take_failure(bp_trans_report_connections_request(client.tr, &time, entries)).code;
    EXPECT_TRUE(code != 0 || time != 0);
    return code;
  };
  {
    bp_server_limits limits;
    limits.admin_vserver = "admin";
    LimitedServer server(config_, log_.get(), limits);
    std::vector<bp_vserver_count_t> entries;
    EXPECT_EQ(connections(server.frame, log_.get(), &entries), 7);
    EXPECT_TRUE(entries.empty());
  }
  {
    bp_server_limits limits;
    limits.peer_is_local = [](bv_client_server*) { return false; };
    LimitedServer server(config_, log_.get(), limits);
    std::vector<bp_vserver_count_t> entries;
    EXPECT_EQ(connections(server.frame, log_.get(), &entries), 10024);
  }
  {
    std::vector<bp_vserver_count_t> entries;
    EXPECT_EQ(connections(frame_, log_.get(), &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(rope_data_const(entries[0].id), "ost");
    EXPECT_EQ(entries[0].count, 1u);
    bp_report_connections_clear(&entries);
  }
  {
    Client client(frame_, log_.get());
    Client other(frame_, log_.get());
    ASSERT_EQ(client.connect(), 0);
    ASSERT_EQ(other.connect(), 0);
    auto missing = take_failure(bp_trans_terminate(client.tr, 999));
    EXPECT_EQ(missing.code, 8);
    EXPECT_EQ(missing.lines, std::vector<std::string>{"Connection identifier [999] not found."});
    EXPECT_EQ(take_failure(bp_trans_terminate(client.tr, 0)).code, 0);
    EXPECT_TRUE(log_.contains("All connections have been sent a terminate signal."));
    // The requester's own connection goes on.
    EXPECT_EQ(take_failure(bp_trans_ping(client.tr)).code, 0);
  }
}

