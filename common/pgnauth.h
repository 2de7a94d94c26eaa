// The MI challenge response, shared by the client and the stand-in server.
//
// Authentication block (128 bytes): the password's first 32 bytes (all of
// it when shorter) zero-padded to 32, the 64 challenge bytes, 32 zero
// bytes. The response is the MD5 digest of the block; the password itself
// never travels.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PGN_AUTH_BLOCK = 128;
constexpr size_t PGN_AUTH_CHALLENGE = 64;
constexpr size_t PGN_AUTH_DIGEST = 16;

// Fills block (128 bytes) from the password and the challenge.
void pgn_auth_block(const char* password, const uint8_t challenge[PGN_AUTH_CHALLENGE],
                    uint8_t block[PGN_AUTH_BLOCK]);
// The 16-byte response for the password and the challenge.
void pgn_auth_digest(const char* password, const uint8_t challenge[PGN_AUTH_CHALLENGE],
                     uint8_t digest[PGN_AUTH_DIGEST]);
