// The daemon's kind of data connection to a real ombrind through the
// blob-store interface, for end-to-end tests: the wait for the service, a
// credential and a handle freed together, and a session started on the
// handle.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/pgn_data_password.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_test_util.h"

namespace vvtest {

// Waits (10 s at most) until the blob-store service on host accepts
// connections.
inline bool service_up(const std::string& host) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1062);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A credential and a handle of the daemon's kind, not yet connected;
// freed by the destructor (which disconnects a connected handle first).
class DataConnection {
 public:
  // A password credential: by default the password the daemon derives for
  // the method (what ombrind's fixture gives its virtual servers).
  DataConnection(const std::string& host, uint32_t method, const char* vserver, const char* password = nullptr) {
    char cut[64];
    size_t bytes = method == BFST2_SECURITY_METHOD_SHA256_AES256 || method == BFST2_SECURITY_METHOD_SHA256_NONE ? 32 : 8;
    pgn_data_connection_password_for(bytes, cut, sizeof cut);
    EXPECT_EQ(bfst2test::call([&](char** t) {
                return bfst2_credential_create_password(method, password ? password : cut, 0, &credential, t);
              }).code,
              0u);
    create(host, vserver);
  }
  // A TLS credential from tls_dir's cacert.pem, cert.pem and key.pem, on
  // virtual server "ost".
  DataConnection(const std::string& host, const std::string& tls_dir) {
    bfst2test::Outcome made = bfst2test::call([&](char** t) {
      return bfst2_credential_create_certificate_files(
          BFST2_SECURITY_METHOD_TLS_SHA256_AES256, BFST2_CERTIFICATE_FORMAT_FILES, (tls_dir + "/cacert.pem").c_str(),
          (tls_dir + "/cert.pem").c_str(), (tls_dir + "/key.pem").c_str(), nullptr, 0, &credential, t);
    });
    EXPECT_EQ(made.code, 0u) << made.text;
    create(host, "ost");
  }
  ~DataConnection() {
    int32_t state = 0;
    char* t = nullptr;
    if (handle && bfst2_handle_get_state(handle, &state, 0, &t) == 0 && state != 0)
      (void)bfst2test::call([&](char** x) { return bfst2_disconnect(handle, 0, x); });
    if (handle) {
      EXPECT_EQ(bfst2test::call([&](char** x) { return bfst2_handle_destroy(handle, 0, x); }).code, 0u);
    }
    if (credential) {
      EXPECT_EQ(bfst2test::call([&](char** x) { return bfst2_credential_destroy(credential, 0, x); }).code, 0u);
    }
  }
  DataConnection(const DataConnection&) = delete;
  DataConnection& operator=(const DataConnection&) = delete;

  int32_t state() {
    int32_t s = -1;
    char* t = nullptr;
    EXPECT_EQ(bfst2_handle_get_state(handle, &s, 0, &t), 0u);
    return s;
  }
  bfst2test::Outcome connect() {
    return bfst2test::call([&](char** t) { return bfst2_connect(handle, 0, t); });
  }

  _bfst2_credential_t* credential = nullptr;
  _bfst2_handle_t* handle = nullptr;

 private:
  void create(const std::string& host, const char* vserver) {
    EXPECT_EQ(bfst2test::call([&](char** t) {
                return bfst2_handle_create_remote_with_credential(host.c_str(), 1062, 0, vserver, credential, 0,
                                                                  &handle, t);
              }).code,
              0u);
  }
};

// Opens a connected handle, creates and starts a session on it and reads
// the width of its tags: {0, ""}, or the outcome of the first call that
// failed or said anything. *session is set once created; the caller
// finishes and destroys it.
inline bfst2test::Outcome start_session(_bfst2_handle_t* handle, _bfst2_session_t** session, uint32_t* width) {
  const bfst2test::Outcome ok{0, ""};
  bfst2test::Outcome o = bfst2test::call([&](char** t) { return bfst2_open(handle, 0, t); });
  if (o == ok) o = bfst2test::call([&](char** t) { return bfst2_session_create(handle, 0, session, t); });
  if (o == ok) o = bfst2test::call([&](char** t) { return bfst2_session_start(*session, 0, t); });
  if (o == ok) o = bfst2test::call([&](char** t) { return bfst2_get_tag_length(handle, width, t); });
  return o;
}

}  // namespace vvtest
