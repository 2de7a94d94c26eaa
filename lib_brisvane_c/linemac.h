// Line macros: 36 one-character macros named '0'-'9' and 'A'-'Z' whose
// texts replace "$" and the name in a line; "$$" is a dollar, "$.", "$/"
// and "$]" a slash, "$[" the current directory "./". A table is owned by
// its creator and not locked.
#pragma once

struct rope;

struct linemac;

linemac* lm_create();
linemac* lm_copy(const linemac* lm);
void lm_clear(linemac* lm);
void lm_destroy(linemac* lm);
void lm_check(const linemac* lm);
bool lm_is_name(char c);
// Index 0-35 of a macro name; another character asserts.
int lm_chin(char c);
void lm_define(linemac* lm, char name, const char* text);
// The macro's text (owned by the table).
const char* lm_get(const linemac* lm, char name);
// Writes the expansion of text into the empty rope out: 0 on success, 1 for
// a bad "$" sequence (out is then emptied).
int lm_sub(const linemac* lm, const char* text, rope* out);
// Expands r in place; on failure r is unchanged. Returns lm_sub's result.
int lm_expand(const linemac* lm, rope* r);
