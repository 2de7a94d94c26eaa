/*
 * Supplies the parts of quarantine capture that need nothing but attach: moving a file into an
 * event, and attaching a pool's settings, states and statistics. Both stop at the first error and
 * hand it to the caller, leaving the event open.
 */
#include "revireraz/lib/bp_quarantine_port.h"

#include <vector>

#include "lib_brisvane_c/filetype.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"

namespace bp {

error_stack* QuarantinePort::move_file(bv_quarantine_event* event, bv_log* log, const char* description,
                                       const char* path) {
  rope* bytes = rope_create_from_text(nullptr);
  error_stack* e = bp_wrapper_file_load_rope(nullptr, log, true, path, 0, bytes);
  // The rope can be destroyed right after this call, because attach copies the bytes into the
  // event.
  if (e == nullptr) e = attach(event, log, description, rope_data_const(bytes), rope_length(bytes));
  rope_destroy(bytes);
  // Deleting comes last and only after a successful attach, so a failed load or attach leaves the
  // file as the remaining copy.
  if (e == nullptr) e = bp_wrapper_delete(nullptr, log, true, path, FT_FILE);
  return e;
}

}  // namespace bp

error_stack* bp_quarantine_attach_pool_state(bp::QuarantinePort* quarantine, bv_quarantine_event* event,
                                             bv_log* log, const bp_settings_t* settings, bp_states* states,
                                             bp_statistics_t* stats) {
  std::vector<uint8_t> bytes = bp_settings_serialize_values(settings);
  error_stack* e = quarantine->attach(event, log, "serialized settings", bytes.data(), bytes.size());
  // Null states are skipped, as null statistics are; the settings are needed in every case. What
  // was attached before a failure stays in the event.
  if (e == nullptr && states != nullptr) e = bp_states_quarantine_attach(states, quarantine, event, log);
  if (e == nullptr && stats != nullptr) {
    std::vector<uint8_t> statistics = bp_statistics_image(stats);
    e = quarantine->attach(event, log, "serialized statistics", statistics.data(), statistics.size());
  }
  return e;
}
