// Command-line object: the library's own argument syntax for its tools and
// servers. There are 36 one-character parameters, '0'-'9' and 'A'-'Z', each
// with a sign and a text value: "+X" turns X on, "-X" off, "=X" leaves the
// sign alone, and the rest of the argument is the value ("+M100M"). Words
// without a sign fill the parameters 0 to 9 in order.
//
// Signs are 'C' (off, shown '-'), 'Y' (on, shown '+') and 'g' (neutral,
// shown '='). A parameter is neutral when its sign is 'g' and its value is
// empty. Parameter names are passed as characters; misuse asserts.
#pragma once

#include <cstdint>

struct rope;

constexpr uint32_t CL_MAGIC1 = 0x1923573B;
constexpr uint32_t CL_MAGIC2 = 0xF7F26EBC;
constexpr int CL_PARAMETERS = 36;

struct comline {
  uint32_t magic1;
  char signs[CL_PARAMETERS];
  rope* values[CL_PARAMETERS];
  int32_t user_value;
  void* user_pointer;
  uint32_t magic2;
};

comline* cl_create();
void cl_destroy(comline* cl);
comline* cl_copy(const comline* cl);
void cl_check(const comline* cl);
void cl_clear(comline* cl);

// Parses text into the parameters. NULL on success; otherwise a new rope
// (rope_destroy) holding a copy of the line with carets under the faults and
// their messages, and every parameter is cleared. With os_flag the digits
// name the parameters one higher ("-0" is parameter 1) and 9 is refused.
rope* cl_par(comline* cl, const char* text, int32_t user_value, void* user_pointer, bool os_flag);

void cl_s_b(comline* cl, char name, char sign);
char cl_g_b(const comline* cl, char name);
void cl_set_value(comline* cl, char name, const char* text);
void cl_set(comline* cl, char name, char sign, const char* text);
// Sets the sign only when it is neutral, the value only when it is empty.
void cl_default(comline* cl, char name, char sign, const char* text);
const char* cl_get_value(const comline* cl, char name);
bool cl_value_is_empty(const comline* cl, char name);
bool cl_is(const comline* cl, char name);  // a neutral sign asserts
int cl_ihb(const comline* cl, char name, int neutral_default);
int32_t cl_user_value(const comline* cl);
void* cl_user_pointer(const comline* cl);

// New ropes: a readable listing of the non-neutral parameters, and the
// flag letters (digits of given values, 'X' on, 'x' off).
rope* cl_dump(const comline* cl);
rope* cl_flags(const comline* cl);
// Writes the parameters back as a command line into the empty rope out.
void cl_unp(const comline* cl, rope* out);

int cl_cti(char name);
char cl_itc(int index);
char cl_sign_char(char sign);
// Appends column - 1 spaces, "^\n", message and a newline (column is 1-based).
void errmess(rope* report, uint64_t column, const char* message);
