// Test helper: the result of an interface call together with the text it
// handed back (freed here), comparable and printable in expectations.
#pragma once

#include <ostream>
#include <string>

#include "revireraz/api/bfst2.h"

namespace bfst2test {

struct Outcome {
  bfst2_error_t code;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.code << " \"" << o.text << "\"";
}

// Runs f(&text) and takes the text.
template <class F>
Outcome call(F f) {
  char* text = nullptr;
  bfst2_error_t code = f(&text);
  Outcome o{code, text ? text : ""};
  if (text) bfst2_free(text);
  return o;
}

}  // namespace bfst2test
