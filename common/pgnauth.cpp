/*
 * Builds the authentication block in the caller's buffer, then hashes a temporary one for the
 * response.
 */
#include "common/pgnauth.h"

#include <openssl/crypto.h>

#include <cstring>

#include "lib/util.h"

void pgn_auth_block(const char* password, const uint8_t challenge[PGN_AUTH_CHALLENGE],
                    uint8_t block[PGN_AUTH_BLOCK]) {
  std::memset(block, 0, PGN_AUTH_BLOCK);
  // A 40-character password is cut to 32 bytes; a null one copies nothing and gives the same block
  // as an empty one.
  size_t n = password ? strnlen(password, 32) : 0;
  if (n > 0) std::memcpy(block, password, n);
  std::memcpy(block + 32, challenge, PGN_AUTH_CHALLENGE);
}

void pgn_auth_digest(const char* password, const uint8_t challenge[PGN_AUTH_CHALLENGE],
                     uint8_t digest[PGN_AUTH_DIGEST]) {
  uint8_t block[PGN_AUTH_BLOCK];
  pgn_auth_block(password, challenge, block);
  md5_buffer(block, static_cast<int>(sizeof block), digest);
  // The block holds the password in the clear.
  OPENSSL_cleanse(block, sizeof block);
}
