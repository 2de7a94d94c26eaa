#include "app/veverezu/dlv_globals.h"

#define FUSE_USE_VERSION 26
#include <fuse.h>

#include "common/log.h"

const char* dlv_version_string() { return "10.0.0-4674X"; }

// The table calls this under its own mutex, which every writer of the path
// (rename notification) also holds; not taking the handle's mutex keeps a
// release from waiting behind a long read of another open of the file.
std::string handle_path(image_handle* h) { return h->path; }
void handle_set_path(image_handle* h, const std::string& path) { pgn_file_set_path(h, path); }
bool handle_has_file_id(image_handle* h) { return h->file_id != 0; }

namespace pgn {
std::string directory_path(Directory* d) { return d->path(); }
void directory_set_path(Directory* d, const std::string& path) { d->set_path(path); }
void directory_invalidate(Directory* d) { d->invalidate_cache(); }
}  // namespace pgn

namespace dlv {

Globals::Globals(const std::string& host, const std::string& share, const std::string& username,
                 const std::string& password, bool use_tls, const std::string& tls_directory)
    : pgn::Context(host, share, username, password, use_tls, tls_directory,
                   std::string("VevereZU ") + dlv_version_string()),
      files([this](const std::string& path) { return std::make_unique<image_handle>(*this, path); },
            [](image_handle* h) { return pgn_file_close(h); }) {}

Globals::~Globals() { directories.clear(); }

void Globals::onReconnect() {
  PGN_LOG(7, "Invalidating all file handles before reconnecting.\n");
  files.invalidate_all_files();
}

uint32_t Globals::getUid() {
  if (!serving) return pgn::Context::getUid();
  fuse_context* fc = fuse_get_context();
  return fc != nullptr ? fc->uid : static_cast<uint32_t>(-1);
}

uint32_t Globals::getGid() {
  if (!serving) return pgn::Context::getGid();
  fuse_context* fc = fuse_get_context();
  return fc != nullptr ? fc->gid : static_cast<uint32_t>(-1);
}

}  // namespace dlv
