/*
 * Runs numbered transactions over one client/server connection, each split into channels that
 * carry separate byte streams. Written bytes pass through a channel's output stream into its
 * buffer, are cut into parcels and go to the send side; incoming parcels collect in the receive
 * side, from which the read functions take them. The first failure is kept in the transaction and
 * blocks further sending. Functions ending in _e hand back an error stack, while their plain twins
 * destroy it and raise tr_error. Both sides must have exchanged EOT before tr_end_e moves on to
 * the next number.
 */
#include "lib_brisvane_c/transact.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/except.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact_receive.h"
#include "lib_brisvane_c/transact_send.h"

const char tr_error[] = "tr_error: Transaction package error.";

namespace {

// Live markers for the first and last fields of the object; tr_check compares both.
constexpr uint32_t kMagic1 = 0x881c6a04;
constexpr uint32_t kMagic2 = 0xfc7559a1;
// The bitwise complements of the live markers, written just before the memory is freed, so that a
// stale pointer fails tr_check while the memory still holds them.
constexpr uint32_t kDeadMagic1 = 0x77e395fb;
constexpr uint32_t kDeadMagic2 = 0x038aa65e;
// Same size as the TR_BUFFER_20K regime, which reset_outbound sets along with it.
constexpr uint64_t kDefaultBuffer = 20480;
constexpr char kEotState[] = "Called when input stream in EOT state.";

}  // namespace

// Outbound side of one channel.
struct tr_channel {
  // Back pointer: the stream callbacks receive just the channel and need the transaction for its
  // error and send side.
  bv_transact* tr;
  uint16_t number;
  // Set once an EOC parcel was accepted by the send side, or for every channel when EOT is sent.
  // Writing after that trips an assertion until the channel is reset.
  bool eoc_sent;
  uint64_t written;  // bytes written in this transaction
  // Owned by the channel; a large write may grow it beyond what the regime asks for.
  uint8_t* buffer;
  uint64_t capacity;
  uint64_t fill;
  o_stream* output;  // attached to channel_write / channel_flush
  // One of the TR_BUFFER_ values. It decides when the buffer leaves; capacity does not.
  uint32_t regime;
};

// Owns its send and receive sides, observations, streams, buffers, connection id and stored error.
// The connection in cs stays the caller's: tr_destroy takes its security off but does not destroy
// it.
struct bv_transact {
  uint32_t magic1;
  bv_client_server* cs;
  // Starts at 1 and grows by one in tr_end_e. Parcels carry its low 32 bits.
  uint64_t number;
  tr_channel channels[TR_CHANNELS];
  // Our half of the end of the transaction; the peer's half is asked of the receive side.
  bool eot_sent;
  error_stack* error;  // the first failure; never replaced
  transact_send* send;
  transact_receive* receive;
  bv_observe_t* observe;
  // number, last_touch and error change only on the transaction's own
  // thread, but its observations (a Status request's) read them from
  // another: those three are stored and read there as atomics.
  bv_datetime_t last_touch;
  uint32_t max_parcel;
  // Upper limit for channel numbers from callers. All TR_CHANNELS records exist whatever its
  // value.
  uint32_t channel_count;
  rope* connection_id;
  uint32_t magic2;
};

namespace {

// ---- Errors and raising (no destructors on any path to a raise) ----------

void keep_error(bv_transact* tr, error_stack* es) {
  // Takes ownership of es: it is either stored or destroyed, so the caller must not use it
  // afterwards. The release store pairs with the acquire load in observed, so an observing thread
  // that sees the pointer also sees the finished stack.
  if (es == nullptr) return;
  if (tr->error == nullptr) std::atomic_ref<error_stack*>(tr->error).store(es, std::memory_order_release);
  else errstack_destroy(es);
}

// For the observations, which may run on another thread than the owner's.
template <typename T>
T observed(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

// The caller owns the copy and the original stays pending, so one failure can be reported by many
// calls.
error_stack* error_copy(const bv_transact* tr) {
  return tr->error != nullptr ? errstack_copy(tr->error) : nullptr;
}

// A failed receive: a failed write on the send lane comes first, since it
// ended the connection the receive was waiting on.
void keep_receive_error(bv_transact* tr, error_stack* es) {
  if (es == nullptr) return;
  // Since keep_error keeps the first failure, the order of these two calls decides which is
  // reported. With no lane error the first call does nothing and es is stored.
  keep_error(tr, transact_send_lane_error(tr->send));
  keep_error(tr, es);
}

// The exception carries no detail. For a failure that was kept, the detail can still be read with
// tr_get_error.
[[noreturn]] void raise_tr_error() { _exrai(tr_error); }

// Consumes es. It is destroyed before the raise because control does not come back here
// afterwards.
void raise_if(error_stack* es) {
  if (es == nullptr) return;
  errstack_destroy(es);
  raise_tr_error();
}

// Writes the parcels the send side holds. Called wherever this side could
// wait for the peer: a peer waiting for a parcel we still hold would wait
// for ever, and so would we.
void push_held(bv_transact* tr) {
  if (tr->error != nullptr) return;
  keep_error(tr, transact_send_push(tr->send));
}

// Checks the object and the channel number together; several receiving functions call it for the
// check alone and ignore the result. With a channel_count of 4, channels 0 to 3 pass.
tr_channel* channel_of(bv_transact* tr, uint32_t channel) {
  tr_check(tr);
  if (channel >= tr->channel_count)
    BV_FAIL("Channel %lu is out of range [0-%u].", static_cast<unsigned long>(channel),
            tr->channel_count - 1);
  return &tr->channels[channel];
}

// ---- Channel output ------------------------------------------------------

uint64_t regime_size(uint32_t regime, const char* complaint) {
  // These are thresholds: a buffer leaves when it holds at least this many bytes.
  switch (regime) {
    case TR_BUFFER_NONE: return 0;
    case TR_BUFFER_LINE: return 1024;
    case TR_BUFFER_2K: return 2048;
    case TR_BUFFER_20K: return 20480;
    case TR_BUFFER_128K: return 131072;
    case TR_BUFFER_256K: return 262144;
    default: BV_FAIL("%s", complaint); return 0;
  }
}

// Whether, after a write of bytes, a buffer holding fill bytes leaves.
bool leaves_now(uint32_t regime, uint64_t fill, const void* bytes, uint64_t n) {
  // Without buffering, whatever is held leaves at once. It must be settled here, since its size of
  // 0 would wrap round in the subtraction below.
  if (regime == TR_BUFFER_NONE) return fill > 0;
  if (regime == TR_BUFFER_LINE && n > 0 && std::memchr(bytes, '\n', n) != nullptr) return true;
  // For TR_BUFFER_2K, 2047 held bytes stay and 2048 leave, as 2048 > 2047. A line buffer without a
  // newline in the latest write gets here too and leaves at 1024.
  return fill > regime_size(regime, "Bad buffering regime.") - 1;
}

// Held bytes are dropped, not sent, so this belongs at a point where the buffer is empty or its
// contents no longer matter. An existing buffer of the right capacity is reused.
void set_buffer(tr_channel* c, uint64_t capacity) {
  c->fill = 0;
  if (capacity == c->capacity && c->buffer != nullptr) return;
  // Asks for at least one byte, so a capacity of 0 still requests real memory.
  if (c->buffer == nullptr) c->buffer = static_cast<uint8_t*>(mem_alloc(capacity > 0 ? capacity : 1));
  else mem_realloc_typed(&c->buffer, capacity > 0 ? capacity : 1);
  c->capacity = capacity;
}

// Sends bytes as parcels of at most the maximum parcel data, the last with
// EOC when closing. A failure becomes the pending error; false then.
bool send_pieces(bv_transact* tr, uint32_t channel, const uint8_t* bytes, uint64_t n, bool close,
                 bool incompressible = false) {
  uint64_t done = 0;
  // The loop body runs once even for n = 0, which is how an EOC without data gets its parcel. With
  // a maximum of 1000, 2500 bytes go as 1000, 1000 and 500, and just the third can carry EOC.
  do {
    uint64_t piece = n - done;
    if (piece > tr->max_parcel) piece = tr->max_parcel;
    const bool last = done + piece == n;
    const uint16_t flags = close && last ? TR_PARCEL_EOC : 0;
    // The number is cut to 32 bits here, and tr_receive_parcel_e cuts its own the same way before
    // comparing.
    error_stack* es = (incompressible ? send_parcel_incompressible : send_parcel)(
        tr->send, channel, static_cast<uint32_t>(tr->number), flags, piece > 0 ? bytes + done : nullptr, piece);
    if (es != nullptr) {
      // Pieces already handed over are not taken back, so the peer may have part of the data. The
      // pending error stops any later send on the transaction.
      keep_error(tr, es);
      return false;
    }
    done += piece;
  } while (done < n);
  return true;
}

// Sends what the channel has buffered, closing it when asked; a failure
// drops the rest of the buffer.
void send_buffer(tr_channel* c, bool close) {
  bv_transact* tr = c->tr;
  if (c->fill > 0) {
    BV_ASSERT(!c->eoc_sent, "EOC set, but buffer non empty!");
    const bool ok = send_pieces(tr, c->number, c->buffer, c->fill, close);
    // Cleared on failure too; the pending error would keep these bytes from being sent later
    // anyway.
    c->fill = 0;
    if (ok && close) c->eoc_sent = true;
  } else if (close) {
    // Nothing is held, so the EOC travels in an empty parcel. Without close, an empty buffer sends
    // nothing.
    if (send_pieces(tr, c->number, nullptr, 0, true)) c->eoc_sent = true;
  }
}

// The channel output stream's sink.
void channel_write(void* context, const void* bytes, uint64_t n) {
  auto* c = static_cast<tr_channel*>(context);
  BV_ASSERT(n <= 0xFFFFFFFFull, "Overflow.");
  BV_ASSERT(bytes != nullptr, "Attempt to write output stream with NULL data.");
  // The stream has no way to report a failure, so the bytes are dropped quietly and the caller
  // learns of it from the pending error.
  if (c->tr->error != nullptr) return;
  BV_ASSERT(!c->eoc_sent, "Writing when EOC set.");
  // Counts bytes accepted, whether sent or still held. tr_set_channel_compress relies on it to
  // tell an unused channel.
  c->written += n;
  // A write that leaves at once by itself goes out without a copy; the
  // parcels are the same as through the buffer.
  if (c->fill == 0 && leaves_now(c->regime, n, bytes, n)) {
    send_pieces(c->tr, c->number, static_cast<const uint8_t*>(bytes), n, false);
    return;
  }
  // Room is made before the threshold is tested. With 20000 bytes held in a 20480 buffer, a write
  // of 5000 grows it to 25000; the test below then sends all 25000 together.
  if (c->fill + n > c->capacity) {
    mem_realloc_typed(&c->buffer, c->fill + n);
    c->capacity = c->fill + n;
  }
  std::memcpy(c->buffer + c->fill, bytes, n);
  c->fill += n;
  if (leaves_now(c->regime, c->fill, bytes, n)) send_buffer(c, false);
}

// Moves the buffer into parcels, which the send side may still hold; tr_flush_e adds the push that
// writes them out.
void channel_flush(void* context) {
  auto* c = static_cast<tr_channel*>(context);
  if (c->tr->error != nullptr) return;
  send_buffer(c, false);
}

// Gives a channel its starting state at creation, in tr_end_e and in tr_reset_channel_e. The
// regime goes back to 20K, so a choice made with tr_set_buffering lasts no longer than the
// transaction.
void reset_outbound(tr_channel* c) {
  c->eoc_sent = false;
  c->written = 0;
  c->regime = TR_BUFFER_20K;
  set_buffer(c, kDefaultBuffer);
}

// ---- Observations --------------------------------------------------------

using ValueFn = void (*)(bv_transact* tr, char* value);

// Wraps a plain fill function as an observation callback. The function is a template argument, so
// each one gets its own callback address and needs no extra context.
template <ValueFn fill>
error_stack* observation(void* context, char* value) {
  auto* tr = static_cast<bv_transact*>(context);
  // A pending error is reported in place of the value. It is copied because the transaction keeps
  // the original.
  if (const error_stack* error = observed(tr->error)) return errstack_copy(error);
  fill(tr, value);
  return nullptr;
}

void put_u64(char* value, uint64_t n) { std::snprintf(value, BV_OBSERVE_VALUE_SIZE, "%" PRIu64, n); }

// An address that cannot be turned into text shows as <error>; the stack is destroyed and the
// observation itself still succeeds.
void put_address(char* value, const bv_net_addr_t* addr) {
  rope* text = rope_create_from_text("");
  error_stack* es = bv_net_addr_to_text(addr, 0, text);
  if (es != nullptr) errstack_destroy(es);
  std::snprintf(value, BV_OBSERVE_VALUE_SIZE, "%s", es != nullptr ? "<error>" : rope_data(text));
  rope_destroy(text);
}

struct Observation {
  const char* description;
  bv_observe_fn function;
};

// tr_create registers from this table and tr_destroy deregisters from it by description, so a new
// entry needs no other change.
const Observation kObservations[] = {
    {"Transaction Number", observation<[](bv_transact* tr, char* v) { put_u64(v, observed(tr->number)); }>},
    {"Transaction Last Touch",
     observation<[](bv_transact* tr, char* v) {
       char text[40];
       std::snprintf(v, BV_OBSERVE_VALUE_SIZE, "%s", bv_datetime_format(observed(tr->last_touch), text));
     }>},
    {"Transaction Client/Server ID",
     observation<[](bv_transact* tr, char* v) { put_u64(v, cs_get_id(tr->cs)); }>},
    {"Transaction Local Address",
     observation<[](bv_transact* tr, char* v) { put_address(v, cs_get_local_addr(tr->cs)); }>},
    {"Transaction Local Port",
     observation<[](bv_transact* tr, char* v) { put_u64(v, cs_get_local_port(tr->cs)); }>},
    {"Transaction Remote Address",
     observation<[](bv_transact* tr, char* v) { put_address(v, cs_get_remote_addr(tr->cs)); }>},
    {"Transaction Remote Port",
     observation<[](bv_transact* tr, char* v) { put_u64(v, cs_get_remote_port(tr->cs)); }>},
    {"Transaction Total Tx",
     observation<[](bv_transact* tr, char* v) { put_u64(v, cs_get_bytes_sent(tr->cs)); }>},
    {"Transaction Total Rx",
     observation<[](bv_transact* tr, char* v) { put_u64(v, cs_get_bytes_received(tr->cs)); }>},
};

// ---- Receiving -----------------------------------------------------------

void require_both_eots(bv_transact* tr) {
  // Marks the boundary between transactions. Both directions must be finished before numbers,
  // compression or keys change, or one end would apply the new state to parcels of the old.
  BV_ASSERT(transact_receive_at_eot(tr->receive), "EOT not yet received.");
  BV_ASSERT(tr->eot_sent, "EOT not yet sent.");
}

// The peer ended its side; no input may follow in this transaction.
error_stack* input_after_eot(bv_transact* tr) {
  // The stored error owns the new stack; what is returned is a copy for the caller to destroy.
  keep_error(tr, errstack_create(kCsErrNetwork, "%s", kEotState));
  return error_copy(tr);
}

// Receives until n bytes wait on the channel (*enough) or it has ended.
error_stack* wait_for_bytes_e(bv_transact* tr, uint32_t channel, uint64_t n, bool* enough) {
  *enough = false;
  // Bytes are counted before the end of the channel is tested, so a channel that has ended with n
  // bytes still waiting counts as enough. Ending short is not an error here: NULL comes back with
  // *enough false.
  while (transact_receive_available(tr->receive, channel) < n) {
    if (transact_receive_at_eoc(tr->receive, channel)) return nullptr;
    if (error_stack* es = tr_receive_parcel_e(tr)) return es;
  }
  *enough = true;
  return nullptr;
}

// A real failure wins. With es NULL the channel ended inside the value, and a new stack says so;
// it is not stored, so the transaction has no pending error from it.
error_stack* short_value(error_stack* es, uint64_t width) {
  if (es != nullptr) return es;
  return errstack_create(kCsErrNetwork, "Error reading %lu byte value.",
                         static_cast<unsigned long>(width));
}

template <typename T>
error_stack* read_value(bv_transact* tr, uint32_t channel, T* value) {
  uint8_t bytes[sizeof(T)] = {};
  bool complete = false;
  uint64_t count = 0;
  error_stack* es = tr_read_exact_e(tr, channel, bytes, sizeof(T), &complete, &count);
  if (!complete) return short_value(es, sizeof(T));
  // Most significant byte first: 0x12 then 0x34 gives 0x12, then 0x1234. The caller's value is
  // written just on success.
  T v = 0;
  for (uint8_t b : bytes) v = static_cast<T>((v << 8) | b);
  *value = v;
  return nullptr;
}

template <typename T>
error_stack* write_value(bv_transact* tr, uint32_t channel, T value) {
  // Mirror of read_value. For the 16-bit value 0x1234 the shifts are 8 and 0, giving the bytes
  // 0x12 and 0x34 on any host.
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  return tr_write_e(tr, channel, bytes, sizeof(T));
}

}  // namespace

// ---- Creation and state ---------------------------------------------------

void tr_check(const bv_transact* tr) {
  if (tr == nullptr) BV_FAIL("p_transact: Object is NULL.");
  else if (tr->magic1 != kMagic1) BV_FAIL("p_transact: Mag1.");
  else if (tr->magic2 != kMagic2) BV_FAIL("p_transact: Mag2.");
}

// Failures during setup do not stop creation: the first is stored and the object is still
// returned, so callers should ask tr_has_error before going on.
bv_transact* tr_create(bv_client_server* cs) {
  auto* tr = static_cast<bv_transact*>(mem_alloc(sizeof(bv_transact)));
  // Zeroing matters: set_buffer takes a null buffer as not yet allocated, keep_error needs a null
  // error, and tr_destroy skips sides that are still null.
  std::memset(tr, 0, sizeof *tr);
  tr->magic1 = kMagic1;
  tr->cs = cs;
  tr->number = 1;
  tr->max_parcel = TR_MAX_PARCEL_DATA;
  tr->channel_count = TR_DEFAULT_CHANNELS;
  tr->connection_id = rope_create_from_text("");
  tr->last_touch = bv_datetime_now();
  // Builds every record, not just those below channel_count, so raising the count later needs no
  // allocation.
  for (uint32_t i = 0; i < TR_CHANNELS; ++i) {
    tr_channel* c = &tr->channels[i];
    c->tr = tr;
    c->number = static_cast<uint16_t>(i);
    c->output = os_create();
    os_att(c->output, c, channel_write, channel_flush);
    reset_outbound(c);
  }
  // Set before the sides are created, once the channels are ready; from here on tr_check accepts
  // the object.
  tr->magic2 = kMagic2;
  keep_error(tr, transact_send_create(cs, &tr->send));
  keep_error(tr, transact_receive_create(cs, false, &tr->receive));
  error_stack* es = bv_observe_create(&tr->observe);
  if (es == nullptr) {
    bv_observe_attach(tr->observe, tr);
    for (const Observation& o : kObservations) {
      es = bv_observe(tr->observe, o.function, tr, o.description, 0);
      if (es != nullptr) break;
    }
  }
  keep_error(tr, es);
  return tr;
}

void tr_destroy(bv_transact* tr) {
  tr_check(tr);
  // Observations may run on another thread and read this object, so they go before anything they
  // look at is freed.
  if (tr->observe != nullptr) {
    for (const Observation& o : kObservations) {
      if (error_stack* es = bv_observe_deregister(tr->observe, tr, o.description, false, 0))
        errstack_destroy(es);
    }
    bv_observe_detach(tr->observe, tr);
    bv_observe_destroy(tr->observe);
  }
  // Parcels still held get a last chance to leave while the send side exists. A failure here is
  // stored and destroyed below with the error.
  push_held(tr);
  for (tr_channel& c : tr->channels) {
    // The stream goes before the buffer, since its callbacks write into that buffer.
    os_destroy(c.output);
    mem_free(c.buffer);
  }
  if (tr->error != nullptr) errstack_destroy(tr->error);
  if (tr->receive != nullptr) transact_receive_destroy(tr->receive);
  if (tr->send != nullptr) transact_send_destroy(tr->send);
  if (cs_is_secure(tr->cs)) {
    if (error_stack* es = cs_unsecure(tr->cs)) errstack_destroy(es);
  }
  rope_destroy(tr->connection_id);
  tr->magic1 = kDeadMagic1;
  tr->magic2 = kDeadMagic2;
  mem_free(tr);
}

error_stack* tr_end_e(bv_transact* tr) {
  tr_check(tr);
  // After a failure nothing is reset and the number stays; the transaction cannot be continued by
  // ending it.
  if (tr->error != nullptr) return error_copy(tr);
  require_both_eots(tr);
  // Relaxed order is enough, as just the owning thread changes the number and an observer needs no
  // more than a whole value.
  std::atomic_ref<uint64_t>(tr->number).fetch_add(1, std::memory_order_relaxed);
  // Channel settings last for one transaction: buffering here, then compression and checksums
  // below, return to their defaults.
  for (tr_channel& c : tr->channels) reset_outbound(&c);
  transact_send_clear_compress(tr->send);
  transact_send_crc_on(tr->send);
  transact_receive_clear_decompress(tr->receive);
  transact_receive_end(tr->receive);
  tr->eot_sent = false;
  return nullptr;
}

void tr_end(bv_transact* tr) { raise_if(tr_end_e(tr)); }

uint32_t tr_set_channel_count(bv_transact* tr, uint32_t n) {
  tr_check(tr);
  BV_ASSERT(n != 0, "Must have some channels.");
  // A count above TR_CHANNELS is ignored without an error, so the caller must look at the returned
  // count to learn what holds.
  if (n <= TR_CHANNELS) tr->channel_count = n;
  return tr->channel_count;
}

uint32_t tr_get_channel_count(const bv_transact* tr) {
  tr_check(tr);
  return tr->channel_count;
}

bv_client_server* tr_get_clientsv(bv_transact* tr) {
  tr_check(tr);
  return tr->cs;
}

bv_observe_t* tr_get_observe(bv_transact* tr) {
  tr_check(tr);
  return tr->observe;
}

void tr_set_connection_id(bv_transact* tr, const char* id) {
  tr_check(tr);
  // NULL is stored as empty text.
  rope_set_text(tr->connection_id, id != nullptr ? id : "");
}

const char* tr_get_connection_id(const bv_transact* tr) {
  tr_check(tr);
  return rope_data_const(tr->connection_id);
}

void tr_touch(bv_transact* tr) {
  tr_check(tr);
  std::atomic_ref<bv_datetime_t>(tr->last_touch).store(bv_datetime_now(), std::memory_order_release);
}

uint64_t tr_get_number(const bv_transact* tr) {
  tr_check(tr);
  return tr->number;
}

bool tr_has_error(const bv_transact* tr) {
  tr_check(tr);
  return tr->error != nullptr;
}

// The stack stays owned by the transaction and is freed by tr_destroy; use tr_get_error_copy for
// one that must outlive it.
const error_stack* tr_get_error(const bv_transact* tr) {
  tr_check(tr);
  return tr->error;
}

error_stack* tr_get_error_copy(const bv_transact* tr) {
  tr_check(tr);
  return error_copy(tr);
}

void tr_raise_if_error(bv_transact* tr) {
  tr_check(tr);
  if (tr->error != nullptr) raise_tr_error();
}

error_stack* tr_parcel_counts_e(bv_transact* tr, uint32_t* received, uint32_t* sent) {
  tr_check(tr);
  *received = transact_receive_parcel_count(tr->receive);
  *sent = transact_send_parcel_count(tr->send);
  // A pending error is not looked at, so the counts can still be read after a failure.
  return nullptr;
}

transact_send* tr_get_send_side(bv_transact* tr) {
  tr_check(tr);
  return tr->send;
}

transact_receive* tr_get_receive_side(bv_transact* tr) {
  tr_check(tr);
  return tr->receive;
}

// ---- Sending --------------------------------------------------------------

o_stream* tr_get_channel_output(bv_transact* tr, uint32_t channel) {
  // Writes made directly to this stream report failures just through the pending error.
  return channel_of(tr, channel)->output;
}

error_stack* tr_write_e(bv_transact* tr, uint32_t channel, const void* data, uint64_t n) {
  tr_channel* c = channel_of(tr, channel);
  if (tr->error != nullptr) return error_copy(tr);
  // Success means the bytes were accepted, not that they left: they may sit in the buffer or in a
  // held parcel. A failure returned here may therefore concern earlier data.
  os_write_bytes(c->output, data, n);
  return error_copy(tr);
}

void tr_write(bv_transact* tr, uint32_t channel, const void* data, uint64_t n) {
  raise_if(tr_write_e(tr, channel, data, n));
}

error_stack* tr_write_string_e(bv_transact* tr, uint32_t channel, const char* text) {
  return tr_write_e(tr, channel, text, std::strlen(text));
}

void tr_write_string(bv_transact* tr, uint32_t channel, const char* text) {
  raise_if(tr_write_string_e(tr, channel, text));
}

error_stack* tr_flush_e(bv_transact* tr, uint32_t channel) {
  tr_channel* c = channel_of(tr, channel);
  if (tr->error != nullptr) return error_copy(tr);
  // Two steps: the flush turns the channel's buffer into parcels, then the push writes out the
  // parcels held by the send side.
  os_flush(c->output);
  push_held(tr);
  return error_copy(tr);
}

error_stack* tr_push_e(bv_transact* tr) {
  tr_check(tr);
  // Channel buffers are left alone; bytes there need tr_flush_e.
  push_held(tr);
  return error_copy(tr);
}

void tr_flush(bv_transact* tr, uint32_t channel) { raise_if(tr_flush_e(tr, channel)); }

error_stack* tr_send_eoc_e(bv_transact* tr, uint32_t channel) {
  tr_channel* c = channel_of(tr, channel);
  if (tr->error != nullptr) return error_copy(tr);
  BV_ASSERT(!c->eoc_sent, "EOC already sent.");
  // Buffered bytes go first and the last of their parcels carries EOC. There is no push here, so
  // the parcel may stay held until the next flush, push or wait.
  send_buffer(c, true);
  return error_copy(tr);
}

void tr_send_eoc(bv_transact* tr, uint32_t channel) { raise_if(tr_send_eoc_e(tr, channel)); }

void tr_write_eoc(bv_transact* tr, uint32_t channel, const void* data, uint64_t n) {
  tr_write(tr, channel, data, n);
  tr_send_eoc(tr, channel);
}

error_stack* tr_write_string_eoc_e(bv_transact* tr, uint32_t channel, const char* text) {
  if (error_stack* es = tr_write_string_e(tr, channel, text)) return es;
  return tr_send_eoc_e(tr, channel);
}

void tr_write_string_eoc(bv_transact* tr, uint32_t channel, const char* text) {
  raise_if(tr_write_string_eoc_e(tr, channel, text));
}

error_stack* tr_send_eot_e(bv_transact* tr) {
  tr_check(tr);
  // Tested before the pending error, so a second call trips the assertion even after a failure.
  BV_ASSERT(!tr->eot_sent, "EOT already sent.");
  if (tr->error != nullptr) return error_copy(tr);
  for (tr_channel& c : tr->channels) {
    // Every channel's data must leave before the EOT parcel, because nothing may follow it in this
    // transaction.
    if (c.fill > 0) send_buffer(&c, false);
    if (tr->error != nullptr) return error_copy(tr);
  }
  // EOT ends every channel at the peer; no EOC parcels are needed.
  for (tr_channel& c : tr->channels) c.eoc_sent = true;
  keep_error(tr, send_parcel(tr->send, 0, static_cast<uint32_t>(tr->number), TR_PARCEL_EOT,
                             nullptr, 0));
  // The side is done: the peer acts on it now.
  push_held(tr);
  if (tr->error != nullptr) return error_copy(tr);
  // Set after the push has succeeded, so require_both_eots never takes an EOT that failed to leave
  // as sent.
  tr->eot_sent = true;
  return nullptr;
}

void tr_send_eot(bv_transact* tr) { raise_if(tr_send_eot_e(tr)); }

error_stack* tr_write_direct_e(bv_transact* tr, uint32_t channel, const void* data, uint64_t n,
                               bool flush_first) {
  tr_channel* c = channel_of(tr, channel);
  if (tr->error != nullptr) return error_copy(tr);
  BV_ASSERT(!c->eoc_sent, "Writing when EOC set.");
  // A direct write bypasses the buffer, so older bytes held there would reach the peer after newer
  // ones. Either they are flushed here or the caller vouches that there are none.
  if (flush_first) {
    os_flush(c->output);
    if (tr->error != nullptr) return error_copy(tr);
  } else {
    BV_ASSERT(c->fill == 0, "Direct write to unflushed channel.");
  }
  BV_ASSERT(data != nullptr || n == 0, "Attempt to write output stream with NULL data.");
  c->written += n;
  send_pieces(tr, channel, static_cast<const uint8_t*>(data), n, false);
  return error_copy(tr);
}

error_stack* tr_write_incompressible_e(bv_transact* tr, uint32_t channel, const void* data, uint64_t n) {
  tr_channel* c = channel_of(tr, channel);
  if (tr->error != nullptr) return error_copy(tr);
  BV_ASSERT(!c->eoc_sent, "Writing when EOC set.");
  BV_ASSERT(data != nullptr || n == 0, "Attempt to write output stream with NULL data.");
  // Leaves early because send_pieces would send an empty parcel for zero bytes.
  if (n == 0) return nullptr;
  // What is buffered goes first, as it would have.
  os_flush(c->output);
  if (tr->error != nullptr) return error_copy(tr);
  c->written += n;
  send_pieces(tr, channel, static_cast<const uint8_t*>(data), n, false, true);
  return error_copy(tr);
}

void tr_set_buffering(bv_transact* tr, uint32_t channel, uint32_t regime, uint64_t extra) {
  tr_channel* c = channel_of(tr, channel);
  const uint64_t size = regime_size(regime, "Arg.");
  c->regime = regime;
  // Extra room saves growing the buffer but does not delay sending: TR_BUFFER_2K with extra 100
  // gets 2149 bytes of capacity and still leaves at 2048.
  set_buffer(c, size + extra + 1);
}

void tr_set_channel_compress(bv_transact* tr, uint32_t channel, uint32_t algorithm) {
  tr_channel* c = channel_of(tr, channel);
  BV_ASSERT(algorithm != BV_COMPRESS_NONE, "Compress type \"none\" not supported.");
  // The choice must come before the channel's first byte, or the stream would be part plain and
  // part compressed. It lasts until tr_end_e clears it.
  BV_ASSERT(c->written == 0 && c->fill == 0, "Channel used.");
  transact_send_set_compress(tr->send, channel, algorithm);
}

error_stack* tr_set_channel_no_crc_e(bv_transact* tr, uint32_t channel) {
  channel_of(tr, channel);
  if (tr->error != nullptr) return error_copy(tr);
  // Lasts until tr_end_e turns checksums back on.
  transact_send_crc_off(tr->send, channel);
  return nullptr;
}

error_stack* tr_reset_channel_e(bv_transact* tr, uint32_t channel) {
  tr_channel* c = channel_of(tr, channel);
  if (tr->error != nullptr) return error_copy(tr);
  // Makes the channel usable again within the same transaction. Held bytes go out first, without
  // EOC, because the reset below would drop them; then both directions start afresh.
  if (c->fill > 0) send_buffer(c, false);
  if (tr->error != nullptr) return error_copy(tr);
  reset_outbound(c);
  transact_receive_reset_channel(tr->receive, channel);
  return nullptr;
}

// ---- Receiving ------------------------------------------------------------

error_stack* tr_receive_parcel_e(bv_transact* tr) {
  tr_check(tr);
  push_held(tr);
  if (tr->error != nullptr) return error_copy(tr);
  uint32_t number = 0;
  bool eot = false;
  error_stack* es = transact_receive_parcel(tr->receive, nullptr, &number, &eot);
  // An EOT parcel is exempt from the number check. Others are compared in 32 bits, so transaction
  // 4294967297 expects parcels marked 1.
  if (es == nullptr && !eot && number != static_cast<uint32_t>(tr->number))
    es = errstack_create(kCsErrNetwork, "Parcel has bad transaction number.");
  keep_receive_error(tr, es);
  return error_copy(tr);
}

void tr_receive_parcel(bv_transact* tr) { raise_if(tr_receive_parcel_e(tr)); }

int tr_poll(bv_transact* tr) {
  tr_check(tr);
  if (tr->error != nullptr) return -1;
  if (transact_receive_at_eot(tr->receive)) {
    // The result is just a number, so the copy is destroyed; the stored error remains for the
    // caller to fetch.
    errstack_destroy(input_after_eot(tr));
    return -1;
  }
  // A caller polling in a loop waits as surely as one blocked in a read.
  push_held(tr);
  if (tr->error != nullptr) return -1;
  const int ready = cs_poll(tr->cs);
  if (ready < 0) {
    // The connection may have no read error to give, and a general one then takes its place so
    // that -1 comes with a pending error.
    error_stack* es = cs_get_read_error(tr->cs);
    keep_receive_error(tr, es != nullptr ? es : errstack_create(kCsErrNetwork, "Error polling network socket."));
  }
  return ready;
}

void tr_poll_receive(bv_transact* tr) {
  tr_raise_if_error(tr);
  const int ready = tr_poll(tr);
  if (ready < 0) raise_tr_error();
  // With nothing ready it returns without receiving, so callers can go on with other work.
  if (ready == 1) tr_receive_parcel(tr);
}

error_stack* tr_poll_receive_timeout_e(bv_transact* tr, int64_t wait_us, bool* received) {
  tr_check(tr);
  *received = false;
  if (tr->error != nullptr) return error_copy(tr);
  if (transact_receive_at_eot(tr->receive)) return input_after_eot(tr);
  push_held(tr);
  if (tr->error != nullptr) return error_copy(tr);
  bool ready = false;
  if (error_stack* es = transact_receive_poll_timeout(tr->receive, wait_us, &ready)) {
    keep_receive_error(tr, es);
    return error_copy(tr);
  }
  // Running out of time is not a failure: NULL comes back with *received false.
  if (!ready) return nullptr;
  if (error_stack* es = tr_receive_parcel_e(tr)) return es;
  *received = true;
  return nullptr;
}

error_stack* tr_wait_for_eot_e(bv_transact* tr) {
  tr_check(tr);
  while (!transact_receive_at_eot(tr->receive)) {
    if (error_stack* es = tr_receive_parcel_e(tr)) return es;
  }
  // EOT may have been there already while an earlier failure is pending, and that failure is still
  // reported.
  return error_copy(tr);
}

void tr_wait_for_eot(bv_transact* tr) { raise_if(tr_wait_for_eot_e(tr)); }

error_stack* tr_close_channel_e(bv_transact* tr, uint32_t channel) {
  channel_of(tr, channel);
  // If the channel has already ended there is nothing to wait for, so held parcels need not be
  // pushed yet.
  if (!transact_receive_at_eoc(tr->receive, channel)) push_held(tr);
  if (tr->error != nullptr) return error_copy(tr);
  bool ended = false;
  keep_error(tr, transact_receive_wait_eoc(tr->receive, channel, &ended));
  return error_copy(tr);
}

void tr_close_channel(bv_transact* tr, uint32_t channel) {
  raise_if(tr_close_channel_e(tr, channel));
}

uint64_t tr_read(bv_transact* tr, uint32_t channel, void* buffer, uint64_t n) {
  channel_of(tr, channel);
  // The pending error is not tested, so bytes that arrived before a failure can still be taken.
  // The result may be less than n.
  return transact_receive_read(tr->receive, channel, buffer, n);
}

uint64_t tr_skip(bv_transact* tr, uint32_t channel, uint64_t n) {
  channel_of(tr, channel);
  return transact_receive_skip(tr->receive, channel, n);
}

uint64_t tr_bytes_available(bv_transact* tr, uint32_t channel) {
  channel_of(tr, channel);
  // Unlike tr_read, this shows nothing after a failure, so a loop driven by the count stops.
  if (tr->error != nullptr) return 0;
  return transact_receive_available(tr->receive, channel);
}

int tr_channel_state(bv_transact* tr, uint32_t channel) {
  channel_of(tr, channel);
  // 2 means bytes are waiting, 1 open but empty, 0 ended and drained. Bytes are tested first, so
  // an ended channel with data left still shows 2.
  if (transact_receive_available(tr->receive, channel) > 0) return 2;
  return transact_receive_at_eoc(tr->receive, channel) ? 0 : 1;
}

bool tr_input_at_eoc(bv_transact* tr, uint32_t channel) {
  channel_of(tr, channel);
  return transact_receive_at_eoc(tr->receive, channel);
}

bool tr_input_at_eot(bv_transact* tr) {
  tr_check(tr);
  return transact_receive_at_eot(tr->receive);
}

void tr_set_channel_decompress(bv_transact* tr, uint32_t channel) {
  channel_of(tr, channel);
  // Bytes already waiting came in under the old setting, so the switch must be made while none
  // are.
  BV_ASSERT(transact_receive_available(tr->receive, channel) == 0, "Channel used.");
  transact_receive_set_decompress(tr->receive, channel);
}

void tr_discard_input(bv_transact* tr) {
  tr_check(tr);
  transact_receive_discard(tr->receive);
}

uint64_t tr_set_memory_limit(bv_transact* tr, uint64_t bytes) {
  tr_check(tr);
  return transact_receive_set_memory_limit(tr->receive, bytes);
}

void tr_wake_channel(bv_transact* tr, uint32_t channel) {
  channel_of(tr, channel);
  transact_receive_wake(tr->receive, channel);
}

// ---- Security -------------------------------------------------------------

bool tr_link_is_protected(bv_transact* tr) {
  tr_check(tr);
  // Either form counts: parcels encrypted by the send side, or a secured connection beneath.
  return transact_send_is_encrypted(tr->send) || cs_is_secure(tr->cs);
}

void tr_start_encryption(bv_transact* tr, uint32_t cipher, const void* key, size_t key_length) {
  tr_raise_if_error(tr);
  // Both directions change keys at the same boundary; a parcel sent under the old state must not
  // meet the new key. The same cipher and key serve both directions.
  require_both_eots(tr);
  transact_send_encrypt(tr->send, cipher, key, key_length);
  transact_receive_decrypt(tr->receive, cipher, key, key_length);
}

bool tr_start_send_lane(bv_transact* tr) {
  tr_check(tr);
  // Parcels already held go out before the lane starts. False covers a pending error and a secured
  // connection as well as a lane that did not start.
  push_held(tr);
  if (tr->error != nullptr || cs_is_secure(tr->cs)) return false;
  return transact_send_start_lane(tr->send);
}

error_stack* tr_stop_send_lane_e(bv_transact* tr) {
  tr_check(tr);
  // Stopping may bring up a write failure of the lane, which becomes the pending error unless an
  // earlier one is there.
  keep_error(tr, transact_send_stop_lane(tr->send));
  return error_copy(tr);
}

error_stack* tr_secure_connect_e(bv_transact* tr, bv_security_credentials* credentials) {
  tr_check(tr);
  if (tr->error != nullptr) return error_copy(tr);
  require_both_eots(tr);
  // A failure is returned but not stored, so tr_has_error stays false and the caller must act on
  // the result. tr_secure_accept_e does the same.
  return cs_secure_connect(tr->cs, credentials);
}

error_stack* tr_secure_accept_e(bv_transact* tr, bv_security_credentials* credentials) {
  tr_check(tr);
  if (tr->error != nullptr) return error_copy(tr);
  require_both_eots(tr);
  return cs_secure_accept(tr->cs, credentials);
}

// ---- Typed values ---------------------------------------------------------

error_stack* tr_write_u8_e(bv_transact* tr, uint32_t channel, uint8_t value) {
  return write_value(tr, channel, value);
}

error_stack* tr_write_u16_e(bv_transact* tr, uint32_t channel, uint16_t value) {
  return write_value(tr, channel, value);
}

error_stack* tr_write_u32_e(bv_transact* tr, uint32_t channel, uint32_t value) {
  return write_value(tr, channel, value);
}

error_stack* tr_write_u64_e(bv_transact* tr, uint32_t channel, uint64_t value) {
  return write_value(tr, channel, value);
}

error_stack* tr_write_block_e(bv_transact* tr, uint32_t channel, const rope* block) {
  // A block is a four-byte length, most significant byte first, then the bytes: "abc" goes as 0,
  // 0, 0, 3, a, b, c. A NULL rope is written as an empty block, the length alone.
  const uint64_t n = block != nullptr ? rope_length(block) : 0;
  BV_ASSERT(n <= 0xFFFFFFFFull, "Overflow.");
  if (error_stack* es = tr_write_u32_e(tr, channel, static_cast<uint32_t>(n))) return es;
  if (n == 0) return nullptr;
  return tr_write_e(tr, channel, rope_data_const(block), n);
}

void tr_write_block(bv_transact* tr, uint32_t channel, const rope* block) {
  raise_if(tr_write_block_e(tr, channel, block));
}

// Three outcomes: all n bytes with *complete true; NULL with *complete false when the channel
// ended early; or an error stack. In the last two, *count tells how many bytes were already taken.
error_stack* tr_read_exact_e(bv_transact* tr, uint32_t channel, void* buffer, uint64_t n,
                             bool* complete, uint64_t* count) {
  channel_of(tr, channel);
  *complete = false;
  *count = 0;
  // A pending error does not hide data that is already here: the read is refused just when fewer
  // than n bytes wait.
  if (tr->error != nullptr && transact_receive_available(tr->receive, channel) < n)
    return error_copy(tr);
  BV_ASSERT(n != 0, "Receive length zero.");
  auto* out = static_cast<uint8_t*>(buffer);
  error_stack* es = nullptr;
  uint64_t done = 0;
  // A null buffer skips the bytes.
  auto take = [&] {
    return out != nullptr ? transact_receive_read(tr->receive, channel, out + done, n - done)
                          : transact_receive_skip(tr->receive, channel, n - done);
  };
  for (;;) {
    done += take();
    if (done == n) break;
    if (transact_receive_at_eoc(tr->receive, channel)) {
      // Takes once more now that the end is known, since nothing can follow what is buffered at
      // this point.
      done += take();
      break;
    }
    uint32_t number = 0;
    bool eot = false;
    push_held(tr);
    // The push above may itself have failed, and then waiting for the peer would be pointless.
    es = tr->error != nullptr ? error_copy(tr) : transact_receive_wait_channel(tr->receive, channel, &number, &eot);
    if (es != nullptr) break;
  }
  BV_ASSERT(done <= n, "Received bytes exceeds requested.");
  *count = done;
  *complete = done == n;
  if (*complete) {
    if (es != nullptr) errstack_destroy(es);
    return nullptr;
  }
  // No stack here means the channel ended early, which the caller sees from *complete.
  if (es == nullptr) return nullptr;
  // If es is already a copy of the pending error, keep_error destroys it as a later failure, and a
  // fresh copy is returned.
  keep_error(tr, es);
  return error_copy(tr);
}

error_stack* tr_read_u8_e(bv_transact* tr, uint32_t channel, uint8_t* value) {
  return read_value(tr, channel, value);
}

error_stack* tr_read_u16_e(bv_transact* tr, uint32_t channel, uint16_t* value) {
  return read_value(tr, channel, value);
}

error_stack* tr_read_u32_e(bv_transact* tr, uint32_t channel, uint32_t* value) {
  return read_value(tr, channel, value);
}

error_stack* tr_read_u64_e(bv_transact* tr, uint32_t channel, uint64_t* value) {
  return read_value(tr, channel, value);
}

error_stack* tr_read_u32_available_e(bv_transact* tr, uint32_t channel, uint32_t* value) {
  uint8_t bytes[4];
  // Tries a single read and does not wait for parcels, so it suits callers that know the four
  // bytes have arrived.
  if (tr_read(tr, channel, bytes, 4) < 4) return short_value(nullptr, 4);
  *value = en_get_be4(bytes);
  return nullptr;
}

bool tr_wait_for_bytes(bv_transact* tr, uint32_t channel, uint64_t n) {
  channel_of(tr, channel);
  bool enough = false;
  // The bytes stay in the channel for a later read. False means it ended first; a failure raises.
  raise_if(wait_for_bytes_e(tr, channel, n, &enough));
  return enough;
}

error_stack* tr_read_block_e(bv_transact* tr, uint32_t channel, rope* block) {
  channel_of(tr, channel);
  BV_ASSERT(rope_is_empty(block), "Not empty.");
  bool enough = false;
  if (error_stack* es = wait_for_bytes_e(tr, channel, 4, &enough)) return es;
  uint8_t length_bytes[4] = {};
  uint64_t length = 0;
  if (enough) {
    transact_receive_read(tr->receive, channel, length_bytes, 4);
    length = en_get_be4(length_bytes);
    // A length of zero is a valid empty block, and the rope stays as it was.
    if (length == 0) return nullptr;
    if (error_stack* es = wait_for_bytes_e(tr, channel, length, &enough)) return es;
  }
  // Reached when the channel ended inside the length or inside the data. The error is returned
  // without being stored.
  if (!enough) return errstack_create(kCsErrNetwork, "Error reading block.");
  // The rope is sized after the whole block has arrived, so a length the peer announces but never
  // fills does not enlarge it, and one read gets everything.
  rope_set_length(block, length);
  transact_receive_read(tr->receive, channel, rope_data(block), length);
  return nullptr;
}

void tr_read_block(bv_transact* tr, uint32_t channel, rope* block) {
  raise_if(tr_read_block_e(tr, channel, block));
}

char* tr_read_all_available(bv_transact* tr, uint32_t channel, uint64_t* length) {
  channel_of(tr, channel);
  // Raises before *length is set, so the caller must not rely on it after a raise.
  tr_raise_if_error(tr);
  const uint64_t n = transact_receive_available(tr->receive, channel);
  *length = n;
  if (n == 0) return nullptr;
  // One byte more than *length, for the closing zero, so the result can be used as text. The
  // caller owns the memory; with nothing waiting the result is NULL and *length is 0.
  auto* bytes = static_cast<char*>(mem_alloc(n + 1));
  transact_receive_read(tr->receive, channel, bytes, n);
  bytes[n] = '\0';
  return bytes;
}
