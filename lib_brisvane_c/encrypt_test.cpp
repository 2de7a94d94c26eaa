// The link cipher against published AES vectors and the openssl command,
// and the cryptographic utilities against digests made independently.
#include "lib_brisvane_c/encrypt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/cryptmisc.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/transact_test_util.h"

namespace {

using bv::nettest::take_text;
using namespace bv::trtest;

// Writes two lower-case digits a byte and keeps a leading zero, so 0x0a gives "0a" and results
// compare directly with the expected strings. two has room for the digits and the terminator.
std::string hex(const uint8_t* bytes, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    s += two;
  }
  return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Sends in through the context in a single call and expects as many bytes back. The output depends
// on what the context has already processed, so the order of calls on one context matters.
Bytes update(bv_encryption* context, const Bytes& in) {
  Bytes out(in.size());
  size_t produced = 0;
  bv_cipher_update(context, in.data(), in.size(), out.data(), out.size(), &produced);
  EXPECT_EQ(produced, in.size());
  return out;
}

class Cipher : public ::testing::Test {
 protected:
  // AesVectors inherits this, and googletest calls it once for each suite, so a full run calls it
  // more than once.
  static void SetUpTestSuite() { bv_test_core_init(); }
};

struct Vector {
  uint32_t cipher;
  const char* key;
  const char* first_block;  // FIPS-197 appendix C: with a zero IV, CBC's first block is ECB's
  const char* openssl_name;
};

class AesVectors : public Cipher, public ::testing::WithParamInterface<Vector> {};

// Checks the chain from several sides: one call over 32 bytes, the same bytes as 16 and 16, the
// reference from openssl_enc, a restarted context and a decryption back to the plain text.
TEST_P(AesVectors, OneChainAcrossUpdates) {
  const Vector& v = GetParam();
  const Bytes key = hex_bytes(v.key);
  const Bytes plain = concat({hex_bytes("00112233445566778899aabbccddeeff"), bytes_of("a second block!!")});
  bv_encryption* whole = bv_encryption_create(v.cipher, BV_CIPHER_ENCRYPT, key.data(), key.size());
  const Bytes once = update(whole, plain);
  EXPECT_EQ(hex(once.data(), 16), v.first_block);
  bv_encryption* pieces = bv_encryption_create(v.cipher, BV_CIPHER_ENCRYPT, key.data(), key.size());
  const Bytes a = update(pieces, Bytes(plain.begin(), plain.begin() + 16));
  // This piece has to be chained to the cipher text of a; with a fresh zero IV it would not match
  // the second half of once.
  const Bytes b = update(pieces, Bytes(plain.begin() + 16, plain.end()));
  EXPECT_EQ(concat({a, b}), once);
  const Bytes reference = openssl_enc(v.openssl_name, key, plain);
  // An empty reference skips only this comparison; the other checks still count.
  if (!reference.empty()) {
    EXPECT_EQ(once, reference);
  }
  // A restarted chain starts from the zero IV again.
  bv_encryption_restart(pieces);
  // pieces has already processed 32 bytes, so without the restart the first block would be chained
  // to the last cipher block and differ from once.
  EXPECT_EQ(update(pieces, plain), once);
  bv_encryption* back = bv_encryption_create(v.cipher, BV_CIPHER_DECRYPT, key.data(), key.size());
  EXPECT_FALSE(bv_cipher_get_direction(back));
  EXPECT_EQ(update(back, once), plain);
  EXPECT_EQ(bv_encryption_block_size(back), 16u);
  for (bv_encryption* c : {whole, pieces, back}) bv_encryption_destroy(c);
}

// The key strings hold two hex digits a byte: 32 digits make the 16-byte key of AES-128, 64 make
// the 32-byte key of AES-256.
INSTANTIATE_TEST_SUITE_P(
    Fips197, AesVectors,
    ::testing::Values(Vector{BV_CIPHER_AES128_CBC, "000102030405060708090a0b0c0d0e0f",
                             "691f40f880bf48bf793a4bd923d220f5", "aes-128-cbc"},
                      Vector{BV_CIPHER_AES256_CBC,
                             "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                             "8ea2b7ca516745bfeafc49904b496089", "aes-256-cbc"}));

TEST_F(Cipher, KeyLengthsAndTheLongDigestKey) {
  EXPECT_EQ(bv_cipher_key_length(BV_CIPHER_AES128_CBC), 16u);
  EXPECT_EQ(bv_cipher_key_length(BV_CIPHER_AES256_CBC), 32u);
  // A 20-byte SHA-1 key: AES-128 uses its first 16 bytes.
  const Bytes key20 = hex_bytes("000102030405060708090a0b0c0d0e0f10111213");
  const Bytes block = hex_bytes("00112233445566778899aabbccddeeff");
  bv_encryption* context = bv_encryption_create(BV_CIPHER_AES128_CBC, BV_CIPHER_ENCRYPT, key20.data(), 20);
  EXPECT_EQ(hex(update(context, block)), "691f40f880bf48bf793a4bd923d220f5");
  bv_encryption_destroy(context);
  EXPECT_BV_ASSERT(bv_encryption_create(BV_CIPHER_AES128_CBC, BV_CIPHER_ENCRYPT, key20.data(), 15),
                   "Key is too short.");
  EXPECT_BV_ASSERT(bv_cipher_key_length(0x12345678), "Failed switch statement.");
}

// Encrypts a block and decrypts it again in the same buffer. Each call starts from the zero IV, so
// the second undoes the first without any shared state.
TEST_F(Cipher, OneShotBufferInPlace) {
  const Bytes key = hex_bytes("000102030405060708090a0b0c0d0e0f");
  Bytes buffer = hex_bytes("00112233445566778899aabbccddeeff");
  bv_encrypt_buffer(BV_CIPHER_AES128_CBC, BV_CIPHER_ENCRYPT, key.data(), key.size(), buffer.data(), 16);
  EXPECT_EQ(hex(buffer), "691f40f880bf48bf793a4bd923d220f5");
  bv_encrypt_buffer(BV_CIPHER_AES128_CBC, BV_CIPHER_DECRYPT, key.data(), key.size(), buffer.data(), 16);
  EXPECT_EQ(hex(buffer), "00112233445566778899aabbccddeeff");
}

TEST_F(Cipher, MisusedUpdatesStopTheProcess) {
  const Bytes key(16, 3);
  bv_encryption* context = bv_encryption_create(BV_CIPHER_AES128_CBC, BV_CIPHER_ENCRYPT, key.data(), 16);
  uint8_t in[32] = {}, out[32];
  size_t produced = 0;
  EXPECT_BV_ASSERT(bv_cipher_update(context, in, 20, out, sizeof out, &produced),
                   "Input length (20) is not a multiple of block length (16).");
  // 32 bytes is a multiple of 16 and passes the length check, so this call reaches the capacity
  // check with room for only 16.
  EXPECT_BV_ASSERT(bv_cipher_update(context, in, 32, out, 16, &produced), "Output buffer too small.");
  bv_encryption_destroy(context);
}

// Digests computed independently (Python's hashlib).
TEST_F(Cipher, RepeatedDigests) {
  // Sized for SHA-256; the SHA-1 checks read only the first 20 bytes.
  uint8_t out[32];
  bv_sha1_repeat("abc", 3, 1, out);
  EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  bv_sha1_repeat("abc", 3, 2, out);
  EXPECT_EQ(hex(out, 20), "0d3ced9bec10a777aec23ccc353a8c08a633045e");
  bv_sha256_repeat("abc", 3, 1, out);
  EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  bv_sha256_repeat("abc", 3, 2, out);
  EXPECT_EQ(hex(out, 32), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  bv_sha256_repeat("abc", 3, 5, out);
  EXPECT_EQ(hex(out, 32), "184f6d6e82554c051b33f15e7ffffecb0cc0f461a29096c41c214e168e34c21d");
  EXPECT_BV_ASSERT(bv_sha1_repeat("abc", 3, 0, out), "\"times\" parameter must be greater than 0.");
}

TEST_F(Cipher, FileDigestsReadInPieces) {
  char dir[] = "/tmp/bv_digest_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string empty = std::string(dir) + "/empty", big = std::string(dir) + "/big";
  std::ofstream(empty).close();
  {
    // More than one 2 MiB piece.
    std::ofstream file(big, std::ios::binary);
    // Writes 3145733 bytes, which is one full 2 MiB piece and 1048581 bytes more. The pattern
    // repeats every 251 bytes, a length that does not divide the piece size, so pieces hashed in
    // the wrong order or twice would change the digest.
    for (size_t i = 0; i < 3 * 1024 * 1024 + 5; ++i) file.put(static_cast<char>((i * 7 + 3) % 251));
  }
  uint8_t out[32] = {};
  EXPECT_EQ(bv_file_digest(empty.c_str(), SIG_SHA1, out), nullptr);
  EXPECT_EQ(hex(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(bv_file_digest(big.c_str(), SIG_SHA256, out), nullptr);
  EXPECT_EQ(hex(out, 32), "3e15fcba816eb2091bac2e2bd8a58ff56345daa9d4c8112777c9fbfae3257799");
  error_stack* es = bv_file_digest((std::string(dir) + "/missing").c_str(), SIG_SHA1, out);
  EXPECT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 50005);
  errstack_destroy(es);
  std::remove(empty.c_str());
  std::remove(big.c_str());
  // rmdir only removes an empty directory, so both files go first.
  rmdir(dir);
}

TEST_F(Cipher, RandomFillIsNotRepeated) {
  uint8_t a[32] = {}, b[32] = {};
  bv_random_fill(a, sizeof a);
  bv_random_fill(b, sizeof b);
  EXPECT_NE(hex(a, 32), hex(b, 32));
  // Catches a fill that leaves a at its zeros while b changes, which the comparison above would
  // let through.
  EXPECT_NE(hex(a, 32), std::string(64, '0'));
}

}  // namespace
