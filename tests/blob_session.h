// A blob-store session on a real ombrind for end-to-end tests: the library
// started once per program, a password credential, a connected handle with
// a started session, and BLOBs stored and read through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/pgn_data_password.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_admin.h"
#include "revireraz/lib/wire/bp_handle_retrieve.h"
#include "revireraz/lib/wire/bp_handle_store_stream.h"
#include "revireraz/lib/wire/bp_store_flags.h"

namespace blob_session {

// "" for no error, else its code and its text on one line (destroys it).
inline std::string text_of(error_stack* es) {
  if (!es) return "";
  std::string t = std::to_string(errstack_code(es)) + " " + errstack_to_text(es, kErrstackSingleLine);
  errstack_destroy(es);
  return t;
}

// The password the daemon's data connections use (what ombrind's fixture
// gives its "ost" virtual server).
inline std::string data_password() {
  char password[64];
  pgn_data_connection_password_for(32, password, sizeof password);
  return password;
}

// The library, once for the whole program: a test program adds
// ::testing::AddGlobalTestEnvironment(new blob_session::Library("name")).
class Library : public ::testing::Environment {
 public:
  explicit Library(const char* program) : program_(program) {}
  void SetUp() override {
    char* text = nullptr;
    ASSERT_EQ(bfst2_initialize(program_, &text), 0u) << (text ? text : "");
  }
  void TearDown() override {
    char* text = nullptr;
    bfst2_finalize(&text);
  }

 private:
  const char* program_;
};

// A started session on a virtual server of the server at addr.
class Session {
 public:
  explicit Session(const std::string& addr, const std::string& vserver = "ost", std::string password = "") {
    if (password.empty()) password = data_password();
    log_ = log_create(nullptr, nullptr, nullptr);
    EXPECT_EQ(bp_credential_create_password(BP_SECURITY_METHOD_SHA256_AES256, password.c_str(), &credential_),
              nullptr);
    handle_ = bp_handle_create_remote("blob_session");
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
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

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
    return bp_tag_to_hex(tag);
  }

  // The BLOB's bytes; "missing" when it cannot be opened.
  std::string read(const std::string& hex) {
    std::vector<uint8_t> tag;
    if (!bp_tag_from_hex(hex, bp_session_handle_get_tag_width(session_), &tag)) return "bad tag";
    bp_retrieve_stream_handle* r = nullptr;
    if (!text_of(bp_handle_retrieve_stream_create(session_, log_, tag.data(), static_cast<uint32_t>(tag.size()), 0,
                                                  false, nullptr, &r))
             .empty())
      return "missing";
    std::string out(bp_handle_retrieve_stream_get_length(r), '\0');
    uint64_t done = 0;
    while (done < out.size()) {
      uint64_t got = 0;
      EXPECT_EQ(text_of(bp_handle_retrieve_stream_read(r, log_, out.data() + done, out.size() - done, &got)), "");
      if (got == 0) break;
      done += got;
    }
    EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(r, log_)), "");
    return out;
  }

 private:
  bv_log* log_ = nullptr;
  bp_credential* credential_ = nullptr;
  bp_handle* handle_ = nullptr;
  bp_session_handle* session_ = nullptr;
  std::string error_;
  bool connected_ = false;
};

}  // namespace blob_session
