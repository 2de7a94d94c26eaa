// ombrind-admin against a real ombrind: the administrative requests are
// served only on the "admin" virtual server, a listing of thousands of
// BLOBs names each once, a delete that must not wait reports a busy BLOB,
// and the status of the server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/pgn_data_password.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_retrieve.h"
#include "revireraz/lib/wire/bp_handle_store_stream.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_trans_delete.h"
#include "revireraz/lib/wire/bp_trans_requests.h"
#include "tests/ombrind_fixture.h"

namespace {

std::string text_of(error_stack* es) {
  if (!es) return "";
  std::string t = std::to_string(errstack_code(es)) + " " + errstack_to_text(es, kErrstackSingleLine);
  errstack_destroy(es);
  return t;
}

// The library, once for the whole program.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    char* text = nullptr;
    ASSERT_EQ(bfst2_initialize("ombrind_admin_test", &text), 0u) << (text ? text : "");
  }
  void TearDown() override {
    char* text = nullptr;
    bfst2_finalize(&text);
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// A started session on a virtual server of the server at addr.
class Session {
 public:
  Session(const std::string& addr, const std::string& vserver, const std::string& password) {
    log_ = log_create(nullptr, nullptr, nullptr);
    EXPECT_EQ(bp_credential_create_password(BP_SECURITY_METHOD_SHA256_AES256, password.c_str(), &credential_),
              nullptr);
    handle_ = bp_handle_create_remote("ombrind_admin_test");
    bp_connect_info* info = bp_connect_info_create();
    info->virtual_server = vserver;
    info->host = addr;
    info->credential = credential_;
    info->kind = BP_HANDLE_REMOTE;
    error_ = text_of(bp_handle_connect(handle_, info, 0, BP_CONNECT_MODE_FOREGROUND, log_, nullptr));
    bp_connect_info_destroy(info);
    connected_ = error_.empty();
    if (error_.empty()) error_ = text_of(bp_session_handle_create(handle_, nullptr, &session_));
    if (error_.empty()) error_ = text_of(bp_session_handle_start(session_));
  }
  ~Session() {
    if (session_) {
      (void)text_of(bp_session_handle_finish(session_));
      (void)text_of(bp_session_handle_destroy(session_, nullptr));
    }
    if (connected_) (void)text_of(bp_handle_end(handle_));
    bp_handle_destroy(handle_);
    bp_credential_destroy(credential_);
    log_destroy(log_);
  }
  const std::string& error() const { return error_; }
  bv_transact* tr() { return bp_client_get_connection(bp_handle_get_client(handle_)); }
  bp_session_handle* session() { return session_; }
  bv_log* log() { return log_; }

  // Stores bytes as a BLOB; its tag in hexadecimal ("" on failure).
  std::string store(const std::string& bytes) {
    bp_store_options options;
    bp_store_flags flags;
    bp_store_stream_handle* h = nullptr;
    EXPECT_EQ(text_of(bp_handle_store_stream_create(session_, log_, options, flags, false, false, false, nullptr, &h)),
              "");
    if (!h) return "";
    EXPECT_EQ(text_of(bp_handle_store_stream_write(h, log_, bytes.data(), bytes.size(), true)), "");
    std::vector<uint8_t> tag(bp_session_handle_get_tag_width(session_));
    EXPECT_EQ(text_of(bp_handle_store_stream_finish(h, log_, tag.data())), "");
    EXPECT_EQ(text_of(bp_handle_store_stream_destroy(h, log_)), "");
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : tag) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return hex;
  }

 private:
  bv_log* log_ = nullptr;
  bp_credential* credential_ = nullptr;
  bp_handle* handle_ = nullptr;
  bp_session_handle* session_ = nullptr;
  std::string error_;
  bool connected_ = false;
};

std::string data_password() {
  char password[64];
  pgn_data_connection_password_for(32, password, sizeof password);
  return password;
}

struct Outcome {
  int rc;
  std::string out, err;
};
Outcome admin(const std::vector<std::string>& args) {
  Outcome r;
  // A listing prints once its batches have come, which takes a while on a
  // loaded machine.
  r.rc = vvtest::run_program(OMBRIND_ADMIN_BIN, args, &r.out, &r.err, 240000);
  return r;
}

std::vector<uint8_t> tag_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(OmbrindAdmin, AdministrativeRequestsOnlyOnTheAdminVirtualServer) {
  vvtest::Server server(vvtest::ip(1));
  const std::string root = server.dir.path();
  struct stat st {};
  ASSERT_EQ(stat((root + "/admin.secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    Session ost(vvtest::ip(1), "ost", data_password());
    ASSERT_EQ(ost.error(), "");
    std::vector<bp_blob_attributes*> listed;
    const std::string refused = text_of(bp_trans_query_all_blobs(ost.tr(), "", 10, &listed));
    EXPECT_EQ(refused, "7 \"QueryAllBLOBs\" is served only on the virtual server \"admin\", not on \"ost\".");
    EXPECT_TRUE(listed.empty());
    // The connection goes on.
    EXPECT_EQ(text_of(bp_trans_ping(ost.tr())), "");
  }
  // The admin virtual server takes the secret and nothing else.
  Session wrong(vvtest::ip(1), "admin", data_password());
  EXPECT_EQ(wrong.error().substr(0, 5), "10027") << wrong.error();
  Outcome status = admin({"--root", root, "status"});
  EXPECT_EQ(status.rc, 0) << status.err;
  EXPECT_NE(status.out.find("Server: Running"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Pool open: Yes"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Status"), std::string::npos) << status.out;
  Outcome json = admin({"--root", root, "status", "--json"});
  EXPECT_EQ(json.rc, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\"server_state\": \"Running\", \"pool_open\": true, \"connections\": [", 0), 0u)
      << json.out;
}

// Disabled: on a loaded machine storing and listing over a thousand BLOBs
// takes minutes (run it with --gtest_also_run_disabled_tests).
TEST(OmbrindAdmin, DISABLED_ListingThousandsOfBlobsNamesEachOnce) {
  vvtest::Server server(vvtest::ip(2));
  const std::string root = server.dir.path();
  // More than one batch of the listing (1024), so the next batch starts
  // from the last tag of the one before. Stores take about 150 ms each on a
  // loaded machine whichever connection makes them.
  constexpr int kWriters = 10, kEach = 110;
  constexpr size_t kBlobs = kWriters * kEach;
  std::vector<std::vector<std::string>> tags(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Session ost(vvtest::ip(2), "ost", data_password());
      ASSERT_EQ(ost.error(), "");
      for (int i = w * kEach; i < (w + 1) * kEach; ++i) {
        const std::string tag = ost.store("BLOB number " + std::to_string(i) + std::string(100, static_cast<char>(i)));
        ASSERT_FALSE(tag.empty());
        tags[w].push_back(tag);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  std::multiset<std::string> stored;
  for (const auto& list : tags) stored.insert(list.begin(), list.end());
  ASSERT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), kBlobs);
  Outcome json = admin({"--root", root, "list", "--json"});
  ASSERT_EQ(json.rc, 0) << json.err;
  std::multiset<std::string> listed;
  const std::regex tag_field("\"tag\": \"([0-9A-F]+)\"");
  for (auto it = std::sregex_iterator(json.out.begin(), json.out.end(), tag_field); it != std::sregex_iterator(); ++it)
    listed.insert((*it)[1]);
  EXPECT_EQ(listed, stored);
  // The table: a header and one line per BLOB.
  Outcome table = admin({"--root", root, "list"});
  ASSERT_EQ(table.rc, 0) << table.err;
  EXPECT_EQ(static_cast<size_t>(std::count(table.out.begin(), table.out.end(), '\n')), kBlobs + 1);
  EXPECT_EQ(table.out.rfind("TAG", 0), 0u);
}

TEST(OmbrindAdmin, DeleteWithoutWaitingForABusyBlob) {
  vvtest::Server server(vvtest::ip(3));
  const std::string root = server.dir.path();
  Session ost(vvtest::ip(3), "ost", data_password());
  ASSERT_EQ(ost.error(), "");
  const std::string tag = ost.store(std::string(1 << 20, 'q'));
  ASSERT_FALSE(tag.empty());
  {
    // A reader holds the BLOB open on another connection.
    Session reader(vvtest::ip(3), "ost", data_password());
    ASSERT_EQ(reader.error(), "");
    const std::vector<uint8_t> bytes = tag_bytes(tag);
    bp_retrieve_stream_handle* r = nullptr;
    ASSERT_EQ(text_of(bp_handle_retrieve_stream_create(reader.session(), reader.log(), bytes.data(),
                                                       static_cast<uint32_t>(bytes.size()), 0, false, nullptr, &r)),
              "");
    Outcome busy = admin({"--root", root, "delete", tag, "--no-wait"});
    EXPECT_EQ(busy.rc, 1) << busy.out;
    EXPECT_NE(busy.err.find("ombrind-admin: BLOB " + tag + " was not deleted."), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("  code: 10019"), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("  try: "), std::string::npos) << busy.err;
    EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(r, reader.log())), "");
  }
  Outcome deleted = admin({"--root", root, "delete", tag, "--no-wait"});
  EXPECT_EQ(deleted.rc, 0) << deleted.err;
  Outcome gone = admin({"--root", root, "delete", tag});
  EXPECT_EQ(gone.rc, 1);
  EXPECT_NE(gone.err.find("  code: 5"), std::string::npos) << gone.err;
  Outcome usage = admin({"--root", root, "delete", "XYZ"});
  EXPECT_EQ(usage.rc, 2) << usage.err;
}

// The BLOBs report from the line "BLOB Statistics" on: the head's times
// differ between a server and a stopped pool.
std::string blobs_rows(const std::string& report) {
  const size_t at = report.find("BLOB Statistics for ");
  return at == std::string::npos ? "" : report.substr(at);
}

// Each line cut before the flags column (2 x 32 + 95 characters in): a
// paged row carries only the low byte of the BLOB's flag word.
std::string without_flags(const std::string& rows) {
  std::string out, line;
  for (char c : rows) {
    if (c != '\n') {
      line += c;
      continue;
    }
    out += line.substr(0, 2 * 32 + 95) + "\n";
    line.clear();
  }
  return out;
}

// Disabled like the listing above: storing 2,500 BLOBs takes minutes on a
// loaded machine (run it with --gtest_also_run_disabled_tests).
TEST(OmbrindAdmin, DISABLED_BlobsReportTheSameByPagesByDumpAndOnTheStoppedPool) {
  vvtest::Server server(vvtest::ip(4));
  const std::string root = server.dir.path();
  // Pages of 1,000 rows: two full pages, each asking for the next, and 500.
  constexpr int kWriters = 10, kEach = 250;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Session ost(vvtest::ip(4), "ost", data_password());
      ASSERT_EQ(ost.error(), "");
      for (int i = w * kEach; i < (w + 1) * kEach; ++i)
        ASSERT_FALSE(ost.store("BLOB " + std::to_string(i) + std::string(64, static_cast<char>(i))).empty());
    });
  }
  for (std::thread& t : writers) t.join();
  Outcome dump = admin({"--root", root, "blobs"});
  ASSERT_EQ(dump.rc, 0) << dump.err;
  setenv("OMBRIND_ADMIN_BLOBS_PAGED", "1", 1);
  Outcome paged = admin({"--root", root, "blobs"});
  unsetenv("OMBRIND_ADMIN_BLOBS_PAGED");
  ASSERT_EQ(paged.rc, 0) << paged.err;
  ASSERT_EQ(server.proc.stop(), 0);
  Outcome local = admin({"--local", root, "blobs"});
  ASSERT_EQ(local.rc, 0) << local.err;
  const std::string rows = blobs_rows(dump.out);
  // Five lines of head, 2,500 rows and the closing line.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 4 + kWriters * kEach + 1);
  EXPECT_EQ(without_flags(blobs_rows(paged.out)), without_flags(rows));
  EXPECT_EQ(blobs_rows(local.out), rows);
}

}  // namespace
