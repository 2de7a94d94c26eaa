#include "tools/ombrind/data_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/sysmacros.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/com_util.h"
#include "common/mi_xdr.h"
#include "tools/ombrind/file_handles.h"
#include "tools/ombrind/namespace.h"
#include "tools/ombrind/space_release.h"

namespace ombrind {

bool write_synced(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  std::string dir = path.substr(0, path.rfind('/'));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  ok = fsync(dfd) == 0;
  close(dfd);
  return ok;
}

namespace {

constexpr size_t kMaxTagText = 510;

struct Extent {
  uint64_t length;
  uint64_t tag_offset;
  std::string tag;
};

// Offset -> extent; extents never overlap.
using ExtentMap = std::map<uint64_t, Extent>;

std::mutex g_mutex;  // the maps on disk and the holds
std::string g_root;
std::map<std::string, uint64_t> g_holds;

// Identity of an open file for its map: device, inode, birth time.
struct FileKey {
  std::string name;   // file name under ROOT/extents
  std::string stamp;  // birth time
};

bool key_at(int dirfd, const char* path, int flags, FileKey* k) {
  struct statx sx {};
  if (statx(dirfd, path, flags, STATX_INO | STATX_BTIME, &sx) != 0) return false;
  char b[64];
  snprintf(b, sizeof b, "%x-%x-%" PRIu64, sx.stx_dev_major, sx.stx_dev_minor, static_cast<uint64_t>(sx.stx_ino));
  k->name = b;
  if (sx.stx_mask & STATX_BTIME) {
    snprintf(b, sizeof b, "%" PRId64 ".%09u", static_cast<int64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
  } else {
    snprintf(b, sizeof b, "0.0");
  }
  k->stamp = b;
  return true;
}

bool key_of(int fd, FileKey* k) { return key_at(fd, "", AT_EMPTY_PATH, k); }

std::string map_path(const FileKey& k) { return g_root + "/extents/" + k.name; }

// A decimal number of the map files: digits only, no sign, no overflow.
bool parse_u64(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// The next field of a line, as such a number.
bool next_u64(std::istream& in, uint64_t* out) {
  std::string text;
  return static_cast<bool>(in >> text) && parse_u64(text, out);
}

// An extent the server could have laid (no file reaches past INT64_MAX).
bool valid_extent(uint64_t off, uint64_t len, uint64_t toff, const std::string& tag) {
  return len != 0 && off + len >= off && off + len <= static_cast<uint64_t>(INT64_MAX) && toff + len >= toff &&
         valid_tag_text(tag.c_str());
}

enum class MapFile { kRead, kNone, kDamaged };

// Reads the map file of k into *m and that file's status into *st. kNone (no
// extents) when there is none or it is of another file that had the inode
// before (other birth time).
// kDamaged for anything but the header and whole lines of valid extents in
// order, none overlapping the one before: such a file is left as it is for
// its owner to see, never read as empty, or the next extent written over it
// would drop every extent it still names.
MapFile read_map_file(const FileKey& k, ExtentMap* m, struct stat* st) {
  m->clear();
  *st = {};
  // Status first: a change after it makes the next request read again.
  if (stat(map_path(k).c_str(), st) != 0) return errno == ENOENT ? MapFile::kNone : MapFile::kDamaged;
  std::ifstream in(map_path(k));
  if (!in) return MapFile::kDamaged;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return MapFile::kDamaged;
  std::istringstream lines(text);
  std::string line;
  std::string magic, version, stamp, rest;
  if (!std::getline(lines, line) || !(std::istringstream(line) >> magic >> version >> stamp) ||
      magic != "ombrind-extents" || version != "1") {
    return MapFile::kDamaged;
  }
  if (stamp != k.stamp) return MapFile::kNone;
  if (text.back() != '\n') return MapFile::kDamaged;
  uint64_t end = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string tag;
    uint64_t off = 0, len = 0, toff = 0;
    if (!next_u64(fields, &off) || !next_u64(fields, &len) || !next_u64(fields, &toff) || !(fields >> tag) ||
        (fields >> rest) || !valid_extent(off, len, toff, tag) || off < end) {
      m->clear();
      return MapFile::kDamaged;
    }
    m->emplace_hint(m->end(), off, Extent{len, toff, tag});
    end = off + len;
  }
  return MapFile::kRead;
}

std::string map_text(const FileKey& k, const ExtentMap& m) {
  std::ostringstream out;
  out << "ombrind-extents 1 " << k.stamp << "\n";
  for (const auto& [off, e] : m) out << off << ' ' << e.length << ' ' << e.tag_offset << ' ' << e.tag << "\n";
  return out.str();
}

// Removes [from, to) from the map, keeping the parts of extents around it.
void cut(ExtentMap& m, uint64_t from, uint64_t to) {
  auto it = m.upper_bound(from);
  if (it != m.begin()) --it;
  while (it != m.end() && it->first < to) {
    uint64_t start = it->first;
    Extent e = it->second;
    uint64_t end = start + e.length;
    if (end <= from) {
      ++it;
      continue;
    }
    it = m.erase(it);
    if (start < from) m[start] = Extent{from - start, e.tag_offset, e.tag};
    if (end > to) m[to] = Extent{end - to, e.tag_offset + (to - start), e.tag};
  }
}

// The holds file is a journal: each change appends "TAG COUNT" and later
// lines win (a count of 0 ends the hold), so a hold costs one small synced
// append instead of a rewrite of every tag. Starts, and a journal grown well
// past the live tags, rewrite it compactly.
int g_holds_fd = -1;
uint64_t g_holds_lines = 0;

std::string holds_path() { return g_root + "/holds"; }

bool compact_holds() {
  std::string text;
  for (const auto& [tag, n] : g_holds) text += tag + " " + std::to_string(n) + "\n";
  if (g_holds_fd >= 0) close(g_holds_fd);
  g_holds_fd = -1;
  if (!write_synced(holds_path(), text)) return false;
  g_holds_fd = open(holds_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  g_holds_lines = g_holds.size();
  return g_holds_fd >= 0;
}

// Lines appended to the two journals so far, and how many of them are on
// disk (commit); guarded by g_mutex.
uint64_t g_written = 0;
uint64_t g_synced = 0;
// Every line synced before its answer (commit interval 0).
bool g_sync_each = false;

// Appends a line to a journal, to be synced by the next commit; on failure
// the journal is cut back to what it was, so no half line stays for the
// next append (or, when even that fails, *fd is closed and -1: the caller
// rewrites the file whole).
bool append_line(int* fd, const std::string& line) {
  struct stat st {};
  if (fstat(*fd, &st) != 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < line.size()) {
    ssize_t w = write(*fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  // Synced at once when asked to (no commit interval).
  ok = ok && (!g_sync_each || fdatasync(*fd) == 0);
  if (ok) ++g_written;
  if (ok && g_sync_each) g_synced = g_written;
  if (!ok) {
    const int saved = errno;
    if (ftruncate(*fd, st.st_size) != 0) {
      close(*fd);
      *fd = -1;
    }
    errno = saved;
  }
  return ok;
}

// The whole lines of a journal file (empty when there is none). A last line
// without its newline is an append cut short by a crash: it was never
// answered, so it is dropped.
std::string journal_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return text;
}

bool append_hold(const std::string& tag, uint64_t n) {
  // Without a journal open (a failure closed it) the whole file is written
  // again, and that rewrite already holds the change.
  if (g_holds_fd < 0) return compact_holds();
  if (!append_line(&g_holds_fd, tag + " " + std::to_string(n) + "\n")) return false;
  ++g_holds_lines;
  if (g_holds_lines > 2 * g_holds.size() + 1024) compact_holds();  // the append is already safe
  return true;
}

bool load_holds(std::string* err) {
  g_holds.clear();
  if (g_holds_fd >= 0) close(g_holds_fd);
  g_holds_fd = -1;
  {
    std::istringstream lines(journal_lines(holds_path()));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string tag, rest;
      uint64_t n = 0;
      if (!(fields >> tag) || !next_u64(fields, &n) || (fields >> rest) || !valid_tag_text(tag.c_str())) {
        *err = "damaged holds file " + holds_path();
        return false;
      }
      if (n == 0) {
        g_holds.erase(tag);
      } else {
        g_holds[tag] = n;
      }
    }
  }
  if (!compact_holds()) {
    *err = "cannot write " + holds_path() + ": " + strerror(errno);
    return false;
  }
  return true;
}

// The extent journal, ROOT/extent-journal: each SET_EXTENT and each truncate
// of a file with extents appends one line and syncs that one file before
// the answer, rather than rewriting the file's map through a synced rename
// and syncing the share file too:
//   "E NAME STAMP OFFSET LENGTH TAG_OFFSET TAG SIZE"  an extent laid over the map
//   "T NAME STAMP SIZE"                               the map cut at SIZE
// SIZE is the share file's size after the change. Lines apply in order over
// the file's map file; a STAMP other than the one before starts the map
// afresh (the inode was reused). A start replays the journal into the map
// files (growing share files found shorter than their last SIZE, whose
// growth was not synced) and empties it; so does a journal grown past
// kJournalLines. Replaying lines over a map that already holds them gives
// the same map, so a crash in the middle of that only repeats it.
struct Journaled {
  std::string stamp;
  ExtentMap map;
  uint64_t size = 0;
};
std::map<std::string, Journaled> g_journaled;  // map file name -> the map with the journal applied
int g_journal_fd = -1;
uint64_t g_journal_lines = 0;
constexpr uint64_t kJournalLines = 1024;

std::string journal_path() { return g_root + "/extent-journal"; }

// Maps read from their files are kept parsed, so that a request on a file
// of many extents costs a lookup rather than a parse of its whole map. A
// kept map is used while its file's inode, size and times are unchanged:
// the file may be replaced or damaged under the server.
struct ReadMap {
  struct stat st;
  std::string stamp;  // the birth time asked for
  ExtentMap map;      // empty when the file is of another birth time
};
std::map<std::string, ReadMap> g_read;  // map file name -> map
size_t g_read_extents = 0;
constexpr size_t kReadExtents = size_t{1} << 17;  // a few tens of MiB
const ExtentMap kNoExtents;

bool same_map_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void forget_read(const std::string& name) {
  auto it = g_read.find(name);
  if (it == g_read.end()) return;
  g_read_extents -= it->second.map.size();
  g_read.erase(it);
}

// Keeps a map read from (or just written to) its file; others are forgotten
// to stay under kReadExtents (a larger map alone is kept).
ReadMap& keep_read(const std::string& name, ReadMap r) {
  forget_read(name);
  while (!g_read.empty() && g_read_extents + r.map.size() > kReadExtents) forget_read(g_read.begin()->first);
  g_read_extents += r.map.size();
  return g_read.insert_or_assign(name, std::move(r)).first->second;
}

// The current map of a file: the journal's when it has lines of the file,
// else its map file's. Null (logged) when the map file is damaged.
const ExtentMap* current_map(const FileKey& k) {
  auto j = g_journaled.find(k.name);
  if (j != g_journaled.end()) return j->second.stamp == k.stamp ? &j->second.map : &kNoExtents;
  struct stat st {};
  if (stat(map_path(k).c_str(), &st) != 0 && errno == ENOENT) {
    forget_read(k.name);
    return &kNoExtents;
  }
  auto it = g_read.find(k.name);
  if (it != g_read.end() && it->second.stamp == k.stamp && same_map_file(it->second.st, st)) return &it->second.map;
  ReadMap r{{}, k.stamp, {}};
  if (read_map_file(k, &r.map, &r.st) == MapFile::kDamaged) {
    forget_read(k.name);
    logf("extent map %s is damaged; its file's extents are refused until it is mended\n", map_path(k).c_str());
    return nullptr;
  }
  return &keep_read(k.name, std::move(r)).map;
}

// Group commit. A change to the extent map or the holds is written to its
// journal before it is answered (a crash of this process loses nothing)
// and reaches the disk with the next commit: the commit thread's, every
// commit interval, or one that MI_FSYNC asks for (commit_data_path). One
// commit syncs both journals for every change made before it.
//
// A share file grown by an extent must not be longer on disk than the
// extents the journal has on disk, or a crash before the commit would
// leave it reading zeros it was never given. So its growth waits in
// g_growth, which every size answered (size_with_pending) takes into
// account, until a commit has the extent's line on disk; the commit then
// grows the file (apply_growth). A held descriptor keeps the inode from
// being reused meanwhile, so device and inode name the file.
struct Growth {
  int fd;         // the share file's, held until it is grown
  uint64_t size;  // the size to grow it to
  uint64_t line;  // the journal line (g_written) that asks for it
  // Grown by an earlier commit; kept to the next one for a request that
  // took the file's status before the growth and looks here after it.
  bool grown = false;
};
std::mutex g_growth_mutex;  // taken inside g_mutex, or alone to read
std::map<std::pair<dev_t, ino_t>, Growth> g_growth;  // guarded by g_growth_mutex (and g_mutex to change)
std::atomic<size_t> g_growth_count{0};                // g_growth.size(), for a lock-free look
constexpr size_t kMaxGrowth = 512;                    // held descriptors before a commit is forced
std::condition_variable g_commit_cv;                  // with g_mutex: a commit ended
bool g_committing = false;                            // guarded by g_mutex
std::atomic<uint64_t> g_commits{0};

// The growth and the time restore above move the file's change time, which
// no call can set back: clients would see a file change up to a commit
// interval after its last write (tar says "file changed as we read it",
// backup tools copy it again). So the change time from before the growth
// is remembered and answered for as long as the file's own change time is
// the one the growth left. Kept in memory only (a restart shows the
// growth's time once) and bounded, oldest dropped first.
struct KeptCtime {
  struct timespec after;   // the file's change time right after the growth
  struct timespec before;  // the one to answer meanwhile
};
std::mutex g_ctime_mutex;
std::map<std::pair<dev_t, ino_t>, KeptCtime> g_ctime_kept;  // guarded by g_ctime_mutex
std::deque<std::pair<dev_t, ino_t>> g_ctime_order;          // guarded by g_ctime_mutex: oldest first
std::atomic<size_t> g_ctime_count{0};
constexpr size_t kMaxKeptCtimes = 65536;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void keep_ctime(const struct stat& grown, const struct timespec& before) {
  std::lock_guard<std::mutex> g(g_ctime_mutex);
  const auto key = std::make_pair(grown.st_dev, grown.st_ino);
  auto [it, added] = g_ctime_kept.insert_or_assign(key, KeptCtime{grown.st_ctim, before});
  (void)it;
  if (added) g_ctime_order.push_back(key);
  while (g_ctime_kept.size() > kMaxKeptCtimes && !g_ctime_order.empty()) {
    g_ctime_kept.erase(g_ctime_order.front());
    g_ctime_order.pop_front();
  }
  // Keys of entries dropped as stale linger in the order list: trim them
  // when it grows well past the map.
  if (g_ctime_order.size() > 2 * kMaxKeptCtimes) {
    std::deque<std::pair<dev_t, ino_t>> live;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (auto& k : g_ctime_order)
      if (g_ctime_kept.count(k) != 0 && seen.insert(k).second) live.push_back(k);
    g_ctime_order.swap(live);
  }
  g_ctime_count = g_ctime_kept.size();
}

// Grows the files whose lines up to `synced` are on disk and lets them go.
// Caller holds g_mutex.
void apply_growth(uint64_t synced) {
  std::lock_guard<std::mutex> g(g_growth_mutex);
  bool closed = false;
  for (auto it = g_growth.begin(); it != g_growth.end();) {
    Growth& gr = it->second;
    if (gr.grown && gr.line <= synced) {
      close(gr.fd);
      it = g_growth.erase(it);
      closed = true;
      continue;
    }
    if (gr.grown || gr.line > synced) {
      ++it;
      continue;
    }
    struct stat st {};
    if (fstat(gr.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < gr.size) {
      if (ftruncate(gr.fd, static_cast<off_t>(gr.size)) != 0) {
        // The journal has the size; the next start grows the file.
        logf("commit: cannot grow a share file to %" PRIu64 " bytes: %s\n", gr.size, strerror(errno));
      } else {
        // The growth is an extent answered earlier, not a new change: the
        // file keeps its times (a time set since, as cp -p does, stays).
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(gr.fd, times);
        struct stat grown {};
        if (fstat(gr.fd, &grown) == 0) keep_ctime(grown, st.st_ctim);
      }
    }
    gr.grown = true;
    ++it;
  }
  g_growth_count = g_growth.size();
  // A held descriptor names its file to the release of space, even once
  // the file's last name is gone; that file's BLOBs may go now.
  if (closed) space_names_changed();
}

// Syncs both journals while holding g_mutex (for the rare callers that must
// have everything on disk before they go on). False with errno.
bool sync_locked() {
  const uint64_t target = g_written;
  bool ok = (g_journal_fd < 0 || fdatasync(g_journal_fd) == 0) && (g_holds_fd < 0 || fdatasync(g_holds_fd) == 0);
  if (!ok) return false;
  g_synced = std::max(g_synced, target);
  ++g_commits;
  apply_growth(g_synced);
  return true;
}

// One commit by this thread; g_mutex is released during the syncs. Caller
// holds g_mutex through lk and has set g_committing.
bool run_commit(std::unique_lock<std::mutex>& lk) {
  const uint64_t target = g_written;
  // Copies, so a compaction that replaces a journal meanwhile closes
  // nothing under the sync (what it rewrites it syncs itself).
  const int jfd = g_journal_fd >= 0 ? dup(g_journal_fd) : -1;
  const int hfd = g_holds_fd >= 0 ? dup(g_holds_fd) : -1;
  bool ok = (g_journal_fd < 0 || jfd >= 0) && (g_holds_fd < 0 || hfd >= 0);
  lk.unlock();
  ok = ok && (jfd < 0 || fdatasync(jfd) == 0) && (hfd < 0 || fdatasync(hfd) == 0);
  const int saved = errno;
  if (jfd >= 0) close(jfd);
  if (hfd >= 0) close(hfd);
  lk.lock();
  errno = saved;
  if (!ok) return false;
  g_synced = std::max(g_synced, target);
  ++g_commits;
  apply_growth(g_synced);
  return true;
}

// Has every change made before the call on disk, by a commit of this
// thread or one it waits for. Caller holds g_mutex through lk.
bool commit_locked(std::unique_lock<std::mutex>& lk) {
  const uint64_t want = g_written;
  while (g_synced < want) {
    if (g_committing) {
      g_commit_cv.wait(lk);
      continue;
    }
    g_committing = true;
    const bool ok = run_commit(lk);
    g_committing = false;
    g_commit_cv.notify_all();
    if (!ok) return false;
  }
  return true;
}

// Records that the share file of fd (status st) grows to size once the line
// just appended is on disk. Caller holds g_mutex. False with errno.
bool wait_growth(int fd, const struct stat& st, uint64_t size) {
  {
    std::lock_guard<std::mutex> g(g_growth_mutex);
    auto it = g_growth.find({st.st_dev, st.st_ino});
    if (it != g_growth.end()) {
      it->second.size = std::max(it->second.size, size);
      it->second.line = g_written;
      it->second.grown = false;
      return true;
    }
  }
  if (g_sync_each) return ftruncate(fd, static_cast<off_t>(size)) == 0;  // the line is on disk
  const int held = g_growth_count < kMaxGrowth ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (held < 0) {
    // Too many waiting (or no descriptor to spare): commit now and grow it.
    if (!sync_locked()) return false;
    return ftruncate(fd, static_cast<off_t>(size)) == 0;
  }
  std::lock_guard<std::mutex> g(g_growth_mutex);
  g_growth[{st.st_dev, st.st_ino}] = Growth{held, size, g_written};
  g_growth_count = g_growth.size();
  return true;
}

bool write_all(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && ok;
}

// Writes every journaled map to its map file and empties the journal. The
// new map files are durable (one file system sync) before they replace the
// old ones, and the replacements before the journal is emptied: a crash at
// any step leaves the whole journal over old or new map files.
bool compact_journal() {
  // The journal's lines and the growths they ask for go to disk first: the
  // map files keep no sizes.
  if (!sync_locked()) return false;
  const std::string dir = g_root + "/extents";
  if (!g_journaled.empty()) {
    bool ok = true;
    for (const auto& [name, j] : g_journaled) {
      const FileKey k{name, j.stamp};
      ok = ok && write_all(map_path(k) + ".tmp", map_text(k, j.map));
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dfd >= 0 && syncfs(dfd) == 0;
    for (const auto& [name, j] : g_journaled) {
      const FileKey k{name, j.stamp};
      ok = ok && rename((map_path(k) + ".tmp").c_str(), map_path(k).c_str()) == 0;
    }
    ok = ok && fsync(dfd) == 0;
    const int saved = errno;
    if (dfd >= 0) close(dfd);
    errno = saved;
    if (!ok) return false;  // the journal still holds every line
    for (auto& [name, j] : g_journaled) {
      ReadMap r{{}, j.stamp, std::move(j.map)};
      if (stat(map_path(FileKey{name, j.stamp}).c_str(), &r.st) == 0) keep_read(name, std::move(r));
    }
  }
  g_journaled.clear();
  if (g_journal_fd >= 0) close(g_journal_fd);
  g_journal_fd = -1;
  if (!write_synced(journal_path(), "")) return false;
  g_journal_fd = open(journal_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  g_journal_lines = 0;
  return g_journal_fd >= 0;
}

// The journal's entry for a file, made from its current map the first time
// (the journal opened anew when a failure closed it). Null when the map file
// is damaged or the journal cannot be opened.
Journaled* journal_entry(const FileKey& k) {
  if (g_journal_fd < 0 && !compact_journal()) {
    logf("cannot open the extent journal: %s\n", strerror(errno));
    return nullptr;
  }
  auto it = g_journaled.find(k.name);
  if (it == g_journaled.end()) {
    const ExtentMap* current = current_map(k);
    if (current == nullptr) return nullptr;
    Journaled j{k.stamp, {}, 0};
    auto r = g_read.find(k.name);
    if (r != g_read.end() && &r->second.map == current) {
      g_read_extents -= r->second.map.size();
      j.map = std::move(r->second.map);
      g_read.erase(r);
    }
    it = g_journaled.emplace(k.name, std::move(j)).first;
  } else if (it->second.stamp != k.stamp) {
    it->second = Journaled{k.stamp, {}, 0};  // the inode's earlier file is gone
  }
  return &it->second;
}

// Appends a line for j's file and syncs it, then applies change to its map;
// false, the map as it was, when the line is not on disk.
bool journal_change(Journaled* j, const std::string& line, uint64_t size,
                    const std::function<void(ExtentMap&)>& change) {
  if (!append_line(&g_journal_fd, line)) return false;
  ++g_journal_lines;
  change(j->map);
  j->size = size;
  if (g_journal_lines >= kJournalLines && !compact_journal()) {  // the line is already safe
    logf("cannot compact the extent journal: %s\n", strerror(errno));
  }
  return true;
}

bool only_of(const std::string& text, const char* chars) {
  return !text.empty() && text.find_first_not_of(chars) == std::string::npos;
}

// A share file the journal knows to be longer (its growth was not synced)
// is grown back.
int grow_share_file(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  char b[64];
  snprintf(b, sizeof b, "%x-%x-%" PRIu64, major(st->st_dev), minor(st->st_dev), static_cast<uint64_t>(st->st_ino));
  auto it = g_journaled.find(b);
  if (it == g_journaled.end() || it->second.size <= static_cast<uint64_t>(st->st_size)) return 0;
  int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  FileKey k;
  if (fd < 0 || !key_of(fd, &k) || k.name != it->first || k.stamp != it->second.stamp) {
    if (fd >= 0) close(fd);
    return 0;
  }
  if (ftruncate(fd, static_cast<off_t>(it->second.size)) != 0 || fsync(fd) != 0) {
    logf("extent journal: cannot grow %s to %" PRIu64 " bytes: %s\n", path, it->second.size, strerror(errno));
  }
  close(fd);
  return 0;
}

bool load_journal(std::string* err) {
  g_journaled.clear();
  std::istringstream lines(journal_lines(journal_path()));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string op, name, stamp, tag, rest;
    uint64_t off = 0, len = 0, toff = 0, size = 0;
    bool ok = static_cast<bool>(fields >> op >> name >> stamp) && only_of(name, "0123456789abcdef-") &&
              only_of(stamp, "0123456789.-");
    if (ok && op == "E") {
      ok = next_u64(fields, &off) && next_u64(fields, &len) && next_u64(fields, &toff) && (fields >> tag) &&
           next_u64(fields, &size) && valid_extent(off, len, toff, tag);
    } else {
      ok = ok && op == "T" && next_u64(fields, &size);
    }
    ok = ok && size <= static_cast<uint64_t>(INT64_MAX);
    if (!ok || (fields >> rest)) {
      *err = "damaged extent journal " + journal_path();
      return false;
    }
    auto [it, added] = g_journaled.try_emplace(name);
    Journaled& j = it->second;
    if (added || j.stamp != stamp) {
      j.map.clear();
      struct stat st {};
      if (added && read_map_file(FileKey{name, stamp}, &j.map, &st) == MapFile::kDamaged) {
        // Replaying over it would fold the journal's lines alone into its place.
        *err = "damaged extent map " + map_path(FileKey{name, stamp});
        g_journaled.clear();
        return false;
      }
      j.stamp = stamp;
    }
    if (op == "E") {
      cut(j.map, off, off + len);
      j.map[off] = Extent{len, toff, tag};
    } else {
      cut(j.map, size, UINT64_MAX);
    }
    j.size = size;
  }
  if (!g_journaled.empty()) nftw((g_root + "/shares").c_str(), grow_share_file, 16, FTW_PHYS | FTW_MOUNT);
  // An empty or missing journal is opened as it is: nothing to fold, no
  // torn line to cut, and losing an empty file in a crash loses nothing.
  struct stat st {};
  if (stat(journal_path().c_str(), &st) != 0 || st.st_size == 0) {
    g_journal_fd = open(journal_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    g_journal_lines = 0;
    if (g_journal_fd >= 0) return true;
  }
  if (!compact_journal()) {
    *err = "cannot write " + journal_path() + ": " + strerror(errno);
    return false;
  }
  return true;
}

int image_fd(Server& srv, Conn& conn, uint64_t handle) {
  return srv.file_handle_fd ? srv.file_handle_fd(conn, handle) : -EBADF;
}

bool h_check_space(Server& srv, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_close_file_req> req(xdr_mi_close_file_req);
  if (!req.decode(in)) return false;
  mi_status_u32_reply rep{};
  int fd = image_fd(srv, conn, req.rec.handle);
  struct statvfs sv {};
  if (fd < 0) {
    rep.status = errno_to_mi(-fd);
  } else if (statvfs(srv.root.c_str(), &sv) != 0) {
    rep.status = errno_to_mi(errno);
  } else {
    uint64_t free_bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    rep.status = free_bytes < data_path_config().space_reserve ? MI_STS_ENOSPC : 0;
  }
  return xdr_mi_status_u32_reply(out, &rep);
}

bool h_get_extent(Server& srv, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_get_extent_req> req(xdr_mi_get_extent_req);
  if (!req.decode(in)) return false;
  mi_get_extent_reply rep{};
  std::string tag;
  int fd = image_fd(srv, conn, req.rec.handle);
  struct stat st {};
  FileKey k;
  if (fd < 0) {
    rep.status = errno_to_mi(-fd);
  } else if (fstat(fd, &st) != 0 || !key_of(fd, &k)) {
    rep.status = errno_to_mi(errno);
  } else {
    const uint64_t off = req.rec.offset;
    const uint64_t size = size_with_pending(st);
    if (off < size) {  // else at or past the end: length 0
      std::lock_guard<std::mutex> g(g_mutex);
      if (const ExtentMap* m = current_map(k)) {
        auto it = m->upper_bound(off);
        uint64_t next = it != m->end() ? it->first : UINT64_MAX;
        if (it != m->begin()) {
          auto prev = std::prev(it);
          if (off < prev->first + prev->second.length) {
            tag = prev->second.tag;
            rep.tag_offset = prev->second.tag_offset + (off - prev->first);
            next = prev->first + prev->second.length;
          }
        }
        rep.length = std::min(next, size) - off;
      } else {
        rep.status = MI_STS_ESYS;
      }
    }
  }
  rep.tag = const_cast<char*>(tag.c_str());
  return xdr_mi_get_extent_reply(out, &rep);
}

bool set_extent(Server& srv, Conn& conn, XDR* in, XDR* out, bool_t (*filter)(XDR*, mi_set_extent_req*),
                int version) {
  Decoded<mi_set_extent_req> req(filter);
  if (!req.decode(in)) return false;
  const mi_set_extent_req& r = req.rec;
  int fd = image_fd(srv, conn, r.handle);
  if (fd < 0) return put_status(out, errno_to_mi(-fd));
  if (!valid_tag_text(r.tag) || r.length == 0 || r.offset + r.length < r.offset ||
      r.offset + r.length > static_cast<uint64_t>(INT64_MAX) || r.tag_offset + r.length < r.tag_offset) {
    return put_status(out, MI_STS_EINVAL);
  }
  FileKey k;
  struct stat st {};
  if (!key_of(fd, &k) || fstat(fd, &st) != 0) return put_status(out, errno_to_mi(errno));
  std::lock_guard<std::mutex> g(g_mutex);
  Journaled* j = journal_entry(k);
  if (j == nullptr) return put_status(out, MI_STS_ESYS);
  // The file's size is the end of its data: stat and reads agree with it
  // (at once through g_growth, on disk after the commit).
  uint64_t end = r.offset + r.length;
  uint64_t size = std::max(end, size_with_pending(st));
  std::ostringstream line;
  line << "E " << k.name << ' ' << k.stamp << ' ' << r.offset << ' ' << r.length << ' ' << r.tag_offset << ' ' << r.tag
       << ' ' << size << '\n';
  const auto lay = [&r](ExtentMap& m) {
    cut(m, r.offset, r.offset + r.length);
    m[r.offset] = Extent{r.length, r.tag_offset, r.tag};
  };
  if (!journal_change(j, line.str(), size, lay)) {
    logf("set extent: cannot save the extent map of %s: %s\n", k.name.c_str(), strerror(errno));
    return put_status(out, MI_STS_ESYS);
  }
  if (size > static_cast<uint64_t>(st.st_size) && !wait_growth(fd, st, size)) {
    logf("set extent: cannot grow %s: %s\n", k.name.c_str(), strerror(errno));
    return put_status(out, errno_to_mi(errno));
  }
  space_extent_laid(r.tag);
  // An extent is the file's data changing: its modification time moves as
  // for a write, or tools that compare times (make, rsync) miss the change.
  // The extent is kept already, so a failure here is only logged.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (futimens(fd, times) != 0) {
    logf("set extent: cannot set the modification time of %s: %s\n", k.name.c_str(), strerror(errno));
  }
  logf("extent v%d: image %" PRIu64 " [%#" PRIx64 ", +%#" PRIx64 ") = %s @%#" PRIx64 "\n", version, r.handle,
       r.offset, r.length, r.tag, r.tag_offset);
  return put_status(out, 0);
}

bool h_set_extent_v1(Server& s, Conn& c, XDR* in, XDR* out) { return set_extent(s, c, in, out, xdr_mi_set_extent_v1_req, 1); }
bool h_set_extent_v2(Server& s, Conn& c, XDR* in, XDR* out) { return set_extent(s, c, in, out, xdr_mi_set_extent_v2_req, 2); }
bool h_set_extent_v3(Server& s, Conn& c, XDR* in, XDR* out) { return set_extent(s, c, in, out, xdr_mi_set_extent_v3_req, 3); }

bool manage_hold(Server& srv, Conn& conn, XDR* in, XDR* out, bool hold) {
  Decoded<mi_tag_req> req(xdr_mi_tag_req);
  if (!req.decode(in)) return false;
  int fd = image_fd(srv, conn, req.rec.handle);
  if (fd < 0) return put_status(out, errno_to_mi(-fd));
  if (!valid_tag_text(req.rec.tag)) return put_status(out, MI_STS_EINVAL);
  std::lock_guard<std::mutex> g(g_mutex);
  std::string tag = req.rec.tag;
  auto it = g_holds.find(tag);
  uint64_t n = 0;
  if (hold) {
    if (it != g_holds.end() && it->second == UINT64_MAX) return put_status(out, MI_STS_EINVAL);
    n = it == g_holds.end() ? 1 : it->second + 1;
  } else {
    if (it == g_holds.end()) return put_status(out, MI_STS_EFNOTFOUND);
    n = it->second - 1;
  }
  const uint64_t before = it == g_holds.end() ? 0 : it->second;
  auto set = [&](uint64_t count) {
    if (count == 0) {
      g_holds.erase(tag);
    } else {
      g_holds[tag] = count;
    }
  };
  set(n);
  if (!append_hold(tag, n)) {
    logf("cannot save the holds: %s\n", strerror(errno));
    set(before);
    return put_status(out, MI_STS_ESYS);
  }
  if (hold) {
    space_hold_taken(tag);
  } else {
    space_hold_dropped(tag, n == 0);
  }
  logf("%s %s\n", hold ? "hold" : "drop", tag.c_str());
  return put_status(out, 0);
}

bool h_hold_tag(Server& s, Conn& c, XDR* in, XDR* out) { return manage_hold(s, c, in, out, true); }
bool h_drop_tag(Server& s, Conn& c, XDR* in, XDR* out) { return manage_hold(s, c, in, out, false); }

bool h_admin_alert(Server&, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_admin_alert_req> req(xdr_mi_admin_alert_req);
  if (!req.decode(in)) return false;
  if (!data_path_config().admin_alerts) return put_status(out, MI_STS_EADMINALERTDISABLED);
  const std::string text = log_text(req.rec.text);
  logf("admin alert from %s: image %" PRIu64 ", pid %" PRIu64 ", %" PRIu64 " seconds, flags %" PRIu64 ": %s\n",
       conn.peer.c_str(), req.rec.handle, req.rec.pid, req.rec.duration, req.rec.flags, text.c_str());
  return put_status(out, 0);
}

bool h_get_ip_addresses(Server&, Conn&, XDR*, XDR* out) {
  const DataPathConfig& c = data_path_config();
  std::vector<mi_ip_address> v;
  for (const IpAddress& a : c.addresses) v.push_back(mi_ip_address{const_cast<char*>(a.address.c_str()), a.first, a.second});
  mi_get_ip_addresses_reply rep{};
  rep.addresses.addresses_len = static_cast<uint32_t>(v.size());
  rep.addresses.addresses_val = v.data();
  rep.server_id.len = static_cast<uint32_t>(c.server_id.size());
  rep.server_id.val = reinterpret_cast<uint8_t*>(const_cast<char*>(c.server_id.data()));
  return xdr_mi_get_ip_addresses_reply(out, &rep);
}

bool h_identity(Server&, Conn&, XDR*, XDR* out) {
  const DataPathConfig& c = data_path_config();
  mi_identity_reply rep{};
  rep.server_id.len = static_cast<uint32_t>(c.server_id.size());
  rep.server_id.val = reinterpret_cast<uint8_t*>(const_cast<char*>(c.server_id.data()));
  return xdr_mi_identity_reply(out, &rep);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

DataPathConfig& data_path_config() {
  static DataPathConfig c;
  return c;
}

bool valid_tag_text(const char* text) {
  if (text == nullptr) return false;
  size_t n = strlen(text);
  if (n < 2 || n > kMaxTagText || n % 2 != 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (hex_value(text[i]) < 0) return false;
  }
  return true;
}

bool parse_ip_address(const std::string& text, IpAddress* out) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 1 && parts.size() != 3) return false;
  in_addr a;
  if (inet_pton(AF_INET, parts[0].c_str(), &a) != 1) return false;
  IpAddress r;
  r.address = parts[0];
  if (parts.size() == 3) {
    uint64_t* fields[2] = {&r.first, &r.second};
    for (int i = 0; i < 2; ++i)
      if (!parse_u64(parts[static_cast<size_t>(i) + 1], fields[i])) return false;
  }
  *out = r;
  return true;
}

bool load_server_id(const std::string& root, std::string* id, std::string* err) {
  std::string path = root + "/server-id";
  std::ifstream in(path);
  std::string hex;
  if (in) {
    in >> hex;
    if (hex.empty() || hex.size() % 2 != 0 || !valid_tag_text(hex.c_str())) {
      *err = "damaged " + path;
      return false;
    }
  } else {
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
      *err = "no random bytes for a server id";
      return false;
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (uint8_t v : b) {
      hex += kHex[v >> 4];
      hex += kHex[v & 15];
    }
    if (!write_synced(path, hex + "\n")) {
      *err = "cannot write " + path + ": " + strerror(errno);
      return false;
    }
  }
  id->clear();
  for (size_t i = 0; i < hex.size(); i += 2) id->push_back(static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1])));
  return true;
}

void extents_truncated(Server&, int fd, uint64_t size) {
  FileKey k;
  if (!key_of(fd, &k)) return;
  std::lock_guard<std::mutex> g(g_mutex);
  const ExtentMap* current = current_map(k);
  if (current == nullptr || current->empty()) return;
  Journaled* j = journal_entry(k);
  if (j == nullptr) return;
  const std::string line = "T " + k.name + ' ' + k.stamp + ' ' + std::to_string(size) + '\n';
  if (!journal_change(j, line, size, [size](ExtentMap& m) { cut(m, size, UINT64_MAX); })) {
    logf("truncate: cannot save the extent map of %s: %s\n", k.name.c_str(), strerror(errno));
  } else if (struct stat st {}; fstat(fd, &st) == 0) {
    // A growth still waiting for its commit stops at the new size.
    std::lock_guard<std::mutex> gg(g_growth_mutex);
    auto it = g_growth.find({st.st_dev, st.st_ino});
    if (it != g_growth.end() && it->second.size > size) {
      it->second.size = size;
      it->second.line = g_written;
      it->second.grown = false;
    }
  }
  space_names_changed();
}

void with_data_path_locked(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> g(g_mutex);
  fn();
}

bool map_tags_locked(const std::string& name, const std::string& stamp, std::set<std::string>* tags) {
  const ExtentMap* m = current_map(FileKey{name, stamp});
  if (m == nullptr) return false;
  for (const auto& [off, e] : *m) {
    std::string tag = e.tag;
    for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    tags->insert(std::move(tag));
  }
  return true;
}

void held_tags_locked(std::vector<std::string>* tags) {
  for (const auto& [tag, n] : g_holds) tags->push_back(tag);
}

bool file_key_at(int dirfd, const char* path, int flags, std::string* name, std::string* stamp) {
  FileKey k;
  if (!key_at(dirfd, path, flags, &k)) return false;
  *name = std::move(k.name);
  *stamp = std::move(k.stamp);
  return true;
}

uint64_t size_with_pending(const struct stat& st) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (g_growth_count == 0 || !S_ISREG(st.st_mode)) return size;
  std::lock_guard<std::mutex> g(g_growth_mutex);
  auto it = g_growth.find({st.st_dev, st.st_ino});
  return it == g_growth.end() ? size : std::max(size, it->second.size);
}

struct timespec ctime_for_clients(const struct stat& st) {
  if (g_ctime_count == 0 || !S_ISREG(st.st_mode)) return st.st_ctim;
  std::lock_guard<std::mutex> g(g_ctime_mutex);
  auto it = g_ctime_kept.find({st.st_dev, st.st_ino});
  if (it == g_ctime_kept.end()) return st.st_ctim;
  if (same_time(it->second.after, st.st_ctim)) return it->second.before;
  // Changed since the growth: its own time holds from now on.
  g_ctime_kept.erase(it);
  g_ctime_count = g_ctime_kept.size();
  return st.st_ctim;
}

bool commit_data_path() {
  std::unique_lock<std::mutex> lk(g_mutex);
  return commit_locked(lk);
}

uint64_t data_path_commits() { return g_commits; }

namespace {
std::thread g_committer;
std::condition_variable g_committer_cv;  // with g_mutex: stop asked
bool g_committer_stop = false;           // guarded by g_mutex
}  // namespace

void start_commit_thread(int interval_secs) {
  if (interval_secs <= 0) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_sync_each = true;
    return;
  }
  g_committer = std::thread([interval_secs] {
    std::unique_lock<std::mutex> lk(g_mutex);
    for (;;) {
      g_committer_cv.wait_for(lk, std::chrono::seconds(interval_secs), [] { return g_committer_stop; });
      if (!commit_locked(lk)) logf("commit: cannot sync the journals: %s\n", strerror(errno));
      if (g_growth_count > 0) apply_growth(g_synced);  // lets the grown files go
      if (g_committer_stop) return;
    }
  });
}

void stop_commit_thread() {
  if (!g_committer.joinable()) return;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    g_committer_stop = true;
  }
  g_committer_cv.notify_all();
  g_committer.join();
}

bool register_data_path_handlers(Server& srv, std::string* err) {
  g_root = srv.root;
  std::string dir = srv.root + "/extents";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *err = "cannot create " + dir + ": " + strerror(errno);
    return false;
  }
  if (!load_holds(err) || !load_journal(err)) return false;
  static const HandlerEntry kData[] = {
      {MI_CHECK_SPACE, h_check_space, true},
      {MI_BFST_GET_EXTENT, h_get_extent, true},
      {MI_BFST_SET_EXTENT, h_set_extent_v1, true},
      {MI_BFST_SET_EXTENT_V2, h_set_extent_v2, true},
      {MI_BFST_SET_EXTENT_V3, h_set_extent_v3, true},
      {MI_BFST_HOLD_TAG, h_hold_tag, true},
      {MI_BFST_DROP_TAG, h_drop_tag, true},
      {MI_ADMIN_ALERT, h_admin_alert, true},
      // Path optimisation asks these of a connection that has not logged in.
      {MI_GET_IP_ADDRESSES, h_get_ip_addresses, false},
      {MI_IDENTITY, h_identity, false},
  };
  register_handlers(kData, sizeof kData / sizeof kData[0]);
  srv.on_truncate = extents_truncated;
  return true;
}

}  // namespace ombrind
