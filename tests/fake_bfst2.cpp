/*
 * Stands in for the store client in memory, with one shared State that the tests steer and
 * inspect. Each bfst2_ function passes through SCRIPTED, which takes the lock, logs the name,
 * moves the clock and may return a scripted code; otherwise the function does its own small job. A
 * store gathers bytes from buffers and enters them in the blobs map under a hex tag when it
 * finishes; a retrieve looks that tag up and copies the bytes out. Tests call reset() first,
 * because it also installs the fake clock.
 */
#include "tests/fake_bfst2.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "common/pgnbfst_i.h"

struct _bfst2_credential_t {
  uint32_t method;
};
struct _bfst2_handle_t {
  bool connected = false;
};
struct _bfst2_session_t {
  bool started = false;
};
// Bytes gathered here stay private to the store until bfst2_store_finish copies them into the
// blobs map.
struct _bfst2_store_t {
  std::string bytes;
};
struct _bfst2_retrieve_t {
  std::string tag;  // hex
  uint64_t position = 0;
  bool started = false;
};
// Describes either caller memory or the tag of a stored BLOB. Both pointers are borrowed: they
// must outlive their use here, and destroying the buffer leaves what they point to alone.
struct _bfst2_buffer_t {
  uint8_t* memory = nullptr;
  uint64_t length = 0;
  const uint8_t* tag = nullptr;  // width byte, then bytes
  // For a retrieve this is the write offset into memory; for a store from a tag it is the read
  // offset into the named BLOB.
  uint64_t position = 0;
};

namespace fakebfst {

namespace {

// Upper-case digits, high half first: 0x3F becomes "3F". The blobs map is keyed by this text, so
// both sides of a lookup have to come through here.
std::string hex(const uint8_t* p, size_t n) {
  static const char k[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

// The data path calls in from several threads (read-ahead workers, the
// helpers of large reads): every call holds one lock.
std::recursive_mutex& fake_mutex() {
  static std::recursive_mutex m;
  return m;
}

double fake_now() {
  std::lock_guard<std::recursive_mutex> hold(fake_mutex());
  return state().now;
}
// Returns at once; a sleep of 2 at time 1000 records 2 and leaves the clock at 1002.
void fake_sleep(unsigned s) {
  std::lock_guard<std::recursive_mutex> hold(fake_mutex());
  state().sleeps.push_back(s);
  state().now += s;
}

}  // namespace

State& state() {
  static State s;
  return s;
}

// Replaces the whole State without locking, so call it while no other thread uses the fake.
// Objects still alive are not freed, and destroying one afterwards takes live below zero.
void reset() {
  state() = State{};
  pgnbfst_time() = pgnbfst_time_hooks{fake_now, fake_sleep};
}

void advance(double seconds) {
  std::lock_guard<std::recursive_mutex> hold(fake_mutex());
  state().now += seconds;
}

void fail_next(const std::string& fn, bfst2_error_t code, int n) {
  // Codes queue behind those already waiting, so calls with different codes play back in the order
  // they were made.
  for (int i = 0; i < n; ++i) state().script[fn].push_back(code);
}

int count(const std::string& fn) {
  int n = 0;
  // The comparison adds 1 or 0. Scripted failures count too, since the name is logged before the
  // script is consulted.
  for (const std::string& c : state().calls) n += c == fn;
  return n;
}

std::string tag_for_bytes(const uint8_t* p, size_t n) { return hex(p, n); }

std::string tag_for(const std::string& bytes, uint32_t width) {
  // FNV-1a, spread over the width; equal bytes give equal tags.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  std::vector<uint8_t> t(width);
  // Mixing in the index changes the hash for each byte, and the top eight bits are kept. The width
  // does not enter the hash, so a 16-byte tag is the start of the 20-byte tag of the same bytes.
  for (uint32_t i = 0; i < width; ++i) {
    h = (h ^ i) * 1099511628211ull;
    t[i] = static_cast<uint8_t>(h >> 56);
  }
  return hex(t.data(), t.size());
}

}  // namespace fakebfst

using fakebfst::state;

namespace {

// A tag is a width byte followed by that many bytes: 02 AB CD gives "ABCD". The width byte must be
// set before a tag gets here.
std::string tag_text(const _bfst2_tag_t* t) {
  const auto* p = reinterpret_cast<const uint8_t*>(t);
  return fakebfst::tag_for_bytes(p + 1, p[0]);
}

}  // namespace

namespace {

// Records the call; a scripted failure answers it.
bool scripted(const char* name, bfst2_error_t* code, char** error_text) {
  auto& s = state();
  s.calls.push_back(name);
  auto t = s.takes.find(name);
  // Time passes before the script is looked at, so a failing call takes as long as a successful
  // one.
  if (t != s.takes.end()) s.now += t->second;
  auto it = s.script.find(name);
  if (it == s.script.end() || it->second.empty()) return false;
  *code = it->second.front();
  it->second.pop_front();
  // A scripted 0 uses up its place and lets the call go ahead. Queueing 0, 0, 5 therefore makes
  // the third call fail.
  if (*code == 0) return false;
  // The text is malloc'ed and passes to the caller, who has to free it; a caller that gives no
  // place for it gets the code alone.
  if (error_text != nullptr) {
    std::string text = std::string("fake ") + name + " failed";
    *error_text = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(*error_text, text.c_str(), text.size() + 1);
  }
  return true;
}

#define FAKE_LOCK() std::lock_guard<std::recursive_mutex> fake_guard(fakebfst::fake_mutex())

// The lock sits outside the do block so that it lasts to the end of the calling function, covering
// the work after the script check. It needs a parameter named error_text in scope and can be used
// once per scope.
#define SCRIPTED(name)                                        \
  FAKE_LOCK();                                                \
  do {                                                        \
    bfst2_error_t scripted_code = 0;                          \
    if (scripted(name, &scripted_code, error_text)) return scripted_code; \
  } while (0)

}  // namespace

bfst2_error_t bfst2_credential_create_certificate_files(uint32_t method, int32_t, const char* ca, const char* cert,
                                                        const char* key, const char* crl, bfst2_flags_t,
                                                        _bfst2_credential_t** out, char** error_text) {
  // A scripted failure returns before anything is allocated, so out stays untouched and live does
  // not change. The other create calls work the same way.
  SCRIPTED("bfst2_credential_create_certificate_files");
  state().method = method;
  // Only crl may be null; the other paths are turned into strings directly.
  state().cert_files = {ca, cert, key, crl != nullptr ? crl : ""};
  *out = new _bfst2_credential_t{method};
  state().live++;
  return 0;
}

bfst2_error_t bfst2_credential_create_password(uint32_t method, const char* password, bfst2_flags_t,
                                               _bfst2_credential_t** out, char** error_text) {
  SCRIPTED("bfst2_credential_create_password");
  state().method = method;
  state().password = password;
  *out = new _bfst2_credential_t{method};
  state().live++;
  return 0;
}

// A failed destroy still frees: the data path forgets the object either way.
bfst2_error_t bfst2_credential_destroy(_bfst2_credential_t* c, bfst2_flags_t, char** error_text) {
  // Taken ahead of SCRIPTED because live changes before the script is checked.
  std::lock_guard<std::recursive_mutex> early(fakebfst::fake_mutex());
  delete c;
  state().live--;
  SCRIPTED("bfst2_credential_destroy");
  return 0;
}

bfst2_error_t bfst2_handle_create_remote_with_credential(const char* server, int32_t port, uint64_t,
                                                         const char* server_id, _bfst2_credential_t*, bfst2_flags_t,
                                                         _bfst2_handle_t** out, char** error_text) {
  SCRIPTED("bfst2_handle_create_remote_with_credential");
  state().server = server;
  state().port = port;
  state().server_id = server_id;
  *out = new _bfst2_handle_t();
  state().live++;
  return 0;
}

bfst2_error_t bfst2_handle_destroy(_bfst2_handle_t* h, bfst2_flags_t, char** error_text) {
  std::lock_guard<std::recursive_mutex> early(fakebfst::fake_mutex());
  delete h;
  state().live--;
  SCRIPTED("bfst2_handle_destroy");
  return 0;
}

bfst2_error_t bfst2_connect(_bfst2_handle_t* h, bfst2_flags_t flags, char** error_text) {
  // Runs before the lock is taken, so a hook that waits does not block other threads' calls. The
  // connect is not yet logged at that point, and count() leaves it out.
  if (fakebfst::state().while_connecting) fakebfst::state().while_connecting();
  SCRIPTED("bfst2_connect");
  state().connect_flags = flags;
  h->connected = true;
  return 0;
}

bfst2_error_t bfst2_disconnect(_bfst2_handle_t* h, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_disconnect");
  h->connected = false;
  return 0;
}

bfst2_error_t bfst2_handle_get_state(_bfst2_handle_t* h, int32_t* out, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_handle_get_state");
  auto& next = state().handle_states;
  *out = h->connected ? 2 : 0;
  // The queue is shared by all handles: whichever asks next takes the front entry, whatever its
  // own connection state.
  if (!next.empty()) {
    *out = next.front();
    next.pop_front();
  }
  return 0;
}

bfst2_error_t bfst2_handle_is_valid(_bfst2_handle_t*, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_handle_is_valid");
  return 0;
}

bfst2_error_t bfst2_open(_bfst2_handle_t*, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_open");
  return 0;
}

bfst2_error_t bfst2_get_tag_length(_bfst2_handle_t*, uint32_t* n, char** error_text) {
  SCRIPTED("bfst2_get_tag_length");
  *n = state().tag_length;
  return 0;
}

bfst2_error_t bfst2_session_create(_bfst2_handle_t*, bfst2_flags_t, _bfst2_session_t** out, char** error_text) {
  SCRIPTED("bfst2_session_create");
  *out = new _bfst2_session_t();
  state().live++;
  return 0;
}

bfst2_error_t bfst2_session_start(_bfst2_session_t* s, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_session_start");
  s->started = true;
  return 0;
}

bfst2_error_t bfst2_session_finish(_bfst2_session_t* s, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_session_finish");
  s->started = false;
  return 0;
}

bfst2_error_t bfst2_session_destroy(_bfst2_session_t* s, bfst2_flags_t, char** error_text) {
  std::lock_guard<std::recursive_mutex> early(fakebfst::fake_mutex());
  delete s;
  state().live--;
  SCRIPTED("bfst2_session_destroy");
  return 0;
}

bfst2_error_t bfst2_buffer_create(bfst2_flags_t, _bfst2_buffer_t** out, char** error_text) {
  SCRIPTED("bfst2_buffer_create");
  *out = new _bfst2_buffer_t();
  state().live++;
  return 0;
}

bfst2_error_t bfst2_buffer_attach_memory(_bfst2_buffer_t* b, void* p, uint64_t len, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_buffer_attach_memory");
  b->memory = static_cast<uint8_t*>(p);
  b->length = len;
  b->position = 0;
  return 0;
}

bfst2_error_t bfst2_buffer_attach_tag(_bfst2_buffer_t* b, const _bfst2_tag_t* t, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_buffer_attach_tag");
  b->tag = reinterpret_cast<const uint8_t*>(t);
  return 0;
}

bfst2_error_t bfst2_buffer_seek(_bfst2_buffer_t* b, uint64_t pos, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_buffer_seek");
  b->position = pos;
  return 0;
}

bfst2_error_t bfst2_buffer_detach(_bfst2_buffer_t* b, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_buffer_detach");
  b->memory = nullptr;
  b->tag = nullptr;
  return 0;
}

bfst2_error_t bfst2_buffer_destroy(_bfst2_buffer_t* b, bfst2_flags_t, char** error_text) {
  std::lock_guard<std::recursive_mutex> early(fakebfst::fake_mutex());
  delete b;
  state().live--;
  SCRIPTED("bfst2_buffer_destroy");
  return 0;
}

bfst2_error_t bfst2_store_create(_bfst2_session_t*, bfst2_flags_t, _bfst2_store_t** out, char** error_text) {
  SCRIPTED("bfst2_store_create");
  *out = new _bfst2_store_t();
  state().live++;
  return 0;
}

bfst2_error_t bfst2_store_start(_bfst2_store_t*, bfst2_flags_t flags, char** error_text) {
  SCRIPTED("bfst2_store_start");
  state().store_flags = flags;
  return 0;
}

bfst2_error_t bfst2_store_buffer(_bfst2_store_t* st, _bfst2_buffer_t* b, uint64_t len, bfst2_flags_t,
                                 char** error_text) {
  SCRIPTED("bfst2_store_buffer");
  if (b->memory != nullptr) {
    st->bytes.append(reinterpret_cast<const char*>(b->memory), len);
  } else if (b->tag != nullptr) {
    // The source BLOB must already be finished. The copy stops at its end, so a position of 8 and
    // a length of 10 in a 12-byte BLOB append 4 bytes.
    auto it = state().blobs.find(tag_text(reinterpret_cast<const _bfst2_tag_t*>(b->tag)));
    if (it == state().blobs.end()) return 243315379;
    st->bytes.append(it->second.substr(b->position, len));
  }
  return 0;
}

bfst2_error_t bfst2_store_tag(_bfst2_store_t* st, bfst2_flags_t, _bfst2_tag_t* t, char** error_text) {
  SCRIPTED("bfst2_store_tag");
  auto* p = reinterpret_cast<uint8_t*>(t);
  // The caller sets the width byte beforehand. The tag covers the bytes gathered so far and
  // matches the key used by bfst2_store_finish only if that width equals tag_length and nothing is
  // appended in between.
  std::string h = fakebfst::tag_for(st->bytes, p[0]);
  for (uint32_t i = 0; i < p[0]; ++i) p[1 + i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return 0;
}

bfst2_error_t bfst2_store_finish(_bfst2_store_t* st, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_store_finish");
  // From here on retrieves can find the bytes. Storing equal bytes again lands on the same key, so
  // the map keeps one entry.
  state().blobs[fakebfst::tag_for(st->bytes, state().tag_length)] = st->bytes;
  return 0;
}

bfst2_error_t bfst2_store_get_link_statistics(_bfst2_store_t* st, bfst2_flags_t, _bfst2_link_stat_t* l,
                                              char** error_text) {
  // The figures depend on the size alone, so tests can predict them: 100 bytes give 100, 11, 50
  // and 7.
  SCRIPTED("bfst2_store_get_link_statistics");
  *l = _bfst2_link_stat_t{st->bytes.size(), 11, st->bytes.size() / 2, 7};
  return 0;
}

bfst2_error_t bfst2_store_get_operation_statistics(_bfst2_store_t* st, bfst2_flags_t,
                                                   _bfst2_operation_statistics_t* o, char** error_text) {
  SCRIPTED("bfst2_store_get_operation_statistics");
  *o = _bfst2_operation_statistics_t{st->bytes.size(), 5, 3};
  return 0;
}

bfst2_error_t bfst2_store_destroy(_bfst2_store_t* st, bfst2_flags_t, char** error_text) {
  std::lock_guard<std::recursive_mutex> early(fakebfst::fake_mutex());
  delete st;
  state().live--;
  SCRIPTED("bfst2_store_destroy");
  return 0;
}

bfst2_error_t bfst2_retrieve_create(_bfst2_session_t*, bfst2_flags_t, _bfst2_retrieve_t** out, char** error_text) {
  SCRIPTED("bfst2_retrieve_create");
  *out = new _bfst2_retrieve_t();
  state().live++;
  return 0;
}

bfst2_error_t bfst2_retrieve_start(_bfst2_retrieve_t* r, const _bfst2_tag_t* t, bfst2_flags_t flags,
                                   char** error_text) {
  SCRIPTED("bfst2_retrieve_start");
  state().retrieve_flags = flags;
  r->tag = tag_text(t);
  // The flags and tag are recorded before this check, so they can be inspected even when the BLOB
  // is missing.
  if (state().blobs.count(r->tag) == 0) return 243315379;  // BLOB not found
  r->started = true;
  return 0;
}

bfst2_error_t bfst2_retrieve_seek(_bfst2_retrieve_t* r, uint64_t pos, bfst2_flags_t, uint64_t* remaining,
                                  char** error_text) {
  SCRIPTED("bfst2_retrieve_seek");
  const std::string& b = state().blobs[r->tag];
  // A position past the end is accepted and reports 0 remaining; in a 10-byte BLOB, seeking to 4
  // reports 6.
  r->position = pos;
  *remaining = pos < b.size() ? b.size() - pos : 0;
  return 0;
}

bfst2_error_t bfst2_retrieve_buffer(_bfst2_retrieve_t* r, _bfst2_buffer_t* buf, uint64_t len, bfst2_flags_t,
                                    uint64_t* got, uint64_t* remaining, char** error_text) {
  *got = 0;
  *remaining = 0;
  // The outputs are zeroed above this so that a scripted failure leaves them at 0.
  SCRIPTED("bfst2_retrieve_buffer");
  const std::string& b = state().blobs[r->tag];
  // The count is the least of the request, the rest of the BLOB and the room left in the buffer.
  // With 100 bytes, position 90, a request of 32 and room for 64, it is 10; retrieve_short_by of 3
  // cuts that to 7 and leaves 3 remaining.
  uint64_t n = std::min<uint64_t>(len, r->position < b.size() ? b.size() - r->position : 0);
  n = std::min(n, buf->length - buf->position);
  if (state().retrieve_short_by > 0) n = n > state().retrieve_short_by ? n - state().retrieve_short_by : 0;
  std::memcpy(buf->memory + buf->position, b.data() + r->position, n);
  // Both cursors advance, so the next call carries on in the BLOB and in the buffer without a
  // seek.
  r->position += n;
  buf->position += n;
  *got = n;
  *remaining = b.size() - r->position;
  return 0;
}

bfst2_error_t bfst2_retrieve_finish(_bfst2_retrieve_t* r, bfst2_flags_t, char** error_text) {
  SCRIPTED("bfst2_retrieve_finish");
  r->started = false;
  return 0;
}

bfst2_error_t bfst2_retrieve_destroy(_bfst2_retrieve_t* r, bfst2_flags_t, char** error_text) {
  std::lock_guard<std::recursive_mutex> early(fakebfst::fake_mutex());
  delete r;
  state().live--;
  SCRIPTED("bfst2_retrieve_destroy");
  return 0;
}

bfst2_error_t bfst2_tag_to_ascii(const _bfst2_tag_t* t, char* out, uint32_t len, char** error_text) {
  SCRIPTED("bfst2_tag_to_ascii");
  std::string h = tag_text(t);
  if (len < h.size()) return BFST2_ERROR_INVALID_ARGUMENT;
  // Writes two characters per tag byte and no terminator, so a 16-byte tag needs a len of at least
  // 32.
  std::memcpy(out, h.data(), h.size());
  return 0;
}

bfst2_error_t bfst2_ascii_to_tag(const char* text, uint32_t len, _bfst2_tag_t* t, char** error_text) {
  SCRIPTED("bfst2_ascii_to_tag");
  auto* p = reinterpret_cast<uint8_t*>(t);
  // The width byte already in the tag decides the length accepted: 16 requires exactly 32
  // characters.
  if (len != 2u * p[0]) return BFST2_ERROR_INVALID_ARGUMENT;
  // Every character is checked before the tag is written, so bad text leaves it unchanged and
  // std::stoi below cannot throw. Lower-case digits are accepted too, as only the byte values are
  // kept.
  for (uint32_t i = 0; i < len; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return BFST2_ERROR_INVALID_ARGUMENT;
  }
  for (uint32_t i = 0; i < p[0]; ++i) p[1 + i] = static_cast<uint8_t>(std::stoi(std::string(text + 2 * i, 2), nullptr, 16));
  return 0;
}
