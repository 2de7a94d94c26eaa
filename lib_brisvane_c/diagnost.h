// Diagnostic counts of a long run (verification, repair, report) by
// severity, with a one-line summary, a compact text form that travels
// between processes, and an exit severity. A tuple belongs to its user.
#pragma once

#include <cstdint>

struct dg_tuple_t {
  uint64_t warnings;    // W
  uint64_t errors;      // E
  uint64_t severe;      // S
  uint64_t fatal;       // F
  uint64_t assertions;  // A
  uint64_t user1;       // X
  uint64_t user2;       // Y
  uint64_t user3;       // Z
};

// Room for the longest summary sentence and compact text.
constexpr int DG_TEXT_SIZE = 256;

dg_tuple_t* dg_create();
void dg_destroy(dg_tuple_t* t);
void dg_clear(dg_tuple_t* t);
void dg_copy(dg_tuple_t* dst, const dg_tuple_t* src);
void dg_add(dg_tuple_t* dst, const dg_tuple_t* src);
bool dg_equal(const dg_tuple_t* a, const dg_tuple_t* b);
// W + E + S + F + A.
uint64_t dg_problem_count(const dg_tuple_t* t);
// 5 (assertions) down to 1 (warnings), 0 when none of W..A is set.
int dg_severity(const dg_tuple_t* t);
// "SUCCESS: No diagnostics." or "There was 1 Error and 2 Warnings.".
char* dg_str(const dg_tuple_t* t, char* buffer);
// "(W1,E2,Z7)"; counts above 2^32-1 are an assertion.
char* dg_tup(const dg_tuple_t* t, char* buffer);
// Reads the compact form; false on bad text (counts read so far remain).
bool dg_parse(dg_tuple_t* t, const char* text);
