/*
 * Wraps the random source and the signature functions into one-call helpers. The digest helpers
 * follow one sequence, create, update, retrieve, destroy, with a new signature object for each
 * digest. Failures of the random source end in BV_FAIL, while file errors go back to the caller as
 * an error stack.
 */
#include "lib_brisvane_c/cryptmisc.h"

#include <openssl/crypto.h>

#include <cstring>

#include "lib_brisvane_c/bv_random.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/signature.h"

namespace {

constexpr size_t kFilePiece = 2097152;
constexpr size_t kMaxDigest = 64;

}  // namespace

void bv_random_fill(void* buffer, size_t length) {
  error_stack* es = bv_random_secure_bytes(buffer, length);
  if (es != nullptr) {
    BV_FAIL("Secure random source failed: %s", errstack_to_text(es, kErrstackSingleLine));
    errstack_destroy(es);
  }
}

void bv_digest_repeat(uint32_t function, const void* data, size_t length, uint64_t times,
                      uint8_t* output) {
  BV_ASSERT(times > 0, "\"times\" parameter must be greater than 0.");
  bv_signature* sig = signature_create(function);
  const uint64_t width = signature_width(sig);
  // Must come before the first signature_retrieve, which writes width bytes into the fixed stack
  // buffer.
  BV_ASSERT(width <= kMaxDigest, "Digest too wide.");
  uint8_t digest[kMaxDigest];
  signature_update(sig, data, length);
  signature_retrieve(sig, digest);
  signature_destroy(sig);
  // Starts at 1 because the digest of the data itself is the first; times == 1 skips the loop.
  for (uint64_t i = 1; i < times; ++i) {
    sig = signature_create(function);
    signature_update(sig, digest, width);
    signature_retrieve(sig, digest);
    signature_destroy(sig);
  }
  std::memcpy(output, digest, width);
  // Wipes the local copy, since the result may serve as a key; a plain memset of a dying buffer
  // could be optimised away.
  OPENSSL_cleanse(digest, sizeof digest);
}

void bv_sha1_repeat(const void* data, size_t length, uint64_t times, uint8_t* output) {
  bv_digest_repeat(SIG_SHA1, data, length, times, output);
}

void bv_sha256_repeat(const void* data, size_t length, uint64_t times, uint8_t* output) {
  bv_digest_repeat(SIG_SHA256, data, length, times, output);
}

error_stack* bv_file_digest(const char* path, uint32_t function, uint8_t* output) {
  bv_file* file = nullptr;
  if (error_stack* es = file_open(&file, path, FILE_RDONLY | FILE_BINARY)) return es;
  bv_signature* sig = signature_create(function);
  auto* piece = static_cast<uint8_t*>(mem_alloc_large(kFilePiece));
  error_stack* failure = nullptr;
  for (;;) {
    size_t got = 0;
    failure = file_read(file, piece, kFilePiece, &got);
    // A read of 0 bytes without an error is the end of the file, so an empty file yields the
    // digest of no data.
    if (failure != nullptr || got == 0) break;
    signature_update(sig, piece, got);
  }
  mem_free(piece);
  // The file is closed even after a failed read, and a close error alone is enough to keep output
  // unwritten.
  failure = errstack_chain(failure, file_close(file));
  if (failure == nullptr) signature_retrieve(sig, output);
  signature_destroy(sig);
  return failure;
}
