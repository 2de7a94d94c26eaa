#include "revireraz/lib/admin/bp_revireraz.h"

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"

struct bp_revireraz {
  uint32_t magic1;
  rope* root;
  bp_settings_t* settings;
  bv_observe_t* observe;
  const bp_revireraz_lines* lines;  // fixed at creation
  bool open;
  void* context;
  uint32_t magic2;
};

struct bp_transaction {
  uint32_t magic1;
  bp_revireraz* pool;
  void* state;
  uint32_t magic2;
};

namespace {

constexpr uint32_t kMagic1 = 0xB537D0A7;
constexpr uint32_t kMagic2 = 0x4AC82F58;
constexpr uint32_t kTransactionMagic1 = 0x61C0E2B4;
constexpr uint32_t kTransactionMagic2 = 0x9E3F1D4B;

error_stack* not_supported() { return errstack_create(BP_ERR_NOT_SUPPORTED, "Revireraz feature is not supported."); }

error_stack* refuse_open(bp_revireraz*, uint32_t, uint32_t, bv_log*) { return not_supported(); }
error_stack* refuse_close(bp_revireraz*, bool, bv_log*) { return nullptr; }
error_stack* refuse_transaction(bp_revireraz*, void*, void**) { return not_supported(); }
error_stack* no_transaction(bp_revireraz*, void*, void*) { return nullptr; }
error_stack* refuse_query(bp_revireraz*, void*, const uint8_t*, uint32_t, uint32_t*, uint64_t*, uint32_t[4], int64_t*) {
  return not_supported();
}
error_stack* refuse_length(bp_revireraz*, void*, const uint8_t*, uint32_t, bool*, uint64_t*) { return not_supported(); }

error_stack* refuse_streams(bp_revireraz*, void*, bp::StreamBlobSession**) { return not_supported(); }

const bp_revireraz_lines kBuiltIn = {refuse_open,  refuse_close,  refuse_transaction, no_transaction,
                                     refuse_query, refuse_length, refuse_streams};

const bp_revireraz_lines* g_lines = &kBuiltIn;

void check(const bp_revireraz* pool) {
  BV_ASSERT(pool != nullptr, "Revireraz is NULL.");
  BV_ASSERT(pool->magic1 == kMagic1 && pool->magic2 == kMagic2, "Revireraz magic.");
}

void check(const bp_transaction* t) {
  BV_ASSERT(t != nullptr, "Transaction is NULL.");
  BV_ASSERT(t->magic1 == kTransactionMagic1 && t->magic2 == kTransactionMagic2, "Transaction magic.");
}

}  // namespace

void bp_revireraz_set_lines(const bp_revireraz_lines* lines) {
  __atomic_store_n(&g_lines, lines ? lines : &kBuiltIn, __ATOMIC_RELEASE);
}

bp_revireraz* bp_revireraz_create(const char* root_dir) {
  auto* pool = new bp_revireraz{};
  pool->magic1 = kMagic1;
  pool->root = rope_create_from_text(root_dir);
  pool->settings = bp_settings_create();
  error_stack* es = bv_observe_create(&pool->observe);
  if (es) errstack_destroy(es);
  pool->lines = __atomic_load_n(&g_lines, __ATOMIC_ACQUIRE);
  pool->magic2 = kMagic2;
  return pool;
}

error_stack* bp_revireraz_open(bp_revireraz* pool, uint32_t mode, uint32_t flags, bv_log* log) {
  check(pool);
  BV_ASSERT(!pool->open, "Revireraz is already open.");
  error_stack* es = pool->lines->open(pool, mode, flags, log);
  pool->open = es == nullptr;
  return es;
}

error_stack* bp_revireraz_close(bp_revireraz* pool, bool flag, bv_log* log) {
  check(pool);
  if (!pool->open) return nullptr;
  pool->open = false;
  return pool->lines->close(pool, flag, log);
}

void bp_revireraz_destroy(bp_revireraz* pool) {
  check(pool);
  BV_ASSERT(!pool->open, "Revireraz destroyed while open.");
  rope_destroy(pool->root);
  bp_settings_destroy(pool->settings);
  if (pool->observe) bv_observe_destroy(pool->observe);
  pool->magic1 = pool->magic2 = 0;
  delete pool;
}

bool bp_revireraz_is_open(const bp_revireraz* pool) {
  check(pool);
  return pool->open;
}

bp_settings_t* bp_revireraz_get_settings(bp_revireraz* pool) {
  check(pool);
  return pool->settings;
}

void bp_revireraz_get_root_dir(const bp_revireraz* pool, rope* empty) {
  check(pool);
  rope_append_rope(empty, pool->root);
}

const char* bp_revireraz_root_dir(const bp_revireraz* pool) {
  check(pool);
  return rope_data_const(pool->root);
}

bv_observe_t* bp_revireraz_get_observe(bp_revireraz* pool) {
  check(pool);
  return pool->observe;
}

void* bp_revireraz_get_context(const bp_revireraz* pool) {
  check(pool);
  return pool->context;
}

void bp_revireraz_set_context(bp_revireraz* pool, void* context) {
  check(pool);
  pool->context = context;
}

error_stack* bp_transaction_create(bp_revireraz* pool, void* argument, bp_transaction** out) {
  check(pool);
  *out = nullptr;
  if (!pool->open) return not_supported();
  void* state = nullptr;
  if (error_stack* es = pool->lines->transaction_create(pool, argument, &state)) return es;
  *out = new bp_transaction{kTransactionMagic1, pool, state, kTransactionMagic2};
  return nullptr;
}

error_stack* bp_transaction_destroy(bp_transaction* t, void* argument) {
  check(t);
  error_stack* es = t->pool->lines->transaction_destroy(t->pool, t->state, argument);
  t->magic1 = t->magic2 = 0;
  delete t;
  return es;
}

bp_revireraz* bp_transaction_get_revireraz(bp_transaction* t) {
  check(t);
  return t->pool;
}

error_stack* bp_revireraz_query_blob(bp_transaction* t, const uint8_t* tag, uint32_t width, uint32_t* references,
                                     uint64_t* length, uint32_t attributes[4], int64_t* attribute64) {
  check(t);
  return t->pool->lines->query_blob(t->pool, t->state, tag, width, references, length, attributes, attribute64);
}

error_stack* bp_revireraz_query_blob_length(bp_transaction* t, const uint8_t* tag, uint32_t width, bool* exists,
                                            uint64_t* length) {
  check(t);
  return t->pool->lines->query_blob_length(t->pool, t->state, tag, width, exists, length);
}

error_stack* bp_revireraz_stream_session(bp_transaction* t, bp::StreamBlobSession** out) {
  check(t);
  *out = nullptr;
  if (t->pool->lines->stream_session == nullptr) return not_supported();
  return t->pool->lines->stream_session(t->pool, t->state, out);
}
