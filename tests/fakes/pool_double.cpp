/*
 * Answers the pool operations from memory: the functions in kLines serve BLOBs, settings and
 * sessions that tests set up through the pool_double_* functions, and pool_double_install puts
 * that table in place. Opening a pool writes the settings into it; a transaction is a heap object
 * that travels as the void* state between create, bnp4_session and destroy. One mutex guards the
 * shared globals, and hooks and the session factory are copied under it but run after its release.
 */
#include "tests/fakes/pool_double.h"

#include <map>
#include <mutex>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_bnp4_ports.h"

namespace vvtest {
namespace {

struct Blob {
  uint32_t references;
  uint64_t length;
  uint32_t flags;
};

// Not recursive, so no hook or factory may run while it is held: one that calls a pool_double_*
// setter would lock it again.
std::mutex g_mutex;
std::map<std::string, std::map<std::string, Blob>> g_blobs;  // by root, by tag
int g_open = 0;
std::function<void()> g_open_hook;
std::function<void()> g_transaction_hook;
int64_t g_hash = kPoolDoubleHash;
int64_t g_blob_tag = kPoolDoubleTag;
int g_transactions = 0;
std::function<std::unique_ptr<bp::Bnp4Session>()> g_bnp4;

// What a local transaction holds.
struct Transaction {
  // Empty until bnp4_session first needs it; owned here, so the session ends with the transaction.
  std::unique_ptr<bp::Bnp4Session> bnp4;
};

// Takes the hash and tag algorithm as arguments, so callers read both under one lock and hold none
// while s is written.
void fill(bp_settings_t* s, int64_t hash, int64_t blob_tag) {
  bp_settings_set_int(s, 1, kPoolDoubleParser);
  bp_settings_set_int(s, 2, kPoolDoubleMinimum);
  bp_settings_set_int(s, 3, kPoolDoubleMean);
  bp_settings_set_int(s, 4, kPoolDoubleMaximum);
  bp_settings_set_int(s, 5, kPoolDoubleCompression);
  bp_settings_set_int(s, 6, hash);
  bp_settings_set_int(s, 7, blob_tag);
  bp_settings_set_repository_id(s, kPoolDoubleRepository);
}

error_stack* open(bp_revireraz* pool, uint32_t, uint32_t, bv_log*) {
  std::function<void()> hook;
  int64_t hash = kPoolDoubleHash;
  int64_t blob_tag = kPoolDoubleTag;
  {
    // Hash and tag are read before the hook runs, so a hook that calls pool_double_set_hash
    // changes the next open, not this one.
    std::lock_guard<std::mutex> hold(g_mutex);
    hook = g_open_hook;
    hash = g_hash;
    blob_tag = g_blob_tag;
  }
  if (hook) hook();
  fill(bp_revireraz_stand_in_settings(pool), hash, blob_tag);
  std::lock_guard<std::mutex> hold(g_mutex);
  // Counted after the hook: while a hook holds up the first open, pool_double_open_pools() still
  // returns 0.
  ++g_open;
  return nullptr;
}

error_stack* close(bp_revireraz*, bool, bv_log*) {
  std::lock_guard<std::mutex> hold(g_mutex);
  --g_open;
  return nullptr;
}

error_stack* transaction_create(bp_revireraz*, void*, void** state) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    hook = g_transaction_hook;
  }
  if (hook) hook();
  std::lock_guard<std::mutex> hold(g_mutex);
  ++g_transactions;
  *state = new Transaction;
  return nullptr;
}

error_stack* transaction_destroy(bp_revireraz*, void* state, void*) {
  // Deleted before the lock is taken, so the session's destructor runs outside g_mutex.
  delete static_cast<Transaction*>(state);
  std::lock_guard<std::mutex> hold(g_mutex);
  --g_transactions;
  return nullptr;
}

// Callers must hold g_mutex until they are done with the result, which points into g_blobs. Null
// means an unknown root or an unknown tag. The key is exactly width bytes, so tags may contain
// zero bytes, and the first 16 bytes of a 20-byte tag do not find it.
const Blob* find(bp_revireraz* pool, const uint8_t* tag, uint32_t width) {
  auto root = g_blobs.find(bp_revireraz_root_dir(pool));
  if (root == g_blobs.end()) return nullptr;
  auto blob = root->second.find(std::string(reinterpret_cast<const char*>(tag), width));
  return blob == root->second.end() ? nullptr : &blob->second;
}

error_stack* missing() { return errstack_create(5, "BLOB is not in the revireraz."); }

error_stack* query(bp_revireraz* pool, void*, const uint8_t* tag, uint32_t width, uint32_t* references,
                   uint64_t* length, uint32_t attributes[4], int64_t* attribute64) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const Blob* b = find(pool, tag, width);
  if (b == nullptr) return missing();
  *references = b->references;
  *length = b->length;
  // Fixed values, 1 to 4 here and 64 below, the same for each BLOB found.
  for (int i = 0; i < 4; ++i) attributes[i] = static_cast<uint32_t>(i + 1);
  *attribute64 = 64;
  return nullptr;
}

// Unlike in query and find_blob, a missing BLOB is no error here: exists is false, length is 0 and
// the call succeeds.
error_stack* query_length(bp_revireraz* pool, void*, const uint8_t* tag, uint32_t width, bool* exists,
                          uint64_t* length) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const Blob* b = find(pool, tag, width);
  *exists = b != nullptr;
  *length = b ? b->length : 0;
  return nullptr;
}

error_stack* find_blob(bp_revireraz* pool, void*, const uint8_t* tag, uint32_t width, uint32_t* references,
                       uint64_t* length, uint32_t* flags) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const Blob* b = find(pool, tag, width);
  if (b == nullptr) return missing();
  *references = b->references;
  *length = b->length;
  *flags = b->flags;
  return nullptr;
}

bp::StreamBlobSession* g_streams = nullptr;

error_stack* stream_session(bp_revireraz*, void*, bp::StreamBlobSession** out) {
  std::lock_guard<std::mutex> hold(g_mutex);
  *out = g_streams;
  if (g_streams == nullptr) return errstack_create(7, "Revireraz feature is not supported.");
  return nullptr;
}

error_stack* bnp4_session(bp_revireraz*, void* state, bp::Bnp4Session** out) {
  auto* t = static_cast<Transaction*>(state);
  // Once made, the session is kept, so later requests in the same transaction get the same one.
  if (t->bnp4 == nullptr) {
    std::function<std::unique_ptr<bp::Bnp4Session>()> factory;
    {
      std::lock_guard<std::mutex> hold(g_mutex);
      factory = g_bnp4;
    }
    if (!factory) return errstack_create(7, "Revireraz feature is not supported.");
    t->bnp4 = factory();
  }
  *out = t->bnp4.get();
  return nullptr;
}

// Filled by position, so the order must match the fields of bp_revireraz_lines.
const bp_revireraz_lines kLines = {open,  close,        transaction_create, transaction_destroy,
                                   query, query_length, stream_session,     find_blob,
                                   bnp4_session};

}  // namespace

void pool_double_install() { bp_revireraz_set_lines(&kLines); }
void pool_double_uninstall() { bp_revireraz_set_lines(nullptr); }

void pool_double_set_streams(bp::StreamBlobSession* streams) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_streams = streams;
}

void pool_double_fill_settings(bp_settings_t* s) {
  int64_t hash = kPoolDoubleHash, blob_tag = kPoolDoubleTag;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    hash = g_hash;
    blob_tag = g_blob_tag;
  }
  // A snapshot: a later pool_double_set_hash does not reach s.
  fill(s, hash, blob_tag);
}

void pool_double_set_bnp4(std::function<std::unique_ptr<bp::Bnp4Session>()> factory) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_bnp4 = std::move(factory);
}

void pool_double_reset() {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_blobs.clear();
  // An empty factory makes bnp4_session refuse; empty hooks are skipped.
  g_bnp4 = nullptr;
  g_open_hook = nullptr;
  g_transaction_hook = nullptr;
  g_hash = kPoolDoubleHash;
  g_blob_tag = kPoolDoubleTag;
}

void pool_double_set_open_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_open_hook = std::move(hook);
}

void pool_double_set_transaction_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_transaction_hook = std::move(hook);
}

void pool_double_set_hash(int64_t hash) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_hash = hash;
}

void pool_double_set_blob_tag(int64_t algorithm) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_blob_tag = algorithm;
}

void pool_double_add_blob(const std::string& root, const std::string& tag, uint32_t references, uint64_t length,
                          uint32_t flags) {
  std::lock_guard<std::mutex> hold(g_mutex);
  // Adding the same tag under the same root again replaces the BLOB; under another root it is a
  // separate one.
  g_blobs[root][tag] = {references, length, flags};
}

int pool_double_open_pools() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_open;
}

int pool_double_open_transactions() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_transactions;
}

}  // namespace vvtest
