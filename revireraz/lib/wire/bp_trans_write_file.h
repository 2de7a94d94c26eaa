// WriteFile: a byte stream written into a file below the target server's
// FileWriteRoot, the file half of server-to-server replication.
//
// Channels (client to server): 0 "WriteFile", 1 the target path, 2 u64
// offset, 3 "Yes"/"No" direct, 4 u64 block size (the u32 in the low four
// bytes), each closed; then per block 6 a u64 length, 7 the bytes
// (compressed with the link compression when there is one), 5 the command
// byte 1; 5 carries 2 for abort and 3 for commit. Server to client: 2 the
// running total of bytes written after each block, 0/1 the status pair at
// the end.
//
// Client object states: open (after a successful start) -> closed (finish,
// commit or abort ran, or any failure; or the target ended the
// transaction, whose status the command that noticed it returns). Only
// destroy is allowed once closed. One thread (the replication's) uses it.
//
// The target path is taken relative to the root: leading "/" are dropped,
// a ".." component is refused and the open never leaves the root (code 8),
// so a peer can reach nothing outside FileWriteRoot.
#pragma once

#include <cstdint>
#include <string>

struct bp_client;
struct bv_log;
struct bv_transact;
struct error_stack;

// Where and how a file is written on the target.
struct bp_replicate_target {
  std::string name;  // relative to the target's FileWriteRoot
  uint64_t offset = 0;
  uint32_t block_size = 512;
  bool direct = false;
  bool commit = false;
};

inline constexpr uint8_t BP_WRITE_FILE_BLOCK = 1;
inline constexpr uint8_t BP_WRITE_FILE_ABORT = 2;
inline constexpr uint8_t BP_WRITE_FILE_COMMIT = 3;

struct bp_trans_write_file;

// Sends the request on tr (the connection's transaction; link_compression
// 0 for none). *out is made only on success.
[[nodiscard]] error_stack* bp_trans_write_file_start(bv_transact* tr, int32_t link_compression,
                                                     const bp_replicate_target& target, bp_trans_write_file** out);
// The same on a connected client's transaction and link compression.
[[nodiscard]] error_stack* bp_trans_write_file_start_client(bp_client* client, const bp_replicate_target& target,
                                                            bp_trans_write_file** out);
// Takes the acknowledgements waiting, without blocking; *acknowledged is
// the last running total the target reported.
[[nodiscard]] error_stack* bp_trans_write_file_poll(bp_trans_write_file* w, uint64_t* acknowledged);
// One data block (data borrowed for the call).
[[nodiscard]] error_stack* bp_trans_write_file_write(bp_trans_write_file* w, const void* data, uint64_t length);
// Command byte 1 to 3; another byte stops the process ("Unknown command byte.").
[[nodiscard]] error_stack* bp_trans_write_file_send_command(bp_trans_write_file* w, uint8_t command);
// Command 3 (2), then finish.
[[nodiscard]] error_stack* bp_trans_write_file_commit(bp_trans_write_file* w);
[[nodiscard]] error_stack* bp_trans_write_file_abort(bp_trans_write_file* w);
// Ends the transaction once and returns the target's status; closed after.
[[nodiscard]] error_stack* bp_trans_write_file_finish(bp_trans_write_file* w);
bool bp_trans_write_file_is_closed(const bp_trans_write_file* w);
uint64_t bp_trans_write_file_acknowledged(const bp_trans_write_file* w);
// Frees a closed object ("Write file transaction must be closed." otherwise).
void bp_trans_write_file_destroy(bp_trans_write_file* w);
void bp_trans_write_file_check(const bp_trans_write_file* w);

// The server half (row "WriteFile"): root is the virtual server's
// FileWriteRoot (NULL or empty when not configured), link_compression the
// connection's. 0, or 2 when the connection is to be given up.
int bp_trans_write_file_serve(bv_transact* tr, bv_log* log, const char* root, int32_t link_compression);

// Opens name below root (a directory; leading "/" of name dropped; a ".."
// component, an empty name or a walk leaving root is code 8) with the
// open flags and mode; *fd on success. Used for the target file and for
// the source files of a file replication alike.
[[nodiscard]] error_stack* bp_file_open_beneath(const char* root, const std::string& name, int flags, int mode,
                                                int* fd);
