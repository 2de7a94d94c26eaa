// The engine's quarantine port backed by the foundation's quarantine
// manager (lib_brisvane_c/bv_quarantine.h): events are directories under
// the manager's base directory, attachments numbered files in them, within
// the manager's disk quota and event limit.
//
// Ownership: the manager is borrowed and must outlive the port and every
// event opened through it. Thread rule: as the manager's; one event is
// used by one thread at a time.
#pragma once

#include "revireraz/lib/bp_quarantine_port.h"

struct bv_quarantine;

namespace bp {

class QuarantineManagerPort final : public QuarantinePort {
 public:
  explicit QuarantineManagerPort(bv_quarantine* manager);

  // 50010 "Exceeded limit for creating quarantine events." past the limit.
  [[nodiscard]] error_stack* create_event(bv_log* log, const char* name, bv_quarantine_event** event) override;
  // 50007 when the bytes do not fit the quota; nothing is kept then.
  [[nodiscard]] error_stack* attach(bv_quarantine_event* event, bv_log* log, const char* description,
                                    const void* data, uint64_t size) override;
  // An event that captured nothing leaves no directory and reports 0 bytes.
  // Never fails.
  [[nodiscard]] error_stack* end_event(bv_quarantine_event* event, bv_log* log, uint64_t* bytes) override;

 private:
  bv_quarantine* manager_;
};

}  // namespace bp
