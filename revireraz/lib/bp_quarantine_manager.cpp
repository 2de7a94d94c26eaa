/*
 * Adapts the engine's quarantine port to the foundation's quarantine manager by passing each call
 * on to it. Only sizes and byte counts need work, because the port uses uint64_t where the manager
 * takes size_t and reports a signed count.
 */
#include "revireraz/lib/bp_quarantine_manager.h"

#include <cstddef>

#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"

namespace bp {

QuarantineManagerPort::QuarantineManagerPort(bv_quarantine* manager) : manager_(manager) {
  BV_ASSERT(manager != nullptr, "Quarantine is NULL.");
}

error_stack* QuarantineManagerPort::create_event(bv_log* log, const char* name, bv_quarantine_event** event) {
  return bv_quarantine_event_create(manager_, log, name, event);
}

error_stack* QuarantineManagerPort::attach(bv_quarantine_event* event, bv_log* log, const char* description,
                                           const void* data, uint64_t size) {
  // Matters where size_t is narrower than 64 bits: the cast below would cut the size and store
  // only part of the data.
  if (size > SIZE_MAX) return errstack_create(kErrNoSpace, "Quarantine attachment of %lu bytes is too large.",
                                              static_cast<unsigned long>(size));
  return bv_quarantine_attach(event, log, description, data, static_cast<size_t>(size));
}

error_stack* QuarantineManagerPort::end_event(bv_quarantine_event* event, bv_log* log, uint64_t* bytes) {
  int64_t kept = 0;
  bv_quarantine_event_destroy(event, log, &kept);
  // A count of zero or below is reported as 0, since a negative one would turn into a huge
  // unsigned number.
  if (bytes != nullptr) *bytes = kept > 0 ? static_cast<uint64_t>(kept) : 0;
  return nullptr;
}

}  // namespace bp
