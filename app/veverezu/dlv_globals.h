// The daemon's global object: the plug-in library's context plus the
// open-file and open-directory tables that the FUSE callbacks keep in step
// with the kernel. It is FUSE's private data and lives from start-up until
// the request loop has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/veverezu/dlv_attr_cache.h"
#include "app/veverezu/dlv_directory_table.h"
#include "app/veverezu/dlv_file_table.h"
#include "common/pgn_directory.h"
#include "common/pgn_file.h"
#include "inc/common/pgn_context.h"

// The build version text.
const char* dlv_version_string();

// Table adapters for the library's types.
std::string handle_path(image_handle* h);
void handle_set_path(image_handle* h, const std::string& path);
bool handle_has_file_id(image_handle* h);

namespace pgn {
std::string directory_path(Directory* d);
void directory_set_path(Directory* d, const std::string& path);
void directory_invalidate(Directory* d);
}  // namespace pgn

namespace dlv {

using FileTable = BasicFileTable<image_handle>;
using DirectoryTable = BasicDirectoryTable<pgn::Directory>;

class Globals : public pgn::Context {
 public:
  // Initialises the blob-store library and authenticates the first MI
  // session; throws std::runtime_error with the reason.
  Globals(const std::string& host, const std::string& share, const std::string& username,
          const std::string& password, bool use_tls, const std::string& tls_directory);
  // Handles still open are destroyed without a server close.
  ~Globals() override;

  // Moves every open file aside before a new session is built.
  void onReconnect() override;
  // The ids of the FUSE request being served.
  uint32_t getUid() override;
  uint32_t getGid() override;

  FileTable files;
  DirectoryTable directories;
  // Listing attributes for the lookups that follow a listing; libfuse's
  // default attribute time-out until the mount's own is set.
  AttrCache attrs{std::chrono::seconds(1)};
  // Set once libfuse's loop runs; before that there is no FUSE request whose
  // ids could be reported.
  std::atomic<bool> serving{false};
};

}  // namespace dlv
