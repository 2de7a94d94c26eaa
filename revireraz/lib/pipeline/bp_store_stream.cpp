/*
 * Turns written bytes, and ranges taken from other BLOBs, into one stored BLOB and its tag. A
 * write lines the parser and the handle up with the write offset; the parser then cuts the bytes
 * into blocklets, which go to the tag calculator and the handle. Bytes not yet cut wait in the
 * carry buffer or, in the unbuffered form, stay with the caller. Taking the tag cuts the rest,
 * flushes the stitches and fills holes with zeros; writes are refused from then on, and finish
 * completes the BLOB. A store or flush error marks the store failed, which also refuses further
 * writes.
 */
#include "revireraz/lib/pipeline/bp_store_stream.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/blob/bp_blob_stitch.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_parser.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_filter_registrar.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_stitch_master.h"

namespace {

// Setting numbers passed to bp_settings_get_int. They are looked up once, at creation, and the
// results are kept in the store.
constexpr uint64_t kSettingMaximumBlockletLength = 4;
constexpr uint64_t kSettingTag = 7;
constexpr uint64_t kSettingFullHash = 107;

constexpr const char kAfterTag[] = "Writing BLOB data after the tag has been retrieved is not supported.";
constexpr const char kOnError[] = "Attempt to continue on error.";

// The BLOB flag a store marks a damaged BLOB with ("Possibly Corrupt").
constexpr uint32_t kBlobFlagCorrupt = 0x1;

}  // namespace

// The state of one store. The two magic numbers frame the other fields and are tested by
// bp_store_stream_check, so a new field belongs between them. The raw pointers are owned and
// released by DestroyParts, except observe, which StopObserving detaches from.
struct bp_stream_store {
  uint32_t magic1 = BP_STREAM_STORE_MAGIC1;
  std::shared_ptr<const bp_settings_t> settings;
  std::unique_ptr<bp::StreamStoreTarget> handle;
  uint32_t filter_type = 1;
  // Added to each 16-bit word of incoming data; 0 means the data is left alone. Any other value
  // rules out bp_store_stream_write_blob_data.
  uint32_t shift = 0;
  blocklet_parser* cutter = nullptr;
  bp_blob_parser* parser = nullptr;
  // True while the last parse left a tail that the caller has to bring again as carried bytes. A
  // buffered write clears it, because it keeps the tail in carry itself.
  bool unbuffered_data = false;
  uint32_t tag_algorithm = 0;
  bool full_hash = false;
  // Bytes accepted by a buffered write that the parser has not consumed yet. They are already
  // shifted and already added to the tag calculator, so a later parse passes them as carried and
  // not as added.
  std::vector<uint8_t> carry;
  bv_observe_t* observe = nullptr;
  // What the observation reports; written by the store's thread only.
  std::atomic<uint64_t> observed_length{0};
  bv_signature* signature = nullptr;
  std::vector<uint8_t> zero;
  bool error = false;
  bool tag_taken = false;
  bp_blob_tag tag_copy{};
  // Where the caller's next byte goes. bp_store_stream_set_offset moves this one alone; a
  // difference from parsed_offset is what tells the next write that the caller has jumped.
  uint64_t write_offset = 0;
  // The end of the data given to the parser, uncut tail included. After a write of 100 bytes of
  // which 64 were consumed it is 100, with 36 bytes waiting.
  uint64_t parsed_offset = 0;
  uint64_t maximum_blocklet_length = 0;
  bp_tag_calculator* calculator = nullptr;
  // The stitch master is created with a raw pointer to this object, so it has to outlive the
  // master. It does: DestroyParts destroys the master before the struct itself is deleted.
  std::unique_ptr<bp::BlobDeferredStitches> deferred;
  bp_stitch_master* stitch = nullptr;
  bool stitch_cancelled = false;
  uint64_t stitch_highest = 0;  // the master's, kept for after a failure
  bool log_blobs = false;
  bool can_stitch = false;
  uint32_t magic2 = BP_STREAM_STORE_MAGIC2;
};

// Tests the invariants the functions below rely on. A later test reads through pointers an earlier
// one has checked, so the order matters. A stitch master exists exactly when the tag algorithm is
// not the hash one.
void bp_store_stream_check(const bp_stream_store* s) {
  if (s == nullptr) BV_FAIL("Store stream is NULL");
  if (s->magic1 != BP_STREAM_STORE_MAGIC1) BV_FAIL("Store stream Mag1.");
  if (s->parser == nullptr || s->handle == nullptr || s->calculator == nullptr) BV_FAIL("Buffer is NULL.");
  if (s->tag_algorithm != BP_TAG_ALGORITHM_HASH && s->stitch == nullptr) BV_FAIL("Stitch master object is NULL.");
  if (s->tag_algorithm == BP_TAG_ALGORITHM_HASH && s->stitch != nullptr)
    BV_FAIL("Stitch master object is not NULL.");
  if (s->magic2 != BP_STREAM_STORE_MAGIC2) BV_FAIL("Store stream Mag2.");
}

namespace {

// Takes the largest of three positions, so that one lagging behind does not shorten the result:
// with the parser at 100, the handle at 64 and the stitches at 80, the length is 100.
uint64_t StreamLength(bp_stream_store* s) {
  uint64_t length = std::max(bp_blob_parser_get_highest_offset(s->parser), s->handle->length());
  return std::max(length, s->stitch_highest);
}

// Refreshes the observed copy. It is computed here, on the store's thread, because StreamLength
// reads the parser and the handle, which an observer must not touch while a write is running.
void Observed(bp_stream_store* s) {
  if (s->observe != nullptr) s->observed_length.store(StreamLength(s), std::memory_order_relaxed);
}

// Reads nothing but the atomic, so it can run beside a write. Relaxed order is enough, since no
// other data is read on the strength of this number.
error_stack* bp_store_stream_observe_length(void* context, char* value) {
  auto* s = static_cast<bp_stream_store*>(context);
  std::snprintf(value, BV_OBSERVE_VALUE_SIZE, "%lu",
                static_cast<unsigned long>(s->observed_length.load(std::memory_order_relaxed)));
  return nullptr;
}

// A failed store, stitch or flush: the handle gives its BLOB back (that
// cancel's own error would only hide the first one).
void bp_store_stream_mark_error(bp_stream_store* s, bv_log* log, error_stack* e) {
  s->error = true;
  if (!s->handle->is_done()) errstack_discard(s->handle->cancel(log));
  errstack_add(e, "Error storing BLOB.");
}

// Adds the shift to every whole little-endian 16-bit word.
void Shift(uint8_t* bytes, uint64_t length, uint32_t shift) {
  for (uint64_t i = 0; i + 1 < length; i += 2) {
    uint16_t word = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    word = static_cast<uint16_t>(word + shift);
    bytes[i] = static_cast<uint8_t>(word);
    bytes[i + 1] = static_cast<uint8_t>(word >> 8);
  }
}

// Parses carried + added bytes of buffer and stores the blocklets the
// parser hands out; *consumed is what they stand for.
error_stack* bp_store_stream_parse_and_store(bp_stream_store* s, bv_log* log, uint8_t* buffer, uint64_t carried,
                                             uint64_t added, bool final, uint64_t* consumed) {
  *consumed = 0;
  // Just the added part is shifted and given to the calculator: the carried bytes went through
  // both steps in the call that first brought them. Shifting comes first, so the tag covers the
  // shifted data.
  if (s->shift != 0 && added != 0) Shift(buffer + carried, added, s->shift);
  if (added != 0) bp_tag_calculator_add_data(s->calculator, buffer + carried, added, s->parsed_offset);
  error_stack* e = nullptr;
  if (carried + added != 0) {
    e = bp_blob_parser_parse(s->parser, buffer, carried, added, final);
    if (e == nullptr) {
      // The handle's offset is where the next blocklet starts, which lies before parsed_offset
      // when bytes are carried. With 64 of 100 bytes cut earlier, blocklets go on from 64 while
      // the added bytes count from 100.
      uint64_t offset = s->handle->offset();
      bp_parsed_blocklet b;
      while (bp_blob_parser_next(s->parser, &b)) {
        // The loop runs on after an error so that the parser's remaining blocklets are still
        // drained.
        if (e != nullptr) continue;  // the rest of this parse is dropped with the store
        bp_tag_calculator_add_blocklet(s->calculator, b.hash.bytes, b.unfiltered_length, offset);
        e = s->handle->store_data(log, &b);
        // Advances by the unfiltered length, since offsets count the BLOB's own bytes and not the
        // bytes a filter makes of them.
        offset += b.unfiltered_length;
      }
      *consumed = bp_blob_parser_get_parsed_length(s->parser);
    }
  }
  if (e != nullptr) {
    // The buffer goes back to the caller on return, so work that may still read it is waited for
    // on the error path too.
    bp_blob_parser_wait(s->parser);
    bp_tag_calculator_wait(s->calculator);
    *consumed = 0;
    return e;
  }
  // The calculator was given a pointer into the buffer, and a buffered write erases the consumed
  // part of that buffer right after this call. Without the wait the bytes could move while they
  // are being read.
  bp_tag_calculator_wait(s->calculator);
  // With final set there is no later call to bring a tail again, so anything left over would be
  // missing from the BLOB.
  if (final && *consumed != carried + added) BV_FAIL("Did not store all data.");
  if (*consumed > carried + added) BV_FAIL("Stored length too high.");
  s->unbuffered_data = *consumed != carried + added;
  return nullptr;
}

// Stores data and keeps whatever the parser leaves over, so the caller may drop its bytes after
// each call. Without carried or shifted bytes the data is parsed where it lies and just the tail
// is copied.
error_stack* bp_store_stream_buffered_write(bp_stream_store* s, bv_log* log, const uint8_t* data, uint64_t length,
                                            bool final) {
  if (s->unbuffered_data) BV_FAIL("Previously stored BLOB data missing.");
  uint64_t consumed = 0;
  if (!s->carry.empty() || (s->shift != 0 && length != 0)) {
    // The shift works in place, so shifted bytes are never the caller's.
    const uint64_t carried = s->carry.size();
    // The new bytes are joined to the carry first, because the parser needs one continuous buffer.
    // The insert may move the storage, so carry.data() is read after it.
    s->carry.insert(s->carry.end(), data, data + length);
    if (error_stack* e = bp_store_stream_parse_and_store(s, log, s->carry.data(), carried, length, final, &consumed))
      return e;
    s->carry.erase(s->carry.begin(), s->carry.begin() + static_cast<std::ptrdiff_t>(consumed));
  } else {
    // Unshifted bytes are only read.
    if (error_stack* e =
            bp_store_stream_parse_and_store(s, log, const_cast<uint8_t*>(data), 0, length, final, &consumed))
      return e;
    s->carry.assign(data + consumed, data + length);
  }
  // The parse sets this flag for any tail, but here the tail now lies in carry and the caller has
  // nothing to bring again.
  s->unbuffered_data = false;
  return nullptr;
}

// Cuts what the carry buffer holds.
error_stack* FlushCarry(bp_stream_store* s, bv_log* log) {
  if (s->carry.empty()) return nullptr;
  return bp_store_stream_buffered_write(s, log, nullptr, 0, true);
}

// Makes an earlier bp_store_stream_set_offset take effect. Moving away and back before a write
// costs nothing, as the offsets are then equal again. The two refusals leave the store unmarked,
// so a caller can set the old offset again and go on.
error_stack* bp_store_stream_prepare_offset(bp_stream_store* s, bv_log* log) {
  if (s->write_offset == s->parsed_offset) return nullptr;
  if (s->unbuffered_data)
    BV_FAIL("The last write call had unbuffered data that this store stream context does not have. This data would "
            "be lost if an attempt to write at a non-contiguous offset is made.");
  if (s->tag_algorithm == BP_TAG_ALGORITHM_HASH)
    return bp_error_create_not_supported("78CA0F88",
                                         "Non-linear BLOB store is not supported with the current BLOB tag type.");
  if (!s->full_hash)
    return bp_error_create_not_supported("E654E83E",
                                         "Non-linear BLOB store is only supported with full BLOB blocklet hashes.");
  // The carried bytes belong before the jump, so they are cut and stored while the parser and the
  // handle still stand at the old position.
  if (error_stack* e = FlushCarry(s, log)) {
    s->parsed_offset = s->write_offset;
    bp_store_stream_mark_error(s, log, e);
    return e;
  }
  bp_blob_parser_set_offset(s->parser, s->write_offset);
  s->handle->set_offset(s->write_offset);
  s->parsed_offset = s->write_offset;
  return nullptr;
}

void RefuseOnError(const bp_stream_store* s) {
  if (s->error) BV_FAIL("%s", kOnError);
}

// Covers every unwritten range with zero blocklets of at most the maximum
// blocklet length; they are patterns, so they match without I/O.
error_stack* FillHoles(bp_stream_store* s, bv_log* log) {
  bool any = false;
  uint64_t previous = 0;
  uint64_t hashed_length = 0;
  bp_blocklet_hash hash;
  const uint64_t width = bp_settings_get_hash_length(s->settings.get());
  for (;;) {
    bool found = false;
    uint64_t offset = 0, length = 0;
    if (error_stack* e = s->handle->find_hole(log, &found, &offset, &length)) return e;
    if (!found) return nullptr;
    // Hole offsets must rise from round to round. The same offset again would mean that the fill
    // did not close the hole, and the loop would not end.
    if (any && offset <= previous) BV_FAIL("Infinite loop in hole detection.");
    any = true;
    previous = offset;
    s->handle->set_offset(offset);
    // Ends because each piece is at least 1 byte: length is not 0 here, and creation refuses a
    // maximum blocklet length of 0.
    while (length != 0) {
      const uint64_t piece = std::min(length, s->maximum_blocklet_length);
      // The hash is kept while the length stays the same, so the pieces 100, 100 and 50 need two
      // hashes. It starts at 0, a length no piece has, so the first piece is always hashed.
      if (piece != hashed_length) {
        // Allocated when the first hole turns up and then kept. It has the maximum length, so it
        // serves shorter pieces as well.
        if (s->zero.empty()) s->zero.assign(s->maximum_blocklet_length, 0);
        uint8_t bytes[BP_BLOCKLET_HASH_MAX_WIDTH];
        signature_buffer(s->signature, s->zero.data(), piece, bytes);
        bp_blocklet_hash_init(&hash, bytes, width);
        hashed_length = piece;
      }
      bp_parsed_blocklet b;
      bp_parsed_blocklet_set(&b, nullptr, piece, 0, piece, piece, BP_PARSED_BLOCKLET_PATTERN | BP_PARSED_BLOCKLET_HOLE,
                             0, 0, hash.bytes, width);
      // The calculator must see the zero pieces too, or the tag would not cover the filled ranges.
      // The offset is read from the handle for each piece, as this loop sets it just at the start
      // of a hole.
      bp_tag_calculator_add_blocklet(s->calculator, hash.bytes, piece, s->handle->offset());
      bool matched = false;
      if (error_stack* e = s->handle->match(log, &b, 0, &matched)) return e;
      if (!matched) BV_FAIL("No match or I/O is required so success is guaranteed.");
      length -= piece;
    }
  }
}

// Also used for a store that creation left half built, so each part is tested for null. The stitch
// master goes first, then the parser before the cutter it was created with.
void DestroyParts(bp_stream_store* s, bv_log* log) {
  if (s->stitch != nullptr) {
    // Stitches are given up unless the tag was taken without a later error.
    if (!s->stitch_cancelled && (s->error || !s->tag_taken)) bp_stitch_master_cancel(s->stitch, log);
    bp_stitch_master_destroy(s->stitch, log);
  }
  if (s->parser != nullptr) bp_blob_parser_destroy(s->parser);
  if (s->cutter != nullptr) bv_blocklet_parser_destroy(s->cutter);
  if (s->calculator != nullptr) bp_tag_calculator_destroy(s->calculator);
  if (s->signature != nullptr) signature_destroy(s->signature);
}

// Clears observe, so a second call does nothing. The steps all run even when one fails, and their
// errors are chained, so that the observation does not keep a pointer to a store about to be
// freed.
error_stack* StopObserving(bp_stream_store* s) {
  if (s->observe == nullptr) return nullptr;
  error_stack* e = bv_observe_remove(s->observe, "Stream Type", 0);
  e = errstack_chain(e, bv_observe_deregister(s->observe, s, "Offset", false, 0));
  e = errstack_chain(e, bv_observe_deregister(s->observe, s, "Length", false, 0));
  bv_observe_detach(s->observe, s);
  s->observe = nullptr;
  return e;
}

error_stack* StartObserving(bp_stream_store* s, bv_observe_t* observe) {
  // Set before anything can fail, so that StopObserving can undo a start that got part of the way.
  s->observe = observe;
  bv_observe_attach(observe, s);
  bv_observe_add(observe, "Stream Type", "Store", 0);
  error_stack* e = bv_observe(observe, bp_store_stream_observe_length, s, "Length", 0);
  // "Offset" is served by the same function as "Length", so both names report the same number.
  if (e == nullptr) e = bv_observe(observe, bp_store_stream_observe_length, s, "Offset", 0);
  return e;
}

}  // namespace

// Takes over the parts' handle and settings. Each step runs just when those before it succeeded.
// On failure nothing is stored in *out, and the handle is cancelled if it is not done yet.
error_stack* bp_store_stream_create_on(bp_store_stream_parts parts, bv_log* log, const bp_store_options& options,
                                       bv_observe_t* observe, bp_stream_store** out) {
  if (*out != nullptr) BV_FAIL("NULL pointer expected in create.");
  if (parts.handle == nullptr || parts.settings == nullptr) BV_FAIL("Store stream parts missing.");
  std::unique_ptr<bp_stream_store> s(new bp_stream_store());
  s->settings = std::move(parts.settings);
  s->handle = std::move(parts.handle);
  s->log_blobs = parts.log_blobs;
  // Without a pool the stitch master is still created for the tag types that need one, but
  // bp_store_stream_write_blob_data is refused.
  s->can_stitch = parts.stitch_pool != nullptr;
  s->filter_type = options.filter_kind;
  s->shift = options.shift;
  const bp_settings_t* settings = s->settings.get();
  s->tag_algorithm = static_cast<uint32_t>(bp_settings_get_int(settings, kSettingTag));
  // Exactly 1 turns this on. With any other value a non-linear write is refused.
  s->full_hash = bp_settings_get_int(settings, kSettingFullHash) == 1;
  s->maximum_blocklet_length = static_cast<uint64_t>(bp_settings_get_int(settings, kSettingMaximumBlockletLength));
  bp_blob_tag_init(&s->tag_copy, nullptr, 0);

  error_stack* e = nullptr;
  if (s->maximum_blocklet_length == 0)
    e = bp_error_create_bad_settings("The maximum blocklet length must not be 0.");
  if (e == nullptr) {
    s->cutter = bp_settings_create_blocklet_parser(settings);
    if (s->cutter == nullptr) e = bp_error_create_bad_settings("The pool's blocklet parser is not available.");
  }
  if (e == nullptr)
    e = bp_blob_parser_create(settings, s->cutter, parts.matcher, parts.check_data, log, s->filter_type, nullptr,
                              &s->parser);
  if (e == nullptr) e = bp_tag_calculator_create(settings, log, &s->calculator);
  if (e == nullptr) s->signature = signature_create(bp_settings_get_hash_function(settings));
  if (e == nullptr && s->tag_algorithm != BP_TAG_ALGORITHM_HASH) {
    s->deferred = std::make_unique<bp::BlobDeferredStitches>(settings, bp_settings_get_hash_length(settings));
    e = bp_stitch_master_create(settings, parts.statistics, parts.stitch_pool, s->deferred.get(), &s->stitch);
  }
  if (e == nullptr && observe != nullptr) e = StartObserving(s.get(), observe);
  if (e != nullptr) {
    // Observation ends before the parts go, as in bp_store_stream_destroy, so no observer can
    // reach a store that is being taken apart.
    e = errstack_chain(e, StopObserving(s.get()));
    s->stitch_cancelled = s->stitch == nullptr;
    DestroyParts(s.get(), log);
    if (!s->handle->is_done()) e = errstack_chain(e, s->handle->cancel(log));
    return e;
  }
  *out = s.release();
  return nullptr;
}

namespace {

// What a write of new data checks first, up to lining the parser up with
// the write offset.
error_stack* BeginWrite(bp_stream_store* s, bv_log* log) {
  bp_store_stream_check(s);
  RefuseOnError(s);
  if (s->tag_taken) return errstack_create(BP_ERR_NOT_SUPPORTED, "%s", kAfterTag);
  return bp_store_stream_prepare_offset(s, log);
}

// Ends a write of length bytes: a failure marks the store failed, success
// moves both offsets on.
error_stack* EndWrite(bp_stream_store* s, bv_log* log, error_stack* e, uint64_t length) {
  if (e != nullptr) {
    bp_store_stream_mark_error(s, log, e);
    return e;
  }
  s->write_offset += length;
  s->parsed_offset += length;
  Observed(s);
  return nullptr;
}

}  // namespace

error_stack* bp_store_stream_write(bp_stream_store* s, bv_log* log, const uint8_t* data, uint64_t length,
                                   bool final) {
  if (error_stack* e = BeginWrite(s, log)) return e;
  return EndWrite(s, log, bp_store_stream_buffered_write(s, log, data, length, final), length);
}

// Leaves the uncut tail with the caller. If 100 bytes come in and *consumed is 64, the next call
// must start its buffer with the remaining 36 and pass carried as 36. With a shift set the buffer
// is changed in place, so that tail comes back already shifted.
error_stack* bp_store_stream_write_unbuffered(bp_stream_store* s, bv_log* log, uint8_t* buffer, uint64_t carried,
                                              uint64_t length, bool final, uint64_t* consumed) {
  *consumed = 0;
  if (error_stack* e = BeginWrite(s, log)) return e;
  error_stack* e = nullptr;
  if (!s->carry.empty()) {
    // Bytes a buffered write kept come first: these are all taken.
    if (carried != 0) BV_FAIL("Previously stored BLOB data missing.");
    e = bp_store_stream_buffered_write(s, log, buffer, length, final);
    if (e == nullptr) *consumed = length;
  } else {
    e = bp_store_stream_parse_and_store(s, log, buffer, carried, length, final, consumed);
  }
  return EndWrite(s, log, e, length);
}

error_stack* bp_store_stream_write_blob_data(bp_stream_store* s, bv_log* log, const bp_blob_tag* source,
                                             bool allow_corrupt, uint64_t offset, uint64_t length, uint64_t* written,
                                             bool* corrupt) {
  *written = 0;
  *corrupt = false;
  bp_store_stream_check(s);
  RefuseOnError(s);
  if (s->tag_taken) return errstack_create(BP_ERR_NOT_SUPPORTED, "%s", kAfterTag);
  if (s->tag_algorithm == BP_TAG_ALGORITHM_HASH)
    return bp_error_create_not_supported(
        "8DEE24F2", "Writing another BLOB's data is not supported with the current BLOB tag type.");
  if (s->shift != 0)
    return bp_error_create_not_supported("23903599",
                                         "Writing another BLOB's data is not supported with data shifting.");
  if (!s->can_stitch)
    return bp_error_create_not_supported("5A0C7E21", "Writing another BLOB's data is not supported by this store.");
  if (error_stack* e = bp_store_stream_prepare_offset(s, log)) return e;
  // The stitched range starts a new stretch of the BLOB, so the bytes written before it are cut
  // now and not joined with data that comes after it.
  error_stack* e = FlushCarry(s, log);
  uint64_t stitched = 0;
  if (e == nullptr)
    e = bp_stitch_master_write(s->stitch, s->handle.get(), s->calculator, log, source, allow_corrupt, offset, length,
                               &stitched, corrupt);
  if (e != nullptr) {
    bp_store_stream_mark_error(s, log, e);
    return e;
  }
  if (*corrupt) s->handle->set_flag(kBlobFlagCorrupt);
  s->stitch_highest = bp_stitch_master_get_highest_offset(s->stitch);
  // The parser follows, so that the offsets of later meta-data are right.
  s->parsed_offset = s->handle->offset();
  bp_blob_parser_set_offset(s->parser, s->parsed_offset);
  s->write_offset += stitched;
  *written = stitched;
  Observed(s);
  return nullptr;
}

// Just records the position. Whether a jump is allowed is decided by the next write, which is also
// where the refusal is reported.
void bp_store_stream_set_offset(bp_stream_store* s, uint64_t offset) {
  bp_store_stream_check(s);
  s->write_offset = offset;
}

uint64_t bp_store_stream_get_offset(bp_stream_store* s) {
  bp_store_stream_check(s);
  return s->write_offset;
}

uint64_t bp_store_stream_get_length(bp_stream_store* s) {
  bp_store_stream_check(s);
  return StreamLength(s);
}

error_stack* bp_store_stream_flush(bp_stream_store* s, bv_log* log) {
  bp_store_stream_check(s);
  RefuseOnError(s);
  // Bytes in the carry are not cut by a flush, since that would end a blocklet early; they remain
  // in memory until more data comes or the tag is taken.
  if (error_stack* e = s->handle->flush(log)) {
    bp_store_stream_mark_error(s, log, e);
    return e;
  }
  return nullptr;
}

error_stack* bp_store_stream_cancel(bp_stream_store* s, bv_log* log) {
  bp_store_stream_check(s);
  // Allowed after a failure: that is when a caller gives the BLOB up.
  if (!s->stitch_cancelled) {
    // The stitches are cancelled before the handle they write to. The flag keeps a second cancel,
    // or DestroyParts, from doing it again.
    if (s->stitch != nullptr) bp_stitch_master_cancel(s->stitch, log);
    s->stitch_cancelled = true;
  }
  if (s->handle->is_done()) return nullptr;
  return s->handle->cancel(log);
}

// The order is fixed: carry, stitches, holes, then the calculator, which needs every range to be
// covered. The first call closes the store to new data; later calls return the kept copy.
error_stack* bp_store_stream_get_tag(bp_stream_store* s, bv_log* log, bp_blob_tag* out) {
  bp_store_stream_check(s);
  RefuseOnError(s);
  if (s->unbuffered_data) BV_FAIL("Not all BLOB data stored.");
  if (s->tag_taken) {
    *out = s->tag_copy;
    return nullptr;
  }
  error_stack* e = FlushCarry(s, log);
  bool corrupt = false;
  if (e == nullptr && s->stitch != nullptr) e = bp_stitch_master_flush(s->stitch, s->handle.get(), s->calculator, log,
                                                                       &corrupt);
  if (e == nullptr && corrupt) s->handle->set_flag(kBlobFlagCorrupt);
  if (e == nullptr) e = FillHoles(s, log);
  if (e == nullptr) e = bp_tag_calculator_finish(s->calculator, s->handle.get(), log, out);
  if (e != nullptr) {
    bp_store_stream_mark_error(s, log, e);
    return e;
  }
  s->tag_copy = *out;
  s->tag_taken = true;
  Observed(s);
  return nullptr;
}

error_stack* bp_store_stream_finish(bp_stream_store* s, bv_log* log, bp_blob_tag* out) {
  if (error_stack* e = bp_store_stream_get_tag(s, log, out)) return e;
  // Flags, length and summary are collected before the handle finishes, so the log line below does
  // not have to ask a completed handle for them.
  const uint32_t flags = s->handle->blob_flags();
  const uint64_t length = s->handle->length();
  bp_store_summary summary{};
  s->handle->summary(&summary);
  if (error_stack* e = s->handle->finish(log, out)) {
    // The handle is not cancelled here; bp_store_stream_destroy does that if it is still not done.
    s->error = true;
    return e;
  }
  if (s->log_blobs) {
    // Two hex digits for each tag byte and one byte for the terminator: a width of 32 would need
    // 65.
    char hex[2 * BP_BLOB_TAG_MAX_WIDTH + 1];
    bp_blob_tag_to_hex(out, hex);
    char size[64];
    misc_bytes_to_text(length, size);
    bp_stitch_counts stitch{};
    if (s->stitch != nullptr) bp_stitch_master_get_source_counts(s->stitch, &stitch.reads, &stitch.sources);
    char counts[BP_STORE_COUNTS_SIZE] = "";
    bp_format_store_counts(counts, &summary, &stitch);
    BP_LOG(log, 4, "Stored %sBLOB %s %s %s%s.", (flags & kBlobFlagCorrupt) != 0 ? "corrupt " : "", hex, size,
           bp_filter_type_name(bp_blob_parser_get_filter_type(s->parser)), counts);
  }
  return nullptr;
}

void bp_store_stream_get_operation_statistics(bp_stream_store* s, bp_statistics_operation_t* out) {
  bp_store_stream_check(s);
  bp_statistics_operation_init(out);
  s->handle->operation_statistics(out);
}

bool bp_store_stream_is_done(bp_stream_store* s) {
  bp_store_stream_check(s);
  return s->handle->is_done();
}

// Gives up a BLOB that was not finished. The parts are destroyed before the handle is released,
// because the stitch master worked with that handle. Errors on the way are chained and do not stop
// the teardown.
error_stack* bp_store_stream_destroy(bp_stream_store* s, bv_log* log) {
  if (s == nullptr) return nullptr;
  bp_store_stream_check(s);
  error_stack* e = StopObserving(s);
  if (!s->handle->is_done()) {
    if (s->stitch != nullptr && !s->stitch_cancelled) {
      bp_stitch_master_cancel(s->stitch, log);
      s->stitch_cancelled = true;
    }
    e = errstack_chain(e, s->handle->cancel(log));
  }
  DestroyParts(s, log);
  s->handle.reset();
  bp_blob_tag_deinit(&s->tag_copy);
  s->magic1 = BP_STREAM_STORE_DEAD1;
  s->magic2 = BP_STREAM_STORE_DEAD2;
  delete s;
  return e;
}

namespace bp {

namespace {

error_stack* Ended() { return errstack_create(BP_ERR_INTERNAL, "The store has already ended."); }

// A peer's offset and length that would run past the largest BLOB offset
// would wrap the store's offsets round to the start.
error_stack* CheckEnd(uint64_t offset, uint64_t length) {
  // Written as a subtraction because offset + length could itself wrap. At offset UINT64_MAX - 10,
  // a length of 10 is accepted and 11 is refused.
  if (length > UINT64_MAX - offset)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "%lu bytes at offset %lu run past the largest BLOB offset.",
                           static_cast<unsigned long>(length), static_cast<unsigned long>(offset));
  return nullptr;
}

error_stack* CopyTag(const bp_blob_tag& tag, uint8_t* out, uint32_t width) {
  if (tag.width != width)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "A tag of %u bytes was asked for; the BLOB's tag has %lu.", width,
                           static_cast<unsigned long>(tag.width));
  std::memcpy(out, tag.bytes, width);
  return nullptr;
}

}  // namespace

// A destructor cannot return an error, so it is logged and dropped. An unfinished BLOB is
// cancelled by the destroy.
LocalStoreStream::~LocalStoreStream() {
  error_stack* e = bp_store_stream_destroy(store_, log_);
  if (e != nullptr) BP_LOG_ERRSTACK(log_, 6, e, "Closing a store stream failed.");
  errstack_discard(e);
}

error_stack* LocalStoreStream::write(bv_log* log, const void* data, uint64_t length) {
  // Tested first, so that an ended store answers with an ordinary error and does not reach the
  // BV_FAIL for failed stores.
  if (bp_store_stream_is_done(store_)) return Ended();
  if (error_stack* e = CheckEnd(bp_store_stream_get_offset(store_), length)) return e;
  return bp_store_stream_write(store_, log, static_cast<const uint8_t*>(data), length, false);
}

error_stack* LocalStoreStream::add_range(bv_log* log, const uint8_t* source_tag, uint32_t width, bool allow_corrupt,
                                         uint64_t offset, uint64_t length, uint64_t* appended,
                                         bool* source_was_corrupt) {
  *appended = 0;
  *source_was_corrupt = false;
  if (bp_store_stream_is_done(store_)) return Ended();
  if (width == 0 || width > BP_BLOB_TAG_MAX_WIDTH)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "A source tag of %u bytes is not a BLOB tag.", width);
  // Two ends can overflow, that of the source range and that of this BLOB, so both are checked.
  if (error_stack* e = CheckEnd(offset, length)) return e;
  if (error_stack* e = CheckEnd(bp_store_stream_get_offset(store_), length)) return e;
  bp_blob_tag source;
  bp_blob_tag_init(&source, source_tag, width);
  error_stack* e = bp_store_stream_write_blob_data(store_, log, &source, allow_corrupt, offset, length, appended,
                                                   source_was_corrupt);
  bp_blob_tag_deinit(&source);
  return e;
}

// Needs no end check, because a position alone cannot wrap; the next write checks it together with
// its length.
error_stack* LocalStoreStream::seek(bv_log*, uint64_t position) {
  if (bp_store_stream_is_done(store_)) return Ended();
  bp_store_stream_set_offset(store_, position);
  return nullptr;
}

error_stack* LocalStoreStream::flush(bv_log* log) {
  if (bp_store_stream_is_done(store_)) return Ended();
  return bp_store_stream_flush(store_, log);
}

error_stack* LocalStoreStream::tag(bv_log* log, uint8_t* out, uint32_t width) {
  if (bp_store_stream_is_done(store_)) return Ended();
  bp_blob_tag tag;
  if (error_stack* e = bp_store_stream_get_tag(store_, log, &tag)) return e;
  return CopyTag(tag, out, width);
}

error_stack* LocalStoreStream::finish(bv_log* log, uint8_t* out, uint32_t width) {
  if (bp_store_stream_is_done(store_)) return Ended();
  // The width is checked before the BLOB is completed under the tag.
  bp_blob_tag tag;
  // bp_store_stream_finish asks for the tag again and gets the kept copy. After a wrong width the
  // BLOB is not completed, so the caller can call again with the right one.
  if (error_stack* e = bp_store_stream_get_tag(store_, log, &tag)) return e;
  if (error_stack* e = CopyTag(tag, out, width)) return e;
  return bp_store_stream_finish(store_, log, &tag);
}

error_stack* LocalStoreStream::cancel(bv_log* log) { return bp_store_stream_cancel(store_, log); }

// Has no test for an ended store, so the statistics can still be read after finish or cancel.
error_stack* LocalStoreStream::operation_statistics(bp_statistics_operation_t* out) {
  bp_store_stream_get_operation_statistics(store_, out);
  return nullptr;
}

bool LocalStoreStream::is_done() { return bp_store_stream_is_done(store_); }

}  // namespace bp
