// Data-mover client: the process-wide transport socket options and the
// data mover's own log line. The options apply to every socket the transport
// creates (the MI connection included); they are set at start-up before any
// connection exists and read afterwards without locking.
#pragma once

// Option numbers of dm_set_option / dm_get_option.
enum dm_option_t {
  DM_OPT_SO_RCVBUF = 1,      // default 5242880; applied when not 0
  DM_OPT_SO_SNDBUF = 2,      // default 2097152; applied when not 0
  DM_OPT_TCP_NODELAY = 3,    // stored as 0 or 1; default 1 (on)
  DM_OPT_TCP_KEEPIDLE = 4,   // default -1; applied when above 0
  DM_OPT_TCP_KEEPCNT = 5,    // default -1; applied when above 0
  DM_OPT_TCP_KEEPINTVL = 6,  // default -1; applied when above 0
};

// Sets option `opt` from a 4-byte value. 0, or -813 (DM_ERR_INVALID_LEN) for
// another size or an unknown option.
int dm_set_option(int opt, const void* val, int valsize);

// Copies option `opt` into *val (4 bytes). 0 or -813 as above.
int dm_get_option(int opt, void* val, int valsize);

// Formats into 1024 bytes and hands the text to the program's log function
// with the client's log context (null here); dropped while none is set.
void dm_log(void* log_ctx, unsigned long line, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
