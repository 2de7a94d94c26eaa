/*
 * Builds, checks, compresses and verifies records that describe one piece of a byte stream. Init
 * stores the fields and then runs the consistency check, returning contradictions as error stacks,
 * while set and assert_valid turn the same errors into a stop. Compression puts a 4-byte length in
 * front of the data, so the paths that decompress reserve length + 4 bytes and skip the prefix.
 * After a successful compression the record points into the caller's output rope, which then has
 * to outlive it. The corrupt functions return separately allocated damaged copies, to be released
 * with the free function.
 */
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"

#include <cstring>
#include <memory>

#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_header.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"

namespace {

constexpr uint64_t kPrefix = 4;

error_stack* invalid(int32_t code, const char* text) { return errstack_create(code, "%s", text); }

// Stores the low 32 bits, lowest byte first on any host: 300 (0x12C) becomes 2C 01 00 00. Higher
// bits are dropped, so the compress function stops on longer lengths before calling this.
void put_le32(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le32(const uint8_t* p) {
  // The casts widen before shifting; as a plain int, a top byte of 0x80 or more shifted by 24
  // would reach the sign bit and spoil the 64-bit result.
  return p[0] | static_cast<uint64_t>(p[1]) << 8 | static_cast<uint64_t>(p[2]) << 16 |
         static_cast<uint64_t>(p[3]) << 24;
}

// Decompresses a compressed blocklet into a new buffer of length + 4 bytes;
// *got is what came out.
error_stack* expand(const bp_parsed_blocklet* b, std::unique_ptr<uint8_t, void (*)(void*)>* out, uint64_t* got) {
  // The caller's pointer owns the buffer before decompression starts, so an error return frees it
  // too.
  out->reset(static_cast<uint8_t*>(mem_alloc(b->length + kPrefix)));
  *got = 0;
  return bp_wrapper_decompress_block(b->data, b->compressed_length, out->get(), b->length + kPrefix, got);
}

// Deleter for buffers that come from mem_alloc and so must go back through mem_free, not delete.
void free_bytes(void* p) { mem_free(p); }

// A broken invariant of the caller's: stop with the error's text.
void stop_on(error_stack* es) {
  if (es == nullptr) return;
  char text[1024];
  size_t n = 0;
  // The text is copied out first so that the stack can be released before the stop.
  errstack_render(es, text, sizeof text, &n, kErrstackSingleLine);
  errstack_destroy(es);
  BV_FAIL("%s", text);
}

}  // namespace

// Translates bit by bit because the two flag sets are separate constants; parsed flags without a
// counterpart here, such as COMPRESSED, are dropped.
uint8_t bp_parsed_blocklet_entry_flags(uint32_t parsed_flags) {
  uint8_t flags = 0;
  if ((parsed_flags & BP_PARSED_BLOCKLET_META_DATA) != 0) flags |= BP_BLOB_BLOCKLET_META_DATA;
  if ((parsed_flags & BP_PARSED_BLOCKLET_PATTERN) != 0) flags |= BP_BLOB_BLOCKLET_PATTERN;
  if ((parsed_flags & BP_PARSED_BLOCKLET_HOLE) != 0) flags |= BP_BLOB_BLOCKLET_HOLE;
  return flags;
}

// The order of the tests decides what is reported when several rules are broken: COMPRESSED with
// PATTERN and a compressed length of 0 gives code 8 for the length, not -1.
error_stack* bp_parsed_blocklet_check(const bp_parsed_blocklet* b) {
  if (b == nullptr) BV_FAIL("Parsed blocklet is NULL.");
  const uint32_t f = b->flags;
  const bool compressed = (f & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  const bool meta = (f & BP_PARSED_BLOCKLET_META_DATA) != 0;
  const bool skipped = (f & BP_PARSED_BLOCKLET_SKIPPED_FILTER) != 0;
  const bool pattern = (f & BP_PARSED_BLOCKLET_PATTERN) != 0;
  if (compressed && b->compressed_length == 0)
    return invalid(8, "Compressed length should not be zero for compressed blocklets.");
  // Equal lengths pass, so 100 of 100 is accepted and 101 is not, although compress itself keeps
  // only results strictly smaller than the data.
  if (compressed && b->compressed_length > b->length)
    return invalid(8, "Compressed length is bigger than blocklet length.");
  if (compressed && (f & BP_PARSED_BLOCKLET_INCOMPRESSIBLE) != 0)
    return invalid(8, "Compressed blocklet is flagged as incompressible.");
  if (compressed && pattern) return invalid(-1, "Pattern blocklets are not compressed.");
  if (!compressed && b->compressed_length != 0)
    return invalid(8, "Compressed length should be zero for uncompressed blocklets.");
  if (meta && b->unfiltered_length != 0) return invalid(8, "Unfiltered length is incorrect.");
  if (meta && skipped) return invalid(8, "Blocklet cannot be flagged SKIPPED_FILTER and META_DATA.");
  if (meta && pattern) return invalid(8, "Meta-data blocklets can't be pattern blocklets.");
  if (!meta && b->length != b->input_length) return invalid(8, "Input length field is incorrect.");
  // Without SKIPPED_FILTER the two lengths may differ, as when 100 bytes stand for a span of 150.
  if (skipped && !meta && b->length != b->unfiltered_length)
    return invalid(8, "Unfiltered blocklet shouldn't contain filtered data.");
  // Only a nonzero value is a contradiction; with the flag set, 0 is a legal pattern, that of
  // zero-filled data.
  if (!pattern && b->pattern != 0) return invalid(8, "Non pattern blocklet has pattern.");
  return nullptr;
}

error_stack* bp_parsed_blocklet_init(bp_parsed_blocklet* b, const uint8_t* data, uint64_t length,
                                     uint64_t compressed_length, uint64_t input_length, uint64_t unfiltered_length,
                                     uint32_t flags, uint32_t cluster, uint32_t pattern, const uint8_t* hash,
                                     uint64_t hash_width) {
  if (b == nullptr) BV_FAIL("Parsed blocklet is NULL.");
  // This has to come before the first assignment, so that a refused width leaves the record
  // unchanged and never reaches the hash copy.
  if (hash_width > BP_BLOCKLET_HASH_MAX_WIDTH) {
    error_stack* es = errstack_create(8, "Blocklet hash width %lu is above the maximum of 32.",
                                      static_cast<unsigned long>(hash_width));
    errstack_add(es, "Parsed blocklet structure is invalid.");
    return es;
  }
  b->data = data;
  b->length = length;
  b->compressed_length = compressed_length;
  b->input_length = input_length;
  b->unfiltered_length = unfiltered_length;
  b->flags = flags;
  bp_blocklet_hash_init(&b->hash, hash, hash_width);
  b->cluster = cluster;
  b->pattern = pattern;
  // The fields are already stored at this point, so after a failed check the record holds the
  // rejected values and must not be used.
  error_stack* es = bp_parsed_blocklet_check(b);
  if (es != nullptr) errstack_add(es, "Parsed blocklet structure is invalid.");
  return es;
}

void bp_parsed_blocklet_set(bp_parsed_blocklet* b, const uint8_t* data, uint64_t length, uint64_t compressed_length,
                            uint64_t input_length, uint64_t unfiltered_length, uint32_t flags, uint32_t cluster,
                            uint32_t pattern, const uint8_t* hash, uint64_t hash_width) {
  stop_on(bp_parsed_blocklet_init(b, data, length, compressed_length, input_length, unfiltered_length, flags,
                                  cluster, pattern, hash, hash_width));
}

void bp_parsed_blocklet_assert_valid(const bp_parsed_blocklet* b) { stop_on(bp_parsed_blocklet_check(b)); }

uint32_t bp_parsed_blocklet_get_cluster(const bp_parsed_blocklet* b) { return b->cluster; }
uint32_t bp_parsed_blocklet_get_pattern(const bp_parsed_blocklet* b) { return b->pattern; }
uint64_t bp_parsed_blocklet_get_hash_width(const bp_parsed_blocklet* b) { return bp_blocklet_hash_width(&b->hash); }

uint64_t bp_parsed_blocklet_get_hash_word(const bp_parsed_blocklet* b) {
  return bp_blocklet_hash_get_word(&b->hash);
}

bool bp_parsed_blocklet_same_hash_word(const bp_parsed_blocklet* b, const bp_blob_blocklet* entry) {
  // Both words as little-endian numbers of the first 8 hash bytes.
  const uint8_t* h = bp_blocklet_hash_bytes(&b->hash);
  uint64_t word = 0;
  // Going from byte 7 down to byte 0 leaves the first hash byte lowest, whatever the host's byte
  // order. Equal words do not prove equal hashes, since later bytes are not compared.
  for (int i = 7; i >= 0; --i) word = word << 8 | h[i];
  return word == bp_blob_blocklet_get_hash_word(entry);
}

error_stack* bp_parsed_blocklet_compress(bp_parsed_blocklet* b, uint32_t algorithm, uint32_t version, rope* work,
                                         rope* out) {
  // The prefix has room for 32 bits only; a longer length would be cut off and no longer agree
  // with the data.
  if (b->length > 0xFFFFFFFFu) BV_FAIL("Blocklet too long to compress.");
  // Both ropes are written through their raw data pointers, so their lengths must already cover
  // the space needed.
  if (rope_length(work) < b->length + kPrefix) BV_FAIL("Insufficient working buffer.");
  const uint64_t header = bv_compress_header_size(version);
  if (rope_length(out) < b->length + header + kPrefix) BV_FAIL("Insufficient compressed buffer.");
  auto* w = reinterpret_cast<uint8_t*>(rope_data(work));
  put_le32(w, b->length);
  std::memcpy(w + kPrefix, b->data, b->length);
  uint64_t size = 0;
  error_stack* es = bv_compress(algorithm, version, w, b->length + kPrefix, rope_data(out), rope_length(out), &size);
  if (es != nullptr) return es;
  // The result has to beat the plain length even though it includes the header and the packed
  // prefix: for 4096 bytes, 4095 is kept and 4096 is not. An empty blocklet can never pass this
  // test.
  if (size < b->length && size > header) {
    // The length field keeps the plain size, which the decompressing functions need for their
    // buffers.
    b->data = reinterpret_cast<const uint8_t*>(rope_data_const(out));
    b->compressed_length = size;
    b->flags |= BP_PARSED_BLOCKLET_COMPRESSED;
  } else {
    // The data pointer and compressed length stay as they were, so the record still describes the
    // plain bytes.
    b->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
  }
  return nullptr;
}

// A damaged block is an error stack, while wrong content is a null return with *match false. For a
// compressed blocklet without data_check, true means only that the block check passed; the hash is
// not compared and sig is not used.
error_stack* bp_parsed_blocklet_verify_hash(bv_log* log, const bp_parsed_blocklet* b, bv_signature* sig,
                                            bool data_check, bool* match) {
  if (b->data == nullptr) BV_FAIL("No blocklet data.");
  if (sig == nullptr) BV_FAIL("Signature object is NULL.");
  *match = false;
  const uint64_t width = bp_blocklet_hash_width(&b->hash);
  const uint8_t* data = b->data;
  std::unique_ptr<uint8_t, void (*)(void*)> plain(nullptr, free_bytes);
  if ((b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0) {
    error_stack* es = bp_wrapper_verify_compressed_block(log, b->data, b->compressed_length, b->length + kPrefix);
    if (es != nullptr) return es;
    if (!data_check) {
      *match = true;
      return nullptr;
    }
    uint64_t got = 0;
    es = expand(b, &plain, &got);
    if (es != nullptr) return es;
    // The size is tested first so that the prefix is read only when it was really produced. A
    // wrong size or prefix counts as no match here, whereas compare_data reports a wrong size as
    // an error.
    if (got <= kPrefix || get_le32(plain.get()) != b->length || got != b->length + kPrefix) return nullptr;
    data = plain.get() + kPrefix;
  }
  // Callers may reuse one sig for many blocklets, so state left from the previous one has to be
  // cleared.
  signature_reset(sig);
  signature_update(sig, data, b->length);
  *match = std::memcmp(signature_result(sig), bp_blocklet_hash_bytes(&b->hash), width) == 0;
  return nullptr;
}

error_stack* bp_parsed_blocklet_compare_data(const bp_parsed_blocklet* b, const uint8_t* other, bool* equal) {
  if (b->data == nullptr) BV_FAIL("No blocklet data.");
  *equal = false;
  if ((b->flags & BP_PARSED_BLOCKLET_COMPRESSED) == 0) {
    *equal = std::memcmp(b->data, other, b->length) == 0;
    return nullptr;
  }
  std::unique_ptr<uint8_t, void (*)(void*)> plain(nullptr, free_bytes);
  uint64_t got = 0;
  error_stack* es = expand(b, &plain, &got);
  if (es != nullptr) return es;
  // The size must be exact, 4100 for 4096 bytes of data, because the comparison below reads length
  // bytes after the prefix.
  if (got != b->length + kPrefix)
    return errstack_create(6, "Blocklet length mismatch after decompression. Expected %lu, got %lu.",
                           static_cast<unsigned long>(b->length + kPrefix), static_cast<unsigned long>(got));
  *equal = std::memcmp(plain.get() + kPrefix, other, b->length) == 0;
  return nullptr;
}

namespace {

// Takes over data, which free_copy later releases. The hash is copied unchanged, so the copy still
// claims the hash of the undamaged bytes.
bp_parsed_blocklet* copy_with(const bp_parsed_blocklet* b, uint8_t* data, uint64_t compressed_length) {
  auto* c = static_cast<bp_parsed_blocklet*>(mem_alloc(sizeof(bp_parsed_blocklet)));
  *c = *b;
  c->data = data;
  c->compressed_length = compressed_length;
  return c;
}

}  // namespace

// Without recompress the block's body is damaged directly, which the block check can detect. With
// it, the plain data is changed and packed again, so the block is well formed and only its content
// is wrong.
bp_parsed_blocklet* bp_parsed_blocklet_corrupt_compressed(const bp_parsed_blocklet* b, bool recompress) {
  if (b == nullptr) BV_FAIL("NULL input blocklet.");
  if (b->data == nullptr) BV_FAIL("NULL input blocklet data.");
  if ((b->flags & BP_PARSED_BLOCKLET_COMPRESSED) == 0) BV_FAIL("Blocklet is not compressed.");
  if (!recompress) {
    auto* data = static_cast<uint8_t*>(mem_alloc(b->compressed_length));
    std::memcpy(data, b->data, b->compressed_length);
    bv_compress_header h{};
    // Serves as the offset of the body when the header cannot be read; otherwise the block's own
    // version decides.
    uint64_t header = BV_COMPRESS_HEADER_SIZE;
    error_stack* es = bv_compress_header_read(&h, data, b->compressed_length, false);
    if (es == nullptr)
      header = bv_compress_header_size(bv_compress_header_version(&h));
    else
      errstack_destroy(es);
    // Adding one always changes the byte, since 255 wraps to 0. A block with nothing behind its
    // header is copied as it is.
    if (header < b->compressed_length) data[header] = static_cast<uint8_t>(data[header] + 1);
    return copy_with(b, data, b->compressed_length);
  }
  std::unique_ptr<uint8_t, void (*)(void*)> plain(nullptr, free_bytes);
  uint64_t got = 0;
  error_stack* es = expand(b, &plain, &got);
  if (es != nullptr || got != b->length + kPrefix) {
    if (es != nullptr) errstack_destroy(es);
    BV_FAIL("Decompressed length mismatch.");
  }
  // Changing the byte after the prefix keeps the stored length correct, so the damage is in the
  // content alone.
  if (b->length > 0) plain.get()[kPrefix] = static_cast<uint8_t>(plain.get()[kPrefix] + 1);
  bv_compress_header h{};
  es = bv_compress_header_read(&h, b->data, b->compressed_length, false);
  if (es != nullptr) {
    errstack_destroy(es);
    BV_FAIL("Blocklet compress header is damaged.");
  }
  // Sized from the plain bytes, not from the old block, as the changed data may compress
  // differently: 4096 bytes of data give 4100 + 64 = 4164.
  const uint64_t capacity = got + 64;
  auto* data = static_cast<uint8_t*>(mem_alloc(capacity));
  uint64_t size = 0;
  es = bv_compress(bv_compress_header_algorithm(&h), bv_compress_header_version(&h), plain.get(), got, data,
                   capacity, &size);
  if (es != nullptr || size > 0xFFFFFFFFu) {
    if (es != nullptr) errstack_destroy(es);
    BV_FAIL("Compressed blocklet too large.");
  }
  return copy_with(b, data, size);
}

bp_parsed_blocklet* bp_parsed_blocklet_corrupt_data(const bp_parsed_blocklet* b) {
  if (b == nullptr) BV_FAIL("NULL input blocklet.");
  if (b->data == nullptr) BV_FAIL("NULL input blocklet data.");
  if ((b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0) BV_FAIL("Blocklet is compressed.");
  // Asks for at least one byte, so an empty blocklet also gets a buffer of its own for free_copy
  // to release.
  auto* data = static_cast<uint8_t*>(mem_alloc(b->length > 0 ? b->length : 1));
  std::memcpy(data, b->data, b->length);
  if (b->length > 0) data[0] = static_cast<uint8_t>(data[0] + 1);
  return copy_with(b, data, 0);
}

void bp_parsed_blocklet_free_copy(bp_parsed_blocklet* copy) {
  if (copy == nullptr) BV_FAIL("NULL output blocklet.");
  // Only for records made by the corrupt functions, which own their data; other records borrow
  // theirs. The data goes first because its pointer is stored in the record.
  mem_free(const_cast<uint8_t*>(copy->data));
  mem_free(copy);
}
