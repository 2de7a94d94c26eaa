// The stand-in server's side of the client data path over MI: space checks,
// the per-file extent map, tag holds, administrator alerts, and the server's
// identity for path optimisation.
//
// Extent map: each regular file of a share has a map from file offsets to
// extents, each naming a BLOB tag (hex text) and the BLOB offset where the
// extent begins. It lives in ROOT/extents under the file's device and inode
// number, stamped with the file's birth time so that a new file that reuses
// the inode starts empty. MI_BFST_SET_EXTENT (all three versions) lays a new
// extent over the map (later extents win, older ones are cut around it),
// grows the file to the extent's end (one line in ROOT/extent-journal,
// written before the answer and synced by the next commit, below; a start
// and a long journal fold it into the map files); a truncate cuts the map at the new
// length; MI_BFST_GET_EXTENT
// answers from the offset asked: the extent holding it (tag, BLOB offset at
// that point, bytes to the extent's end or the file's end), a sparse extent
// (empty tag) up to the next extent or the file's end, or length 0 at and
// beyond the end of the file.
//
// Holds: a count per tag, kept in ROOT/holds, written before each answer
// and synced by the next commit.
// MI_BFST_DROP_TAG of a tag that is not held is MI_STS_EFNOTFOUND.
//
// Tags from the wire are accepted only as 2 to 510 hexadecimal digits (an
// even number); anything else is MI_STS_EINVAL.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tools/ombrind/mi_server.h"

namespace ombrind {

struct IpAddress {
  std::string address;
  uint64_t first = 0;
  uint64_t second = 0;
};

// What the data path's messages answer; filled by main from its options.
struct DataPathConfig {
  // MI_OPEN_FILE_V2 reply flags: the data connection's security method
  // (0 SHA-None, 0x6 SHA-AES, 0xA SHA256-AES256).
  uint32_t open_flags = 0xA;
  bool admin_alerts = true;
  // MI_CHECK_SPACE answers MI_STS_ENOSPC while the root's file system has
  // fewer free bytes than this.
  uint64_t space_reserve = 16u << 20;
  std::vector<IpAddress> addresses;  // MI_GET_IP_ADDRESSES
  std::string server_id;             // bytes; MI_GET_IP_ADDRESSES, MI_IDENTITY
};

DataPathConfig& data_path_config();

// Parses "ADDR[,FIRST,SECOND]" (a dotted IPv4 address and two decimal
// numbers). False for anything else.
bool parse_ip_address(const std::string& text, IpAddress* out);

// Loads ROOT/server-id, or makes one (16 random bytes, kept as hex text)
// when there is none. False with *err on failure.
bool load_server_id(const std::string& root, std::string* id, std::string* err);

// Creates ROOT/extents, loads ROOT/holds, replays ROOT/extent-journal and
// registers the handlers; installs the truncate hook. False with *err on
// failure.
bool register_data_path_handlers(Server& srv, std::string* err);

// Cuts the extent map of the open file fd at size (the truncate hook).
void extents_truncated(Server& srv, int fd, uint64_t size);

// For the release of space (space_release.h): runs fn with the data
// path's lock held (maps and holds stay as they are meanwhile).
void with_data_path_locked(const std::function<void()>& fn);
// With that lock held: adds the tags (lower-case) that the map of the
// file known by (name, stamp) names; false when its map is damaged.
bool map_tags_locked(const std::string& name, const std::string& stamp, std::set<std::string>* tags);
// With that lock held: every tag the holds keep (as they keep it): every
// tag a completion recorded.
void held_tags_locked(std::vector<std::string>* tags);
// The map name and birth stamp of the file at path under dirfd (flags as
// for statx). False with errno.
bool file_key_at(int dirfd, const char* path, int flags, std::string* name, std::string* stamp);
// The size a share file of status st has for clients: its size on disk, or
// the end of an extent laid on it that waits for its commit. Safe for
// concurrent use.
uint64_t size_with_pending(const struct stat& st);
// The change time a share file of status st has for clients: its own, or,
// while nothing changed it since a commit grew it, the one from before that
// growth (the growth is a write answered earlier, not a new change). Safe
// for concurrent use.
struct timespec ctime_for_clients(const struct stat& st);

// Commits of the extent journal and the holds. Changes are written to their
// journals before they are answered and synced by a commit: every
// interval_secs by the thread start_commit_thread starts, or at once by
// commit_data_path (MI_FSYNC). interval_secs 0 syncs every change before
// its answer instead (no thread). stop_commit_thread makes a last commit
// and joins the thread. Safe for concurrent use.
void start_commit_thread(int interval_secs);
void stop_commit_thread();
// Has every change answered before the call on disk (one commit shared
// with the calls meanwhile). False with errno when a sync failed.
bool commit_data_path();
// Commits made so far.
uint64_t data_path_commits();

// A tag text as the wire must carry it.
bool valid_tag_text(const char* text);

// Writes text to path (mode 0600) through a synced temporary file and a
// synced rename, so that a crash leaves the old or the new contents, never a
// mix.
bool write_synced(const std::string& path, const std::string& text);

}  // namespace ombrind
