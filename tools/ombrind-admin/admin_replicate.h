// ombrind-admin's replication commands, run on the source server:
//   replicate --to TARGET (TAG... | --all) [--pull] [--no-refcounts]
//             [--no-compress]
//       copies BLOBs to the target server over BNP4 (only the blocklets
//       the target lacks travel; --pull: this server fetches them from the
//       target instead); one line per BLOB with the target's tag,
//       the BLOB's length (pre-dedup) and the bytes sent on the wire.
//   replicate-file --to TARGET SOURCE TARGET-PATH [--blob]
//       copies the file SOURCE below the source's FileWriteRoot (with
//       --blob: the BLOB of tag SOURCE) to TARGET-PATH below the target's.
// The source connects to the target itself: the target must be listed in
// the source's ROOT/replication_targets.txt. Ctrl-C stops between BLOBs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct bp_session_handle;
struct bv_log;
struct bv_transact;

namespace ombrind_admin {

// Where and how the source reaches the target.
struct ReplicationTarget {
  std::string host;
  uint16_t port = 1062;
  std::string vserver;
  std::string method;
  std::string secret;
};

struct ReplicateRequest {
  std::vector<std::string> tags;  // hexadecimal; empty with all
  bool all = false;
  bool pull = false;
  bool no_refcounts = false;
  bool no_compress = false;
};

// One BLOB's line: "TAG -> TARGET-TAG  LENGTH  SENT".
std::string replicate_line(const std::string& tag, const std::string& target_tag, uint64_t length, uint64_t sent);

int replicate(bv_transact* tr, bp_session_handle* session, bv_log* log, const ReplicationTarget& target,
              const ReplicateRequest& request, FILE* out, FILE* err);
int replicate_file(bv_transact* tr, const ReplicationTarget& target, const std::string& source,
                   const std::string& target_path, bool from_blob, uint32_t tag_width, FILE* out, FILE* err);

}  // namespace ombrind_admin
