// A crew: a few helper threads that run the pieces of one job together with
// the thread that hands it out, for work that splits into independent
// pieces (marking cut candidates over parts of a buffer, compressing
// several blocklets). The helpers sleep between jobs.
#pragma once

#include <cstdint>

struct bv_crew;

using bv_crew_piece = void (*)(void* argument, uint64_t index);

// A crew of `helpers` threads (names: `name` and a number; `name` of at
// most 12 letters, digits or underscores). Their signals are blocked, so
// that a process's signals reach its own threads. NULL when a thread cannot
// be made (none is left running then). Destroy with bv_crew_destroy.
bv_crew* bv_crew_create(uint32_t helpers, const char* name);
// Stops and joins the helpers; no job may be running.
void bv_crew_destroy(bv_crew* crew);
// Helpers plus the calling thread.
uint32_t bv_crew_width(const bv_crew* crew);
// Runs piece(argument, i) once for every i in [0, count), on the helpers
// and the calling thread in any order, and returns when every piece has
// run. One job at a time: the crew belongs to one thread (its owner's).
void bv_crew_run(bv_crew* crew, uint64_t count, bv_crew_piece piece, void* argument);
// bv_crew_run in two halves, for an owner with work of its own meanwhile:
// start hands the job to the helpers and returns at once; finish takes the
// pieces still left on the calling thread and returns when every piece has
// run. A started job must be finished before the next one or the crew's
// destruction. Without helpers every piece runs in finish.
void bv_crew_start(bv_crew* crew, uint64_t count, bv_crew_piece piece, void* argument);
void bv_crew_finish(bv_crew* crew);
