// Which file, and which part of it, a retrieve to a file writes or a file
// store reads. Shared by the retrieve handle and the file store.
#pragma once

#include <cstdint>
#include <string>

struct bp_handle_file_description {
  std::string path;              // "-" is the console (stdin for a store, stdout for a retrieve)
  uint64_t start_offset = 0;     // where in the file the data begins
  uint64_t length = 0;           // bytes to store; 0 = to the end of the file
  uint32_t alignment = 0;        // I/O size multiple for direct I/O; 0 = none
  bool direct_io = false;        // open with O_DIRECT
  bool extra_open_flag = false;  // caller-specific open flag (replication sets it)
  bool truncate = false;         // a retrieve truncates the file to what it wrote
};
