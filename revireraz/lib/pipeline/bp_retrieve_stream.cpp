/*
 * Serves byte ranges of one stored BLOB by turning them into batches of blocklet reads on the
 * pool's retrieve queue. A read passes from bp_retrieve_stream_read_at through ReadAt, which may
 * answer from the read-ahead buffer, to BatchWithCopies and bp_retrieve_stream_read_batch, which
 * fetches the blocklets as one job and puts meta-data back in place. Batches and positioning share
 * one cursor: a BLOB offset, a blocklet index and the delta inside that blocklet. When an
 * instance's data fails, SwitchToCopy replaces it with another instance of the same tag. Create
 * begins an operation on the transaction, and destroy must follow to end it.
 */
#include "revireraz/lib/pipeline/bp_retrieve_stream.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_ports.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_kept_buffers.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_meta_data_array.h"
#include "revireraz/lib/pipeline/bp_retrieve_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_i.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"

namespace {

// Setting numbers, as bp_settings_get_int takes them.
constexpr uint64_t kSettingMaximumBlockletLength = 4;
constexpr uint64_t kSettingBlobTag = 7;
constexpr uint64_t kSettingPoolType = 51;
constexpr uint64_t kSettingReadAheadSize = 151;     // RetrieveStreamBufferSize
constexpr uint64_t kSettingRequestLimit = 162;      // RetrieveStreamRequestLimit
constexpr uint64_t kSettingNetworkBufferSize = 166;  // RetrieveStreamNetworkBufferSize
constexpr int64_t kAnalysisPool = 1;
constexpr int64_t kHashTag = 0;
// Given to the queue as the job's value, which it passes unchanged to the cluster read.
constexpr uint64_t kAllPlain = ~0ULL;
constexpr uint64_t kWorkingKeep = 1048576;  // a larger working buffer is given back after its batch
// 2 MiB, the step bp_retrieve_buffer_size rounds up to.
constexpr uint64_t kHugePage = 2097152;

// Meant for damage in stored content only, since this code makes bp_retrieve_stream_note_error
// flag the BLOB and BatchWithCopies try another instance. Broken internal assumptions use BV_FAIL
// instead.
error_stack* Corrupt(const char* site, const char* what) {
  error_stack* e = errstack_create(BP_ERR_CORRUPT, "Internal reference #%s.", site);
  errstack_add(e, "%s", what);
  errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

error_stack* Unsupported(const char* site) {
  error_stack* e = errstack_create(BP_ERR_NOT_SUPPORTED, "Internal reference #%s.", site);
  errstack_add(e, "%s is unsupported on an analysis Revireraz.", "Retrieve");
  return e;
}

// Guards the calls that have no answer for a failed stream. bp_retrieve_stream_read_at does not
// use it, because it returns an error in that case.
void CheckUsable(const bp_retrieve_stream* s) {
  bp_retrieve_stream_check(s);
  if (s->failed) BV_FAIL("Attempt to continue on error.");
}

std::string TagText(const bp_retrieve_stream* s) { return bp::TagText(s->tag); }

// ---- Observed values ----

error_stack* ObserveTag(void* context, char* value) {
  auto* s = static_cast<bp_retrieve_stream*>(context);
  // The value holds 127 characters and the terminator, so the hex text of a tag longer than 63
  // bytes is cut.
  std::snprintf(value, 128, "%s", TagText(s).c_str());
  return nullptr;
}
error_stack* ObserveLength(void* context, char* value) {
  auto* s = static_cast<bp_retrieve_stream*>(context);
  // Reports the length noted at creation and does not ask s->blob, which SwitchToCopy may destroy
  // and replace.
  if (s->failed) std::snprintf(value, 128, "Unavailable");
  else std::snprintf(value, 128, "%lu", static_cast<unsigned long>(s->length_seen));
  return nullptr;
}
error_stack* ObserveOffset(void* context, char* value) {
  auto* s = static_cast<bp_retrieve_stream*>(context);
  if (s->failed) std::snprintf(value, 128, "Unavailable");
  else std::snprintf(value, 128, "%lu", static_cast<unsigned long>(s->read_position));
  return nullptr;
}

// ---- The BLOB in use ----

void CloseQuarantine(bp_retrieve_stream* s) {
  // The quarantine was created with a pointer to the BLOB view, so it is closed before the view
  // goes. Calling this with nothing open is harmless.
  if (s->quarantine != nullptr) bp_blocklet_quarantine_close(s->quarantine);
  s->quarantine = nullptr;
  s->quarantine_blob.reset();
}

// Damage the reads meet is collected per BLOB instance.
error_stack* OpenQuarantine(bp_retrieve_stream* s, bv_log* log) {
  // Without a quarantine manager s->quarantine stays NULL, and the records are then made with a
  // NULL quarantine.
  if (bp_revireraz_get_quarantine(s->pool) == nullptr) return nullptr;
  // Depends on the transaction and pool but not on the BLOB, so it is made once and reused for
  // each later instance.
  if (!s->quarantine_transaction)
    s->quarantine_transaction = std::make_unique<bp::TransactionQuarantine>(s->transaction, s->pool);
  s->quarantine_blob = std::make_unique<bp::BlobQuarantineView>(s->blob);
  error_stack* e = bp_blocklet_quarantine_create(s->quarantine_transaction.get(), s->quarantine_blob.get(), log,
                                                 &s->quarantine);
  if (e != nullptr) s->quarantine_blob.reset();
  return e;
}

// Drops whatever is tied to the current BLOB instance: blocklet indexes, held side buffers,
// read-ahead bytes and meta-data may not fit another instance. The side buffers keep their memory.
// The cursor must be positioned again before the next batch.
void ForgetPosition(bp_retrieve_stream* s) {
  s->cursor_offset = 0;
  s->cursor_blocklet = 0;
  s->cursor_delta = 0;
  s->head.set = false;
  s->tail.set = false;
  s->read_ahead_length = 0;
  bp_meta_data_array_clear(s->meta);
}

void GiveBackWorking(bp_retrieve_stream* s) {
  // Swapping with a fresh vector really frees the memory, which a resize would not. Pointers taken
  // from Working are invalid afterwards.
  if (s->working.size() > kWorkingKeep) std::vector<uint8_t>(1024).swap(s->working);
}

// Growing replaces the buffer and its content, so pointers from an earlier call may dangle. A
// buffer that is already large enough keeps its old bytes, so users must overwrite what they read
// back.
uint8_t* Working(bp_retrieve_stream* s, uint64_t size) {
  if (s->working.size() < size) s->working.assign(size, 0);
  return s->working.data();
}

uint8_t* SideBuffer(bp_retrieve_stream* s, bp_retrieve_partial* p, uint64_t size) {
  // Grows to at least the maximum blocklet length setting, so that later blocklets up to that size
  // need no new allocation.
  if (p->buffer.size() < size) p->buffer.resize(size > s->side_size ? size : s->side_size);
  return p->buffer.data();
}

// The error hook of every failed batch and positioning: code 6 flags the
// BLOB "Possibly Corrupt" (a failure to do so takes the error's place and
// fails the stream, answered true); any other code fails the stream.
bool bp_retrieve_stream_note_error(bp_retrieve_stream* s, bv_log* log, error_stack** e) {
  if (errstack_code(*e) == BP_ERR_CORRUPT) {
    if (error_stack* f = bp_retrieve_set_blob_flag(s->blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true)) {
      errstack_destroy(*e);
      *e = f;
      s->failed = true;
      return true;
    }
    return false;
  }
  // Not final for each caller: SwitchToCopy and BatchWithCopies clear this again when the code is
  // one they retry on another instance.
  s->failed = true;
  return false;
}

// The calling thread reads entries of its own job beside the workers, with a cluster context made
// at the first job and kept for the stream. The queue sorts the records in place, so indexes into
// them are meaningless after this returns. An empty job is normal, for example when a held side
// buffer alone satisfies a batch.
error_stack* RunJob(bp_retrieve_stream* s, std::vector<bp_retrieve_blocklet>* records) {
  if (records->empty()) return nullptr;
  if (!s->context) s->context.reset(bp_cluster_context_create(bp_revireraz_get_settings(s->pool)));
  return bp_retrieve_queue_run(s->queue, s->reader.get(), kAllPlain, records->data(), records->size(),
                               s->context.get());
}

// Cluster 0 marks a pattern blocklet, and only then is the entry's pattern passed on. The
// destination may be NULL here as long as the caller fills it in before RunJob.
void AddRecord(bp_retrieve_stream* s, const bp_blob_blocklet* entry, uint8_t* destination,
               std::vector<bp_retrieve_blocklet>* records) {
  const uint32_t cluster = bp_blob_blocklet_get_cluster(entry);
  bp_retrieve_blocklet r{};
  bp_retrieve_blocklet_init(&r, nullptr, destination, bp_blob_blocklet_get_hash_word(entry), cluster,
                            cluster == 0 ? bp_blob_blocklet_get_pattern(entry) : 0,
                            bp_blob_blocklet_get_size(entry), s->quarantine);
  records->push_back(r);
}

// Meta-data blocklets read back to back into the working buffer, taken
// into the meta-data array one by one.
error_stack* TakeMetaData(bp_retrieve_stream* s, const std::vector<uint64_t>& sizes) {
  // The sizes must be in the order in which the blocklets were laid out: sizes 40 and 24 are taken
  // from offsets 0 and 40.
  uint64_t at = 0;
  for (uint64_t size : sizes) {
    // Callers size the buffer from these same sizes, so a mismatch is a programming error and not
    // damage.
    if (at + size > s->working.size()) BV_FAIL("Buffer size.");
    const uint8_t* bytes = s->working.data() + at;
    if (size == 0 || !bp_meta_data_is_blocklet(bytes, size)) return Corrupt("5E0B7A21", "Not meta-data.");
    if (error_stack* e = bp_meta_data_array_deserialise(s->meta, bytes, size)) return e;
    at += size;
  }
  return nullptr;
}

// Only in a filtered BLOB may a data blocklet store fewer bytes than its span; meta-data blocklets
// supply the difference.
bool Filtered(bp_retrieve_stream* s) { return bp_blob_test_flag(s->blob, BP_BLOB_FLAG_FILTERED); }

// Puts the cursor on the blocklet covering x, with the delta inside it. For a filtered BLOB it
// also reloads the meta-data needed from there on. Side buffers and the read-ahead buffer are left
// alone, because they are matched by blocklet index and by offset.
error_stack* bp_retrieve_stream_position(bp_retrieve_stream* s, bv_log* log, uint64_t x) {
  s->cursor_offset = x;
  const uint64_t count = bp_blob_get_blocklet_count(s->blob);
  // Past the end there is nothing to look up. The cursor rests behind the last blocklet, and
  // ReadAt returns no bytes for such offsets.
  if (x > bp_blob_get_length(s->blob)) {
    s->cursor_blocklet = count;
    s->cursor_delta = 0;
    return nullptr;
  }
  uint64_t i = 0;
  uint32_t k = 0;
  if (!Filtered(s)) {
    if (error_stack* e = bp_blob_find_offset(s->blob, x, log, &i, &k)) return e;
    s->cursor_blocklet = i;
    s->cursor_delta = k;
    return nullptr;
  }
  // The array holds meta-data for the old position, so it is rebuilt from the blocklets the BLOB
  // names for blocklet i.
  bp_meta_data_array_clear(s->meta);
  if (error_stack* e = bp_blob_find_offset(s->blob, x, log, &i, &k)) return e;
  if (i < count) {
    uint64_t first = 0, n = 0;
    if (error_stack* e = bp_blob_get_meta_data_trailer(s->blob, i, log, &first, &n)) return e;
    if (n > 0) {
      std::unique_ptr<bp_blob_blocklet, void (*)(bp_blob_blocklet*)> entry(bp_blob_create_blocklet(s->blob),
                                                                            bp_blob_blocklet_destroy);
      std::vector<uint64_t> sizes;
      uint64_t total = 0;
      // The first pass only checks and adds up the sizes. The working buffer must have its full
      // size before records point into it, as growing it later would leave those destinations
      // dangling.
      for (uint64_t j = first; j < first + n; ++j) {
        if (error_stack* e = bp_blob_get_blocklet(s->blob, j, log, entry.get())) return e;
        if (!bp_blob_blocklet_test_flag(entry.get(), BP_BLOB_BLOCKLET_META_DATA))
          return Corrupt("3C9D1F60", "Not a meta-data blocklet.");
        sizes.push_back(bp_blob_blocklet_get_size(entry.get()));
        total += sizes.back();
      }
      uint8_t* w = Working(s, total);
      std::vector<bp_retrieve_blocklet> records;
      uint64_t at = 0;
      for (uint64_t j = first; j < first + n; ++j) {
        if (error_stack* e = bp_blob_get_blocklet(s->blob, j, log, entry.get())) return e;
        AddRecord(s, entry.get(), w + at, &records);
        at += bp_blob_blocklet_get_size(entry.get());
      }
      if (error_stack* e = RunJob(s, &records)) return e;
      if (error_stack* e = TakeMetaData(s, sizes)) return e;
    }
  }
  s->cursor_blocklet = i;
  s->cursor_delta = k;
  // The limit is the start of the cursor blocklet's span and not x itself, because a partly
  // delivered blocklet is rebuilt from its first byte.
  bp_meta_data_array_trim(s->meta, x - k);
  return nullptr;
}

// A data blocklet of the batch, for the copy-out.
struct Listed {
  uint64_t offset;  // start of its span
  uint64_t span;
  uint64_t stored;
  bp_retrieve_partial* side;  // the side buffer holding it, or NULL (read to the destination)
  const uint8_t* destination;  // where its record reads it, NULL when held from the batch before
};

// Rebuilds [b, b + e) of a blocklet held in a side buffer and copies the
// part from `from` on to q.
error_stack* bp_retrieve_stream_copy_partial(bp_retrieve_stream* s, const Listed& l, uint64_t start, uint64_t from,
                                             uint64_t e, uint8_t* q, uint64_t* next) {
  // The window bounds from and e count from the blocklet's start, and start is the meta-data entry
  // at which the search for overlaps begins. With meta-data to insert, the rebuild covers all of
  // [0, e) even when only the end is wanted.
  uint64_t first = 0, count = 0, bytes = 0;
  bp_meta_data_array_find_overlap(s->meta, start, l.offset, e, &first, &count, &bytes);
  const uint8_t* stored = l.side->buffer.data();
  const uint64_t have = l.stored < e ? l.stored : e;
  if (count == 0) {
    // Stored bytes short of the window (a damaged entry) read as zeros.
    const uint64_t copy_end = have > from ? have : from;
    // With 80 stored bytes and a window of 60 to 100, 20 bytes are copied and 20 zeroed. With a
    // window of 90 to 100, copy_end is 90, so nothing is copied and 10 bytes are zeroed.
    if (copy_end > from) std::memcpy(q, stored + from, copy_end - from);
    std::memset(q + (copy_end - from), 0, e - copy_end);
    return nullptr;
  }
  *next = first + count - 1;
  // Rebuilt in the working buffer so that the side buffer keeps the plain stored bytes for the
  // next batch that goes on in this blocklet.
  uint8_t* w = Working(s, e);
  std::memcpy(w, stored, have);
  std::memset(w + have, 0, e - have);
  if (error_stack* err = bp_meta_data_array_insert(s->meta, first, w, l.offset, e)) return err;
  std::memcpy(q, w + from, e - from);
  return nullptr;
}

// Works in three phases: list blocklets from the cursor until budget bytes are gathered or the
// BLOB ends, read them as one job, then finish the bytes at d in BLOB order. The cursor moves only
// after the last step that can return an error, so a failed batch can be repeated from the same
// offset.
error_stack* bp_retrieve_stream_read_batch(bp_retrieve_stream* s, bv_log* log, uint8_t* d, uint64_t budget,
                                           uint64_t* got) {
  *got = 0;
  // The blocklet cut off at the end of the last batch is the one this batch starts in. Swapping
  // keeps both allocations in use.
  if (s->tail.set) {
    std::swap(s->head, s->tail);
    s->tail.set = false;
  }
  uint64_t o = s->cursor_offset, i = s->cursor_blocklet;
  uint64_t k = s->cursor_delta;
  // The loop changes k, but the copy-out still needs the delta at which the first blocklet starts.
  const uint64_t start_k = k;
  const uint64_t count = bp_blob_get_blocklet_count(s->blob);
  const uint64_t length = bp_blob_get_length(s->blob);
  if (i == count && o < length) return errstack_create(1, "Internal reference #F3BB00D8.");
  const bool filtered = Filtered(s);
  std::unique_ptr<bp_blob_blocklet, void (*)(bp_blob_blocklet*)> entry(bp_blob_create_blocklet(s->blob),
                                                                        bp_blob_blocklet_destroy);
  std::vector<bp_retrieve_blocklet> records;
  std::vector<uint64_t> meta_records;  // their indexes in records
  std::vector<uint64_t> meta_sizes;
  std::vector<Listed> listed;
  s->meta_length = 0;
  uint64_t g = 0;
  // Here o is the BLOB offset reached, i and k the blocklet and the delta inside it, and g the
  // bytes gathered. Meta-data blocklets add nothing to g, so those standing after the last byte of
  // the budget are left for the next batch.
  while (i < count && g < budget) {
    if (error_stack* e = bp_blob_get_blocklet(s->blob, i, log, entry.get())) return e;
    const uint64_t z = bp_blob_blocklet_get_size(entry.get());
    if (bp_blob_blocklet_test_flag(entry.get(), BP_BLOB_BLOCKLET_META_DATA)) {
      // Entries are stored content: one that does not fit where it stands
      // is corruption.
      if (!filtered) return Corrupt("8F1D2C44", "BLOB is not filtered.");
      // An offset can lie only inside a data blocklet, so a delta on a meta-data entry means the
      // entries do not fit together.
      if (k != 0) return Corrupt("A7C3E912", "Unfiltered offset.");
      // The destination stays open until the total meta-data size is known, since the working
      // buffer may still have to grow.
      meta_records.push_back(records.size());
      meta_sizes.push_back(z);
      AddRecord(s, entry.get(), nullptr, &records);
      s->meta_length += z;
      ++i;
      continue;
    }
    uint32_t span = 0;
    if (error_stack* e = bp_blob_get_blocklet_length(s->blob, i, log, &span)) return e;
    const uint64_t sp = span;
    // Also a memory bound: a blocklet read straight to the destination has room for its span only,
    // so a larger stored size would write beyond it.
    if (z > sp || (!filtered && z != sp)) return Corrupt("6B2E04D9", "Working buffer too small.");
    if (k > sp) return Corrupt("D40A9B37", "Working lengths.");
    const uint64_t r = budget - g;
    // Where the blocklet's stored bytes go: a side buffer when it is not
    // delivered whole, else straight to the destination.
    bp_retrieve_partial* side = nullptr;
    // Only the first data blocklet of a batch can continue one from before. Its stored bytes are
    // already in the head buffer, so it gets no record.
    const bool held = s->head.set && s->head.index == i && listed.empty();
    if (held) {
      side = &s->head;
    } else if (listed.empty()) {
      // The head buffer belongs to some other blocklet, for example after a jump, and may be
      // reused.
      s->head.set = false;
      s->tail.set = false;
      // A first blocklet that is entered in the middle or cut by the budget cannot be read in
      // place.
      if (k > 0 || r < sp) side = &s->head;
    } else if (r < sp) {
      // After the first blocklet only the last can be partial, cut by the budget, so a head and a
      // tail buffer are enough.
      side = &s->tail;
    }
    uint8_t* destination = nullptr;
    if (side == nullptr) {
      destination = d + g;
      AddRecord(s, entry.get(), destination, &records);
    } else if (!held) {
      // Marked as held before the job has filled it. If the job fails, either ForgetPosition
      // clears the mark or the stream has failed, so unread bytes are not served.
      side->set = true;
      side->index = i;
      side->length = z;
      side->incompressible = false;
      destination = SideBuffer(s, side, z);
      AddRecord(s, entry.get(), destination, &records);
    }
    listed.push_back({bp_blob_blocklet_get_offset(entry.get()), sp, z, side, destination});
    // With a budget of 250 and three spans of 100 from delta 0, w is 100, 100 and 50. The loop
    // ends with g at 250, i on the third blocklet and k at 50, where the next batch goes on.
    uint64_t w = sp - k;
    if (r < w) {
      k += r;
      o += r;
      w = r;
    } else {
      o += w;
      k = 0;
      ++i;
    }
    g += w;
  }
  // Spans that add up to less than the length (or only zero spans to the
  // end) are stored content too.
  if (g == 0) return Corrupt("1E5C8A73", "Returned no data.");
  if (g > budget) BV_FAIL("Round length too big.");
  // Lays the meta-data blocklets back to back in entry order, as TakeMetaData expects. Setting the
  // destinations must precede the job.
  if (!meta_records.empty()) {
    uint8_t* w = Working(s, s->meta_length);
    uint64_t at = 0;
    for (uint64_t n = 0; n < meta_records.size(); ++n) {
      records[meta_records[n]].destination = w + at;
      at += meta_sizes[n];
    }
  }
  if (error_stack* e = RunJob(s, &records)) return e;
  // Must come before the copy-out, which inserts this batch's meta-data into its data blocklets.
  if (error_stack* e = TakeMetaData(s, meta_sizes)) return e;
  // The job reorders the records: they are found again by destination.
  std::vector<const uint8_t*> plain;
  // Collects where incompressible blocklets were read to. Meta-data destinations may get in too
  // but match nothing, as they lie in the working buffer.
  for (const bp_retrieve_blocklet& r : records)
    if (r.incompressible && r.cluster != 0) plain.push_back(r.destination);
  std::sort(plain.begin(), plain.end());
  std::vector<std::pair<uint64_t, uint64_t>> incompressible;

  uint8_t* q = d;
  uint64_t search = 0;
  for (uint64_t n = 0; n < listed.size(); ++n) {
    const Listed& l = listed[n];
    const uint64_t from = n == 0 ? start_k : 0;
    // The last blocklet ends where the batch stopped, the others at their full span. From offset
    // 150 with a budget of 100 over spans 100 to 200 and 200 to 300, the first gives bytes 50 to
    // 100 and the second 0 to 50.
    const uint64_t e = n + 1 == listed.size() ? o - l.offset : l.span;
    // Only bytes that are the blocklet's own stored data keep its verdict.
    bool own = l.stored >= e;
    if (l.destination != nullptr) {
      const bool found = std::binary_search(plain.begin(), plain.end(), l.destination);
      // Kept with the side buffer, because a later batch may serve the rest of this blocklet
      // without a record to ask.
      if (l.side != nullptr) l.side->incompressible = found;
      own = own && found;
    } else {
      own = own && l.side->incompressible;
    }
    if (l.side != nullptr) {
      uint64_t first = 0, c = 0, bytes = 0;
      bp_meta_data_array_find_overlap(s->meta, search, l.offset, e, &first, &c, &bytes);
      if (c > 0) own = false;
      if (error_stack* err = bp_retrieve_stream_copy_partial(s, l, search, from, e, q, &search)) return err;
    } else {
      // Without a side buffer the blocklet is delivered whole, so its stored bytes already stand
      // at q and meta-data can be inserted in place.
      uint64_t first = 0, c = 0, bytes = 0;
      bp_meta_data_array_find_overlap(s->meta, search, l.offset, e, &first, &c, &bytes);
      // Stored bytes short of the span (damaged entries) read as zeros.
      if (l.stored < e) std::memset(q + l.stored, 0, e - l.stored);
      if (c > 0) {
        if (error_stack* err = bp_meta_data_array_insert(s->meta, first, q, l.offset, e)) return err;
        // The last entry found may reach into the next blocklet, so the next search starts at it
        // and not after it.
        search = first + c - 1;
        own = false;
      }
    }
    if (own && e > from) {
      // Touching ranges are joined, since bp_retrieve_stream_incompressible looks at a single
      // range: blocklets at 0 to 100 and 100 to 200 become 0 to 200.
      if (!incompressible.empty() && incompressible.back().second == l.offset + from)
        incompressible.back().second = l.offset + e;
      else
        incompressible.emplace_back(l.offset + from, l.offset + e);
    }
    q += e - from;
  }
  if (static_cast<uint64_t>(q - d) != g) BV_FAIL("Working lengths.");
  // As in positioning, the limit is the start of the blocklet the cursor is in, whose meta-data is
  // needed again if it was cut.
  bp_meta_data_array_trim(s->meta, o - k);
  s->cursor_offset = o;
  s->cursor_blocklet = i;
  s->cursor_delta = static_cast<uint32_t>(k);
  GiveBackWorking(s);
  // Replaces the old ranges, so verdicts exist only for the offsets of the latest batch, including
  // bytes read ahead.
  s->incompressible = std::move(incompressible);
  *got = g;
  return nullptr;
}

// Takes the next stored instance of the tag not flagged "Possibly Corrupt"
// and puts the cursor where it was. false when none is usable (*e then
// holds why, or NULL when they ran out).
bool SwitchToCopy(bp_retrieve_stream* s, bv_log* log, error_stack** e) {
  *e = nullptr;
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(s->pool);
  if (tree == nullptr) {
    *e = errstack_create(BP_ERR_NOT_SUPPORTED, "Operation only supported on local Revireraz.");
    return false;
  }
  // The iterator is created once and kept in the stream, so a later failure goes on down the list
  // of instances instead of starting over, and the retries come to an end.
  if (s->copies == nullptr)
    s->copies = bp_blob_tree_iterator_create_tag(tree, bp_blob_tag_get_bytes(s->tag), BP_BLOB_LOCK_READ,
                                                 BP_BLOB_ITERATOR_ASCENDING);
  // Saved because ForgetPosition sets the cursor back to 0.
  const uint64_t at = s->cursor_offset;
  for (;;) {
    bp_blob* b = nullptr;
    if ((*e = bp_blob_tree_iterator_next(s->copies, log, &b)) != nullptr || b == nullptr) return false;
    if (bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT)) {
      bp_blob_destroy(b);
      continue;
    }
    // The iterator was created with BP_BLOB_LOCK_READ; the stream goes on with the instance
    // unlocked.
    bp_blob_unlock(b);
    // The quarantine's view refers to the old BLOB, so it is closed before that BLOB is destroyed.
    CloseQuarantine(s);
    bp_blob_destroy(s->blob);
    s->blob = b;
    if ((*e = OpenQuarantine(s, log)) != nullptr) return false;
    ForgetPosition(s);
    error_stack* p = bp_retrieve_stream_position(s, log, at);
    if (p == nullptr) return true;
    // Read before the error is noted, as bp_retrieve_stream_note_error may put a different error
    // in its place.
    const int32_t code = errstack_code(p);
    if (bp_retrieve_stream_note_error(s, log, &p) ||
        (code != BP_ERR_CORRUPT && code != BP_ERR_TEMPORARILY_UNAVAILABLE)) {
      *e = p;
      return false;
    }
    // A temporarily unavailable instance has set this flag, but the next instance may still work.
    s->failed = false;
    errstack_destroy(p);
  }
}

// A batch, tried again on other instances of the tag while it fails for
// their data.
error_stack* BatchWithCopies(bp_retrieve_stream* s, bv_log* log, uint8_t* d, uint64_t budget, uint64_t* got) {
  // Each round repeats the whole batch into the same destination, overwriting what a failed round
  // left there. The cursor offset is the same, since a failed batch does not move it and
  // SwitchToCopy restores it.
  for (;;) {
    error_stack* e = bp_retrieve_stream_read_batch(s, log, d, budget, got);
    if (e == nullptr) return nullptr;
    // A batch that returns early does not reach its own give-back.
    GiveBackWorking(s);
    const int32_t code = errstack_code(e);
    if (bp_retrieve_stream_note_error(s, log, &e) ||
        (code != BP_ERR_CORRUPT && code != BP_ERR_NOT_FOUND && code != BP_ERR_TEMPORARILY_UNAVAILABLE)) {
      s->failed = true;
      return e;
    }
    error_stack* why = nullptr;
    if (!SwitchToCopy(s, log, &why)) {
      // The caller gets the error of the batch that failed, not the reason why no other instance
      // could be used.
      errstack_discard(why);
      s->failed = true;
      return e;
    }
    errstack_destroy(e);
    s->failed = false;
    BP_LOG(log, LOG_WARNING, "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy...");
  }
}

// Read-ahead buffers of ended streams, kept for the next streams: one of
// a few MiB is fresh memory otherwise, faulted in by the batch that fills
// it, for every BLOB read. Only the bytes a batch wrote are ever served.
bp_kept_buffers& ReadAheadBuffers() {
  static bp_kept_buffers* kept = new bp_kept_buffers(2);  // never destroyed: streams may end during exit
  return *kept;
}

// Copies what the read-ahead buffer holds at x, then runs at most one batch for the rest. With
// bytes 400 to 500 buffered, a read of 150 at 450 takes 50 from the buffer and 100 from a batch at
// 500. At or past the BLOB's end it returns no bytes and no error.
error_stack* ReadAt(bp_retrieve_stream* s, bv_log* log, uint8_t* d, uint64_t n, uint64_t x, uint64_t* count) {
  *count = 0;
  const uint64_t length = bp_blob_get_length(s->blob);
  if (x >= length || n == 0) return nullptr;
  uint64_t copied = 0;
  // Comparing the distance from the start avoids adding offset and length, which could overflow.
  if (s->read_ahead_length > 0 && x >= s->read_ahead_start && x - s->read_ahead_start < s->read_ahead_length) {
    const uint64_t left = s->read_ahead_length - (x - s->read_ahead_start);
    copied = n < left ? n : left;
    std::memcpy(d, s->read_ahead.get() + (x - s->read_ahead_start), copied);
    *count = copied;
    if (copied == n) return nullptr;
    x += copied;
    if (x >= length) return nullptr;
  }
  // Random access reads one piece here and one there: a read-ahead batch
  // for each (40 MiB by default) would decode and check whole clusters
  // that no one reads. Only a read that goes on where the last batch
  // ended fills the buffer.
  const bool jumped = x != s->batch_end;
  // Reads that go on where the last batch ended find the cursor in place and skip the lookup.
  if (x != s->cursor_offset) {
    if (error_stack* e = bp_retrieve_stream_position(s, log, x)) {
      bp_retrieve_stream_note_error(s, log, &e);
      // Set for any code: a failed positioning is not tried on another instance here, unlike a
      // failed batch.
      s->failed = true;
      return e;
    }
  }
  const uint64_t rest = n - copied;
  uint64_t got = 0;
  // A read that reaches the BLOB's end gathers the very batch the buffer
  // would get, so it goes straight to the destination: one copy less, and
  // no buffer to fault in for a stream that reads its BLOB whole.
  const bool to_end = rest >= length - x;
  if (s->buffer_mode == BP_RETRIEVE_STREAM_READ_AHEAD && rest < s->read_ahead_size && !to_end && !jumped) {
    // No batch reads past the BLOB's end: a shorter BLOB needs no bigger
    // buffer, and a buffer of the full size would be fresh memory mapped
    // for every stream, each page faulted in as the batch writes it.
    const uint64_t capacity = std::min(s->read_ahead_size, length);
    if (!s->read_ahead) {
      void* buffer = ReadAheadBuffers().take(capacity);
      if (buffer == nullptr) {
        if (error_stack* e = bp_wrapper_alloc_aligned("6B0E27D4", capacity, 64, &buffer)) {
          s->failed = true;
          return e;
        }
      }
      // The pointer's deleter hands the buffer to the shared kept buffers, so it must not be freed
      // directly.
      s->read_ahead.reset(static_cast<uint8_t*>(buffer));
    }
    const uint64_t start = s->cursor_offset;
    // Emptied before the batch overwrites the buffer, so that the old range is not claimed for new
    // or half-written bytes. The start was saved above because the batch moves the cursor.
    s->read_ahead_length = 0;
    if (error_stack* e = BatchWithCopies(s, log, s->read_ahead.get(), capacity, &got)) return e;
    s->read_ahead_start = start;
    s->read_ahead_length = got;
    // The batch usually brings more than was asked for. If 4096 bytes arrive for a read of 100,
    // the other 3996 stay for the following reads.
    if (got > rest) got = rest;
    std::memcpy(d + copied, s->read_ahead.get(), got);
  } else {
    if (error_stack* e = BatchWithCopies(s, log, d + copied, rest, &got)) return e;
  }
  s->batch_end = s->cursor_offset;
  *count = copied + got;
  if (*count > n) BV_FAIL("Returning too many bytes!");
  return nullptr;
}

// Refusals that need no cleanup come first. Once the operation has begun, each failure has to go
// through bp_retrieve_stream_destroy, or the transaction would stay in its operation.
error_stack* Create(bp_transaction* transaction, bv_log* log, const uint8_t* tag, uint64_t tag_width,
                    uint32_t buffer_mode, bv_observe_t* observe, bp_retrieve_stream** out) {
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  const bp_settings_t* settings = bp_revireraz_get_settings(pool);
  if (bp_settings_get_int(settings, kSettingPoolType) == kAnalysisPool) return Unsupported("9A1BDFD1");
  // The mode travels from remote clients.
  if (buffer_mode != BP_RETRIEVE_STREAM_DIRECT && buffer_mode != BP_RETRIEVE_STREAM_READ_AHEAD)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown buffer mode %u.", buffer_mode);
  bp::BlobFinder* finder = bp_revireraz_blob_finder(pool);
  bp_cluster_view* view = bp_transaction_get_cluster_view(transaction);
  bp_retrieve_queue* queue = bp_revireraz_get_retrieve_queue(pool);
  if (finder == nullptr || view == nullptr || queue == nullptr)
    return errstack_create(BP_ERR_STATE, "The pool is not open for reading BLOB data.");
  if (error_stack* e =
          bp_transaction_begin_operation(transaction, log, BP_ACCESS_SHARED_READ, BP_OPERATION_ORDINARY, false))
    return e;
  auto s = std::make_unique<bp_retrieve_stream>();
  s->transaction = transaction;
  s->pool = pool;
  s->tag = bp_blob_tag_create(tag, tag_width);
  bp_statistics_add(bp_revireraz_get_statistics(pool), log, BP_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
  // Everything made from here on is released by destroy, which also ends
  // the operation.
  s->meta = bp_meta_data_array_create();
  s->log = log;
  // Each step runs only if the ones before it succeeded. Destroy accepts the partly built stream
  // because it tests these members for NULL, and its own error is discarded so that the caller
  // sees the cause.
  error_stack* e = finder->find_blob(log, s->tag, &s->blob);
  if (e == nullptr) e = OpenQuarantine(s.get(), log);
  if (e == nullptr) e = bp_wrapper_create_mutex(&s->queue_mutex, "Retrieve stream request queue");
  if (e == nullptr) e = bp_wrapper_create_mutex(&s->inner, "Retrieve stream inner");
  if (e == nullptr) e = bp_wrapper_create_condition(s->queue_mutex, &s->cond);
  if (e != nullptr) {
    bp_retrieve_stream* r = s.release();
    errstack_discard(bp_retrieve_stream_destroy(r));
    return e;
  }
  s->tag_kind = bp_settings_get_int(settings, kSettingBlobTag);
  s->buffer_mode = buffer_mode;
  s->queue = queue;
  s->reader = std::make_unique<bp::TransactionReader>(pool, view);
  s->read_ahead_size = static_cast<uint64_t>(bp_settings_get_int(settings, kSettingReadAheadSize));
  // With a size of 1 ReadAt never uses the buffer, as the rest of a read is at least 1 byte and
  // must be smaller than this size.
  if (s->read_ahead_size == 0) s->read_ahead_size = 1;
  s->side_size = static_cast<uint64_t>(bp_settings_get_int(settings, kSettingMaximumBlockletLength));
  s->working.assign(1024, 0);
  const int64_t limit = bp_settings_get_int(settings, kSettingRequestLimit);
  s->request_limit = limit < 0 ? 0 : static_cast<uint64_t>(limit);
  // "Unlimited" would let one remote client take all memory.
  const auto budget = static_cast<uint64_t>(bp_settings_get_int(settings, kSettingNetworkBufferSize));
  s->buffer_limit = budget == ~0ULL ? BP_STREAM_BUFFER_MAX_LENGTH : budget;
  s->length_seen = bp_blob_get_length(s->blob);
  if (observe != nullptr) {
    // Set before anything is registered, so that destroy undoes a registration that failed
    // halfway.
    s->observe = observe;
    bv_observe_attach(observe, s.get());
    bv_observe_add(observe, "Stream Type", "Retrieve", 0);
    e = bv_observe(observe, ObserveTag, s.get(), "BLOB Tag", 0);
    if (e == nullptr) e = bv_observe(observe, ObserveLength, s.get(), "Length", 0);
    if (e == nullptr) e = bv_observe(observe, ObserveOffset, s.get(), "Offset", 0);
    if (e != nullptr) {
      errstack_discard(bp_retrieve_stream_destroy(s.release()));
      return e;
    }
  }
  if (bp_revireraz_get_blob_logging(pool)) BP_LOG(log, LOG_INFORMATION, "Retrieving BLOB %s.", TagText(s.get()).c_str());
  *out = s.release();
  return nullptr;
}

// Holds the stream's inner mutex for a scope, so that early error returns release it too. It keeps
// a caller's reads and the request thread's batches apart.
class InnerLock {
 public:
  explicit InnerLock(bv_mutex* m) : m_(m) { bv_mutex_lock(m_); }
  ~InnerLock() { bv_mutex_unlock(m_); }
  InnerLock(const InnerLock&) = delete;
  InnerLock& operator=(const InnerLock&) = delete;

 private:
  bv_mutex* m_;
};

}  // namespace

// Returns a stream's read-ahead buffer to the shared store, from which ReadAt takes one before it
// allocates.
void bp_read_ahead_release::operator()(uint8_t* buffer) const { ReadAheadBuffers().give_back(buffer); }

void bp_cluster_context_release::operator()(bp_cluster_context* context) const { bp_cluster_context_destroy(context); }

// *out must be NULL on entry, so that a live stream is not overwritten, and it is set only on
// success. NULL arguments stop, while conditions a caller can meet in normal use come back as
// errors.
error_stack* bp_retrieve_stream_create(bp_transaction* transaction, bv_log* log, const uint8_t* tag,
                                       uint64_t tag_width, uint32_t buffer_mode, bv_observe_t* observe,
                                       bp_retrieve_stream** out) {
  if (transaction == nullptr || tag == nullptr || out == nullptr) BV_FAIL("NULL argument to retrieve stream create.");
  if (*out != nullptr) BV_FAIL("NULL pointer expected in create.");
  return Create(transaction, log, tag, tag_width, buffer_mode, observe, out);
}

void bp_retrieve_stream_check(const bp_retrieve_stream* s) {
  if (s == nullptr) BV_FAIL("Retrieve stream is NULL.");
  if (s->magic1 != BP_RETRIEVE_STREAM_MAGIC1) BV_FAIL("Retrieve stream mag1.");
  if (s->magic2 != BP_RETRIEVE_STREAM_MAGIC2) BV_FAIL("Retrieve stream mag2.");
}

// Also cleans up after a failed Create. Requests are stopped first, because they use the mutexes,
// the BLOB and the buffers released below. The stream is gone whatever is returned; the result is
// only the first error from removing the observed values.
error_stack* bp_retrieve_stream_destroy(bp_retrieve_stream* s) {
  bp_retrieve_stream_check(s);
  bp_retrieve_stream_stop_requests(s);
  CloseQuarantine(s);
  if (s->cond != nullptr) condition_destroy_free(s->cond);
  if (s->inner != nullptr) bv_mutex_destroy_free(s->inner);
  if (s->queue_mutex != nullptr) bv_mutex_destroy_free(s->queue_mutex);
  error_stack* first = nullptr;
  if (s->observe != nullptr) {
    // Lets the remaining removals run after one has failed, without leaking the later error
    // stacks.
    auto keep = [&first](error_stack* e) {
      if (first == nullptr) first = e;
      else errstack_discard(e);
    };
    keep(bv_observe_remove(s->observe, "Stream Type", 0));
    keep(bv_observe_deregister(s->observe, s, "BLOB Tag", true, 0));
    keep(bv_observe_deregister(s->observe, s, "Offset", true, 0));
    keep(bv_observe_deregister(s->observe, s, "Length", true, 0));
    bv_observe_detach(s->observe, s);
  }
  s->magic1 = BP_RETRIEVE_STREAM_DEAD1;
  if (s->meta != nullptr) bp_meta_data_array_destroy(s->meta);
  if (s->blob != nullptr) bp_blob_destroy(s->blob);
  if (s->copies != nullptr) bp_blob_tree_iterator_destroy(s->copies);
  if (s->tag != nullptr) bp_blob_tag_destroy(s->tag);
  // Comes after the BLOB and the iterator are released, since both were used under this operation.
  bp_transaction_end_operation(s->transaction);
  s->magic2 = BP_RETRIEVE_STREAM_DEAD2;
  delete s;
  return first;
}

bool bp_retrieve_stream_failed(const bp_retrieve_stream* s) {
  bp_retrieve_stream_check(s);
  return s->failed;
}

uint64_t bp_retrieve_stream_get_length(bp_retrieve_stream* s) {
  CheckUsable(s);
  return bp_blob_get_length(s->blob);
}

bool bp_retrieve_stream_test_flag(bp_retrieve_stream* s, uint32_t flag) {
  CheckUsable(s);
  return bp_blob_test_flag(s->blob, flag);
}

// Moves the sequential position only once the cursor could be placed; any failure fails the
// stream. Offsets past the end are accepted, and reads there return 0 bytes. The end of the last
// batch is not touched, so the first read after a real jump does not fill the read-ahead buffer.
error_stack* bp_retrieve_stream_seek(bp_retrieve_stream* s, bv_log* log, uint64_t offset) {
  CheckUsable(s);
  if (offset == s->read_position) return nullptr;
  if (error_stack* e = bp_retrieve_stream_position(s, log, offset)) {
    bp_retrieve_stream_note_error(s, log, &e);
    s->failed = true;
    errstack_add(e, "Error retrieving BLOB %s.", TagText(s).c_str());
    return e;
  }
  s->read_position = offset;
  return nullptr;
}

uint64_t bp_retrieve_stream_tell(bp_retrieve_stream* s) {
  CheckUsable(s);
  return s->read_position;
}

bool bp_retrieve_stream_at_end(bp_retrieve_stream* s) {
  CheckUsable(s);
  return s->read_position >= bp_blob_get_length(s->blob);
}

// True only if the whole span lies in one range of the latest batch, so false may just mean that
// nothing is known about it. The search relies on the ranges being in offset order, which the
// batch ensures by adding them as it copies out.
bool bp_retrieve_stream_incompressible(const bp_retrieve_stream* s, uint64_t offset, uint64_t length) {
  bp_retrieve_stream_check(s);
  if (length == 0) return false;
  // The request thread's batches replace the ranges.
  InnerLock lock(s->inner);
  const auto& ranges = s->incompressible;
  // The last range starting at or before offset.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                             [](uint64_t x, const std::pair<uint64_t, uint64_t>& r) { return x < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  // The first test proves that offset lies inside the range, so the subtraction in the second
  // cannot wrap. In a range of 0 to 200, offset 150 with length 50 passes and with length 51 does
  // not.
  return offset - it->first < it->second - it->first && length <= it->second - offset;
}

// Reads at any offset without using or moving the sequential position. The lock is held for the
// whole read, because the cursor, buffers and BLOB instance may all change during it.
error_stack* bp_retrieve_stream_read_at(bp_retrieve_stream* s, bv_log* log, uint8_t* destination, uint64_t length,
                                        uint64_t offset, uint64_t* count) {
  bp_retrieve_stream_check(s);
  if (count == nullptr || (destination == nullptr && length > 0)) BV_FAIL("NULL argument to retrieve stream read.");
  InnerLock lock(s->inner);
  // Requests of a remote client may still arrive after a failure: an
  // answer, not a stop.
  if (s->failed) {
    error_stack* e = errstack_create(BP_ERR_INTERNAL, "The retrieve stream failed earlier.");
    errstack_add(e, "Error retrieving BLOB %s.", TagText(s).c_str());
    return e;
  }
  if (error_stack* e = ReadAt(s, log, destination, length, offset, count)) {
    *count = 0;
    errstack_add(e, "Error retrieving BLOB %s.", TagText(s).c_str());
    return e;
  }
  return nullptr;
}

// The position advances by the bytes delivered, not by those asked for, and stays put on an error.
// A count of 0 without an error for a nonzero length means the end of the BLOB.
error_stack* bp_retrieve_stream_read(bp_retrieve_stream* s, bv_log* log, uint8_t* destination, uint64_t length,
                                     uint64_t* count) {
  bp_retrieve_stream_check(s);
  if (error_stack* e = bp_retrieve_stream_read_at(s, log, destination, length, s->read_position, count)) return e;
  s->read_position += *count;
  return nullptr;
}

// Compares a hash the caller has computed with the stored tag and reads no BLOB data itself. The
// computed hash must have as many bytes as the BLOB's tag.
error_stack* bp_retrieve_stream_check_hash(bp_retrieve_stream* s, bv_log* log, const uint8_t* computed) {
  CheckUsable(s);
  // The check may be asked for over the wire: other tag kinds are an
  // answer, not a stop.
  if (s->tag_kind != kHashTag) {
    error_stack* e = errstack_create(BP_ERR_NOT_SUPPORTED, "Unexpected BLOB tag type.");
    errstack_add(e, "Error retrieving BLOB %s.", TagText(s).c_str());
    return e;
  }
  const uint64_t width = bp_blob_get_tag_length(s->blob);
  std::vector<uint8_t> stored(width);
  bp_blob_get_tag(s->blob, stored.data());
  const bool same = std::memcmp(stored.data(), computed, width) == 0;
  // Works both ways: a mismatch sets the flag and a match clears it. Neither marks the stream as
  // failed.
  error_stack* e = bp_retrieve_set_blob_flag(s->blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, !same);
  if (e == nullptr && !same) {
    e = errstack_create(BP_ERR_CORRUPT, "Internal reference #96ABE312.");
    errstack_add(e, "Final hash check failed.");
    errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
  }
  if (e != nullptr) errstack_add(e, "Error retrieving BLOB %s.", TagText(s).c_str());
  return e;
}

// Takes half the setting, rounds it down to whole blocks and then up to a multiple of 2 MiB. For
// 10000000 with blocks of 65536, half is 5000000, 76 blocks make 4980736, and the result is
// 6291456, so it can exceed the half. A half smaller than one block gives 0.
uint64_t bp_retrieve_buffer_size(uint64_t retrieve_buffer_size, uint64_t block_size) {
  if (block_size == 0) block_size = 1;
  const uint64_t half = retrieve_buffer_size / 2 / block_size * block_size;
  return (half + kHugePage - 1) / kHugePage * kHugePage;
}
