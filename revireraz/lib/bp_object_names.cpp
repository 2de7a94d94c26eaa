/*
 * Expands the .def list into one constant array of magic and name pairs; registration walks it and
 * callers can read it, so both see the same order.
 */
#include "revireraz/lib/bp_object_names.h"

#include <iterator>

#include "lib_brisvane_c/objtable.h"

namespace {

constexpr bp_object_name kNames[] = {
#define BP_OBJECT_NAME(magic, name) {magic, name},
#include "revireraz/lib/bp_object_names.def"
#undef BP_OBJECT_NAME
};

}  // namespace

void bp_object_names_register() {
  for (const bp_object_name& entry : kNames) ot_add(entry.magic, entry.name, nullptr);
}

const bp_object_name* bp_object_names_table(size_t* count) {
  *count = std::size(kNames);
  return kNames;
}
