/*
 * Turns the byte stream of a connection into per-channel queues of content bytes. A receive call
 * reads one parcel head and body, decrypts and checks them, unpacks compressed data, then appends
 * the result to its channel's queue; the read and skip calls later drain that queue and give the
 * buffers back. Both sides share the manager's memory accounting, so content left unread uses up
 * the room for further parcels. Once the end-of-transaction parcel has arrived,
 * transact_receive_end must run before the next transaction's parcels are accepted.
 */
#include "lib_brisvane_c/transact_receive.h"

#include <cstring>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_header.h"
#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/transact_send.h"

namespace {

constexpr uint32_t kMagic1 = 0xd4ad15f9;
constexpr uint32_t kMagic2 = 0xe9fe8a6e;
constexpr uint32_t kManagerMagic1 = 0xe8ee6cd2;
constexpr uint32_t kManagerMagic2 = 0xd7f10e74;
constexpr uint64_t kPlainBlock = 8;
constexpr uint64_t kMaxHead = 64;
// Counted in a buffer's charge but not in its content: 65,513 content bytes still cost one
// standard buffer (65,513 + 23 = 65,536), while 65,514 cost 65,537 and go to the large kind.
constexpr uint64_t kBufferOverhead = 23;
// Buffers for parcels above the standard size are all made this large and
// a few are kept for reuse: made and freed per parcel, each one's pages
// were faulted in afresh, which cost more than the copies into them.
constexpr uint64_t kLargeBuffer = TR_MAX_PARCEL_DATA + 1024;
constexpr uint64_t kLargeSpares = 8;
// Longest single wait of an unlimited poll, so a termination request is noticed after about a
// second at the latest.
constexpr int64_t kPollSliceUs = 1000000;

}  // namespace

// The bytes of one parcel, or of its decompressed content, queued on a
// channel until read.
struct parcel_buffer {
  parcel_buffer* next;
  uint64_t charge;  // what it counts against the memory limit
  // Can exceed charge: a large buffer always has kLargeBuffer bytes here, whatever the parcel in
  // it was charged. Release therefore recognises large buffers by room.
  uint64_t room;    // bytes allocated after this record
  uint64_t length;  // content bytes
  uint64_t start;   // where the content begins in bytes (a stored block's data read in place)
  uint8_t* bytes;   // charge bytes, right after this record
};

namespace {

struct Channel {
  parcel_buffer* head;  // queue, oldest first
  parcel_buffer* tail;
  parcel_buffer* current;  // being read, already off the queue
  uint64_t offset;         // read position in current
  // Includes the unread rest of current, not just the queued parcels.
  uint64_t waiting;        // bytes not yet read
  bool ended;
};

// Queues and memory accounting; the manager lock guards all of it.
struct ParcelManager {
  uint32_t magic1;
  uint32_t transaction;  // expected in every parcel
  bv_mutex* lock;
  parcel_buffer* spares[TR_SPARE_BUFFERS];
  uint64_t spare_count;
  parcel_buffer* large_spares[kLargeSpares];
  uint64_t large_spare_count;
  Channel channels[TR_CHANNELS];
  // Goes up when a parcel is queued and down when its last byte is consumed, so the parcel being
  // read still counts.
  uint64_t held;       // parcels queued and not yet consumed
  // Spare buffers are not included: release takes the charge off before it keeps or frees the
  // buffer.
  uint64_t allocated;  // bytes charged for buffers in use
  uint64_t limit;
  bool eot_received;
  uint32_t magic2;
};

}  // namespace

struct transact_receive {
  uint32_t magic1;
  bv_client_server* cs;
  // Number of the last parcel whose header CRC held. It runs on across transactions;
  // transact_receive_end leaves it alone.
  uint32_t parcel_count;
  // Each setting must match the compression flag of every parcel on that channel, EOT parcels
  // excepted.
  bool decompress[TR_CHANNELS];
  bv_signature* crc;
  bv_encryption* cipher;
  // Padding bytes that come before the header in a head, so that the whole head fits the cipher's
  // block size.
  uint64_t prefix;
  uint64_t block_size;
  uint64_t head_length;
  // Without a cipher the first row is parsed directly and the second stays unused.
  uint8_t head[2][kMaxHead];  // as read, and decrypted
  ParcelManager manager;
  uint32_t magic2;
};

namespace {

void check_channel(uint32_t channel) { BV_ASSERT(channel < TR_CHANNELS, "Channel out of range!"); }

// An empty piece of a compressed channel: a stored header alone with both
// lengths 0. The block reader does not take a header without a body, yet
// closing a compressed channel with nothing buffered sends exactly this.
bool is_empty_block(const uint8_t* bytes, uint64_t length) {
  // The length test has to come first: it is what makes the reads of bytes[0] and bytes[4] stay
  // inside the data.
  if (length != BV_COMPRESS_HEADER_SIZE || bytes[0] != 0xFE || (bytes[4] != 2 && bytes[4] != 3))
    return false;
  bv_compress_header h;
  uint32_t stored_crc = 0;
  bv_compress_header_v2plus_read(&h, bytes, length, &stored_crc);
  // The header's own CRC must match too, so a damaged header is not mistaken for an empty piece
  // and goes on to the normal decompression path, which reports it.
  const bool empty = h.algorithm == BV_COMPRESS_NONE && h.compressed_length == 0 &&
                     h.uncompressed_length == 0 &&
                     bv_compress_header_v2plus_crc(&h, bytes, 28) == stored_crc;
  bv_compress_header_finish(&h);
  return empty;
}

// The text is passed as an argument to "%s", so a percent sign in it would not be read as a
// format.
error_stack* refuse(const char* text) { return errstack_create(kCsErrNetwork, "%s", text); }

// Record and bytes come from one allocation, so a single mem_free of the record releases both.
parcel_buffer* new_buffer(uint64_t charge, uint64_t room) {
  auto* b = static_cast<parcel_buffer*>(mem_alloc(sizeof(parcel_buffer) + room));
  b->next = nullptr;
  b->charge = charge;
  b->room = room;
  b->length = 0;
  b->start = 0;
  b->bytes = reinterpret_cast<uint8_t*>(b + 1);
  return b;
}

// Must run again whenever the block size changes, because the number of bytes read for each head
// follows from it. The assertion keeps that read within the kMaxHead bytes of a head row.
void set_geometry(transact_receive* r, uint64_t block_size) {
  r->block_size = block_size;
  r->prefix = calcpad(TR_PARCEL_HEADER, block_size);
  r->head_length = r->prefix + TR_PARCEL_HEADER;
  BV_ASSERT(r->head_length <= kMaxHead, "Head too long.");
}

// Caller holds the manager lock.
parcel_buffer* take_next(Channel* c) {
  parcel_buffer* b = c->head;
  if (b == nullptr) return nullptr;
  c->head = b->next;
  // The tail must not outlive the last parcel: filing a parcel looks at the tail to decide between
  // linking behind it and starting a new queue.
  if (c->head == nullptr) c->tail = nullptr;
  b->next = nullptr;
  return b;
}

// Copies (or with a null buffer, skips) up to n waiting bytes of a channel.
uint64_t consume(transact_receive* r, uint32_t channel, uint8_t* out, uint64_t n,
                 const char* missing) {
  check_channel(channel);
  Channel* c = &r->manager.channels[channel];
  uint64_t done = 0;
  while (done < n) {
    // A parcel stays in current between calls, so a read may stop in the middle of one and the
    // next read goes on from offset.
    if (c->current == nullptr) {
      {
        bv::MutexLock held(r->manager.lock);
        c->current = take_next(c);
      }
      if (c->current == nullptr) {
        // An empty queue is only legitimate when the byte count agrees; otherwise the accounting
        // is broken and the caller's message is raised.
        BV_ASSERT(c->waiting == 0, "%s", missing);
        break;
      }
      c->offset = 0;
    }
    // Takes the smaller of what the parcel has left and what the caller still wants. With parcels
    // of 10 and 20 bytes and n = 15, the steps are 10 and 5, and the second parcel remains current
    // at offset 5.
    uint64_t step = c->current->length - c->offset;
    if (step > n - done) step = n - done;
    if (out != nullptr) std::memcpy(out + done, c->current->bytes + c->current->start + c->offset, step);
    done += step;
    c->offset += step;
    {
      bv::MutexLock held(r->manager.lock);
      c->waiting -= step;
    }
    // Release takes the manager lock itself, so it is called after the scope above has let go of
    // it.
    if (c->offset == c->current->length) {
      parcel_release(r, c->current, true);
      c->current = nullptr;
      c->offset = 0;
    }
  }
  return done;
}

void reset_channel(transact_receive* r, uint32_t channel) {
  Channel* c = &r->manager.channels[channel];
  // Asking for exactly the waiting count empties both the queue and current, so the offset can be
  // cleared afterwards without losing a position.
  consume(r, channel, nullptr, c->waiting, "Discard data still on channel.");
  c->ended = false;
  c->offset = 0;
}

}  // namespace

uint8_t* parcel_bytes(parcel_buffer* buffer) { return buffer->bytes; }

void transact_receive_check(const transact_receive* r) {
  if (r == nullptr) BV_FAIL("p_transact_receive: Object is NULL.");
  else if (r->magic1 != kMagic1) BV_FAIL("p_transact_receive: Mag1.");
  else if (r->magic2 != kMagic2) BV_FAIL("p_transact_receive: Mag2.");
  else if (r->manager.magic1 != kManagerMagic1 || r->manager.magic2 != kManagerMagic2)
    BV_FAIL("p_transact_receive: Parcel manager damaged.");
}

error_stack* transact_receive_create(bv_client_server* cs, bool with_thread,
                                     transact_receive** out) {
  *out = nullptr;
  BV_ASSERT(!with_thread, "Transact receive threads not enabled");
  auto* r = static_cast<transact_receive*>(mem_alloc(sizeof(transact_receive)));
  // Zeroing sets the starting state: no cipher, no channel decompressing, empty queues, no spares
  // and a parcel count of 0, which makes 1 the first parcel number accepted.
  std::memset(r, 0, sizeof *r);
  r->magic1 = kMagic1;
  r->cs = cs;
  r->crc = signature_create(SIG_CRC32);
  set_geometry(r, kPlainBlock);
  ParcelManager* m = &r->manager;
  m->magic1 = kManagerMagic1;
  m->transaction = 1;
  m->lock = bv_mutex_create("transact receive parcel lock", false, kBvMutexRankNone);
  m->limit = TR_MEMORY_LIMIT_DEFAULT;
  m->magic2 = kManagerMagic2;
  r->magic2 = kMagic2;
  *out = r;
  return nullptr;
}

void transact_receive_destroy(transact_receive* r) {
  transact_receive_check(r);
  ParcelManager* m = &r->manager;
  for (uint32_t ch = 0; ch < TR_CHANNELS; ++ch) {
    Channel* c = &m->channels[ch];
    // The parcel being read has been unlinked from the queue, so the walk over the queue below
    // would miss it.
    if (c->current != nullptr) mem_free(c->current);
    for (parcel_buffer* b = c->head; b != nullptr;) {
      parcel_buffer* next = b->next;
      mem_free(b);
      b = next;
    }
  }
  for (uint64_t i = 0; i < m->spare_count; ++i) mem_free(m->spares[i]);
  for (uint64_t i = 0; i < m->large_spare_count; ++i) mem_free(m->large_spares[i]);
  bv_mutex_destroy_free(m->lock);
  signature_destroy(r->crc);
  if (r->cipher != nullptr) bv_encryption_destroy(r->cipher);
  // None of these values passes transact_receive_check, so the record is no longer accepted as a
  // live one.
  m->magic1 = 0x1711932d;
  m->magic2 = 0x280ef18b;
  r->magic1 = 0;
  r->magic2 = 0;
  mem_free(r);
}

// Chooses among three kinds by charge: a standard buffer, a reusable large one, or one made to
// measure above kLargeBuffer. For example, n = 100,000 is charged 100,023 but sits in a buffer
// with room for 263,168. The caller owns the result until it is queued or released.
error_stack* parcel_alloc(transact_receive* r, uint64_t n, bool wait, parcel_buffer** out) {
  transact_receive_check(r);
  BV_ASSERT(!wait, "Transact receive threads not enabled");
  *out = nullptr;
  ParcelManager* m = &r->manager;
  const uint64_t charge =
      n + kBufferOverhead >= TR_STANDARD_BUFFER ? n + kBufferOverhead : TR_STANDARD_BUFFER;
  bv::MutexLock held(m->lock);
  parcel_buffer* b = nullptr;
  if (charge == TR_STANDARD_BUFFER) {
    // A new standard buffer is put on the spare list first and taken off again just below, so both
    // cases leave by the same path. The limit itself is exclusive: the sum has to stay under it.
    if (m->spare_count == 0 && m->allocated + TR_STANDARD_BUFFER < m->limit)
      m->spares[m->spare_count++] = new_buffer(TR_STANDARD_BUFFER, TR_STANDARD_BUFFER);
    if (m->spare_count > 0) b = m->spares[--m->spare_count];
  } else if (m->allocated + charge < m->limit) {
    // Reached by large compressed bodies, since a block may be up to 16 MiB on the wire. Such a
    // buffer matches neither spare list and is freed on release.
    if (charge > kLargeBuffer) {
      b = new_buffer(charge, charge);
    } else if (m->large_spare_count > 0) {
      b = m->large_spares[--m->large_spare_count];
      // A reused buffer still carries the charge of its previous parcel; release would subtract
      // the wrong amount if it were not replaced.
      b->charge = charge;
    } else {
      b = new_buffer(charge, kLargeBuffer);
    }
  }
  if (b == nullptr) return errstack_create(kErrNoMemory, "Out of parcel space.");
  // Counts all n bytes asked for; the parcel reader later cuts it down to the content alone.
  b->length = n;
  b->start = 0;
  b->next = nullptr;
  m->allocated += charge;
  *out = b;
  return nullptr;
}

// Pass consumed as true only for a parcel that was queued, since only queueing raised the held
// count. Buffers dropped on an error path, or never filed because they were empty, pass false.
void parcel_release(transact_receive* r, parcel_buffer* b, bool consumed) {
  ParcelManager* m = &r->manager;
  bv::MutexLock held(m->lock);
  BV_ASSERT(m->allocated >= b->charge, "Parcel memory accounting below zero.");
  m->allocated -= b->charge;
  if (b->charge == TR_STANDARD_BUFFER && b->room == TR_STANDARD_BUFFER && m->spare_count < TR_SPARE_BUFFERS)
    m->spares[m->spare_count++] = b;
  else if (b->room == kLargeBuffer && m->large_spare_count < kLargeSpares)
    m->large_spares[m->large_spare_count++] = b;
  else
    mem_free(b);
  if (consumed) {
    BV_ASSERT(m->held > 0, "Parcel count below zero.");
    --m->held;
  }
}

uint64_t transact_receive_allocated(const transact_receive* r) {
  transact_receive_check(r);
  bv::MutexLock held(r->manager.lock);
  return r->manager.allocated;
}

uint64_t transact_receive_large_spares(const transact_receive* r) {
  transact_receive_check(r);
  bv::MutexLock held(r->manager.lock);
  return r->manager.large_spare_count;
}

uint64_t transact_receive_spares(const transact_receive* r) {
  transact_receive_check(r);
  bv::MutexLock held(r->manager.lock);
  return r->manager.spare_count;
}

// Checks run from the outside in: header CRC before any field is used, the channel number before
// it indexes an array, the length before it sizes a buffer. Every failure after the body buffer is
// obtained has to release it, or transact_receive_end will find memory unaccounted for.
error_stack* transact_receive_parcel(transact_receive* r, void* thread, uint32_t* transaction,
                                     bool* eot_seen) {
  transact_receive_check(r);
  BV_ASSERT(thread == nullptr, "Transact receive threads not enabled");
  ParcelManager* m = &r->manager;
  *eot_seen = false;
  signature_reset(r->crc);

  const int64_t got = cs_read(r->cs, r->head[0], static_cast<int64_t>(r->head_length));
  if (got < 0) {
    error_stack* es = cs_get_read_error(r->cs);
    return es != nullptr ? es : refuse("Remote server closed connection while reading header.");
  }
  if (static_cast<uint64_t>(got) < r->head_length)
    return refuse("Remote server closed connection while reading header.");
  const uint8_t* head = r->head[0];
  if (r->cipher != nullptr) {
    size_t produced = 0;
    bv_cipher_update(r->cipher, r->head[0], r->head_length, r->head[1], sizeof r->head[1],
                     &produced);
    BV_ASSERT(produced == r->head_length, "Decrypted wrong number of bytes.");
    head = r->head[1];
  }
  const uint8_t* header = head + r->prefix;
  const uint32_t number = en_get_be4(header);
  const uint32_t parcel_transaction = en_get_be4(header + 4);
  const uint32_t channel = en_get_be2(header + 8);
  const uint16_t flags = en_get_be2(header + 10);
  const uint64_t length = en_get_be4(header + 12);
  // The CRC starts at the prefix, so the padding is covered as well, and stops just before the CRC
  // field at offset 16.
  signature_update(r->crc, head, r->prefix + 16);
  if (signature_result_u32(r->crc) != en_get_be4(header + 16))
    return refuse("Inbound parcel header CRC check failed.");
  const bool data_crc = !(flags & TR_PARCEL_NO_DATA_CRC);
  // The same running CRC continues over the header's CRC field and then the body, which ties the
  // trailer to this particular header.
  if (data_crc) signature_update(r->crc, header + 16, 4);
  // The count advances even when the number is wrong, so after a mismatch the expected number has
  // already moved on.
  if (number != ++r->parcel_count) return refuse("Parcel has bad parcel num.");
  if (parcel_transaction != m->transaction) return refuse("Parcel has bad transact number.");
  if (channel >= TR_CHANNELS) return refuse("Parcel has bad channel number.");
  const bool eot = (flags & TR_PARCEL_EOT) != 0;
  *eot_seen = eot;
  const bool compressed = (flags & TR_PARCEL_COMPRESSED) != 0;
  // An EOT carries no data but still has a padded trailer, so it passes through the body read
  // below like any other parcel.
  if (eot) {
    if (length != 0) return refuse("Parcel has EOT + non-zero block length.");
    if (flags & TR_PARCEL_EOC) return refuse("Parcel has EOT + EOC.");
    if (compressed) return refuse("Parcel has EOT + Compress.");
  } else {
    if (compressed && !r->decompress[channel])
      return refuse("Received compressed inbound parcel for an uncompressed channel.");
    if (!compressed && r->decompress[channel])
      return refuse("Received uncompressed inbound parcel for a compressed channel.");
    if (length > TR_MAX_BLOCK_LENGTH)
      return refuse("Parcel has length that is too big (sanity check).");
  }

  // Data, padding and the 4-byte trailer CRC together fill whole blocks. With a block size of 8,
  // 10 data bytes take 10 + 2 + 4 = 16, and an empty parcel takes 0 + 4 + 4 = 8.
  const uint64_t body_length = length + calcpad(length + 4, r->block_size) + 4;
  parcel_buffer* body = nullptr;
  if (error_stack* es = parcel_alloc(r, body_length, false, &body)) return es;
  const int64_t body_got = cs_read(r->cs, body->bytes, static_cast<int64_t>(body_length));
  if (body_got < 0 || static_cast<uint64_t>(body_got) < body_length) {
    parcel_release(r, body, false);
    error_stack* es = body_got < 0 ? cs_get_read_error(r->cs) : nullptr;
    return es != nullptr ? es
                         : refuse("Remote server closed connection while reading data block+crc.");
  }
  // The body is decrypted in place and after its head, through the same cipher object, in the
  // order the bytes arrived.
  if (r->cipher != nullptr) {
    size_t produced = 0;
    bv_cipher_update(r->cipher, body->bytes, body_length, body->bytes, body_length, &produced);
    BV_ASSERT(produced == body_length, "Decrypted wrong number of bytes.");
  }
  // With TR_PARCEL_NO_DATA_CRC set, the trailer has still been read as part of the body but is not
  // compared.
  if (data_crc) {
    signature_update(r->crc, body->bytes, body_length - 4);
    if (signature_result_u32(r->crc) != en_get_be4(body->bytes + body_length - 4)) {
      parcel_release(r, body, false);
      return refuse("Inbound parcel trailer CRC check failed.");
    }
  }

  parcel_buffer* content = body;
  // Drops padding and trailer from the count, so readers never see them.
  content->length = length;
  if (!eot && compressed && is_empty_block(body->bytes, length)) {
    // With length 0 the parcel is not queued, but its EOC flag still takes effect.
    content->length = 0;
  } else if (!eot && compressed) {
    uint64_t expanded = 0, block = 0;
    error_stack* es = bv_compress_header_get_lengths(body->bytes, length, &expanded, &block);
    // The peer names the size; nothing larger than a sender's piece is made.
    if (es == nullptr && expanded > TR_MAX_PARCEL_DATA)
      es = errstack_create(kCsErrNetwork,
                           "Compressed parcel claims %lu bytes, more than the %lu a parcel holds.",
                           static_cast<unsigned long>(expanded),
                           static_cast<unsigned long>(TR_MAX_PARCEL_DATA));
    uint64_t at = 0, stored = 0;
    // Reading in place saves a second buffer and a copy; the body then serves as the content, with
    // start skipping what precedes the data.
    if (es == nullptr && expanded > 0 && bv_decompress_stored_in_place(body->bytes, length, &at, &stored) &&
        stored == expanded) {
      // A stored block (data sent as it is) is read where it lies.
      body->start = at;
      body->length = stored;
    } else {
      parcel_buffer* plain = nullptr;
      // The body is still charged here, so for a moment both the packed and the unpacked form must
      // fit the memory limit.
      if (es == nullptr) es = parcel_alloc(r, expanded, false, &plain);
      if (es == nullptr) {
        uint64_t produced = 0;
        static uint8_t nothing;
        es = bv_decompress(body->bytes, length, expanded > 0 ? plain->bytes : &nothing, expanded, &produced);
        if (es == nullptr && produced != expanded)
          es = errstack_create(kCsErrNetwork, "Decompressed %lu bytes where %lu were promised.",
                               static_cast<unsigned long>(produced), static_cast<unsigned long>(expanded));
      }
      // The packed bytes are finished with whether or not decompression worked; from here on only
      // plain may need releasing.
      parcel_release(r, body, false);
      if (es != nullptr) {
        if (plain != nullptr) parcel_release(r, plain, false);
        errstack_add(es, "Inbound parcel did not decompress properly.");
        return es;
      }
      content = plain;
      content->length = expanded;
    }
  }

  Channel* c = &m->channels[channel];
  bool queued = false;
  bool refused = false;
  {
    bv::MutexLock held(m->lock);
    // Only data can be refused on an ended channel. A parcel without data, such as a repeated EOC,
    // is accepted and its buffer released below.
    if (content->length > 0) {
      if (c->ended) {
        refused = true;
      } else {
        ++m->held;
        if (c->tail != nullptr) c->tail->next = content;
        else c->head = content;
        c->tail = content;
        c->waiting += content->length;
        queued = true;
      }
    }
    if (!refused) {
      // Set after the data was queued, so a parcel may carry the last bytes of a channel together
      // with its EOC.
      if (flags & TR_PARCEL_EOC) c->ended = true;
      if (eot && !m->eot_received) {
        m->eot_received = true;
        // EOT ends every channel, including those that never had an EOC of their own; data
        // arriving before transact_receive_end is then refused.
        for (Channel& each : m->channels) each.ended = true;
      }
    }
    *transaction = m->transaction;
  }
  // Covers empty parcels, EOT and refused data. A queued buffer belongs to the channel by now and
  // must not be touched.
  if (!queued) parcel_release(r, content, false);
  if (refused) return errstack_create(kErrUnspecified, "Channel has EOC set.");
  return nullptr;
}

// The EOT answer comes from the manager and not from this parcel, so it stays true on later calls
// until the transaction is ended.
error_stack* transact_receive_next(transact_receive* r, uint32_t* transaction,
                                   bool* eot_received) {
  bool eot_seen = false;
  error_stack* es = transact_receive_parcel(r, nullptr, transaction, &eot_seen);
  *eot_received = transact_receive_at_eot(r);
  return es;
}

// Returning without error does not promise data: the one parcel received may belong to another
// channel, so callers repeat the call until bytes are available or the channel has ended.
error_stack* transact_receive_wait_channel(transact_receive* r, uint32_t channel,
                                           uint32_t* transaction, bool* eot_received) {
  transact_receive_check(r);
  check_channel(channel);
  *transaction = r->manager.transaction;
  *eot_received = transact_receive_at_eot(r);
  if (transact_receive_available(r, channel) > 0 || transact_receive_at_eoc(r, channel))
    return nullptr;
  return transact_receive_next(r, transaction, eot_received);
}

// Nothing is consumed while waiting, so the parcels of all channels pile up against the memory
// limit, and a long enough stream ends in "Out of parcel space."
error_stack* transact_receive_wait_eoc(transact_receive* r, uint32_t channel, bool* ended) {
  transact_receive_check(r);
  check_channel(channel);
  while (!transact_receive_at_eoc(r, channel)) {
    uint32_t transaction = 0;
    bool eot = false;
    if (error_stack* es = transact_receive_next(r, &transaction, &eot)) {
      *ended = false;
      return es;
    }
  }
  *ended = true;
  return nullptr;
}

uint64_t transact_receive_read(transact_receive* r, uint32_t channel, void* buffer, uint64_t n) {
  transact_receive_check(r);
  // A null buffer means skip to consume, so without this check a read into null would silently
  // discard data.
  BV_ASSERT(buffer != nullptr || n == 0, "NULL buffer.");
  return consume(r, channel, static_cast<uint8_t*>(buffer), n, "Retrieve data still on channel.");
}

uint64_t transact_receive_skip(transact_receive* r, uint32_t channel, uint64_t n) {
  transact_receive_check(r);
  return consume(r, channel, nullptr, n, "Discard data still on channel.");
}

uint64_t transact_receive_available(transact_receive* r, uint32_t channel) {
  transact_receive_check(r);
  check_channel(channel);
  bv::MutexLock held(r->manager.lock);
  return r->manager.channels[channel].waiting;
}

// Tells that no more data will arrive, not that all was read: bytes may still be waiting, so check
// transact_receive_available as well.
bool transact_receive_at_eoc(transact_receive* r, uint32_t channel) {
  transact_receive_check(r);
  check_channel(channel);
  bv::MutexLock held(r->manager.lock);
  return r->manager.eot_received || r->manager.channels[channel].ended;
}

bool transact_receive_at_eot(transact_receive* r) {
  transact_receive_check(r);
  bv::MutexLock held(r->manager.lock);
  return r->manager.eot_received;
}

error_stack* transact_receive_poll(transact_receive* r, bool* ready) {
  return transact_receive_poll_timeout(r, 0, ready);
}

error_stack* transact_receive_poll_timeout(transact_receive* r, int64_t wait_us, bool* ready) {
  transact_receive_check(r);
  int state = 0;
  if (wait_us >= 0) {
    state = cs_input_ready(r->cs, wait_us);
  } else {
    // Only a result of 0 repeats the wait; any other ends it, as does a termination request, which
    // leaves ready false without being an error in itself.
    do {
      state = cs_input_ready(r->cs, kPollSliceUs);
    } while (state == 0 && !ms_termination_requested());
  }
  *ready = state == 1;
  if (!*ready && cs_has_read_error(r->cs))
    return errstack_create(kErrUnspecified, "Client server read error detected during receive poll");
  return nullptr;
}

void transact_receive_reset_channel(transact_receive* r, uint32_t channel) {
  transact_receive_check(r);
  check_channel(channel);
  reset_channel(r, channel);
}

void transact_receive_discard(transact_receive* r) {
  transact_receive_check(r);
  // The draining takes the manager lock for itself, so it has to finish before the lock is taken
  // for the final check. End marks are left as they were.
  for (uint32_t ch = 0; ch < TR_CHANNELS; ++ch)
    consume(r, ch, nullptr, transact_receive_available(r, ch), "Discard data still on channel.");
  bv::MutexLock held(r->manager.lock);
  BV_ASSERT(r->manager.held == 0, "Data still in parcel manager.");
}

// Any buffer still charged after the channels are emptied was obtained through parcel_alloc and
// never released, hence the hard failure. Decompression settings, the cipher and the parcel count
// carry over into the next transaction.
void transact_receive_end(transact_receive* r) {
  transact_receive_check(r);
  ParcelManager* m = &r->manager;
  BV_ASSERT(transact_receive_at_eot(r), "EOT not yet received.");
  for (uint32_t ch = 0; ch < TR_CHANNELS; ++ch) reset_channel(r, ch);
  bv::MutexLock held(m->lock);
  if (m->allocated != 0)
    BV_FAIL("Memory not accounted for: %lu bytes.", static_cast<unsigned long>(m->allocated));
  m->eot_received = false;
  ++m->transaction;
}

void transact_receive_set_decompress(transact_receive* r, uint32_t channel) {
  transact_receive_check(r);
  check_channel(channel);
  BV_ASSERT(!r->decompress[channel], "Twice.");
  // Bytes already waiting were received under the uncompressed rule, so the switch is only allowed
  // while the channel is empty. It applies from the next parcel read.
  BV_ASSERT(transact_receive_available(r, channel) == 0,
            "Decompression cannot be turned on with data waiting.");
  r->decompress[channel] = true;
}

void transact_receive_clear_decompress(transact_receive* r) {
  transact_receive_check(r);
  for (bool& on : r->decompress) on = false;
}

// Call it between parcels: the next head is read with the new length and decrypted at once. The
// cipher object belongs to the receive side and is destroyed with it.
void transact_receive_decrypt(transact_receive* r, uint32_t cipher, const void* key,
                              size_t key_length) {
  transact_receive_check(r);
  bv::MutexLock held(r->manager.lock);
  BV_ASSERT(r->cipher == nullptr, "Decryption already on.");
  r->cipher = bv_encryption_create(cipher, BV_CIPHER_DECRYPT, key, key_length);
  set_geometry(r, bv_encryption_block_size(r->cipher));
}

// Lowering the limit frees nothing; it only affects later requests for buffers.
uint64_t transact_receive_set_memory_limit(transact_receive* r, uint64_t bytes) {
  transact_receive_check(r);
  bv::MutexLock held(r->manager.lock);
  r->manager.limit = bytes < TR_MEMORY_LIMIT_MINIMUM ? TR_MEMORY_LIMIT_MINIMUM : bytes;
  return r->manager.limit;
}

uint32_t transact_receive_parcel_count(const transact_receive* r) {
  transact_receive_check(r);
  return r->parcel_count;
}

void transact_receive_wake(transact_receive* r, uint32_t channel) {
  transact_receive_check(r);
  check_channel(channel);
  BV_FAIL("Transact receive threads not enabled");
}
