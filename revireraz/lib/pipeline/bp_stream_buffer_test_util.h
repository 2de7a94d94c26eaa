// The server's segment registry as the stream buffer tests fake it (tests
// only).
#pragma once

#include <map>
#include <string>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"

namespace streambuffertest {

// The server's registry: only names it handed out are mapped.
class FakeRegistry : public bp::SegmentRegistry {
 public:
  void hand_out(const std::string& name, void* address, uint64_t length) { known_[name] = {address, length}; }
  error_stack* map(bv_log*, const char* name, uint32_t kind, void** address, uint64_t* length,
                   uint32_t* mapped_kind) override {
    auto it = known_.find(name);
    if (it == known_.end())
      return errstack_create(8, "Shared memory segment %s was not created by this server.", name);
    ++references_[name];
    *address = it->second.first;
    *length = it->second.second;
    *mapped_kind = kind;
    return nullptr;
  }
  error_stack* release(bv_log*, const char* name) override {
    --references_[name];
    return nullptr;
  }
  int references(const std::string& name) { return references_[name]; }

 private:
  std::map<std::string, std::pair<void*, uint64_t>> known_;
  std::map<std::string, int> references_;
};

}  // namespace streambuffertest
