// A master journal for tests that records, in order, what session
// journals tell it and their entries (tests only).
#pragma once

#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_session_journal.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

namespace journaltest {

using Events = std::vector<std::string>;

// Tags are named by their first byte.
class RecordingEntry : public bp::JournalEntry {
 public:
  explicit RecordingEntry(Events* events) : events_(events) {}
  error_stack* open_blob(bv_log*, const bp_blob_tag* tag) override {
    if (fail_next) {
      fail_next = false;
      return errstack_create(BP_ERR_POOL_IO, "Journal write failed.");
    }
    events_->push_back("open blob " + Name(tag));
    return nullptr;
  }
  error_stack* open_clusters(bv_log*, const bv_array* numbers) override {
    std::string text = "open clusters";
    for (uint64_t i = 0; i < array_get_length(numbers); ++i)
      text += " " + std::to_string(*static_cast<uint32_t*>(bv_array_element(numbers, i)));
    events_->push_back(text);
    return nullptr;
  }
  void close_blob(const bp_blob_tag* tag) override { events_->push_back("close blob " + Name(tag)); }
  void close_cluster(uint32_t number) override { events_->push_back("close cluster " + std::to_string(number)); }
  error_stack* commit(bv_log*) override {
    events_->push_back("commit");
    return nullptr;
  }
  bool wants_commit() override { return full; }
  static std::string Name(const bp_blob_tag* tag) {
    return std::string(1, static_cast<char>(bp_blob_tag_get_bytes(tag)[0]));
  }
  bool full = false;
  bool fail_next = false;

 private:
  Events* events_;
};

// The next entry exists before it is handed out, so a test can set its
// flags before the journal takes it.
class RecordingMaster : public bp::MasterJournal {
 public:
  RecordingMaster() : entry(new RecordingEntry(&events)) {}
  ~RecordingMaster() override {
    if (!handed_out_) delete entry;
  }
  error_stack* add_entry(bv_log*, bp::JournalEntry** out) override {
    if (refuse) return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "No journal left.");
    if (entry == nullptr) entry = new RecordingEntry(&events);
    handed_out_ = true;
    *out = entry;
    events.push_back("add entry");
    return nullptr;
  }
  error_stack* remove_entry(bv_log*, bp::JournalEntry* e, bool keep) override {
    events.push_back(std::string("remove entry") + (keep ? " keep" : ""));
    delete e;
    entry = nullptr;
    handed_out_ = false;
    return nullptr;
  }
  Events events;
  RecordingEntry* entry = nullptr;
  bool refuse = false;

 private:
  bool handed_out_ = false;
};

}  // namespace journaltest
