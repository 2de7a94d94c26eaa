#include "tests/fakes/cluster_fakes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/bv_range_list.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/cluster/bp_cluster.h"

namespace vvtest {

void ClusterTestInit() {
  static const bool started = [] {
    if (!bv_library_initialise()) std::abort();
    return true;
  }();
  (void)started;
}

bp_settings_t* TinySettings() {
  bp_settings_t* s = bp_settings_create();
  bp_settings_set_int(s, 2, 64);     // MinimumBlockletLength
  bp_settings_set_int(s, 3, 128);    // MeanBlockletLength
  bp_settings_set_int(s, 4, 192);    // MaximumBlockletLength
  bp_settings_set_int(s, 5, 0);      // CompressionFunction
  bp_settings_set_int(s, 6, 0);      // HashFunction: md5
  bp_settings_set_int(s, 23, 1024);  // ClusterBodySize
  bp_settings_set_int(s, 32, 1024);  // RetrieveMaxGapSize: at most a body
  bp_settings_set_int(s, 53, 512);   // OptimumBlockTransferSize
  bp_settings_set_int(s, 89, 128);   // MinimumFilterBlockletLength: at most the maximum
  bp_settings_set_int(s, 135, 512);  // ClusterHeaderRoundUpSize_
  return s;
}

LogCapture::LogCapture() {
  ClusterTestInit();
  log_ = log_create(nullptr, "cluster-test", nullptr);
  log_set_callback(log_, Collect, this);
}

LogCapture::~LogCapture() { log_destroy(log_); }

void LogCapture::Collect(void* user, int level, const char*, const char*, const char*, const char*, unsigned,
                         const char* message) {
  auto* self = static_cast<LogCapture*>(user);
  std::lock_guard<std::mutex> hold(self->mutex_);
  self->messages_.emplace_back(level, message);
}

std::vector<std::string> LogCapture::messages(int level) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out;
  for (const auto& m : messages_)
    if (level < 0 || m.first == level) out.push_back(m.second);
  return out;
}

size_t LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t n = 0;
  for (const auto& m : messages_) n += m.second.find(text) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  messages_.clear();
}

bp_cluster* FakeClusterPool::get(uint32_t number, bool fresh) {
  ++outstanding_;
  ++gets;
  return bp_cluster_create(number, fresh, settings_, states_);
}

void FakeClusterPool::put(bp_cluster* cluster) {
  --outstanding_;
  bp_cluster_destroy(cluster);
}

error_stack* MemoryClusterQueue::read_header(bv_log*, uint32_t number, bp_cluster** out) {
  *out = nullptr;
  std::function<void(uint32_t)> hook;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    hook = on_read_header_;
  }
  if (hook) hook(number);
  ++header_reads;
  Bytes record;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = records_.find(number);
    if (it == records_.end()) return errstack_create(6, "Cluster %u has no header in the header log.", number);
    record = it->second;
  }
  const char* failed = nullptr;
  if (bp_cluster_header_record_check(settings_, states_, nullptr, record.data(), &failed) != number)
    return errstack_create(6, "Header record of cluster %u is damaged (%s).", number, failed ? failed : "number");
  bp_cluster* cluster = pool_->get(number, false);
  if (error_stack* e = bp_cluster_load_header(cluster, record.data())) {
    pool_->put(cluster);
    return e;
  }
  *out = cluster;
  return nullptr;
}

error_stack* MemoryClusterQueue::read_body(bv_log* log, bp_cluster* cluster, bp_cluster_body* body) {
  ++body_reads;
  Bytes bytes;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = bodies_.find(bp_cluster_get_number(cluster));
    if (it != bodies_.end()) bytes = it->second;
  }
  return bp_cluster_body_set(nullptr, log, "5EAD0001", body, bytes.data(), bytes.size());
}

bool MemoryClusterQueue::Refuse() {
  int left = refuse_writes_.load();
  while (left > 0) {
    if (refuse_writes_.compare_exchange_weak(left, left - 1)) {
      ++refused;
      return true;
    }
  }
  return false;
}

error_stack* MemoryClusterQueue::write_header(bv_log*, bp_cluster* cluster) {
  if (Refuse()) return errstack_create(10007, "The header write was refused.");
  ++header_writes;
  Bytes record = SerialiseRecord(cluster);
  std::lock_guard<std::mutex> hold(mutex_);
  records_[bp_cluster_get_number(cluster)] = std::move(record);
  return nullptr;
}

error_stack* MemoryClusterQueue::write_body(bv_log*, bp_cluster* cluster, bp_cluster_body* body, bool, bool) {
  if (Refuse()) return errstack_create(10007, "The body write was refused.");
  ++body_writes;
  const uint8_t* data = bp_cluster_body_get_data(body);
  Bytes bytes(data, data + bp_cluster_body_get_size(body));
  bp_cluster_body_destroy(body);
  std::lock_guard<std::mutex> hold(mutex_);
  bodies_[bp_cluster_get_number(cluster)] = std::move(bytes);
  return nullptr;
}

error_stack* MemoryClusterQueue::shrink_allocate_body(bv_log*, uint32_t) {
  ++shrink_allocates;
  return nullptr;
}

error_stack* MemoryClusterQueue::delete_temporary_body(bv_log*, uint32_t) {
  ++temporary_deletes;
  return nullptr;
}

error_stack* MemoryClusterQueue::flush_cluster(uint32_t) {
  ++flushes;
  return nullptr;
}

bool MemoryClusterQueue::has_pending(uint32_t number) {
  std::lock_guard<std::mutex> hold(mutex_);
  return pending_.count(number) != 0;
}

error_stack* MemoryClusterQueue::read_body_range(bv_log*, uint32_t number, uint64_t offset, uint64_t length,
                                                 void* buffer, uint64_t* read) {
  ++range_reads;
  std::lock_guard<std::mutex> hold(mutex_);
  auto* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0xFE, length);
  *read = 0;
  auto it = bodies_.find(number);
  if (it == bodies_.end() || offset >= it->second.size()) return nullptr;
  *read = std::min<uint64_t>(length, it->second.size() - offset);
  std::memcpy(out, it->second.data() + offset, *read);
  return nullptr;
}

error_stack* MemoryClusterQueue::truncate_body(bv_log*, bp_cluster* cluster) {
  ++truncates;
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = bodies_.find(bp_cluster_get_number(cluster));
  uint64_t length = bp_cluster_get_body_length(cluster);
  if (it != bodies_.end() && it->second.size() > length) it->second.resize(length);
  return nullptr;
}

void MemoryClusterQueue::PutRecord(uint32_t number, Bytes record) {
  std::lock_guard<std::mutex> hold(mutex_);
  records_[number] = std::move(record);
}

void MemoryClusterQueue::PutBody(uint32_t number, Bytes body) {
  std::lock_guard<std::mutex> hold(mutex_);
  bodies_[number] = std::move(body);
}

bool MemoryClusterQueue::HasRecord(uint32_t number) {
  std::lock_guard<std::mutex> hold(mutex_);
  return records_.count(number) != 0;
}

Bytes MemoryClusterQueue::Record(uint32_t number) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = records_.find(number);
  return it == records_.end() ? Bytes() : it->second;
}

Bytes MemoryClusterQueue::Body(uint32_t number) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = bodies_.find(number);
  return it == bodies_.end() ? Bytes() : it->second;
}

void MemoryClusterQueue::SetPending(uint32_t number, bool pending) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (pending)
    pending_.insert(number);
  else
    pending_.erase(number);
}

void MemoryClusterQueue::OnReadHeader(std::function<void(uint32_t)> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  on_read_header_ = std::move(hook);
}

namespace {
constexpr uint8_t kTableDefaults = 0x10;  // Corrupt is set in fresh runs
}  // namespace

error_stack* RecordingClusterTable::set_flags(bv_log*, uint32_t number, uint32_t flags, uint32_t mask, uint32_t tag) {
  if (hook) hook(number);
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.push_back({number, flags, mask, tag});
  uint8_t now = static_cast<uint8_t>(FlagsLocked(number));
  flags_[number] = static_cast<uint8_t>((now & ~mask) | (flags & mask));
  if (number > highest_) highest_ = number;
  for (uint32_t f = 1; f <= 0x20; f <<= 1)
    if (mask & f) Cache(f, number);
  return nullptr;
}

uint32_t RecordingClusterTable::FlagsLocked(uint32_t number) {
  auto it = flags_.find(number);
  return it == flags_.end() ? kTableDefaults : it->second;
}

void RecordingClusterTable::Cache(uint32_t flag, uint32_t number) {
  std::pair<uint32_t, uint32_t> key(flag, (number - 1) / run_length_);
  if (cached_.insert(key).second) ++run_reads;
}

bool RecordingClusterTable::Cached(uint32_t flag, uint32_t number) {
  return cached_.count({flag, (number - 1) / run_length_}) != 0;
}

bool RecordingClusterTable::Failing() {
  int left = fail.load();
  return left > 0 && fail.compare_exchange_strong(left, left - 1);
}

uint32_t RecordingClusterTable::RunCount() { return (highest_ + run_length_ - 1) / run_length_; }

uint32_t RecordingClusterTable::highest_cluster() {
  std::lock_guard<std::mutex> hold(mutex_);
  return highest_;
}

void RecordingClusterTable::Put(uint32_t number, uint32_t flags, uint32_t mask) {
  std::lock_guard<std::mutex> hold(mutex_);
  flags_[number] = static_cast<uint8_t>((FlagsLocked(number) & ~mask) | (flags & mask));
  if (number > highest_) highest_ = number;
}

uint32_t RecordingClusterTable::Flags(uint32_t number) {
  std::lock_guard<std::mutex> hold(mutex_);
  return FlagsLocked(number);
}

void RecordingClusterTable::SetHighest(uint32_t highest) {
  std::lock_guard<std::mutex> hold(mutex_);
  highest_ = highest;
}

void RecordingClusterTable::DropCachedRuns() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = cached_.begin(); it != cached_.end();) it = pinned_.count(*it) ? std::next(it) : cached_.erase(it);
}

std::vector<std::pair<uint32_t, uint32_t>> RecordingClusterTable::PinnedRuns() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& p : pinned_) out.emplace_back(p.first, p.second * run_length_ + 1);
  return out;
}

error_stack* RecordingClusterTable::test_flag(bv_log*, uint32_t number, uint32_t mask, bool all, bool* out) {
  if (Failing()) return errstack_create(10007, "Cluster table run read failed.");
  std::lock_guard<std::mutex> hold(mutex_);
  for (uint32_t f = 1; f <= 0x20; f <<= 1)
    if (mask & f) Cache(f, number);
  uint32_t have = FlagsLocked(number) & mask;
  *out = all ? have == mask : have != 0;
  return nullptr;
}

int RecordingClusterTable::test_cached(uint32_t number, uint32_t mask, bool all) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (uint32_t f = 1; f <= 0x20; f <<= 1)
    if ((mask & f) && !Cached(f, number)) return 2;
  uint32_t have = FlagsLocked(number) & mask;
  return (all ? have == mask : have != 0) ? 1 : 0;
}

error_stack* RecordingClusterTable::update_flag(bv_log* log, uint32_t number, uint32_t flag, bool value,
                                                bool* changed) {
  bool now = false;
  if (error_stack* e = test_flag(log, number, flag, true, &now)) return e;
  *changed = now != value;
  if (*changed) return set_flags(log, number, value ? flag : 0, flag, 0x7c21923d);
  return nullptr;
}

error_stack* RecordingClusterTable::find(bv_log*, uint32_t first, uint32_t last, uint32_t mask, bool value,
                                         uint32_t* out) {
  if (Failing()) return errstack_create(10007, "Cluster table run read failed.");
  std::lock_guard<std::mutex> hold(mutex_);
  *out = 0;
  for (uint64_t n = first; n <= last; ++n) {
    uint32_t flags = FlagsLocked(static_cast<uint32_t>(n));
    for (uint32_t f = 1; f <= 0x20; f <<= 1)
      if ((mask & f) && ((flags & f) != 0) == value) {
        *out = static_cast<uint32_t>(n);
        return nullptr;
      }
  }
  return nullptr;
}

void RecordingClusterTable::locate(uint32_t number, uint32_t* run_first, uint32_t* bit) {
  *run_first = (number - 1) / run_length_ * run_length_ + 1;
  *bit = (number - 1) % run_length_;
}

error_stack* RecordingClusterTable::best_run(bv_log*, const bv_range_list* exclusions, uint32_t flag, bool value,
                                             uint32_t* first, uint32_t* count) {
  if (Failing()) return errstack_create(10007, "Cluster table run read failed.");
  std::lock_guard<std::mutex> hold(mutex_);
  uint32_t runs = RunCount();
  *first = 1;
  *count = value ? 0 : run_length_;
  if (runs == 0) return nullptr;
  *count = 0;
  for (uint32_t r = 0; r < runs; ++r) {
    uint32_t n = 0;
    for (uint64_t c = uint64_t{r} * run_length_ + 1; c <= uint64_t{r + 1} * run_length_; ++c) {
      if (exclusions != nullptr && bv_range_list_contains(exclusions, static_cast<uint32_t>(c), static_cast<uint32_t>(c)))
        continue;
      if (((FlagsLocked(static_cast<uint32_t>(c)) & flag) != 0) == value) ++n;
    }
    if (n > *count) {
      *count = n;
      *first = r * run_length_ + 1;
    }
  }
  return nullptr;
}

error_stack* RecordingClusterTable::pin_runs(bv_log*, uint32_t first, uint32_t last, uint32_t flag, bool pinned) {
  if (Failing()) return errstack_create(10007, "Cluster table run read failed.");
  std::lock_guard<std::mutex> hold(mutex_);
  for (uint32_t r = (first - 1) / run_length_; r <= (last - 1) / run_length_; ++r) {
    Cache(flag, r * run_length_ + 1);
    if (pinned)
      pinned_.insert({flag, r});
    else
      pinned_.erase({flag, r});
  }
  return nullptr;
}

error_stack* RecordingClusterTable::next_flagged(bv_log*, uint32_t after, uint32_t mask, uint32_t* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  *out = 0;
  for (uint64_t n = uint64_t{after} + 1; n <= highest_; ++n)
    if (FlagsLocked(static_cast<uint32_t>(n)) & mask) {
      *out = static_cast<uint32_t>(n);
      break;
    }
  return nullptr;
}

error_stack* RecordingClusterTable::count_flagged(bv_log*, uint32_t after, uint32_t mask, uint64_t* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  *out = 0;
  for (uint64_t n = uint64_t{after} + 1; n <= highest_; ++n)
    if (FlagsLocked(static_cast<uint32_t>(n)) & mask) ++*out;
  return nullptr;
}

std::vector<RecordingClusterTable::Call> RecordingClusterTable::calls() {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

error_stack* RecordingAllocator::set_reusable(bv_log*, uint32_t number, bool reusable, uint32_t tag) {
  int left = fail_.load();
  if (left > 0 && fail_.compare_exchange_strong(left, left - 1))
    return errstack_create(10009, "The allocator refused cluster %u.", number);
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.push_back({number, reusable, tag});
  return nullptr;
}

error_stack* RecordingAllocator::allocate(uint32_t n, uint32_t* fill, bv_array* numbers) {
  std::lock_guard<std::mutex> hold(mutex_);
  *fill = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t number = next_++;
    bv_array_append(numbers, &number);
  }
  return nullptr;
}

namespace {
std::vector<uint32_t> Numbers(const bv_array* numbers) {
  std::vector<uint32_t> out(array_get_length(numbers));
  for (size_t i = 0; i < out.size(); ++i) out[i] = *static_cast<uint32_t*>(bv_array_element(numbers, i));
  return out;
}
}  // namespace

error_stack* RecordingLiberationFilter::apply(bv_log* log, bp_cluster* cluster, bp_statistics_t* stats) {
  seen.push_back(bp_cluster_get_number(cluster));
  for (uint32_t n : unreferenced)
    if (n < bp_cluster_get_blocklet_count(cluster)) bp_cluster_set_blocklet_reference_count(cluster, stats, log, n, 0, nullptr);
  return nullptr;
}

bv_array* FakeMasterJournal::clusters() {
  bv_array* a = bv_array_create(4);
  for (uint32_t n : numbers) bv_array_append(a, &n);
  return a;
}

error_stack* RecordingJournal::open_clusters(bv_log*, const bv_array* numbers) {
  int left = fail_opens.load();
  if (left > 0 && fail_opens.compare_exchange_strong(left, left - 1))
    return errstack_create(10007, "The journal could not record the clusters.");
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.push_back({"open", Numbers(numbers)});
  for (uint32_t n : Numbers(numbers)) {
    if (!open_.insert(n).second) std::abort();  // "Cluster is already open."
  }
  return nullptr;
}

error_stack* RecordingJournal::close_clusters(bv_log*, const bv_array* numbers) {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.push_back({"close", Numbers(numbers)});
  for (uint32_t n : Numbers(numbers)) {
    if (open_.erase(n) != 1) std::abort();  // "Cluster not open."
  }
  return nullptr;
}

void RecordingJournal::release_closed(const bv_array* numbers) {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.push_back({"release", Numbers(numbers)});
}

std::vector<RecordingJournal::Call> RecordingJournal::calls() {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

std::set<uint32_t> RecordingJournal::open() {
  std::lock_guard<std::mutex> hold(mutex_);
  return open_;
}

std::vector<RecordingAllocator::Call> RecordingAllocator::calls() {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

error_stack* FakeBodyTree::prepare(bv_log*, uint32_t number) {
  if (fail_prepare.load()) return errstack_create(10007, "The body directories could not be made.");
  uint32_t seen = prepared_up_to.load();
  while (number > seen && !prepared_up_to.compare_exchange_weak(seen, number)) {
  }
  return nullptr;
}

error_stack* FakeBodyTree::quarantine_attach(bv_quarantine_event* event, bv_log* log, uint32_t number) {
  std::string name = "body file of cluster " + std::to_string(number);
  return quarantine->attach(event, log, name.c_str(), name.data(), name.size());
}

namespace {
class CountingIterator : public bp::ClusterHeaderLog::Iterator {
 public:
  explicit CountingIterator(uint32_t last) : last_(last) {}
  uint32_t next() override { return next_ <= last_ ? next_++ : 0; }
  uint64_t count() override { return last_; }

 private:
  uint32_t last_;
  uint32_t next_ = 1;
};
}  // namespace

error_stack* FakeHeaderLog::iterate(uint32_t up_to, bool all, Iterator** out) {
  *out = new CountingIterator(std::min(up_to, all ? highest : valid));
  return nullptr;
}

error_stack* FakeHeaderLog::quarantine_attach_entry(bv_quarantine_event* event, bv_log* log, uint32_t number) {
  std::string name = "original cluster header log entry for cluster " + std::to_string(number);
  return quarantine->attach(event, log, name.c_str(), name.data(), name.size());
}

error_stack* RecordingQuarantine::create_event(bv_log*, const char* name, bv_quarantine_event** event) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back(Event{name, {}, false});
  *event = reinterpret_cast<bv_quarantine_event*>(events_.size());
  return nullptr;
}

error_stack* RecordingQuarantine::attach(bv_quarantine_event* event, bv_log*, const char* description, const void*,
                                         uint64_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_[reinterpret_cast<uintptr_t>(event) - 1].items.emplace_back(description, size);
  return nullptr;
}

error_stack* RecordingQuarantine::end_event(bv_quarantine_event* event, bv_log*, uint64_t* bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  Event& e = events_[reinterpret_cast<uintptr_t>(event) - 1];
  e.ended = true;
  uint64_t total = 0;
  for (const auto& item : e.items) total += item.second;
  if (bytes != nullptr) *bytes = total;
  return nullptr;
}

std::vector<RecordingQuarantine::Event> RecordingQuarantine::events() {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

void PlainBlockletMap::insert(uint64_t prefix, uint32_t cluster) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto range = pairs_.equal_range(prefix);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == cluster) return;
  pairs_.emplace(prefix, cluster);
}

bool PlainBlockletMap::remove(uint64_t prefix, uint32_t cluster) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto range = pairs_.equal_range(prefix);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == cluster) {
      pairs_.erase(it);
      return true;
    }
  }
  return false;
}

uint64_t PlainBlockletMap::lookup(uint64_t prefix, bv_array* clusters) {
  std::lock_guard<std::mutex> hold(mutex_);
  uint64_t n = 0;
  auto range = pairs_.equal_range(prefix);
  for (auto it = range.first; it != range.second; ++it, ++n)
    if (clusters != nullptr) bv_array_append(clusters, &it->second);
  return n;
}

uint64_t PlainBlockletMap::count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return pairs_.size();
}

uint64_t PlainBlockletMap::memory() { return 64; }

void PlainBlockletMap::for_each(void* context, bool (*visit)(void*, uint64_t, uint32_t)) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& pair : pairs_)
    if (!visit(context, pair.first, pair.second)) return;
}

error_stack* PlainBlockletMapMaker::create(uint64_t, bv_log*, bp::BlockletMap** out) {
  *out = nullptr;
  if (fail.load()) return errstack_create(10008, "No memory for a blocklet map.");
  ++made;
  *out = new PlainBlockletMap();
  return nullptr;
}

bool FakeIntegrity::needs_check(bp_cluster* cluster) {
  std::lock_guard<std::mutex> hold(mutex_);
  return stale_.count(bp_cluster_get_number(cluster)) != 0;
}

void FakeIntegrity::set_tag(bp_cluster* cluster) {
  std::lock_guard<std::mutex> hold(mutex_);
  stale_.erase(bp_cluster_get_number(cluster));
  tagged_.push_back(bp_cluster_get_number(cluster));
}

void FakeIntegrity::MarkStale(uint32_t number) {
  std::lock_guard<std::mutex> hold(mutex_);
  stale_.insert(number);
}

std::vector<uint32_t> FakeIntegrity::tagged() {
  std::lock_guard<std::mutex> hold(mutex_);
  return tagged_;
}

FakeClusterStore::FakeClusterStore(const bp_settings_t* settings, bp_states* states)
    : pool(settings, states), queue(&pool, settings, states) {
  body_tree.quarantine = &quarantine;
  header_log.quarantine = &quarantine;
}

void FakeClusterStore::Put(bp_cluster* cluster) {
  bp_cluster_pad_body(cluster);
  queue.PutRecord(bp_cluster_get_number(cluster), SerialiseRecord(cluster));
  queue.PutBody(bp_cluster_get_number(cluster), BodyBytes(cluster));
}

void FakeClusterStore::SetStored(uint32_t count) {
  header_log.valid = count;
  header_log.highest = count;
}

bp_cluster_store_ports FakeClusterStore::ports() {
  bp_cluster_store_ports p;
  p.pool = &pool;
  p.queue = &queue;
  p.table = &table;
  p.allocator = &allocator;
  p.body_tree = &body_tree;
  p.header_log = &header_log;
  p.map_maker = &map_maker;
  p.quarantine = with_quarantine ? &quarantine : nullptr;
  return p;
}

Bytes SerialiseRecord(bp_cluster* cluster) {
  bp_cluster_header* header = bp_cluster_get_header(cluster);
  Bytes record(bp_cluster_header_record_size(bp_cluster_header_get_settings(header),
                                             bp_cluster_header_get_states(header)));
  bp_cluster_serialise_header(cluster, record.data());
  return record;
}

Bytes BodyBytes(bp_cluster* cluster) {
  const uint8_t* data = bp_cluster_body_get_data(bp_cluster_get_body(cluster));
  uint64_t length = bp_cluster_get_body_length(cluster);
  Bytes bytes(data, data + length);
  uint64_t unit = static_cast<uint64_t>(bp_settings_get_int(bp_cluster_header_get_settings(bp_cluster_get_header(cluster)), 53));
  while (bytes.size() % unit != 0) bytes.push_back(0xFE);
  return bytes;
}

}  // namespace vvtest
