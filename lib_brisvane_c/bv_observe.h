// Observe objects: a small table of described values (description, value
// text) that a long operation exposes for reports. Values are pushed with
// bv_observe_add or pulled by observation functions that attached contexts
// register; bv_observe_update calls every function to refresh its value.
// One observe object can observe another (bv_observe_link): an update of
// the observer then refreshes the observed object and copies its values in.
//
// Entries: a description of at most 80 characters and a value of at most
// 127 (longer texts are cut when stored). Lookups with a position hint H:
// when H is below the entry count the search starts at H and wraps around;
// otherwise nothing is searched, so setting appends a new entry and getting
// answers "Unavailable". Callers pass 0 unless they know the position.
//
// Threads: every operation but check, link and unlink runs under the
// object's mutex "observe lock mutex"; observation functions run with it
// held and must not call back into the same object. Lock order: an
// observer before the object it observes, and an observe object before any
// lock its functions take (a progress report's, for one). Destroy blocks
// until every attached context has detached; owners detach (or unlink)
// before they destroy.
#pragma once

#include <cstddef>
#include <cstdint>

struct bv_array;
struct bv_log;
struct error_stack;
struct o_stream;

inline constexpr size_t BV_OBSERVE_DESCRIPTION_SIZE = 81;  // 80 characters and a NUL
inline constexpr size_t BV_OBSERVE_VALUE_SIZE = 128;       // 127 characters and a NUL

// One entry, exactly as it travels between peers (209 bytes).
struct bv_observe_data_t {
  char description[BV_OBSERVE_DESCRIPTION_SIZE];
  char value[BV_OBSERVE_VALUE_SIZE];
};
static_assert(sizeof(bv_observe_data_t) == 209, "observe entries travel as 209 bytes");

// Writes the current value as NUL-terminated text into value (128 bytes,
// zeroed) and returns none, or an error stack that the caller owns.
using bv_observe_fn = error_stack* (*)(void* context, char* value);

struct bv_observe_t;

// A new object with 16 empty entry slots; *out is left null on failure.
[[nodiscard]] error_stack* bv_observe_create(bv_observe_t** out);
// Waits until no context is attached, then frees the object.
void bv_observe_destroy(bv_observe_t* observe);
// Stops the process on a damaged object; depth > 0 also checks the entries.
void bv_observe_check(const bv_observe_t* observe, int depth);

// Attaches a context once (a second attach changes nothing); detaching
// drops its functions, while their values stay.
void bv_observe_attach(bv_observe_t* observe, void* context);
void bv_observe_detach(bv_observe_t* observe, void* context);

// Registers function under description for an attached context and stores
// its first value. Errors (code -1): context not attached, a description
// already registered under any context (compared ignoring ASCII case), or
// the function's own error (nothing is registered then).
[[nodiscard]] error_stack* bv_observe(bv_observe_t* observe, bv_observe_fn function, void* context,
                                      const char* description, int hint);
// Removes the context's function (and, with remove_value, its entry).
[[nodiscard]] error_stack* bv_observe_deregister(bv_observe_t* observe, void* context,
                                                 const char* description, bool remove_value,
                                                 int hint);

// Sets a value (adds or replaces).
void bv_observe_add(bv_observe_t* observe, const char* description, const char* value, int hint);
// Removes an entry; found at the hint by exact description, else by a
// search ignoring ASCII case. Code -1 when there is none.
[[nodiscard]] error_stack* bv_observe_remove(bv_observe_t* observe, const char* description,
                                             int hint);
// Fills *out with the description (cut to 80) and its value, or
// "Unavailable".
void bv_observe_get_value(bv_observe_t* observe, const char* description, int hint,
                          bv_observe_data_t* out);
uint32_t bv_observe_count(bv_observe_t* observe);
// Empties entries (an array of bv_observe_data_t) and appends the entries
// in use.
void bv_observe_copy_data(bv_observe_t* observe, bv_array* entries);
// Drops every entry and every context with its functions; the dropped
// contexts no longer hold off destroy.
void bv_observe_clear(bv_observe_t* observe);
// Calls every function in attach and registration order and stores its
// value; the first error ends the update and is returned.
[[nodiscard]] error_stack* bv_observe_update(bv_observe_t* observe);
// One "%s = %s\n" line per entry.
void bv_observe_print(bv_observe_t* observe, o_stream* out);
// One "%s = %s" message per entry at level.
void bv_observe_log(bv_observe_t* observe, bv_log* log, int level);

// The observer observes the observed object: each attaches the other and
// the observer registers "Observe Attached" under the observed object. An
// observer observes at most one object ("Observe objects may only be
// observed by one observer"; both attachments are undone then).
[[nodiscard]] error_stack* bv_observe_link(bv_observe_t* observed, bv_observe_t* observer);
// Undoes a link (nothing when there is none); the copied values stay.
[[nodiscard]] error_stack* bv_observe_unlink(bv_observe_t* observed, bv_observe_t* observer);
