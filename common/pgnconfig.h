// The plug-in configuration file (KEY=VALUE lines, upper-case keys). Read
// once at start-up on the main thread; the values then stay fixed and are
// read by any thread without locking. Bad lines are logged and ignored;
// nothing here fails the start-up.
#pragma once

#include <cstdint>

#include "common/log.h"

// Process-wide settings; -1 means "not given" for the optional ones.
struct pgn_config_t {
  int32_t debug_level = -1;
  int32_t opdup_timeout = 43200;
  int32_t io_path = 4;  // 1 legacy data mover, 4 blob-store data path
  int32_t opdup_mbytes = 1024;
  int32_t log_limit = 104857600;
  int32_t log_file_limit = 10;
  int32_t write_cache_size = 16 * 1048576;  // bytes
  int32_t read_cache_size = 16 * 1048576;   // bytes
  int32_t server_read_buffered = 1;
  int32_t comp_data_checksums = 0;
  int32_t data_connection_busy_timeout = 300;
  int32_t server_encryption = 1;
  int32_t encryption_required = 0;
  int32_t tcp_rcvbuf = -1;
  int32_t tcp_sndbuf = -1;
  int32_t dmc_read_ahead_size_mb = -1;
  int32_t tcp_nodelay = -1;  // -1: the transport's default (on); 0 turns Nagle's algorithm on
  int32_t admin_alert_time = 300;
  int32_t legacy_backup_opt = 10;
  int32_t admin_alert_limit = 1;
  int32_t tcp_keepidle = -1;
  int32_t tcp_keepcnt = -1;
  int32_t tcp_keepintvl = -1;
  int32_t mi_reply_timeout = -1;  // seconds an MI reply may take; -1 keeps the built-in
  int32_t mi_requests_in_flight = 16;  // MI requests one session may have out at once (1..128)
  // Data connections one large read of a file is spread over (1..16): one
  // connection's link cipher is a single chain, so it runs on one core.
  int32_t read_connections = 4;
  // Seconds a daemon stopped by a signal waits for the server to store the
  // bytes of files left open (1..86400); past it, it leaves without them.
  int32_t exit_close_timeout = 60;

  // MiB over the caches of all open files; -1: the smaller of 1 GiB and an
  // eighth of the machine's memory. Applied to data_cache_set_limit.
  int32_t data_cache_limit_mb = -1;
  // DATA_CONNECTION_PASSWORD was given (its value lives with
  // pgn_set_data_connection_password and is never printed).
  bool data_connection_password_set = false;
};

// The process-wide record.
pgn_config_t& pgn_config();
// Restores every default (tests).
void pgn_config_reset();

// Reads `path`; 0, or 1 when it cannot be opened or a read error occurred.
// Messages go to `log`.
int read_config(Log_t* log, const char* path);

// Applies one line (a buffer of 128 bytes, NUL-terminated, modified).
void ost_parse_line(Log_t* log, char* line);

// Writes every value at level 6.
void print_config(Log_t* log, const char* product);

// "DM" for 1, `product` for 4, "Unknown" otherwise.
const char* io_path_name(int32_t value, const char* product);
