/*
 * Keeps one cluster in memory as a header with blocklet records, a body with the element bytes,
 * and the lengths and state flags that tie the two together. A cluster is either complete, with a
 * body and an element buffer, or incomplete, with a header only, and the calls that touch body
 * bytes insist on the first. Adding a blocklet appends its record, grows the body to full size,
 * then writes the element at the offset just recorded. A header read from disk is parsed into an
 * incomplete cluster and checked before use. Misuse by a caller ends in BV_FAIL, while bad disk
 * contents come back as an error stack.
 */
#include "revireraz/lib/cluster/bp_cluster.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_i.h"

namespace {

constexpr uint32_t kMagic1 = 0xF51798A7;
constexpr uint32_t kMagic2 = 0xD1F31B43;
// bp_cluster_destroy writes these two over the live magics just before the delete, so that memory
// of a dead cluster no longer matches what bp_cluster_check expects.
constexpr uint32_t kDead1 = 0x0AE86758;
constexpr uint32_t kDead2 = 0x2E0CE4BC;
// Stands in the first four bytes of a compressed element, where a plain element has its length. A
// blocklet length must therefore never reach this value, or the two forms could not be told apart.
constexpr uint32_t kCompressedMarker = 0xFFFFFFFF;

// The coder writes into a buffer this thread keeps warm rather than straight
// into the cluster body: a fresh body's pages would otherwise be faulted in
// and pulled through the cache by the coder's byte-at-a-time writes, which
// halves its speed. The compressed bytes are then copied in one go.
uint8_t* CompressScratch(uint64_t size) {
  // The buffer only grows and belongs to the thread, so the returned pointer holds until the next
  // larger request on the same thread. Its bytes are leftovers from earlier calls, so read only
  // what the coder has just written.
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < size) scratch.resize(size);
  return scratch.data();
}

// Atomic because it may be set on one thread while another reads it. Only the pointer is kept:
// replacing it does not free the previous reader.
std::atomic<bp::MetaDataReader*> g_meta_data_reader{nullptr};

// With a unit of 4096, 5000 becomes 8192, 4096 stays as it is and 0 stays 0. A unit of 0 means no
// rounding and also avoids a division by zero.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return unit == 0 ? value : (value + unit - 1) / unit * unit; }

// Two hex digits per byte, so a hash of 16 bytes gives 32 characters.
std::string HashText(const uint8_t* hash, uint32_t width) {
  std::string text(2 * width, '0');
  misc_bintohex(hash, width, text.data(), text.size());
  return text;
}

bp_cluster_blocklets* Blocklets(const bp_cluster* c) { return bp_cluster_header_get_blocklets(c->header); }

// The statistics of one blocklet stored compressed (element bytes in, bytes
// stored out).
void CountCompressed(bp_statistics_t* stats, bv_log* log, uint64_t element, uint64_t stored) {
  if (stats == nullptr) return;
  bp_statistics_add_six(stats, log, BP_STAT_COMPRESS_INPUT_BYTES, static_cast<int64_t>(element),
                        BP_STAT_COMPRESS_TOTAL_INPUT_BYTES, static_cast<int64_t>(element),
                        BP_STAT_COMPRESS_OUTPUT_BYTES, static_cast<int64_t>(stored),
                        BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, static_cast<int64_t>(stored),
                        BP_STAT_COMPRESS_BLOCKLETS, 1, BP_STAT_COMPRESS_TOTAL_BLOCKLETS, 1);
}

uint32_t HashWidth(const bp_cluster* c) { return bp_settings_get_hash_length(c->settings); }

// Guards the calls that touch the body, whose pointer is null in an incomplete cluster.
void RequireComplete(const bp_cluster* c) {
  if (!c->complete) BV_FAIL("Cluster is not complete.");
}

// What a header loaded from disk must satisfy beyond the full check before
// the cluster can work with it: placeholders carry BLOCKLET_CORRUPT, a plain
// element is exactly its data and length prefix, a compressed one holds at
// least its marker, and the elements fit a body of the pool.
const char* LoadCheckMessage(const bp_cluster* c) {
  // Must come first: it shows that the elements follow one another without holes from offset 0, so
  // the sum of lengths built below is also where the last element ends.
  if (const char* message = bp_cluster_check_message(c, BP_CLUSTER_CHECK_FULL)) return message;
  bp_cluster_blocklets* b = Blocklets(c);
  uint32_t count = bp_cluster_blocklets_get_count(b);
  uint64_t end = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(b, i);
    end += info.serialised_length;
    // A placeholder has a record but no bytes in the body, which is only acceptable when the
    // record says that its data is gone.
    if (info.serialised_length == 0) {
      if ((info.flags & BLOCKLET_CORRUPT) == 0) return "Blocklet without data is not flagged corrupt.";
    } else if (info.flags & BLOCKLET_COMPRESSED) {
      if (info.serialised_length < 4) return "Compressed blocklet length is too small.";
    } else if (info.serialised_length != static_cast<uint64_t>(info.length) + 4) {
      return "Uncompressed blocklet length does not match its element.";
    }
  }
  // The sum is kept in 64 bits because the hole check compares offsets in 32 bits: lengths that
  // add up past 4 GiB could wrap there and still look contiguous, but they are caught here.
  if (end > c->max_body_size || end > 0xffffffffULL) return "Cluster is too big.";
  // A stored body may be padded to whole transfer units, so the limit is rounded up too. With a
  // maximum of 1000000 and a unit of 4096, a body of up to 1003520 bytes is accepted.
  if (c->body_length > RoundUp(c->max_body_size, c->transfer_size)) return "Cluster body is larger than allowed.";
  return nullptr;
}

}  // namespace

void bp_cluster_set_meta_data_reader(bp::MetaDataReader* reader) { g_meta_data_reader.store(reader); }

bp::MetaDataReader* bp_cluster_meta_data_reader() { return g_meta_data_reader.load(); }

// The tag tells apart the places that raise this error, so give a new caller its own. The stack is
// handed to the caller, who has to pass it on or destroy it.
error_stack* bp_cluster_corrupt_error(const char* text, const char* tag) {
  error_stack* e = errstack_create(BP_ERR_CORRUPT, "%s. Internal reference %s.", text, tag);
  errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

// ---- Life cycle ----

void bp_cluster_allocate_element_buffer(bp_cluster* c) {
  if (c->element_buffer != nullptr) BV_FAIL("Blocklet buffer is already allocated.");
  // Room for the largest blocklet plus its 4-byte length prefix. max_blocklet_length must be set
  // by now, which is why bp_cluster_setup calls this only after reading the settings.
  c->element_buffer = static_cast<uint8_t*>(mem_alloc(c->max_blocklet_length + 4));
  std::memset(c->element_buffer, 0, c->max_blocklet_length + 4);
}

// Shared by bp_cluster_create and bp_cluster_reset. It reads the limits afresh from the settings
// but leaves the header's records alone, so the caller has to create or reset the header itself. A
// complete cluster is refused because its body and element buffer would be overwritten and leaked.
void bp_cluster_setup(bp_cluster* c, bool complete) {
  if (c->complete) BV_FAIL("Cluster must be incomplete.");
  c->verified = false;
  c->stored_body_size = 0;
  c->queued_body_length = 0;
  c->written_prefix = 0;
  c->added_uncompressed = 0;
  c->added_stored = 0;
  c->complete = complete;
  c->compact_on_store = bp_settings_get_int(c->settings, 156) == 1;
  c->transfer_size = static_cast<uint64_t>(bp_settings_get_int(c->settings, 53));
  c->max_blocklet_length = static_cast<uint64_t>(bp_settings_get_int(c->settings, 4));
  c->max_body_size = bp_cluster_body_max_size(c->settings);
  // One percentage sets both fat limits, for bytes and for records. The multiplication comes
  // before the division to keep precision: 90 percent of 1023 records gives 92070 / 100, so 920.
  uint64_t percent = static_cast<uint64_t>(bp_settings_get_int(c->settings, 24));
  c->fat_body_size = static_cast<uint64_t>(bp_settings_get_int(c->settings, 23)) * percent / 100;
  c->compression_function = static_cast<uint32_t>(bp_settings_get_int(c->settings, 5));
  c->fat_blocklet_count =
      static_cast<int32_t>(static_cast<uint64_t>(bp_cluster_capacity(c->settings, c->states)) * percent / 100);
  // The body starts empty and gets its full size only when the first blocklet is stored, through
  // bp_cluster_grow_body.
  if (complete) {
    c->body = bp_cluster_body_create_empty();
    bp_cluster_allocate_element_buffer(c);
  }
  c->body_length = 0;
  // bp_cluster_has_reuse_room subtracts the fat size from the maximum in unsigned arithmetic, so a
  // larger fat size would wrap to a huge number there.
  if (c->max_body_size < c->fat_body_size) BV_FAIL("Cluster is over-fat.");
}

// The settings and states are borrowed, not copied: they are used by later calls and
// bp_cluster_destroy does not free them, so both must outlive the cluster.
bp_cluster* bp_cluster_create(uint32_t number, bool complete, const bp_settings_t* settings, bp_states* states) {
  auto* c = new bp_cluster();
  c->magic1 = kMagic1;
  c->magic2 = kMagic2;
  c->settings = settings;
  c->states = states;
  c->header = bp_cluster_header_create(number, settings, states);
  bp_cluster_setup(c, complete);
  bp_cluster_check(c, BP_CLUSTER_CHECK_FULL);
  return c;
}

void bp_cluster_reset(bp_cluster* c, uint32_t number, bool complete) {
  // Checks only the pointer and the magics, because bp_cluster_load_header also comes here to
  // throw away a header that was found inconsistent and would fail a stronger check.
  bp_cluster_check(c, BP_CLUSTER_CHECK_NONE);
  // The body has to be taken out first, for instance with bp_cluster_detach_body. Setup would
  // refuse a complete cluster as well.
  if (c->complete) BV_FAIL("Cannot reset a complete cluster.");
  bp_cluster_setup(c, complete);
  bp_cluster_header_reset(c->header, c->states, number);
  bp_cluster_check(c, BP_CLUSTER_CHECK_FULL);
}

// Hands the body to the caller, who then owns it, and leaves the cluster incomplete. The header's
// modified bits are not touched, so a body bit still set would fail the next light check;
// bp_cluster_detach_body takes care of that.
bp_cluster_body* bp_cluster_release_body(bp_cluster* c) {
  if (c->element_buffer == nullptr) BV_FAIL("Blocklet buffer has not been allocated.");
  mem_free(c->element_buffer);
  c->element_buffer = nullptr;
  bp_cluster_body* body = c->body;
  c->body = nullptr;
  c->complete = false;
  return body;
}

void bp_cluster_destroy(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_header_destroy(c->header);
  // A body still attached goes with the cluster. A caller who wants to keep it must detach it
  // beforehand.
  if (c->body != nullptr) bp_cluster_body_destroy(c->body);
  if (c->element_buffer != nullptr) mem_free(c->element_buffer);
  c->magic1 = kDead1;
  c->magic2 = kDead2;
  delete c;
}

// Returns a text instead of stopping, so that the loader can turn the same findings into an error.
// The light check looks at a few fields only, while the full one walks the records and so costs
// time in proportion to their number.
const char* bp_cluster_check_message(const bp_cluster* c, uint32_t strength) {
  if (strength == BP_CLUSTER_CHECK_NONE) return nullptr;
  if (strength != BP_CLUSTER_CHECK_LIGHT && strength != BP_CLUSTER_CHECK_FULL) return "Unknown checking strength.";
  if (c->header == nullptr) return "Cluster Header is NULL.";
  if (c->complete) {
    if (c->body == nullptr) return "Cluster blocklet buffer missing in complete cluster.";
    // body_length is how far the body is in use; the buffer may be larger, as it is after
    // bp_cluster_grow_body.
    if (bp_cluster_body_get_size(c->body) < c->body_length) return "Cluster has not enough room for blocklets.";
  } else {
    if (c->body != nullptr) return "Cluster blocklets in an incomplete cluster.";
    // Without a body there is nothing that could be written back, so this bit must be cleared
    // whenever the body leaves.
    if (bp_cluster_header_get_modified(c->header) & BP_CLUSTER_BODY_MODIFIED)
      return "Cluster body in an incomplete cluster is modified.";
  }
  if (strength == BP_CLUSTER_CHECK_LIGHT) return nullptr;
  bp_cluster_blocklets* b = Blocklets(c);
  uint32_t count = bp_cluster_blocklets_get_count(b);
  uint64_t sum = 0;
  uint64_t expected = 0;
  // Elements must lie back to back in record order. Lengths of 1004, 0 and 504 need offsets 0,
  // 1004 and 1004: a placeholder takes the current end and the next element starts at the same
  // place.
  for (uint32_t i = 0; i < count; ++i) {
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(b, i);
    if (info.length > c->max_blocklet_length) return "Blocklet is bigger than maximum blocklet length.";
    if (info.flags & BLOCKLET_COMPACTED) return "Blocklet is improperly flagged as compacted.";
    if ((info.flags & BLOCKLET_COMPRESSED) && (info.flags & BLOCKLET_SKIP_COMPRESSION))
      return "Blocklet is compressed and flagged as having skipped compression.";
    if (i == 0 && info.offset != 0) return "First blocklet is not at start of cluster.";
    if (i > 0 && info.offset != static_cast<uint32_t>(expected)) return "Hole in cluster.";
    expected = static_cast<uint64_t>(info.offset) + info.serialised_length;
    sum += info.serialised_length;
  }
  uint32_t compacted = bp_cluster_blocklets_get_compacted_count(b);
  // Compacted records keep a blocklet's identity without its data, so they must carry both flags
  // and claim no place in the body.
  for (uint32_t i = 0; i < compacted; ++i) {
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_compacted_info(b, i);
    if ((info.flags & (BLOCKLET_COMPACTED | BLOCKLET_CORRUPT)) != (BLOCKLET_COMPACTED | BLOCKLET_CORRUPT))
      return "Unexpected compacted blocklet flags.";
    if (info.offset != 0 || info.serialised_length != 0) return "Compacted blocklet offset/length not zero.";
    if (info.length > c->max_blocklet_length) return "Compacted blocklet is bigger than maximum blocklet length.";
  }
  // A larger body is fine, since padding may follow the last element. A smaller one would leave
  // elements without bytes.
  if (c->body_length < sum) return "Cluster body size is incorrect.";
  return nullptr;
}

// The magics are compared before any other field is read, and at every strength, so even
// BP_CLUSTER_CHECK_NONE rejects a null pointer or a destroyed cluster whose memory still holds the
// dead values.
void bp_cluster_check(const bp_cluster* c, uint32_t strength) {
  if (c == nullptr) BV_FAIL("Cluster is NULL.");
  if (c->magic1 != kMagic1) BV_FAIL("Cluster MAG1.");
  if (c->magic2 != kMagic2) BV_FAIL("Cluster MAG2.");
  if (const char* message = bp_cluster_check_message(c, strength)) BV_FAIL("%s", message);
}

uint32_t bp_cluster_capacity(const bp_settings_t* settings, bp_states* states) {
  return bp_cluster_blocklets_capacity(settings, states);
}

uint64_t bp_cluster_memory_size(const bp_settings_t* settings, bp_states* states) {
  // A throwaway header is built only to be measured. The result leaves out the body and the
  // element buffer, so a complete cluster takes more memory than this.
  bp_cluster_header* header = bp_cluster_header_create(0, settings, states);
  uint64_t size = bp_cluster_header_memory_size(header);
  bp_cluster_header_destroy(header);
  // The cluster object itself is charged at 128 bytes.
  return size + 128;
}

// ---- Serialised header ----

void bp_cluster_serialise_header(bp_cluster* c, uint8_t* destination) {
  // The full check walks the records on each save, so it is made only when this setting asks for
  // it.
  bool extra = bp_settings_get_int(c->settings, 136) == 1;
  bp_cluster_check(c, extra ? BP_CLUSTER_CHECK_FULL : BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_blocklets* b = Blocklets(c);
  uint64_t record_size = bp_cluster_header_record_size(c->settings, c->states);
  // The destination must hold record_size bytes. The summary is cleared first so that the bytes
  // between the last field, which ends at 28, and the digest at 88 have a fixed value and the
  // digest depends on the fields alone.
  std::memset(destination, 0, BP_CLUSTER_RECORD_SUMMARY);
  en_put_le(destination, 4, bp_cluster_header_get_number(c->header));
  en_put_le(destination + 4, 4, bp_cluster_blocklets_get_count(b));
  en_put_le(destination + 8, 4, bp_cluster_header_get_integrity_tag(c->header));
  en_put_le(destination + 12, 4, bp_cluster_blocklets_get_compacted_count(b));
  en_put_le(destination + 16, 8, bp_cluster_header_get_sequence(c->header));
  en_put_le(destination + 24, 4, c->body_length);
  // Has to follow the field writes above, as it digests bytes 0 to 87. The blocklet records after
  // the summary are not part of it.
  sf_md5_buffer(destination, 88, destination + 88);
  bp_cluster_blocklets_serialise(b, destination + BP_CLUSTER_RECORD_SUMMARY, record_size - BP_CLUSTER_RECORD_SUMMARY);
}

// Fills an incomplete cluster from a record in the layout that bp_cluster_serialise_header writes.
// It either returns null with the whole header loaded, or returns an error and leaves the cluster
// without blocklets, never with part of them.
error_stack* bp_cluster_load_header(bp_cluster* c, const uint8_t* record) {
  uint32_t number = static_cast<uint32_t>(en_get_le(record, 4));
  bp_cluster_reset(c, number, false);
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  if (number == 0) return bp_cluster_corrupt_error("Cluster header record names cluster 0", "#7C3A1E05");
  uint32_t n = static_cast<uint32_t>(en_get_le(record + 4, 4));
  uint32_t t = static_cast<uint32_t>(en_get_le(record + 12, 4));
  uint64_t region = bp_cluster_header_record_size(c->settings, c->states) - BP_CLUSTER_RECORD_SUMMARY;
  bp_cluster_header* h = c->header;
  // Header contents come from disk: nothing below may stop the process.
  error_stack* e = nullptr;
  // Checked before any record is read, since the counts decide how much is read. The sum is made
  // in 64 bits: in 32 bits, counts of 0xFFFFFFFF and 2 would add up to 1 and pass.
  if (static_cast<uint64_t>(n) + t > bp_cluster_capacity(c->settings, c->states)) {
    e = bp_cluster_corrupt_error("Cluster header record holds more blocklets than a cluster", "#7C3A1E06");
  } else {
    bp_cluster_header_set_integrity_tag(h, static_cast<uint32_t>(en_get_le(record + 8, 4)));
    e = bp_cluster_header_deserialise(h, record + BP_CLUSTER_RECORD_SUMMARY, region, n, t);
  }
  if (e == nullptr) {
    bp_cluster_blocklets* b = Blocklets(c);
    uint64_t last_end = 0;
    // Summed from the lengths rather than taken from the last offset, because the offsets have not
    // been checked yet; that happens in LoadCheckMessage below.
    for (uint32_t i = 0; i < n; ++i) last_end += bp_cluster_blocklets_get_serialised_length(b, i);
    uint64_t body_length = en_get_le(record + 24, 4);
    // A record may hold blocklets but no body length. The length is then worked out from the
    // elements: with 5000 bytes of them and a transfer unit of 4096 it becomes 8192. If they are
    // only placeholders it stays 0.
    if (body_length == 0 && n > 0) body_length = RoundUp(last_end, c->transfer_size);
    if (body_length < last_end) {
      e = errstack_create(BP_ERR_CORRUPT,
                          "Body for cluster %u is not large enough for the blocklets in the header. Expected %u "
                          "bytes, but it has %u bytes.",
                          number, static_cast<uint32_t>(last_end), static_cast<uint32_t>(body_length));
    } else {
      // The three lengths start out equal because the cluster now mirrors what is on disk. The
      // body itself is still absent, which the checks allow for an incomplete cluster.
      c->body_length = body_length;
      c->stored_body_size = body_length;
      c->queued_body_length = body_length;
      bp_cluster_header_set_sequence(h, en_get_le(record + 16, 8));
      bp_cluster_header_set_clean(h);
      // Runs last because it compares the records with body_length, which has to be in place by
      // then.
      if (const char* message = LoadCheckMessage(c)) {
        e = errstack_create(BP_ERR_CORRUPT, "%s", message);
        errstack_add(e, "Header of cluster %u is not usable.", number);
        errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
      }
    }
  }
  if (e != nullptr) {
    // Drops whatever was loaded so far but keeps the number, so the caller still has a usable,
    // empty cluster of the same identity.
    bp_cluster_reset(c, number, false);
    return e;
  }
  return nullptr;
}

// ---- Bodies ----

bp_cluster_body* bp_cluster_detach_body(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  RequireComplete(c);
  // Read before the release, so that the bits can be translated once the body is gone.
  uint32_t bits = bp_cluster_header_get_modified(c->header);
  bp_cluster_body* body = bp_cluster_release_body(c);
  // An incomplete cluster may not carry the body bit, or its next light check would fail. The two
  // body bits are exchanged for the header bit, so the cluster still counts as modified; other
  // bits stay as they were.
  if (bits & BP_CLUSTER_BODY_MODIFIED) {
    bits = (bits & ~(BP_CLUSTER_BODY_MODIFIED | BP_CLUSTER_BODY_SHRUNK)) | BP_CLUSTER_HEADER_MODIFIED;
    bp_cluster_header_restore_modified(c->header, bits);
  }
  return body;
}

void bp_cluster_grow_body(bp_cluster* c) {
  RequireComplete(c);
  // Goes to the maximum in one step, so later adds find the room already there. Fetch the data
  // pointer only after this call, as the two add functions do, because the resize may move the
  // bytes.
  if (bp_cluster_body_get_size(c->body) != c->max_body_size) bp_cluster_body_resize(c->body, c->max_body_size);
}

void bp_cluster_pad_body(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  RequireComplete(c);
  // With 5000 bytes in use and a transfer unit of 4096 the body becomes 8192 bytes, and bytes 5000
  // to 8191 get the filler. This also cuts a body that was grown to the maximum back to what is
  // needed.
  uint64_t padded = RoundUp(c->body_length, c->transfer_size);
  bp_cluster_body_resize(c->body, padded);
  if (padded > c->body_length) {
    uint64_t from = c->body_length;
    std::memset(bp_cluster_body_get_data(c->body) + from, 0xFE, padded - from);
  }
  // From here on body_length includes the padding, so it no longer tells where the next element
  // goes; bp_cluster_get_body_end does.
  c->body_length = padded;
  if (c->transfer_size != 0 && bp_cluster_body_get_size(c->body) % c->transfer_size != 0)
    BV_FAIL("Cluster body is improperly sized.");
}

// ---- Adding blocklets ----

bool bp_cluster_append_record(bp_cluster* c, uint32_t length, uint32_t input_length, uint32_t serialised_length,
                              const uint8_t* hash, uint32_t flags, uint32_t reference_count) {
  if (length > c->max_blocklet_length) BV_FAIL("Blocklet is bigger than maximum blocklet length.");
  // Nothing has been changed yet when this returns false. The test uses the first eight hash bytes
  // only, so two blocklets that agree in those cannot share a cluster even if the rest differs.
  if (!bp_cluster_can_add(c, en_get_le(hash, 8), serialised_length)) return false;
  // Taken from the last record and not from body_length, which may include padding. After 5000
  // bytes padded to 8192, the new element goes to 5000 and overwrites the filler.
  uint64_t offset = bp_cluster_get_body_end(c);
  // Bytes from this offset on are about to change, so the written prefix may not reach past it:
  // 8192 falls to 5000 in the same example.
  c->written_prefix = std::min(c->written_prefix, offset);
  bp_cluster_header_add_blocklet(c->header, length, input_length, static_cast<uint32_t>(offset), serialised_length,
                                 hash, flags, reference_count);
  c->body_length = offset + serialised_length;
  // Only the header bit, since no body bytes are written here. A caller that copies the element in
  // adds the body bit itself.
  bp_cluster_header_set_modified(c->header, BP_CLUSTER_HEADER_MODIFIED);
  c->verified = false;
  return true;
}

// Books the record at its plain size first and shrinks it if compression succeeds. A blocklet of
// 1000 bytes therefore needs 1004 free bytes even if it ends up taking 504. Returns false, with
// the cluster unchanged, when there is no room or the hash prefix is already present.
bool bp_cluster_store_blocklet(bp_cluster* c, bp_statistics_t* stats, uint32_t algorithm, const uint8_t* data,
                               uint32_t length, uint32_t input_length, const uint8_t* hash, uint32_t flags,
                               uint32_t reference_count, bv_log* log) {
  if (flags & BLOCKLET_COMPRESSED) BV_FAIL("Blocklet shouldn't be compressed.");
  uint64_t element = static_cast<uint64_t>(length) + 4;
  if (!bp_cluster_append_record(c, length, input_length, static_cast<uint32_t>(element), hash, flags,
                                reference_count))
    return false;
  bp_cluster_grow_body(c);
  bp_cluster_header_set_modified(c->header, BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
  c->verified = false;
  bp_cluster_blocklets* b = Blocklets(c);
  // The record just appended is the last one.
  uint32_t n = bp_cluster_blocklets_get_count(b) - 1;
  uint64_t offset = bp_cluster_blocklets_get_offset(b, n);
  uint8_t* target = bp_cluster_body_get_data(c->body) + offset;
  uint64_t stored = element;
  // The cluster's own compression function decides this, even if the caller passed another
  // algorithm. Either flag also forces plain storage.
  bool plain = c->compression_function == 0 ||
               (flags & (BLOCKLET_SKIP_COMPRESSION | BLOCKLET_INCOMPRESSIBLE)) != 0;
  if (plain) {
    en_put_le(target, 4, length);
    std::memcpy(target + 4, data, length);
  } else {
    // The coder needs the length prefix and the data in one piece, so they are joined here first.
    // The buffer is large enough because bp_cluster_append_record has already refused longer
    // blocklets.
    en_put_le(c->element_buffer, 4, length);
    std::memcpy(c->element_buffer + 4, data, length);
    uint64_t block = 0;
    uint8_t* scratch = CompressScratch(length);
    // The output limit is length, not length + 4, to leave room for the marker. For 1000 bytes the
    // block is at most 1000 and the element at most 1004, so it never outgrows the space booked
    // for it.
    error_stack* e = bv_compress(algorithm, 2, c->element_buffer, element, scratch, length, &block);
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(b, n);
    if (e != nullptr || block == 0) {
      // The block would not fit in the blocklet's own length: store it plain.
      if (e != nullptr) errstack_destroy(e);
      std::memcpy(target, c->element_buffer, element);
      // Kept in the record so that storing the blocklet again with these flags takes the plain
      // path and does not try the coder in vain.
      info.flags |= BLOCKLET_INCOMPRESSIBLE;
      bp_cluster_blocklets_set_info(b, n, info);
    } else {
      en_put_le(target, 4, kCompressedMarker);
      std::memcpy(target + 4, scratch, block);
      stored = block + 4;
      // The next offset is computed from this length, so the record and body_length must shrink
      // together. At offset 5000, an element of 1004 stored in 504 bytes gives a body_length of
      // 5504, and the next element starts there.
      info.serialised_length = static_cast<uint32_t>(stored);
      info.flags |= BLOCKLET_COMPRESSED;
      bp_cluster_blocklets_set_info(b, n, info);
      c->body_length = offset + stored;
      CountCompressed(stats, log, element, stored);
    }
  }
  if (stats == nullptr) return true;
  if (reference_count >= static_cast<uint64_t>(bp_settings_get_int(c->settings, 50)))
    bp_statistics_add_pair(stats, log, BP_STAT_TENURE_BLOCKLETS, 1, BP_STAT_TENURE_BYTES, input_length);
  bp_statistics_add_quad(stats, log, BP_STAT_SERIALISED_PRE_DATA_BYTES, static_cast<int64_t>(element),
                         BP_STAT_SERIALISED_POST_DATA_BYTES, static_cast<int64_t>(stored), BP_STAT_DATA_BLOCKLETS, 1,
                         BP_STAT_DATA_BYTES, input_length);
  // A blocklet stored without references counts as deleted at once, with the bytes it takes in the
  // body and not its input length.
  if (reference_count == 0)
    bp_statistics_add_pair(stats, log, BP_STAT_DELETED_BLOCKLETS, 1, BP_STAT_DELETED_BYTES,
                           static_cast<int64_t>(stored));
  c->added_uncompressed += element;
  c->added_stored += stored;
  return true;
}

bool bp_cluster_add_blocklet(bp_cluster* c, bp_statistics_t* stats, uint32_t algorithm, const uint8_t* data,
                             uint32_t length, uint32_t input_length, const uint8_t* hash, uint32_t flags,
                             uint32_t reference_count, bv_log* log) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  if (!c->complete) BV_FAIL("Cluster is incomplete.");
  if (flags & BLOCKLET_COMPRESSED) BV_FAIL("Must not set compressed flag.");
  if (flags & BLOCKLET_COMPACTED) BV_FAIL("Must not set compacted flag.");
  // The first flag says that compression was not tried, the second that it did not pay, so a
  // blocklet can carry only one of them.
  if ((flags & BLOCKLET_SKIP_COMPRESSION) && (flags & BLOCKLET_INCOMPRESSIBLE))
    BV_FAIL("Should not specify skip compression on incompressible blocklet.");
  if (algorithm == BP_CLUSTER_OWN_COMPRESSION) algorithm = c->compression_function;
  bool added =
      bp_cluster_store_blocklet(c, stats, algorithm, data, length, input_length, hash, flags, reference_count, log);
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  return added;
}

// Stores a block that is already compressed, in the same form as bp_cluster_store_blocklet, whose
// block covers the length prefix as well as the data. Only block_size + 4 bytes must be free, so a
// blocklet may fit here that would be refused in plain form.
bool bp_cluster_add_compressed_blocklet(bp_cluster* c, bp_statistics_t* stats, const uint8_t* block,
                                        uint32_t length, uint32_t input_length, uint32_t block_size,
                                        const uint8_t* hash, uint32_t flags, uint32_t reference_count,
                                        bv_log* log) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  if (!c->complete) BV_FAIL("Cluster is incomplete.");
  if ((flags & BLOCKLET_COMPRESSED) == 0) BV_FAIL("Compressed flag must be set. Blocklet should be compressed.");
  if (flags & BLOCKLET_SKIP_COMPRESSION) BV_FAIL("Skipped compression flag must not be set.");
  // The same bound as the coder's output limit in bp_cluster_store_blocklet, so a compressed
  // element is never larger than the plain one.
  if (block_size > length) BV_FAIL("Compressed length is bigger than uncompressed length!");
  uint64_t element = static_cast<uint64_t>(length) + 4;
  uint64_t stored = static_cast<uint64_t>(block_size) + 4;
  bool added = bp_cluster_append_record(c, length, input_length, static_cast<uint32_t>(stored), hash, flags,
                                        reference_count);
  if (added) {
    bp_cluster_grow_body(c);
    bp_cluster_header_set_modified(c->header, BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
    c->verified = false;
    bp_cluster_blocklets* b = Blocklets(c);
    uint64_t offset = bp_cluster_blocklets_get_offset(b, bp_cluster_blocklets_get_count(b) - 1);
    // Valid only after bp_cluster_grow_body, because a new cluster starts with an empty body.
    uint8_t* target = bp_cluster_body_get_data(c->body) + offset;
    en_put_le(target, 4, kCompressedMarker);
    std::memcpy(target + 4, block, block_size);
    c->added_uncompressed += element;
    c->added_stored += stored;
    CountCompressed(stats, log, element, stored);
    if (stats != nullptr) {
      bp_statistics_add_quad(stats, log, BP_STAT_SERIALISED_PRE_DATA_BYTES, static_cast<int64_t>(element),
                             BP_STAT_SERIALISED_POST_DATA_BYTES, static_cast<int64_t>(stored),
                             BP_STAT_DATA_BLOCKLETS, 1, BP_STAT_DATA_BYTES, input_length);
    }
  }
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  return added;
}

bool bp_cluster_add_placeholder_record(bp_cluster* c, bv_log* log, const bp_cluster_blocklet_info& info) {
  // A placeholder takes no bytes but does use up a record, and its hash prefix must be new to the
  // cluster. No body is needed, so this also works on an incomplete cluster.
  if (!bp_cluster_can_add(c, en_get_le(info.hash, 8), 0)) {
    BP_LOG(log, LOG_WARNING, "Cluster %u is too full to add placeholder blocklet with hash %s.",
           bp_cluster_get_number(c), HashText(info.hash, HashWidth(c)).c_str());
    return false;
  }
  bp_cluster_header_set_modified(c->header, BP_CLUSTER_HEADER_MODIFIED);
  c->verified = false;
  // The offset is the current end, which keeps the chain of offsets without holes, as a length of
  // 0 moves nothing.
  bp_cluster_header_add_placeholder(c->header, info.length, info.input_length,
                                    static_cast<uint32_t>(bp_cluster_get_body_end(c)), info.hash, info.flags,
                                    info.reference_count);
  return true;
}

bool bp_cluster_add_placeholder_blocklet(bp_cluster* c, bv_log* log, uint32_t length, const uint8_t* hash,
                                         bool meta_data, uint32_t reference_count) {
  // The offset and stored length are not filled in, because bp_cluster_add_placeholder_record does
  // not read them. Only as many hash bytes are copied as the settings define.
  bp_cluster_blocklet_info info;
  info.length = length;
  info.input_length = 0;
  info.reference_count = reference_count;
  info.flags = meta_data ? BLOCKLET_META_DATA : 0;
  std::memcpy(info.hash, hash, HashWidth(c));
  return bp_cluster_add_placeholder_record(c, log, info);
}

// ---- Blocklets and counts ----

int64_t bp_cluster_find_blocklet(bp_cluster* c, const uint8_t* hash) { return bp_cluster_header_find(c->header, hash); }

// The prefix must be the first eight hash bytes read as a little-endian number, as in
// bp_cluster_can_add_blocklet. A negative result means not found.
int64_t bp_cluster_find_blocklet_by_prefix(bp_cluster* c, uint64_t prefix) {
  return bp_cluster_header_find_by_prefix(c->header, prefix);
}

error_stack* bp_cluster_get_blocklets_data(bp_cluster* c, bv_log* log, uint64_t compression_set,
                                           bp_cluster_context* context, bp_cluster_data_request* requests,
                                           uint32_t count) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  RequireComplete(c);
  return bp_cluster_header_get_blocklets_data(c->header, log, compression_set, context,
                                              bp_cluster_body_get_data(c->body), 0, c->body_length, requests, count);
}

error_stack* bp_cluster_read_blocklet(bp_cluster* c, bv_log* log, bp_cluster_context* context, uint32_t n,
                                      uint8_t* destination, uint64_t size) {
  bp_cluster_data_request request;
  request.destination = destination;
  request.destination_size = size;
  request.blocklet = n;
  // Sets every bit of the compression set, so no algorithm is left out, and passes the single
  // request as an array of one.
  return bp_cluster_get_blocklets_data(c, log, ~0ULL, context, &request, 1);
}

bp_cluster_blocklet_info bp_cluster_get_blocklet_info(bp_cluster* c, uint32_t n) {
  return bp_cluster_blocklets_get_info(Blocklets(c), n);
}

bp_cluster_blocklet_info bp_cluster_get_compacted_info(bp_cluster* c, uint32_t i) {
  return bp_cluster_blocklets_get_compacted_info(Blocklets(c), i);
}

uint32_t bp_cluster_get_blocklet_count(bp_cluster* c) { return bp_cluster_blocklets_get_count(Blocklets(c)); }
uint32_t bp_cluster_get_compacted_count(bp_cluster* c) {
  return bp_cluster_blocklets_get_compacted_count(Blocklets(c));
}
uint32_t bp_cluster_get_corrupt_count(bp_cluster* c) { return bp_cluster_blocklets_get_corrupt_count(Blocklets(c)); }
uint32_t bp_cluster_get_reclaimable_count(bp_cluster* c) {
  return bp_cluster_header_get_reclaimable_count(c->header);
}

uint32_t bp_cluster_count_corrupt(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_blocklets* b = Blocklets(c);
  uint32_t corrupt = 0;
  // Looks at the flags of the records one by one, unlike bp_cluster_get_corrupt_count, which
  // returns the count kept by the blocklets object.
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(b); ++i)
    corrupt += bp_cluster_blocklets_has_flags(b, i, BLOCKLET_CORRUPT) ? 1 : 0;
  return corrupt;
}

bool bp_cluster_has_corrupt_blocklets(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  return bp_cluster_get_corrupt_count(c) != 0;
}

bool bp_cluster_take_new_corruption(bp_cluster* c) {
  return bp_cluster_blocklets_take_new_corruption(Blocklets(c));
}

uint32_t bp_cluster_get_reference_count(bp_cluster* c, uint32_t n) {
  uint32_t count = bp_cluster_get_blocklet_count(c);
  if (n >= count) BV_FAIL("Blocklet number (%u) must be less than the number of blocklets (%u).", n, count);
  return bp_cluster_blocklets_get_reference_count(Blocklets(c), n);
}

void bp_cluster_set_blocklet_reference_count(bp_cluster* c, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                             uint32_t count, bp_statistics_operation_t* op_stats) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_header_set_reference_count(c->header, stats, log, n, count, op_stats);
  c->verified = false;
}

uint32_t bp_cluster_add_blocklet_references(bp_cluster* c, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                            uint32_t k) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  return bp_cluster_header_add_references(c->header, stats, log, n, k);
}

uint32_t bp_cluster_drop_blocklet_references(bp_cluster* c, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                             uint32_t k, bp_statistics_operation_t* op_stats, bool* suspect) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  return bp_cluster_header_drop_references(c->header, stats, log, n, k, op_stats, suspect);
}

void bp_cluster_change_blocklet_flags(bp_cluster* c, uint32_t n, uint32_t mask, bool set) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_header_change_flags(c->header, n, mask, set);
}

// Asks for all bits of the mask or for none, so a partial match fails both ways: flags 0101 with
// mask 0011 match neither as set nor as clear. A mask of 0 matches both.
bool bp_cluster_blocklet_flags_match(uint32_t flags, uint32_t mask, bool want_set) {
  return want_set ? (flags & mask) == mask : (flags & mask) == 0;
}

// Flags 0101 with mask 0011 become 0111 when setting and 0100 when clearing. The result is only
// returned, so the caller has to store it.
uint32_t bp_cluster_blocklet_flags_apply(uint32_t flags, uint32_t mask, bool set) {
  return set ? flags | mask : flags & ~mask;
}

uint64_t bp_cluster_get_referenced_bytes(bp_cluster* c) {
  uint64_t end = bp_cluster_get_body_end(c);
  uint64_t reclaimable = bp_cluster_header_get_reclaimable_length(c->header);
  // Without this test the unsigned subtraction below could wrap. With an end of 5000 and 1200
  // reclaimable bytes the result is 3800.
  if (reclaimable > end)
    BV_FAIL("Cluster %u: Unreferenced serialised length %lu is too large. Body size %lu.", bp_cluster_get_number(c),
            static_cast<unsigned long>(reclaimable), static_cast<unsigned long>(end));
  return end - reclaimable;
}

uint64_t bp_cluster_get_used_end(bp_cluster* c) { return bp_cluster_header_get_used_end(c->header); }

bv_array* bp_cluster_get_stale_index_hashes(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  return bp_cluster_header_get_stale_index_hashes(c->header);
}

// ---- Identity and state ----

uint32_t bp_cluster_get_number(const bp_cluster* c) { return bp_cluster_header_get_number(c->header); }

bp_cluster_header* bp_cluster_get_header(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  return c->header;
}

bp_cluster_blocklets* bp_cluster_get_blocklets(bp_cluster* c) { return Blocklets(c); }

bp_cluster_body* bp_cluster_get_body(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  RequireComplete(c);
  // The cluster keeps ownership. To take the body away, use bp_cluster_detach_body.
  return c->body;
}

uint64_t bp_cluster_get_body_length(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  // May include padding after bp_cluster_pad_body or a load; the end of the last element comes
  // from bp_cluster_get_body_end.
  return c->body_length;
}

// Setup zeroes these three lengths and a load sets the stored and queued ones to the body length.
// After that they are the caller's to maintain, except that appending a record can cut the written
// prefix.
uint64_t bp_cluster_get_stored_body_size(bp_cluster* c) { return c->stored_body_size; }
void bp_cluster_set_stored_body_size(bp_cluster* c, uint64_t size) { c->stored_body_size = size; }
uint64_t bp_cluster_get_queued_body_length(bp_cluster* c) { return c->queued_body_length; }
void bp_cluster_set_queued_body_length(bp_cluster* c, uint64_t length) { c->queued_body_length = length; }
uint64_t bp_cluster_get_written_prefix(bp_cluster* c) { return c->written_prefix; }
void bp_cluster_set_written_prefix(bp_cluster* c, uint64_t length) { c->written_prefix = length; }
bool bp_cluster_is_complete(const bp_cluster* c) { return c->complete; }

bool bp_cluster_is_verified(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  return c->verified;
}

bool bp_cluster_is_modified(bp_cluster* c) { return bp_cluster_header_is_modified(c->header); }
uint32_t bp_cluster_get_modified(bp_cluster* c) { return bp_cluster_header_get_modified(c->header); }

void bp_cluster_set_modified(bp_cluster* c, uint32_t kinds) {
  bp_cluster_header_set_modified(c->header, kinds);
  // A verification covers the contents as they were, so a change makes it void.
  c->verified = false;
}

void bp_cluster_set_clean(bp_cluster* c) { bp_cluster_header_set_clean(c->header); }

uint32_t bp_cluster_get_integrity_tag(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  return bp_cluster_header_get_integrity_tag(c->header);
}

void bp_cluster_set_integrity_tag(bp_cluster* c, uint32_t tag) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_header_set_integrity_tag(c->header, tag);
}

uint64_t bp_cluster_get_header_sequence(bp_cluster* c) { return bp_cluster_header_get_sequence(c->header); }

// The sequence is saved in the header record and restored on load, so the count goes on from
// there.
void bp_cluster_bump_header_sequence(bp_cluster* c) {
  bp_cluster_header_set_sequence(c->header, bp_cluster_header_get_sequence(c->header) + 1);
}

// Totals since the last setup or the last bp_cluster_clear_added_bytes.
void bp_cluster_get_added_bytes(bp_cluster* c, uint64_t* uncompressed, uint64_t* stored) {
  *uncompressed = c->added_uncompressed;
  *stored = c->added_stored;
}

void bp_cluster_clear_added_bytes(bp_cluster* c) {
  c->added_uncompressed = 0;
  c->added_stored = 0;
}

uint64_t bp_cluster_get_body_end(bp_cluster* c) {
  bp_cluster_blocklets* b = Blocklets(c);
  uint32_t count = bp_cluster_blocklets_get_count(b);
  if (count == 0) return 0;
  // Elements lie back to back, so the end of the last one is the end of them all, even if it is a
  // placeholder of length 0. Offset 5000 with length 504 gives 5504.
  uint64_t end = static_cast<uint64_t>(bp_cluster_blocklets_get_offset(b, count - 1)) +
                 bp_cluster_blocklets_get_serialised_length(b, count - 1);
  // bp_cluster_has_room relies on this limit when it subtracts the end from the maximum.
  if (end > c->max_body_size) BV_FAIL("Cluster is too big.");
  return end;
}

// Asks whether k more records and the given bytes in total would fit; nothing is reserved or
// compacted. With a maximum of 10000, an end of 9000 and 3000 reclaimable bytes, a request for
// 2000 fails against 1000 free bytes but passes against 4000 when reclaimable space counts.
bool bp_cluster_has_room(bp_cluster* c, uint32_t k, uint64_t bytes, bool count_reclaimable) {
  uint64_t end = bp_cluster_get_body_end(c);
  uint64_t free_bytes = c->max_body_size - end;
  if (count_reclaimable) {
    uint64_t reclaimable = bp_cluster_header_get_reclaimable_length(c->header);
    if (reclaimable > c->body_length) BV_FAIL("Unreferenced serialised length larger than the cluster.");
    free_bytes += reclaimable;
  }
  return free_bytes >= bytes && bp_cluster_header_has_room(c->header, k, count_reclaimable);
}

// False can mean a hash prefix that is already present as well as a lack of room, so do not take
// it as a sign that the cluster is full.
bool bp_cluster_can_add(bp_cluster* c, uint64_t prefix, uint64_t serialised_length) {
  if (bp_cluster_header_find_by_prefix(c->header, prefix) >= 0) return false;
  return bp_cluster_has_room(c, 1, serialised_length, false);
}

bool bp_cluster_can_add_blocklet(bp_cluster* c, const uint8_t* hash, uint32_t length) {
  // Uses the plain size, which is what bp_cluster_store_blocklet books even for a blocklet that
  // will compress.
  return bp_cluster_can_add(c, en_get_le(hash, 8), static_cast<uint64_t>(length) + 4);
}

// Measured against the largest blocklet allowed, so a cluster called full may still take a smaller
// one.
bool bp_cluster_is_full(bp_cluster* c) { return !bp_cluster_has_room(c, 1, c->max_blocklet_length + 4, false); }

bool bp_cluster_is_rcvol_pending(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  return bp_cluster_blocklets_get_rcvol_count(Blocklets(c)) != 0 && bp_states_rcvol_running(c->states);
}

bool bp_cluster_has_reuse_room(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  // Reclaimable space counts only if storing the cluster may compact it: the setting must be on,
  // compaction not disabled, and no rcvol work pending.
  bool reclaim = c->compact_on_store && bp_states_get(c->states, BP_STATES_COMPACT_DISABLED) == 0 &&
                 !bp_cluster_is_rcvol_pending(c);
  uint32_t capacity = bp_cluster_capacity(c->settings, c->states);
  uint32_t slots = capacity - static_cast<uint32_t>(c->fat_blocklet_count);
  // The cluster must be below the fat limit in records and in bytes. With a capacity of 1000 and a
  // fat count of 900, at least 100 records must be free. The second test is still needed, because
  // the gap between fat and maximum size may be smaller than one full blocklet.
  return bp_cluster_has_room(c, slots, c->max_body_size - c->fat_body_size, reclaim) &&
         bp_cluster_has_room(c, 1, c->max_blocklet_length + 4, reclaim);
}

bool bp_cluster_is_reusable(bp_cluster* c) {
  return bp_cluster_has_reuse_room(c) && bp_cluster_get_corrupt_count(c) == 0;
}

// Works out the flags as they should be now and returns them without changing the header. Only the
// skip-reuse bit is decided here; the others pass through.
uint32_t bp_cluster_get_reuse_state(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  uint32_t flags = bp_cluster_header_get_cluster_flags(c->header);
  return bp_cluster_is_reusable(c) ? flags & ~BP_CLUSTER_FLAG_SKIP_REUSE : flags | BP_CLUSTER_FLAG_SKIP_REUSE;
}
