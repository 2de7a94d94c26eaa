/*
 * Keeps BLOBs in a map by tag and hands out streams that read from it or build new entries for it.
 * A store stream gathers bytes privately, and only its finish moves them into the map, where later
 * retrieves and range appends find them. The streams reach the store through a raw pointer, so the
 * store must outlive them. One mutex that is not recursive guards the store's state, so a method
 * that holds it must not call another that locks. Opening a stream raises the open count, and the
 * stream lowers it once through stream_ended(), at finish, cancel or destruction.
 */
#include "tests/fakes/blob_stream_double.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "lib_brisvane_c/cryptmisc.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/wire/bp_store_flags.h"

namespace vvtest {
namespace {

class StringSource : public BlobSource {
 public:
  explicit StringSource(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_->size(); }
  void copy(uint64_t at, uint64_t n, void* out) const override { std::memcpy(out, bytes_->data() + at, n); }

 private:
  std::shared_ptr<const std::string> bytes_;
};

class Retrieve : public bp::RetrieveStream {
 public:
  Retrieve(MemoryBlobStore* store, std::shared_ptr<const BlobSource> bytes)
      : store_(store), bytes_(std::move(bytes)) {}
  ~Retrieve() override {
    // A retrieve dropped without finish still counts as ended; finished_ keeps the open count from
    // going down twice.
    if (!finished_) store_->stream_ended(false, false);
  }
  uint64_t length() override { return bytes_->size(); }
  uint64_t position() override { return position_; }
  bool at_end() override { return position_ >= bytes_->size(); }
  error_stack* seek(bv_log*, uint64_t position) override {
    // Positions past the end are accepted; at_end() then makes read give 0 bytes instead of
    // letting the subtraction there wrap.
    position_ = position;
    return nullptr;
  }
  error_stack* read(bv_log*, void* buffer, uint64_t length, uint64_t* got) override {
    *got = at_end() ? 0 : std::min<uint64_t>(length, bytes_->size() - position_);
    const auto [code, at] = store_->read_failure();
    // The failure hits a read that would take in the byte at the offset. With offset 100 and
    // position 64, a read of 36 bytes still works and one of 37 fails. A failed read copies
    // nothing and leaves the position as it was, and a read at the end gives 0 bytes without an
    // error.
    if (code != 0 && *got > 0 && position_ + *got > at) {
      *got = 0;
      return errstack_create(code, "The BLOB's data is damaged.");
    }
    if (*got > 0) bytes_->copy(position_, *got, buffer);
    store_->count_read(*got);
    position_ += *got;
    return nullptr;
  }
  bool incompressible(uint64_t offset, uint64_t length) override {
    // The whole range must lie below the limit: with a limit of 100, offset 60 and length 40
    // qualify, length 41 does not. An empty range never does.
    return length > 0 && offset + length <= store_->incompressible_below();
  }
  error_stack* finish(bv_log*) override {
    if (!finished_) store_->stream_ended(false, false);
    finished_ = true;
    return nullptr;
  }

 private:
  MemoryBlobStore* store_;
  std::shared_ptr<const BlobSource> bytes_;
  uint64_t position_ = 0;
  bool finished_ = false;
};

class Store : public bp::StoreStream {
 public:
  explicit Store(MemoryBlobStore* store) : store_(store) {}
  ~Store() override {
    // A store dropped without finish or cancel lowers the open count but adds to neither the
    // finished nor the cancelled count.
    if (!done_) store_->stream_ended(false, false);
  }
  error_stack* write(bv_log*, const void* data, uint64_t length) override {
    // Recorded before the injected failure is looked at, so a failed write shows in the events
    // although it changes no bytes.
    store_->record("write " + std::to_string(length));
    if (int32_t code = store_->take_write_failure()) return errstack_create(code, "The store could not take the data.");
    put(static_cast<const char*>(data), length);
    input_ += length;
    return nullptr;
  }
  error_stack* add_range(bv_log*, const uint8_t* source_tag, uint32_t width, bool allow_corrupt, uint64_t offset,
                         uint64_t length, uint64_t* appended, bool* corrupt) override {
    store_->record("range " + std::to_string(length));
    *appended = 0;
    *corrupt = false;
    const std::string tag(reinterpret_cast<const char*>(source_tag), width);
    // Checking and fetching take the lock separately; that works because no method removes a BLOB
    // from the map.
    if (!store_->has(tag)) return errstack_create(5, "BLOB is not in the revireraz.");
    const std::string source = store_->get(tag);
    *corrupt = store_->corrupt(tag);
    // The corrupt flag is already set for the caller when the append is refused.
    if (*corrupt && !allow_corrupt) return errstack_create(6, "The source BLOB is corrupt.");
    // A range past the source's end is cut short, not refused: 20 bytes from offset 90 of a
    // 100-byte BLOB append 10, and an offset at or past the end appends 0. Only write() adds to
    // input_, so ranges do not count as input bytes.
    if (offset < source.size()) {
      *appended = std::min<uint64_t>(length, source.size() - offset);
      put(source.data() + offset, *appended);
    }
    return nullptr;
  }
  error_stack* seek(bv_log*, uint64_t position) override {
    store_->record("seek " + std::to_string(position));
    // Moves only the position; a gap is filled with zeros when the next data arrives.
    position_ = position;
    return nullptr;
  }
  error_stack* flush(bv_log*) override { return nullptr; }
  error_stack* tag(bv_log*, uint8_t* out, uint32_t width) override {
    store_->record("tag");
    // The tag of the bytes gathered so far; the stream stays open and can take more.
    const std::string tag = store_->tag_of(bytes_);
    std::memcpy(out, tag.data(), std::min<size_t>(width, tag.size()));
    return nullptr;
  }
  error_stack* finish(bv_log* log, uint8_t* out, uint32_t width) override {
    store_->record("finish");
    // The length has to be saved before the move below, because operation_statistics() still
    // reports it afterwards.
    stored_ = bytes_.size();
    const std::string tag = store_->put(std::move(bytes_));
    std::memcpy(out, tag.data(), std::min<size_t>(width, tag.size()));
    done_ = true;
    // Comes after put(), so a test that sees no open streams can already find the BLOB.
    store_->stream_ended(false, true);
    (void)log;
    return nullptr;
  }
  error_stack* cancel(bv_log*) override {
    store_->record("cancel");
    done_ = true;
    store_->stream_ended(true, false);
    return nullptr;
  }
  error_stack* operation_statistics(bp_statistics_operation_t* out) override {
    if (store_->statistics_fail()) return errstack_create(10000, "The statistics are not available.");
    bp_statistics_operation_init(out);
    out->valid = 1;
    out->input_bytes = input_;
    const uint64_t length = done_ ? stored_ : bytes_.size();
    out->unique_before = length;
    // A made-up saving of one half, rounded down: 1000 bytes give 500 and 7 give 3.
    out->unique_after = length / 2;
    return nullptr;
  }
  bool is_done() override { return done_; }

 private:
  void put(const char* data, uint64_t length) {
    if (position_ == bytes_.size()) {
      bytes_.append(data, length);  // the usual case: no fill, then copy
    } else {
      // Grows the bytes only when the data ends past them. With 4 bytes held and position 10,
      // writing 3 makes 13 with zeros at 4 to 9; with 10 held and position 4, writing 3 replaces
      // bytes 4 to 6 and keeps the rest.
      if (bytes_.size() < position_ + length) bytes_.resize(position_ + length, '\0');
      std::memcpy(bytes_.data() + position_, data, length);
    }
    position_ += length;
  }
  MemoryBlobStore* store_;
  std::string bytes_;
  uint64_t position_ = 0;
  uint64_t input_ = 0;
  uint64_t stored_ = 0;  // the length, once the bytes went to the store
  bool done_ = false;
};

}  // namespace

void MemoryBlobStore::set_incompressible_below(uint64_t end) {
  std::lock_guard<std::mutex> hold(mutex_);
  incompressible_below_ = end;
}

uint64_t MemoryBlobStore::incompressible_below() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return incompressible_below_;
}

error_stack* MemoryBlobStore::open_retrieve(bv_log*, const uint8_t* tag, uint32_t width, uint32_t, bv_observe_t*,
                                            std::unique_ptr<bp::RetrieveStream>* out) {
  const std::string key(reinterpret_cast<const char*>(tag), width);
  std::shared_ptr<const BlobSource> bytes;
  std::function<std::shared_ptr<const BlobSource>(const std::string&)> fallback;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = blobs_.find(key);
    // The retrieve shares ownership of the bytes, so replacing the BLOB under this tag later does
    // not disturb a read in progress.
    if (it != blobs_.end()) bytes = std::make_shared<StringSource>(it->second.first);  // shared, not copied
    fallback = fallback_;
  }
  // Called on a copy and without the lock, so the fallback may itself use this store without a
  // deadlock.
  if (bytes == nullptr && fallback) bytes = fallback(key);
  if (bytes == nullptr) return errstack_create(5, "BLOB is not in the revireraz.");
  std::lock_guard<std::mutex> hold(mutex_);
  ++open_;
  *out = std::make_unique<Retrieve>(this, std::move(bytes));
  return nullptr;
}

void MemoryBlobStore::set_fallback(std::function<std::shared_ptr<const BlobSource>(const std::string& tag)> fallback) {
  std::lock_guard<std::mutex> hold(mutex_);
  fallback_ = std::move(fallback);
}

std::shared_ptr<const BlobSource> blob_source_of(std::string bytes) {
  return std::make_shared<StringSource>(std::make_shared<const std::string>(std::move(bytes)));
}

error_stack* MemoryBlobStore::create_store(bv_log*, const bp_store_options& options, const bp_store_flags& flags,
                                           bv_observe_t*, std::unique_ptr<bp::StoreStream>* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Kept even when the create fails below; a failed create leaves no event and no open stream.
  options_ = options;
  flags_ = flags;
  if (create_failure_ != 0) {
    const int32_t code = create_failure_;
    // The failure is used up here, so the create after it succeeds.
    create_failure_ = 0;
    return errstack_create(code, "The store could not be created.");
  }
  events_.push_back("create");
  ++open_;
  *out = std::make_unique<Store>(this);
  return nullptr;
}

std::string MemoryBlobStore::tag_of(const std::string& bytes) const {
  uint8_t digest[32];
  bv_sha256_repeat(bytes.data(), bytes.size(), 1, digest);
  // The digest has 32 bytes, so the tag width must not exceed 32.
  return std::string(reinterpret_cast<const char*>(digest), tag_width_);
}

std::string MemoryBlobStore::put(std::string bytes, bool corrupt) {
  // Must come before the move below empties bytes. Storing equal bytes again replaces the entry,
  // including its corrupt flag.
  const std::string tag = tag_of(bytes);
  std::lock_guard<std::mutex> hold(mutex_);
  blobs_[tag] = {std::make_shared<const std::string>(std::move(bytes)), corrupt};
  return tag;
}

void MemoryBlobStore::put_as(const std::string& tag, std::string bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Not marked corrupt, so range appends take this BLOB without allow_corrupt.
  blobs_[tag] = {std::make_shared<const std::string>(std::move(bytes)), false};
}

bool MemoryBlobStore::has(const std::string& tag) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return blobs_.count(tag) != 0;
}

std::string MemoryBlobStore::get(const std::string& tag) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = blobs_.find(tag);
  // An unknown tag and an empty BLOB both give an empty string; has() tells them apart.
  return it == blobs_.end() ? std::string() : *it->second.first;
}

bool MemoryBlobStore::corrupt(const std::string& tag) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = blobs_.find(tag);
  return it != blobs_.end() && it->second.second;
}

size_t MemoryBlobStore::blob_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return blobs_.size();
}

std::vector<std::string> MemoryBlobStore::events() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

void MemoryBlobStore::clear_events() {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.clear();
}

bp_store_options MemoryBlobStore::last_options() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return options_;
}

bp_store_flags MemoryBlobStore::last_flags() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return flags_;
}

int MemoryBlobStore::cancelled() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return cancelled_;
}

int MemoryBlobStore::finished() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return finished_;
}

int MemoryBlobStore::open_streams() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return open_;
}

bool MemoryBlobStore::wait_streams_ended() const {
  // 500 waits of 10 ms make up the 5 s. The lock is held only inside open_streams(), so streams
  // can end between the polls.
  for (int i = 0; i < 500 && open_streams() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return open_streams() == 0;
}

void MemoryBlobStore::fail_next_write(int32_t code) {
  std::lock_guard<std::mutex> hold(mutex_);
  write_failure_ = code;
}

void MemoryBlobStore::fail_statistics(bool fail) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Stays in force until it is set back to false, unlike the write and create failures, which are
  // used up once.
  statistics_failure_ = fail;
}

void MemoryBlobStore::fail_next_create(int32_t code) {
  std::lock_guard<std::mutex> hold(mutex_);
  create_failure_ = code;
}

void MemoryBlobStore::fail_reads_from(uint64_t offset, int32_t code) {
  std::lock_guard<std::mutex> hold(mutex_);
  read_failure_ = code;
  read_failure_at_ = offset;
}

std::pair<int32_t, uint64_t> MemoryBlobStore::read_failure() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Code and offset are taken under one lock, so a reader never pairs a new code with an old
  // offset.
  return {read_failure_, read_failure_at_};
}

uint64_t MemoryBlobStore::bytes_read() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return bytes_read_;
}

void MemoryBlobStore::count_read(uint64_t n) {
  std::lock_guard<std::mutex> hold(mutex_);
  bytes_read_ += n;
}

void MemoryBlobStore::record(const std::string& event) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back(event);
}

void MemoryBlobStore::stream_ended(bool cancelled, bool finished) {
  std::lock_guard<std::mutex> hold(mutex_);
  --open_;
  if (cancelled) ++cancelled_;
  if (finished) ++finished_;
}

int32_t MemoryBlobStore::take_write_failure() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Reading and clearing under one lock gives the failure to exactly one write, even when several
  // stores write at once.
  const int32_t code = write_failure_;
  write_failure_ = 0;
  return code;
}

bool MemoryBlobStore::statistics_fail() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return statistics_failure_;
}

}  // namespace vvtest
