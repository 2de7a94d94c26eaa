// The engine's record kinds in the foundation's object-kind registry, so a
// leak report or a dump can name a stray engine block by its first magic
// word.
//
// bp_object_names_register runs once at library start-up, on the
// initialising thread, before any engine record exists; the registry itself
// is neither locked nor allocating. No dump function is registered for any
// engine kind.
#pragma once

#include <cstddef>
#include <cstdint>

struct bp_object_name {
  uint32_t magic;
  const char* name;
};

// Registers every kind of the table, in table order. A magic already in the
// registry is not added again (the registry counts it as a duplicate).
void bp_object_names_register();

// The table in registration order; *count receives its length.
const bp_object_name* bp_object_names_table(size_t* count);
