/*
 * Tests credentials through their public functions: parsing of names, creation from text, reading
 * back, and the assertions that guard against misuse. The table-driven tests create a credential,
 * compare the getters with the expected row, convert it back to text and destroy it. Codes and
 * formats are written as plain numbers, so changing a constant in the header makes a test fail.
 */
#include "revireraz/lib/wire/bp_credential.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::take_failure;

// gtest runs the static set-up once, before the first test of the suite, so the tests share one
// initialised network test environment.
class CredentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
};

// Rows with code 0 carry no name and check parsing only, because asking for the name of code 0
// fires an assertion.
TEST_F(CredentialTest, MethodNamesAndNumbers) {
  struct Case {
    const char* typed;
    uint32_t code;
    const char* name;  // the table's spelling
  };
  const Case cases[] = {
      {"None", 1, "None"},
      {"none", 1, "None"},
      {"sha-aes", 4, "SHA-AES"},
      {"SHA-None", 5, "SHA-None"},
      {"Sha256-Aes256", 6, "SHA256-AES256"},
      {"SHA256-NONE", 7, "SHA256-None"},
      {"tls-sha256-aes256", 8, "TLS-SHA256-AES256"},
      {"SHA256", 0, nullptr},
      {"", 0, nullptr},
      {"SHA-AES ", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(bp_security_method_parse(c.typed), c.code);
    if (c.name) {
      EXPECT_STREQ(bp_security_method_name(c.code), c.name);
    }
  }
  // While the trap is in scope a failed assertion arrives as a BvAssertFired exception, which the
  // test can catch and inspect.
  AssertTrap trap;
  // 0 is the unknown method, 2 and 3 are the retired codes, and 9 lies just past the highest code
  // in use.
  for (uint32_t retired : {0u, 2u, 3u, 9u}) {
    try {
      bp_security_method_name(retired);
      // Reached only when no assertion fired, which is the failure here.
      ADD_FAILURE() << retired;
    } catch (const BvAssertFired& fired) {
      EXPECT_NE(fired.text.find("Bad security method."), std::string::npos);
    }
  }
}

TEST_F(CredentialTest, FromTextChoosesTheKind) {
  struct Case {
    const char* method;
    const char* text;
    int32_t code;        // 0: made
    const char* failure;  // its line
    uint32_t made_method;
    const char* password;  // null: none held
  };
  // An empty name works only with an empty text. The same text "secret" fails with a different
  // message for "NONE" than for "", since the first name is known and the second is not. "x:y"
  // shows that password methods do not split at colons.
  const Case cases[] = {
      {"none", "", 0, nullptr, 1, ""},
      {"NONE", "secret", 8, "Security method does not take a password.", 0, nullptr},
      {"", "", 0, nullptr, 1, ""},
      {"", "secret", 8, "Invalid security method.", 0, nullptr},
      {"Bogus", "", 8, "Invalid security method.", 0, nullptr},
      {"sha-aes", "pw", 0, nullptr, 4, "pw"},
      {"SHA-None", "", 0, nullptr, 5, ""},
      {"sha256-aes256", "a b", 0, nullptr, 6, "a b"},
      {"SHA256-None", "x:y", 0, nullptr, 7, "x:y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + "/" + c.text);
    bp_credential* cred = nullptr;
    auto failure = take_failure(bp_credential_create_from_text(c.method, c.text, &cred));
    EXPECT_EQ(failure.code, c.code);
    if (c.code != 0) {
      // A failed creation must leave the out-parameter null.
      EXPECT_EQ(cred, nullptr);
      EXPECT_EQ(failure.lines, std::vector<std::string>{c.failure});
      continue;
    }
    ASSERT_NE(cred, nullptr);
    EXPECT_EQ(bp_credential_get_security_method(cred), c.made_method);
    EXPECT_EQ(bp_credential_get_certificate_format(cred), 0x06e3f227u);
    EXPECT_STREQ(bp_credential_get_password(cred), c.password);
    rope* text = bp_credential_to_text(cred);
    // For password methods the text form is the password itself, so one expected value serves both
    // the getter and the conversion.
    EXPECT_STREQ(rope_data_const(text), c.password);
    rope_destroy(text);
    bp_credential_destroy(cred);
  }
}

TEST_F(CredentialTest, CertificateTexts) {
  const auto& pki = bv::nettest::pki();
  // The certificates are made at run time by an external command, so without them the test is
  // skipped, not failed.
  if (pki.dir.empty()) GTEST_SKIP() << "the openssl command could not make certificates";
  const std::string three = pki.ca + ":" + pki.client_cert + ":" + pki.client_key;
  const std::string four = three + ":" + pki.crl;
  struct Case {
    std::string text;
    int32_t code;
    const char* failure;
    const char* crl;  // expected revocation list
  };
  // The last two rows have two and five parts, one below and one above the accepted three to four.
  // They are refused by count, before the paths reach the TLS layer.
  const Case cases[] = {
      {three, 0, nullptr, nullptr},
      {four, 0, nullptr, pki.crl.c_str()},
      {pki.ca + ":" + pki.client_cert, 8, "Not enough files in the credential string.", nullptr},
      {four + ":extra", 8, "Too many files in the credential string.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bp_credential* cred = nullptr;
    auto failure = take_failure(bp_credential_create_from_text("TLS-SHA256-AES256", c.text.c_str(), &cred));
    EXPECT_EQ(failure.code, c.code);
    if (c.code != 0) {
      EXPECT_EQ(cred, nullptr);
      EXPECT_EQ(failure.lines, std::vector<std::string>{c.failure});
      continue;
    }
    ASSERT_NE(cred, nullptr);
    EXPECT_EQ(bp_credential_get_security_method(cred), 8u);
    EXPECT_EQ(bp_credential_get_certificate_format(cred), 0x0a5b4f12u);
    EXPECT_NE(bp_credential_get_security_context(cred), nullptr);
    // The expected side is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(bp_credential_get_cacert_file(cred), pki.ca);
    EXPECT_EQ(bp_credential_get_cert_file(cred), pki.client_cert);
    EXPECT_EQ(bp_credential_get_key_file(cred), pki.client_key);
    // EXPECT_STREQ covers the given CRL; the null case is tested separately because an absent CRL
    // must come back as a null pointer, not as an empty string.
    if (c.crl)
      EXPECT_STREQ(bp_credential_get_crl_file(cred), c.crl);
    else
      EXPECT_EQ(bp_credential_get_crl_file(cred), nullptr);
    rope* text = bp_credential_to_text(cred);
    // Round trip: joining the stored paths must give exactly the text the credential was made
    // from, with or without the CRL part.
    EXPECT_EQ(rope_data_const(text), c.text);
    rope_destroy(text);
    bp_credential_destroy(cred);
  }
}

TEST_F(CredentialTest, UnloadableCertificatesFailAtCreation) {
  bp_credential* cred = nullptr;
  auto failure = take_failure(bp_credential_create_certificate_files(
      8, BP_CERTIFICATE_FORMAT_FILES, "/nonexistent/ca.pem", "/nonexistent/cert.pem", "/nonexistent/key.pem", nullptr,
      &cred));
  // The code comes from the TLS layer, so the test asks only that it is not zero.
  EXPECT_NE(failure.code, 0);
  EXPECT_EQ(cred, nullptr);
}

TEST_F(CredentialTest, WrongKindAccessIsAnInternalError) {
  // Created before the trap is set and destroyed at the end; the rejected access in between leaves
  // it unchanged.
  bp_credential* password = nullptr;
  ASSERT_EQ(bp_credential_create_password(6, "pw", &password), nullptr);
  AssertTrap trap;
  // Runs a call that must fire an assertion and checks that the message contains the given text.
  auto expect_assert = [](auto call, const char* text) {
    try {
      call();
      ADD_FAILURE() << text;
    } catch (const BvAssertFired& fired) {
      EXPECT_NE(fired.text.find(text), std::string::npos) << fired.text;
    }
  };
  expect_assert([&] { bp_credential_get_cacert_file(password); }, "Security method does not hold certificates.");
  expect_assert(
      [&] {
        bp_credential* c = nullptr;
        (void)bp_credential_create_password(8, "pw", &c);
      },
      "Security method does not take a password.");
  expect_assert(
      [&] {
        // "a", "b" and "c" need not exist: the method is checked before any path is used.
        bp_credential* c = nullptr;
        (void)bp_credential_create_certificate_files(6, BP_CERTIFICATE_FORMAT_FILES, "a", "b", "c", nullptr, &c);
      },
      "Security method does not take certificates.");
  expect_assert(
      [&] {
        // Method 8 passes the first assertion, so the format check is the one that fires.
        bp_credential* c = nullptr;
        (void)bp_credential_create_certificate_files(8, BP_CERTIFICATE_FORMAT_NONE, "a", "b", "c", nullptr, &c);
      },
      "Certificate format not supported.");
  bp_credential_destroy(password);
}

}  // namespace
