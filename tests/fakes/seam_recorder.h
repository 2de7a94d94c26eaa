// Records the file calls a piece of code makes through the OS file seam
// (tests only): opens with their flags, syncs with the path they sync,
// directory creations, renames, unlinks and truncations, in call order. A
// hook may fail a call (return an errno value) or end the process at it,
// which is how crash tests cut an operation between two of its steps.
//
// One recorder at a time, created while no other thread uses the seam.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_file.h"

namespace vvtest {

struct SeamCall {
  enum Kind { kOpen, kSync, kMkdir, kRename, kUnlink, kTruncate } kind;
  std::string path;  // the synced file for kSync; the source for kRename
  std::string to;    // kRename only
  int flags = 0;     // kOpen only
};

class SeamRecorder {
 public:
  // Runs before each call; a non-zero errno value fails it.
  using Hook = std::function<int(const SeamCall&)>;

  SeamRecorder()
      : open_(bv_os_file.open, &Open),
        close_(bv_os_file.close, &Close),
        fdatasync_(bv_os_file.fdatasync, &FdataSync),
        fsync_(bv_os_file.fsync, &FSync),
        mkdir_(bv_os_file.mkdir, &Mkdir),
        rename_(bv_os_file.rename, &Rename),
        unlink_(bv_os_file.unlink, &Unlink),
        remove_(bv_os_file.remove, &Remove),
        truncate_(bv_os_file.truncate, &Truncate) {
    Instance() = this;
  }
  ~SeamRecorder() { Instance() = nullptr; }
  SeamRecorder(const SeamRecorder&) = delete;
  SeamRecorder& operator=(const SeamRecorder&) = delete;

  void set_hook(Hook hook) {
    std::lock_guard<std::mutex> hold(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<SeamCall> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
  }
  // Paths synced, in order (directories and files alike).
  std::vector<std::string> synced() {
    std::vector<std::string> out;
    for (const SeamCall& c : calls())
      if (c.kind == SeamCall::kSync) out.push_back(c.path);
    return out;
  }
  std::vector<std::string> made_directories() {
    std::vector<std::string> out;
    for (const SeamCall& c : calls())
      if (c.kind == SeamCall::kMkdir) out.push_back(c.path);
    return out;
  }

 private:
  static SeamRecorder*& Instance() {
    static SeamRecorder* instance = nullptr;
    return instance;
  }
  // Records the call; returns the hook's errno (0: go on).
  static int Note(SeamCall call) {
    SeamRecorder* self = Instance();
    Hook hook;
    {
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->calls_.push_back(call);
      hook = self->hook_;
    }
    return hook ? hook(call) : 0;
  }
  static std::string PathOf(int fd) {
    SeamRecorder* self = Instance();
    std::lock_guard<std::mutex> hold(self->mutex_);
    auto it = self->fds_.find(fd);
    return it == self->fds_.end() ? std::string() : it->second;
  }
  static int Fail(int e) {
    errno = e;
    return -1;
  }
  static int Open(const char* path, int flags, mode_t mode) {
    SeamCall c{SeamCall::kOpen, path, "", flags};
    if (int e = Note(c)) return Fail(e);
    int fd = ::open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> hold(Instance()->mutex_);
      Instance()->fds_[fd] = path;
    }
    return fd;
  }
  static int Close(int fd) {
    {
      std::lock_guard<std::mutex> hold(Instance()->mutex_);
      Instance()->fds_.erase(fd);
    }
    return ::close(fd);
  }
  static int FdataSync(int fd) {
    if (int e = Note({SeamCall::kSync, PathOf(fd), "", 0})) return Fail(e);
    return ::fdatasync(fd);
  }
  static int FSync(int fd) {
    if (int e = Note({SeamCall::kSync, PathOf(fd), "", 0})) return Fail(e);
    return ::fsync(fd);
  }
  static int Mkdir(const char* path, mode_t mode) {
    if (int e = Note({SeamCall::kMkdir, path, "", 0})) return Fail(e);
    return ::mkdir(path, mode);
  }
  static int Rename(const char* from, const char* to) {
    if (int e = Note({SeamCall::kRename, from, to, 0})) return Fail(e);
    return ::rename(from, to);
  }
  static int Unlink(const char* path) {
    if (int e = Note({SeamCall::kUnlink, path, "", 0})) return Fail(e);
    return ::unlink(path);
  }
  static int Remove(const char* path) {
    if (int e = Note({SeamCall::kUnlink, path, "", 0})) return Fail(e);
    return ::remove(path);
  }
  static int Truncate(const char* path, off_t length) {
    if (int e = Note({SeamCall::kTruncate, path, "", 0})) return Fail(e);
    return ::truncate(path, length);
  }

  std::mutex mutex_;
  std::vector<SeamCall> calls_;
  std::map<int, std::string> fds_;
  Hook hook_;
  bv::low::ScopedOverride<decltype(bv_os_file.open)> open_;
  bv::low::ScopedOverride<decltype(bv_os_file.close)> close_;
  bv::low::ScopedOverride<decltype(bv_os_file.fdatasync)> fdatasync_;
  bv::low::ScopedOverride<decltype(bv_os_file.fsync)> fsync_;
  bv::low::ScopedOverride<decltype(bv_os_file.mkdir)> mkdir_;
  bv::low::ScopedOverride<decltype(bv_os_file.rename)> rename_;
  bv::low::ScopedOverride<decltype(bv_os_file.unlink)> unlink_;
  bv::low::ScopedOverride<decltype(bv_os_file.remove)> remove_;
  bv::low::ScopedOverride<decltype(bv_os_file.truncate)> truncate_;
};

}  // namespace vvtest
