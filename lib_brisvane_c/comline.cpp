/*
 * Parses a command line into 36 parameters, each a sign and a rope, and turns them back into text.
 * cl_par clears the object, then walks the line one argument at a time, storing values and
 * collecting messages with carets in a report; a single fault clears all the parameters again. The
 * accessors turn a name into an array index with cl_cti. Magic numbers in the first and last field
 * are set by cl_create and zeroed by cl_destroy, and cl_check tests them before a call touches the
 * parameters.
 */
#include "lib_brisvane_c/comline.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr const char* kSrc = "lib_brisvane_c/comline";
#define CL_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)

bool is_sign(char s) { return s == 'C' || s == 'Y' || s == 'g'; }

// Both halves count: after "=X5" the sign is still 'g', but the value makes the parameter
// non-neutral.
bool is_neutral(const comline* cl, int i) { return cl->signs[i] == 'g' && rope_is_empty(cl->values[i]); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Empties the ropes but keeps them, so the object stays usable. It also resets the user value and
// pointer, so callers that want those have to set them afterwards.
void clear_fields(comline* cl) {
  for (int i = 0; i < CL_PARAMETERS; i++) {
    cl->signs[i] = 'g';
    rope_clear(cl->values[i]);
  }
  cl->user_value = 0;
  cl->user_pointer = nullptr;
}

// Replaces the bytes outside 32..126 by '?' in the report; when there were
// any, adds the caret line and the message and answers true.
bool mark_non_printable(rope* report) {
  char* data = rope_data(report);
  uint64_t length = rope_length(report);
  uint64_t count = 0;
  uint64_t last = 0;
  for (uint64_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 32 || c > 126) {
      count++;
      last = i;
    }
  }
  // The carets need to know which bytes were replaced, so mark them first.
  rope* carets = rope_create_from_text("");
  // Stops at the last bad byte, so no spaces trail behind the final caret. For 'a', tab, 'b' the
  // last index is 1: the report becomes "a?b" and the carets are one space and '^'.
  for (uint64_t i = 0; count > 0 && i <= last; i++) {
    unsigned char c = static_cast<unsigned char>(rope_data(report)[i]);
    bool bad = c < 32 || c > 126;
    if (bad) rope_data(report)[i] = '?';
    rope_append_char(carets, bad ? '^' : ' ');
  }
  // Added even when nothing was marked, so that the carets from errmess start on the line below
  // the copied command line.
  rope_append_char(report, '\n');
  if (count > 0) {
    rope_append_rope(report, carets);
    rope_append_text(report, "\nNon-printable character");
    if (count > 1) rope_append_char(report, 's');
    rope_append_text(report, " in command line.\n");
  }
  rope_destroy(carets);
  return count > 0;
}

}  // namespace

void cl_check(const comline* cl) {
  if (cl == nullptr) CL_FAIL("p_cl==NULL!");
  if (cl->magic1 != CL_MAGIC1) CL_FAIL("Magic1 failed!");
  if (cl->magic2 != CL_MAGIC2) CL_FAIL("Magic2 failed!");
}

comline* cl_create() {
  comline* cl = new comline{};
  cl->magic1 = CL_MAGIC1;
  // Each slot gets its own rope here and keeps it until cl_destroy, which is why the other
  // functions do not test for null.
  for (int i = 0; i < CL_PARAMETERS; i++) {
    cl->signs[i] = 'g';
    cl->values[i] = rope_create_from_text("");
  }
  cl->magic2 = CL_MAGIC2;
  return cl;
}

// Frees the ropes and the object. What user_pointer points to stays with the caller.
void cl_destroy(comline* cl) {
  cl_check(cl);
  for (int i = 0; i < CL_PARAMETERS; i++) {
    rope_destroy(cl->values[i]);
    cl->values[i] = nullptr;
  }
  cl->magic1 = 0;
  cl->magic2 = 0;
  cl->user_value = 0;
  cl->user_pointer = nullptr;
  delete cl;
}

// The values are copied into ropes of the new object, but user_pointer is copied as it is, so both
// objects then refer to the same data.
comline* cl_copy(const comline* cl) {
  cl_check(cl);
  comline* copy = cl_create();
  for (int i = 0; i < CL_PARAMETERS; i++) {
    copy->signs[i] = cl->signs[i];
    rope_set_rope(copy->values[i], cl->values[i]);
  }
  copy->user_value = cl->user_value;
  copy->user_pointer = cl->user_pointer;
  return copy;
}

void cl_clear(comline* cl) {
  cl_check(cl);
  clear_fields(cl);
}

// Digits give 0 to 9 and capitals 10 to 35, so 'M' gives 12 + 10 = 22. Small letters assert;
// cl_par converts them before it calls this.
int cl_cti(char name) {
  if (is_digit(name)) return name - '0';
  if (is_upper(name)) return name - 'A' + 10;
  CL_FAIL("comline.cl_cti: Bad parameter name argument!");
  return 0;
}

char cl_itc(int index) {
  if (index < 0 || index >= CL_PARAMETERS) {
    CL_FAIL("Argument is out of range.");
    return '0';
  }
  return index < 10 ? static_cast<char>('0' + index) : static_cast<char>('A' + index - 10);
}

char cl_sign_char(char sign) {
  switch (sign) {
    case 'C': return '-';
    case 'Y': return '+';
    case 'g': return '=';
    default: CL_FAIL("Bad sign."); return '?';
  }
}

void errmess(rope* report, uint64_t column, const char* message) {
  if (column == 0) {
    CL_FAIL("errmess: Position argument is zero.");
    return;
  }
  // Starts at 1 because columns do: a fault at text index 2 is passed as column 3 and gets two
  // spaces before its caret.
  for (uint64_t i = 1; i < column; i++) rope_append_char(report, ' ');
  rope_append_text(report, "^\n");
  rope_append_text(report, message);
  rope_append_char(report, '\n');
}

rope* cl_par(comline* cl, const char* text, int32_t user_value, void* user_pointer, bool os_flag) {
  cl_check(cl);
  rope* report = rope_create_from_text(text);
  clear_fields(cl);
  // Set after clear_fields, which would wipe them. They are kept even when parsing fails.
  cl->user_value = user_value;
  cl->user_pointer = user_pointer;
  if (mark_non_printable(report)) return report;

  const uint64_t length = strlen(text);
  bool failed = false;
  int unnamed = 0;
  uint64_t pos = 0;
  // An argument that follows a closing quote without a space is still read.
  while (pos < length) {
    if (text[pos] == ' ') {
      pos++;
      continue;
    }
    // Points at the opening quote when there is one, while start lies behind it.
    const uint64_t arg_column = pos + 1;
    uint64_t start;  // index of the argument's first character
    uint64_t end;    // one past its last character
    bool quoted = text[pos] == '"';
    // Quotes go around the whole argument, sign and name included. A quote further inside an
    // unquoted argument is an ordinary character, so +M"a b" is split at the space.
    if (quoted) {
      start = pos + 1;
      const char* close = strchr(text + start, '"');
      if (close == nullptr) {
        // The caret goes one past the end of the line, where the quote is missing. Without it the
        // end of the argument is unknown, so parsing stops.
        errmess(report, length + 1, "Missing closing double quote.");
        failed = true;
        break;
      }
      end = static_cast<uint64_t>(close - text);
      pos = end + 1;
    } else {
      start = pos;
      end = start;
      while (end < length && text[end] != ' ') end++;
      pos = end;
    }

    // An empty argument, "", has no first character and falls through to the unnamed ones, where
    // it uses up a place without setting a value.
    char first = start < end ? text[start] : '\0';
    if (first == '-' || first == '+' || first == '=') {
      const uint64_t name_at = start + 1;
      char name = name_at < end ? to_upper(text[name_at]) : '\0';
      if (name == '-') {
        // "--word" is ignored.
      } else if (!is_digit(name) && !is_upper(name)) {
        errmess(report, name_at + 1, "Argument name character expected.");
        failed = true;
      } else if (os_flag && name == '9') {
        errmess(report, name_at + 1, "Arguments -9 and +9 can't be specified on the OS command line.");
        failed = true;
      } else {
        // Moves '0' to '8' up to '1' to '9'. A '9' would become ':', which is no parameter name,
        // so it is refused above. Unnamed words are not moved and still start at parameter 0.
        if (os_flag && is_digit(name)) name++;
        int index = cl_cti(name);
        // With '=' the sign stays as an earlier argument left it: "+M =M5" gives M on with the
        // value 5.
        if (first != '=') cl->signs[index] = first == '-' ? 'C' : 'Y';
        // For "+M100M" name_at is 1 and end is 6, so 4 bytes from index 2 are stored, "100M". An
        // argument without a value keeps the earlier one: "+M100 -M" ends as off, with 100.
        if (end > name_at + 1) rope_set_bytes(cl->values[index], text + name_at + 1, end - name_at - 1);
      }
    } else {
      if (unnamed == 10) {
        errmess(report, arg_column, "Too many unnamed arguments (max is 10).");
        failed = true;
        break;
      }
      if (end > start) rope_set_bytes(cl->values[unnamed], text + start, end - start);
      unnamed++;
    }

    // Only a quoted argument can get here, as an unquoted one runs up to a space or the end. In
    // "a"b the caret is under column 4, and b is then parsed on its own.
    if (quoted && pos < length && text[pos] != ' ') {
      errmess(report, pos + 1, "Arguments must be separated by one or more spaces.");
      failed = true;
    }
  }

  // Most faults let the loop go on, so one report can list several of them. The parameters stored
  // along the way are dropped.
  if (failed) {
    clear_fields(cl);
    cl->user_value = user_value;
    cl->user_pointer = user_pointer;
    return report;
  }
  rope_destroy(report);
  return nullptr;
}

void cl_s_b(comline* cl, char name, char sign) {
  cl_check(cl);
  int index = cl_cti(name);
  if (!is_sign(sign)) {
    CL_FAIL("cl_s_b: Sign argument has bad value.");
    return;
  }
  cl->signs[index] = sign;
}

char cl_g_b(const comline* cl, char name) {
  cl_check(cl);
  char sign = cl->signs[cl_cti(name)];
  if (!is_sign(sign)) CL_FAIL("cl_g_b: About to return bad value.");
  return sign;
}

void cl_set_value(comline* cl, char name, const char* text) {
  cl_check(cl);
  rope_set_text(cl->values[cl_cti(name)], text);
}

void cl_set(comline* cl, char name, char sign, const char* text) {
  cl_s_b(cl, name, sign);
  cl_set_value(cl, name, text);
}

// Sign and value are filled in separately: after "-M", a default of 'Y' and "100" leaves M off but
// gives it the value 100.
void cl_default(comline* cl, char name, char sign, const char* text) {
  cl_check(cl);
  int index = cl_cti(name);
  if (cl->signs[index] == 'g') cl_s_b(cl, name, sign);
  if (rope_is_empty(cl->values[index])) rope_set_text(cl->values[index], text);
}

// The text belongs to the parameter's rope, so the caller must not free it or use it after
// cl_destroy.
const char* cl_get_value(const comline* cl, char name) {
  cl_check(cl);
  return rope_data_const(cl->values[cl_cti(name)]);
}

bool cl_value_is_empty(const comline* cl, char name) {
  cl_check(cl);
  return rope_is_empty(cl->values[cl_cti(name)]);
}

bool cl_is(const comline* cl, char name) {
  char sign = cl_g_b(cl, name);
  if (sign == 'g') CL_FAIL("cl_is: Parameter has unspecified value.");
  return sign == 'Y';
}

// For parameters that may be left out: a neutral sign gives the caller's default, where cl_is
// would assert.
int cl_ihb(const comline* cl, char name, int neutral_default) {
  switch (cl_g_b(cl, name)) {
    case 'C': return 0;
    case 'Y': return 1;
    default: return neutral_default;
  }
}

int32_t cl_user_value(const comline* cl) {
  cl_check(cl);
  return cl->user_value;
}

void* cl_user_pointer(const comline* cl) {
  cl_check(cl);
  return cl->user_pointer;
}

rope* cl_dump(const comline* cl) {
  cl_check(cl);
  rope* out = rope_create_from_text("--<Start of command line parameters dump>--\n");
  rope_append_text(out, "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n");
  for (int i = 0; i < CL_PARAMETERS; i++) {
    if (is_neutral(cl, i)) continue;
    rope_append_printf(out, "   %c%c: \"%s\"\n", cl_sign_char(cl->signs[i]), cl_itc(i), rope_data_const(cl->values[i]));
  }
  rope_append_text(out, "--<End of command line parameters dump>--\n");
  return out;
}

// Digits are listed by value and letters by sign. A value in 0 with "+M" and "-T" gives "0Mt",
// while "=M5" adds nothing, as its sign is neutral.
rope* cl_flags(const comline* cl) {
  cl_check(cl);
  rope* out = rope_create_from_text("");
  for (int i = 0; i < 10; i++)
    if (!rope_is_empty(cl->values[i])) rope_append_char(out, cl_itc(i));
  for (int i = 10; i < CL_PARAMETERS; i++) {
    if (cl->signs[i] == 'Y') rope_append_char(out, cl_itc(i));
    if (cl->signs[i] == 'C') rope_append_char(out, static_cast<char>(cl_itc(i) - 'A' + 'a'));
  }
  return out;
}

void cl_unp(const comline* cl, rope* out) {
  cl_check(cl);
  if (!rope_is_empty(out)) {
    CL_FAIL("cl_unp: Argument rope is non-empty.");
    return;
  }
  bool first = true;
  for (int i = 0; i < CL_PARAMETERS; i++) {
    if (is_neutral(cl, i)) continue;
    const char* value = rope_data_const(cl->values[i]);
    bool space = strchr(value, ' ') != nullptr;
    // cl_par ends a quoted argument at the next quote and knows no escape, so a value with both
    // characters could not be read back.
    if (space && strchr(value, '"') != nullptr) {
      CL_FAIL("cl_unp: Parameter string contains both ' ' and '\"'.");
      return;
    }
    if (!first) rope_append_char(out, ' ');
    first = false;
    // The quote goes before the sign, as cl_par expects: M on with the value a b is written as
    // "+Ma b", quotes included. An unnamed word comes back with its name, such as =0word.
    if (space) rope_append_char(out, '"');
    rope_append_printf(out, "%c%c%s", cl_sign_char(cl->signs[i]), cl_itc(i), value);
    if (space) rope_append_char(out, '"');
  }
}
