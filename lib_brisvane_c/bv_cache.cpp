/*
 * Keeps fixed-size values under fixed-size keys and orders them by recency, by use count or by
 * insertion. A lookup goes from the key through the hash table to a frame in the pool, whose
 * header links it into the aging list and whose value follows at a fixed offset. Storing and
 * looking up pass through one aging step that repositions the entry, while peeking and iterating
 * leave the order alone. The table, the pool and the list must agree on which entries exist, so
 * removal and clearing update all three. Magic numbers at both ends of the cache are checked on
 * entry to the public calls that take one.
 */
#include "lib_brisvane_c/bv_cache.h"

#include <cstring>

#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_cache.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/bv_cache";
#define CACHE_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kMagic1 = 0xABFBFE87;
constexpr uint32_t kMagic2 = 0x8D559752;
constexpr uint32_t kIterMagic1 = 0xA5DFE3FA;
constexpr uint32_t kIterMagic2 = 0x8F8DB6DD;
// Callers get the address of the value, not of the frame. A value of 100 bytes therefore needs a
// frame of 132.
constexpr uint64_t kValueOffset = 32;

// One frame: the aging link, the use count, the value 32 bytes in.
struct entry {
  link_t link;
  uint64_t uses;
};
static_assert(sizeof(entry) <= kValueOffset, "entry header fits before the value");

entry* entry_of(link_t* l) { return LINK_RECORD(l, entry, link); }
unsigned char* value_of(entry* e) { return reinterpret_cast<unsigned char*>(e) + kValueOffset; }

}  // namespace

struct bv_cache {
  uint32_t magic1;
  uint32_t aging;
  hash_table* keys;  // key -> entry*
  mem_cache* pool;
  uint64_t n;
  uint64_t key_size;
  uint64_t value_size;
  link_t list;
  uint32_t magic2;
};

namespace {

entry* find(const bv_cache* c, const void* key) {
  void* v = hash_table_lookup(c->keys, key);
  if (v == nullptr) return nullptr;
  entry* e;
  // The table stores the entry's address as its value, so the bytes found there are copied out
  // into a pointer.
  std::memcpy(&e, v, sizeof e);
  return e;
}

// The cache allocates the slab and lends it to the pool. bv_cache_destroy takes it back and frees
// it.
void add_slab(bv_cache* c) {
  uint64_t bytes = mem_cache_slab_bytes(c->pool, c->n);
  mem_cache_add_slab(c->pool, mem_alloc(bytes), bytes);
}

// Moves an entry after a use. Under LRU it goes to the front, under LFU it passes entries used
// less often, and with no aging it stays where it was inserted.
void age(bv_cache* c, entry* e) {
  switch (c->aging) {
    case BV_CACHE_LRU:
      link_unlink(&e->link);
      link_push_front(&c->list, &e->link);
      return;
    case BV_CACHE_LFU: {
      uint64_t uses = ++e->uses;
      link_t* prev = e->link.prev;
      // The count has gone up, but the order still holds if the neighbour towards the front was
      // used at least as often.
      if (prev == &c->list || entry_of(prev)->uses >= uses) return;
      if (link_is_empty(&c->list)) {
        CACHE_FAIL("Unable to find previous link in LFU.");
        return;
      }
      // Walk towards the front to the first entry used at least as often and
      // settle right behind it, so the list stays ordered by use count and
      // the back holds a least-used entry.
      link_t* p = prev;
      while (p != &c->list && entry_of(p)->uses < uses) p = p->prev;
      // With counts 5, 3, 3, 3 from front to back, using the last entry raises it to 4. The walk
      // stops at 5 and the list becomes 5, 4, 3, 3. Among equal counts, the entry that reached the
      // count last sits furthest back.
      link_unlink(&e->link);
      link_insert(p->next, &e->link);
      return;
    }
    case BV_CACHE_NONE:
      return;
    default:
      CACHE_FAIL("Unknown cache age algorithm!");
  }
}

// Stores a new key in a free frame; NULL when the pool has none.
entry* new_entry(bv_cache* c, const void* value) {
  auto* e = static_cast<entry*>(mem_cache_frame_alloc(c->pool));
  if (e == nullptr) return nullptr;
  e->uses = 0;
  std::memcpy(value_of(e), value, c->value_size);
  // New entries join at the back with no uses, which keeps the LFU order, and the caller ages them
  // right after. With no aging they stay there, so bv_cache_lowest then returns the newest entry.
  link_insert(&c->list, &e->link);
  return e;
}

}  // namespace

void bv_cache_check(const bv_cache* c) {
  if (c == nullptr) {
    CACHE_FAIL("Cache is NULL.");
    return;
  }
  if (c->magic1 != kMagic1) CACHE_FAIL("Cache MAG1.");
  if (c->magic2 != kMagic2) CACHE_FAIL("Cache MAG2.");
}

void bv_cache_iterator_check(const bv_cache_iterator* it) {
  if (it == nullptr) {
    CACHE_FAIL("Cache Iterator is NULL.");
    return;
  }
  if (it->magic1 != kIterMagic1) CACHE_FAIL("Cache Iterator MAG1.");
  if (it->magic2 != kIterMagic2) CACHE_FAIL("Cache Iterator MAG2.");
}

// The first slab is added here, so n entries fit before bv_cache_put has to grow the pool.
bv_cache* bv_cache_create(uint64_t n, uint64_t key_size, uint64_t value_size, uint32_t aging) {
  if (n == 0) {
    CACHE_FAIL("Attempt to create 0 size cache!");
    return nullptr;
  }
  if (aging > BV_CACHE_NONE) {
    CACHE_FAIL("Unknown cache aging algorithm.");
    return nullptr;
  }
  auto* c = static_cast<bv_cache*>(mem_alloc(sizeof(bv_cache)));
  c->magic1 = kMagic1;
  c->magic2 = kMagic2;
  c->aging = aging;
  c->keys = hash_table_create(HASH_TABLE_LINEAR, n, key_size, sizeof(entry*));
  c->pool = mem_cache_create(value_size + kValueOffset);
  c->n = n;
  c->key_size = key_size;
  c->value_size = value_size;
  link_init(&c->list);
  add_slab(c);
  return c;
}

void bv_cache_destroy(bv_cache* c) {
  bv_cache_check(c);
  // Clearing first returns the frames in use to the pool, so that the loop below can take the
  // slabs back and free them.
  bv_cache_clear(c);
  while (void* area = mem_cache_remove_free_slab(c->pool)) mem_free(area);
  mem_cache_destroy(c->pool);
  hash_table_destroy(c->keys);
  // Replacing the magics makes a stale handle fail bv_cache_check for as long as these bytes stay
  // unchanged.
  c->magic1 = 0x54040178;
  c->magic2 = 0x72AA68AD;
  mem_free(c);
}

// The position in the array is the returned constant, so the names must stay in the order of the
// BV_CACHE_ values. The 3 for an unknown name is a value bv_cache_create refuses.
uint32_t bv_cache_aging_from_text(const char* name) {
  const char* names[] = {"LRU", "LFU", "None"};
  for (uint32_t i = 0; i < 3; ++i) {
    if (bv_string_equal(name, names[i], BV_STRING_IGNORE_CASE)) return i;
  }
  return 3;
}

const char* bv_cache_aging_text(uint32_t aging) {
  switch (aging) {
    case BV_CACHE_LRU: return "LRU";
    case BV_CACHE_LFU: return "LFU";
    case BV_CACHE_NONE: return "None";
    default:
      CACHE_FAIL("Unknown cache enumeration!");
      return "";
  }
}

void bv_cache_put(bv_cache* c, const void* key, const void* value) {
  bv_cache_check(c);
  entry* e = find(c, key);
  if (e) {
    std::memcpy(value_of(e), value, c->value_size);
  } else {
    // Growth happens only for a new key. Overwriting a present key needs no frame, even when the
    // pool is full.
    if (mem_cache_free_frames(c->pool) == 0) add_slab(c);
    e = new_entry(c, value);
    hash_table_insert(c->keys, key, &e);
  }
  age(c, e);
}

bool bv_cache_add(bv_cache* c, const void* key, const void* value) {
  bv_cache_check(c);
  entry* e = find(c, key);
  if (e) {
    std::memcpy(value_of(e), value, c->value_size);
  } else {
    // With n = 8 and eight keys stored, a ninth key is refused here, while bv_cache_put would add
    // a second slab.
    if (mem_cache_free_frames(c->pool) == 0) return false;
    e = new_entry(c, value);
    bool existed;
    // The lookup above has already shown that the key is absent, so existed is not examined.
    if (!hash_table_insert_no_grow(c->keys, key, &e, &existed)) CACHE_FAIL("Failed to add entry.");
  }
  age(c, e);
  return true;
}

void* bv_cache_lookup(bv_cache* c, const void* key) {
  bv_cache_check(c);
  entry* e = find(c, key);
  if (e == nullptr) return nullptr;
  age(c, e);
  return value_of(e);
}

void* bv_cache_peek(const bv_cache* c, const void* key) {
  bv_cache_check(c);
  entry* e = find(c, key);
  return e ? value_of(e) : nullptr;
}

void* bv_cache_lowest(bv_cache* c, bool age_it) {
  bv_cache_check(c);
  if (link_is_empty(&c->list)) return nullptr;
  entry* e = entry_of(c->list.prev);
  // Under LRU this sends the back entry to the front, so repeated calls with age_it set go round
  // all entries in turn.
  if (age_it) age(c, e);
  return value_of(e);
}

// The key must be present. Callers that are unsure can ask bv_cache_peek first, which does not
// disturb the order.
void* bv_cache_remove(bv_cache* c, const void* key) {
  bv_cache_check(c);
  entry* e = find(c, key);
  if (e == nullptr) {
    CACHE_FAIL("Attempt to remove non-existent key.");
    return nullptr;
  }
  if (!hash_table_remove(c->keys, key)) CACHE_FAIL("Cache item not found in hash table.");
  link_unlink(&e->link);
  mem_cache_frame_free(c->pool, e);
  return value_of(e);
}

// Empties the cache but keeps its slabs, so the capacity reached by earlier growth remains.
void bv_cache_clear(bv_cache* c) {
  bv_cache_check(c);
  while (link_t* l = link_pop_front(&c->list)) mem_cache_frame_free(c->pool, entry_of(l));
  hash_table_clear(c->keys);
}

uint64_t bv_cache_capacity(const bv_cache* c) {
  bv_cache_check(c);
  return mem_cache_frame_count(c->pool);
}

uint64_t bv_cache_used_count(const bv_cache* c) {
  bv_cache_check(c);
  return mem_cache_frames_in_use(c->pool);
}

uint64_t bv_cache_memory_size(const bv_cache* c) {
  bv_cache_check(c);
  uint64_t hash = hash_table_memory_size(c->keys);
  // The test is made by subtraction before the sum, because an unsigned sum would wrap round
  // unnoticed.
  if (hash > UINT64_MAX - sizeof(bv_cache)) CACHE_FAIL("UWIDE overflow detected adding hash memory.");
  uint64_t total = hash + sizeof(bv_cache);
  uint64_t data = mem_cache_total_bytes(c->pool);
  if (data > UINT64_MAX - total) CACHE_FAIL("UWIDE overflow detected adding data memory.");
  return total + data;
}

void bv_cache_iterator_init(bv_cache* c, uint32_t kind, bv_cache_iterator* it) {
  bv_cache_check(c);
  if (kind > BV_CACHE_ITERATE_FROM_BACK) {
    CACHE_FAIL("Unknown iteration type.");
    return;
  }
  it->magic1 = kIterMagic1;
  it->magic2 = kIterMagic2;
  it->cache = c;
  it->kind = kind;
  // The list head doubles as the end mark. In an empty list it points to itself, so the first call
  // of bv_cache_iterator_next returns NULL.
  it->current = kind == BV_CACHE_ITERATE_FROM_FRONT ? c->list.next : c->list.prev;
}

bv_cache_iterator* bv_cache_iterator_create(bv_cache* c, uint32_t kind) {
  auto* it = static_cast<bv_cache_iterator*>(mem_alloc(sizeof(bv_cache_iterator)));
  bv_cache_iterator_init(c, kind, it);
  return it;
}

void* bv_cache_iterator_next(bv_cache_iterator* it) {
  bv_cache_iterator_check(it);
  if (it->current == &it->cache->list) return nullptr;
  entry* e = entry_of(it->current);
  // The iterator moves on before the value is handed out, so the caller may remove the entry just
  // returned. Removing the entry after it would leave the iterator on a freed frame.
  it->current = it->kind == BV_CACHE_ITERATE_FROM_FRONT ? it->current->next : it->current->prev;
  return value_of(e);
}

// Ends an iterator held in the caller's own storage. One made by bv_cache_iterator_create goes
// through bv_cache_iterator_destroy, which also frees it.
void bv_cache_iterator_finalise(bv_cache_iterator* it) {
  bv_cache_iterator_check(it);
  it->magic1 = 0x5A201C05;
  it->magic2 = 0x70724922;
}

void bv_cache_iterator_destroy(bv_cache_iterator* it) {
  bv_cache_iterator_finalise(it);
  mem_free(it);
}
