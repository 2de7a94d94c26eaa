#include "lib_brisvane_c/bv_secure_socket.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"

namespace {

class SecureSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
};

TEST_F(SecureSocketTest, VersionTextIsRecorded) {
  EXPECT_NE(std::string(bv_secure_socket_version()).find("OpenSSL"), std::string::npos);
  EXPECT_BV_ASSERT(bv_secure_socket_initialise(),
                   "bv_secure_socket_initialise() called twice without finalising.");
  bv_secure_socket_finalise();
  EXPECT_STREQ(bv_secure_socket_version(), "");
  bv_secure_socket_initialise();  // allowed again after finalising
  EXPECT_NE(std::string(bv_secure_socket_version()).find("OpenSSL"), std::string::npos);
}

}  // namespace
