// Object-kind registry: maps the first magic word of a heap record (its
// kind key) to a kind name and an optional dump operation, so diagnostics
// can say what a stray block is. Process-wide, no allocation, no lock: it
// is written only during library initialisation and finalisation, which
// run on one thread, and read by the leak report on that thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Appends a description of the block to a 16 KiB assertion text.
using ot_dump_fn = void (*)(const void* block, char* text);

constexpr size_t OT_CAPACITY = 1024;

// Registers a kind; a key already present is counted and ignored.
void ot_add(uint32_t key, const char* name, ot_dump_fn dump);
size_t ot_count();
bool ot_is_empty();
size_t ot_duplicates();
// Name of the kind registered under key, or NULL.
const char* ot_name(uint32_t key);
// Appends the description of one block: its kind name (by its first 32-bit
// word, else its third for records that start with a dispatch pointer) and
// the kind's dump, or "ot_dmp: Unknown object: Block[0..3]=%u\n".
void ot_dmp_block(const void* block, size_t size, char* text);
// ot_dmp_block for each of count blocks.
void ot_dmp_blocks(const void* const* blocks, size_t count, char* text);
void ot_reset();
// Registers the foundation's kinds (library start-up).
void ot_register_foundation_kinds();
