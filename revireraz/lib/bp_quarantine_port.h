// The engine's road to forensic capture: a quarantine event is opened with a
// name, data buffers are attached to it, and it is ended. The pool's
// quarantine manager stands behind this interface; engine parts that capture
// evidence (the cluster cache, the pool states) take it by pointer and never
// see the manager itself.
//
// Thread rule: one event is used by one thread at a time; different events
// may be used concurrently. Every function returns NULL on success or an
// error stack the caller owns.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;

namespace bp {

class QuarantinePort {
 public:
  virtual ~QuarantinePort() = default;
  // Opens an event named name; *event is set only on success.
  [[nodiscard]] virtual error_stack* create_event(bv_log* log, const char* name, bv_quarantine_event** event) = 0;
  // Copies size bytes of data into the event under the description.
  [[nodiscard]] virtual error_stack* attach(bv_quarantine_event* event, bv_log* log, const char* description,
                                            const void* data, uint64_t size) = 0;
  // Ends the event (it is gone in every case); *bytes (optional) receives the
  // bytes the event keeps on disk.
  [[nodiscard]] virtual error_stack* end_event(bv_quarantine_event* event, bv_log* log, uint64_t* bytes) = 0;
  // Moves the file at path into the event under the description: on
  // success the file is gone from path. The default copies the file's bytes
  // in with attach and then deletes it; a manager that keeps events on the
  // same file system renames it instead. On failure the file stays.
  [[nodiscard]] virtual error_stack* move_file(bv_quarantine_event* event, bv_log* log, const char* description,
                                               const char* path);
};

}  // namespace bp

// Attaches the pool's state to an event: "serialized settings", the
// persistent states and "serialized statistics" (stats may be NULL: then
// no statistics).
[[nodiscard]] error_stack* bp_quarantine_attach_pool_state(bp::QuarantinePort* quarantine,
                                                           bv_quarantine_event* event, bv_log* log,
                                                           const bp_settings_t* settings, bp_states* states,
                                                           bp_statistics_t* stats);
