/*
 * Keeps the process-wide list of filter plug-ins and builds byte scanners over their markers.
 * Initialisation checks the reference list, creates an empty registrar, hands bp_filter_register
 * to the plug-in library as its callback, and then builds the scanners from the finished list.
 * Registrar and scanners are two globals without a lock, so initialising and finalising must not
 * overlap with lookups. The find and has lookups walk the list linearly and find nothing while it
 * does not exist.
 */
#include "revireraz/lib/pipeline/bp_filter_registrar.h"

#include <cstring>
#include <vector>

#include "lib_brisvane_c/bv_scanner.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/low/low_log.h"

namespace {

struct Known {
  const char* name;
  uint32_t type;
  bool real;
};
// The reference list, fixed here: a plug-in must register under its own
// name and type.
constexpr Known kKnown[] = {
    {"none", 1, false},       {"null", 2, false},     {"unknown", 3, false},   {"random", 4, false},
    {"playback", 5, false},   {"tar", 10, true},      {"commvault", 11, true}, {"networker", 12, true},
    {"tsm", 13, true},        {"hpdp", 14, true},     {"rman2K", 15, true},    {"rman4K", 16, true},
    {"rman8K", 17, true},     {"rman16K", 18, true},  {"rman32K", 19, true},   {"cpio_newc", 20, true},
    {"netappdump", 21, true}, {"mtf", 22, true},      {"luminex", 26, true},
};

struct Registrar {
  std::vector<bp_filter_registration> registrations;
};

// own is indexed by registration and holds null where there is no marker; needle_owner is indexed
// by needle and skips those. With markers on registrations 0 and 2 but not 1, own is {s0, null,
// s2} and needle_owner is {0, 2}.
struct Scanners {
  bv_scanner* all = nullptr;
  std::vector<uint64_t> needle_owner;
  std::vector<bv_scanner*> own;
  uint32_t largest = 0;
};

Registrar* g_registrar = nullptr;
Scanners* g_scanners = nullptr;

const Known* known_name(const char* name) {
  for (const Known& k : kKnown)
    if (bv_string_equal(name, k.name, BV_STRING_IGNORE_CASE)) return &k;
  return nullptr;
}

const Known* known_type(uint32_t type) {
  for (const Known& k : kKnown)
    if (k.type == type) return &k;
  return nullptr;
}

// Looks for the terminator inside the fixed array, so a text that fills all of it is refused
// before string functions could read past its end.
bool bounded(const char* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

}  // namespace

error_stack* bp_filter_module_initialise() { return bp_filter_module_initialise_from(bfst_filter_register_all); }

error_stack* bp_filter_module_initialise_from(bp_filter_register_all_fn register_all) {
  if (g_scanners != nullptr) BV_FAIL("Filter scanner non-NULL.");
  // known_name and known_type return the first match, so a duplicate would hide the later entry.
  // Each pair is therefore compared once before anything registers.
  for (size_t i = 0; i < std::size(kKnown); ++i)
    for (size_t j = i + 1; j < std::size(kKnown); ++j) {
      if (bv_string_equal(kKnown[i].name, kKnown[j].name, BV_STRING_IGNORE_CASE))
        BV_FAIL("Filter name %s appears more than once in the reference list\n", kKnown[i].name);
      if (kKnown[i].type == kKnown[j].type)
        BV_FAIL("Filter type for filter %s appears more than once in the reference list\n", kKnown[j].name);
    }
  bp_filter_initialise();
  register_all(bp_filter_register);
  g_scanners = new Scanners();
  // These blocks point at marker bytes inside the registrations vector. They are collected after
  // register_all has returned because a later push_back could move the elements and leave the
  // pointers dangling.
  std::vector<block_t> magics;
  for (uint64_t i = 0; i < g_registrar->registrations.size(); ++i) {
    const bp_filter_registration& r = g_registrar->registrations[i];
    if (r.window > g_scanners->largest) g_scanners->largest = r.window;
    if (r.marker_length == 0) {
      g_scanners->own.push_back(nullptr);
      continue;
    }
    const block_t magic{const_cast<uint8_t*>(r.marker), r.marker_length};
    g_scanners->own.push_back(bv_scanner_create_auto(&magic, 1));
    magics.push_back(magic);
    g_scanners->needle_owner.push_back(i);
  }
  if (!magics.empty()) g_scanners->all = bv_scanner_create_auto(magics.data(), magics.size());
  return nullptr;
}

// Scanners go before the registrar whose marker bytes they were built from. Calling this without a
// prior initialisation does nothing, and afterwards the module can be initialised again.
void bp_filter_module_finalise() {
  if (g_scanners != nullptr) {
    if (g_scanners->all != nullptr) bv_scanner_destroy(g_scanners->all);
    for (bv_scanner* s : g_scanners->own)
      if (s != nullptr) bv_scanner_destroy(s);
    delete g_scanners;
    g_scanners = nullptr;
  }
  bp_filter_registrar_finalise();
}

bool bp_filter_module_is_initialised() { return g_scanners != nullptr; }

void bp_filter_initialise() {
  if (g_registrar != nullptr) BV_FAIL("bp_filter_initialise: Registrar non-NULL!");
  g_registrar = new Registrar();
}

// The order of the checks matters: name and version must be terminated and marker_length must fit
// the array before the lookups below compare them. Nothing is added until the last check has
// passed.
uint32_t bp_filter_register(const bp_filter_registration* r) {
  if (r == nullptr) BV_FAIL("Filter registration is NULL.");
  if (!bounded(r->name, sizeof r->name)) BV_FAIL("Filter registration name exceeds allocated size.");
  if (r->name[0] == '\0') BV_FAIL("Filter registration name must have at least 1 character.");
  if (!bounded(r->version, sizeof r->version)) BV_FAIL("Filter registration version information exceeds allocated size.");
  const bfst_filter_operations& op = r->operations;
  if (op.create == nullptr) BV_FAIL("Filter registration create function is NULL.");
  if (op.destroy == nullptr) BV_FAIL("Filter registration destroy function is NULL.");
  if (op.scan == nullptr) BV_FAIL("Filter registration process header function is NULL.");
  if (op.next_marker == nullptr) BV_FAIL("Filter registration additional information function is NULL.");
  if (op.shift == nullptr) BV_FAIL("Filter registration advance offsets function is NULL.");
  if (op.marker_offset == nullptr) BV_FAIL("Filter registration get magic offset function is NULL.");
  if (r->marker_length > sizeof r->marker) BV_FAIL("Filter registration magic exceeds allocated size.");
  if (bp_filter_registrar_has_name(r->name))
    BV_FAIL("Filter registration name already registered. Filter registration names must be unique.");
  // A taken type and a clashing marker share one message. A zero marker_length skips the marker
  // comparison, so several registrations may go without one.
  if (bp_filter_registrar_has_type(r->id) ||
      (r->marker_length != 0 && bp_filter_registrar_has_magic(r->marker, r->marker_length)))
    BV_FAIL("Filter registration magic already registered. Filter registration magics must be unique.");
  const Known* by_name = known_name(r->name);
  const Known* by_type = known_type(r->id);
  // Name and type must agree with the reference list in both directions: "tar" with type 40 fails
  // here, and a new name with type 2 fails below because "null" owns it. A new name with type 30
  // passes and is logged.
  if (by_name != nullptr && by_name->type != r->id)
    BV_FAIL("Filter %s has registered with incorrect type %u. The known type for this filter is %u", r->name,
            static_cast<unsigned>(r->id), static_cast<unsigned>(by_name->type));
  if (by_name == nullptr && by_type != nullptr)
    BV_FAIL("Filter %s has registered with incorrect type %u. This type is reserved for the %s filter", r->name,
            static_cast<unsigned>(r->id), by_type->name);
  if (by_name == nullptr) low_log_print(BV_LOG_DEBUG, "bp_filter", "Unrecognized filter %s registered", r->name);
  bp_filter_registrar_add(r);
  return 0;
}

uint64_t bp_filter_registrar_count() { return g_registrar != nullptr ? g_registrar->registrations.size() : 0; }

// The pointer leads into the vector, so it holds only until the next add or the finalise.
const bp_filter_registration* bp_filter_registrar_get(uint64_t index) {
  if (index >= bp_filter_registrar_count()) BV_FAIL("Filter registration %lu does not exist.", static_cast<unsigned long>(index));
  return &g_registrar->registrations[index];
}

// Stores a copy, so the caller's descriptor may be a local. No validation happens here;
// bp_filter_register does that first.
void bp_filter_registrar_add(const bp_filter_registration* registration) {
  if (g_registrar == nullptr) BV_FAIL("Filter registrar does not exist.");
  g_registrar->registrations.push_back(*registration);
}

const bp_filter_registration* bp_filter_registrar_find_name(const char* name) {
  if (name == nullptr) return nullptr;
  for (uint64_t i = 0; i < bp_filter_registrar_count(); ++i)
    if (bv_string_equal(g_registrar->registrations[i].name, name, BV_STRING_IGNORE_CASE))
      return &g_registrar->registrations[i];
  return nullptr;
}

int64_t bp_filter_registrar_index_of_type(uint32_t type) {
  for (uint64_t i = 0; i < bp_filter_registrar_count(); ++i)
    if (g_registrar->registrations[i].id == type) return static_cast<int64_t>(i);
  return -1;
}

const bp_filter_registration* bp_filter_registrar_find_type(uint32_t type) {
  int64_t i = bp_filter_registrar_index_of_type(type);
  return i < 0 ? nullptr : &g_registrar->registrations[static_cast<uint64_t>(i)];
}

bool bp_filter_registrar_has_name(const char* name) { return bp_filter_registrar_find_name(name) != nullptr; }
bool bp_filter_registrar_has_type(uint32_t type) { return bp_filter_registrar_index_of_type(type) >= 0; }

// Comparing over the shorter length also catches a marker that is a prefix of another, since both
// would match at the same place: "ust" clashes with a longer marker starting "ust". A length of 0
// matches any registered marker, so callers must exclude it.
bool bp_filter_registrar_has_magic(const uint8_t* magic, uint64_t length) {
  for (uint64_t i = 0; i < bp_filter_registrar_count(); ++i) {
    const bp_filter_registration& r = g_registrar->registrations[i];
    const uint64_t n = length < r.marker_length ? length : r.marker_length;
    if (r.marker_length != 0 && std::memcmp(r.marker, magic, n) == 0) return true;
  }
  return false;
}

void bp_filter_registrar_finalise() {
  delete g_registrar;
  g_registrar = nullptr;
}

// A name outside the reference list counts as real; only a listed entry can say otherwise.
bool bp_filter_is_real(const char* name) {
  const Known* k = known_name(name);
  return k == nullptr || k->real;
}

const char* bp_filter_type_name(uint32_t type) {
  if (type == BP_FILTER_TYPE_NONE) return "unfiltered";
  const bp_filter_registration* r = bp_filter_registrar_find_type(type);
  return r != nullptr ? r->name : "unknown";
}

const char* bp_filter_get_version_text() { return "<non DLL build>"; }

const bv_scanner* bp_filter_scanner_all() { return g_scanners != nullptr ? g_scanners->all : nullptr; }

// Needs an initialised module, as the scanners are read without a null check; a needle out of
// range makes at() throw.
uint64_t bp_filter_scanner_registration(uint64_t needle) { return g_scanners->needle_owner.at(needle); }

const bv_scanner* bp_filter_scanner_of(uint64_t index) {
  return g_scanners != nullptr && index < g_scanners->own.size() ? g_scanners->own[index] : nullptr;
}

uint32_t bp_filter_largest_header() { return g_scanners != nullptr ? g_scanners->largest : 0; }
