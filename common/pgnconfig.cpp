/*
 * Turns KEY=value lines into one process-wide settings struct and logs the settings in force.
 * read_config feeds a file line by line to ost_parse_line, which finds the key in a table and
 * stores the value in g_config or hands it to the module that owns it: path optimization, the data
 * cache or the data connection password. A value outside a key's range leaves the earlier setting
 * in place, for some keys with a log line and for others silently. Nothing here locks g_config, so
 * settings belong in place before other threads read them.
 */
#include "common/pgnconfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/pgn_data_password.h"
#include "common/pgn_path_optimization.h"
#include "common/pgnbfst.h"

namespace {

pgn_config_t g_config;

enum class Key {
  DEBUG_LEVEL,
  OPDUP_TIMEOUT,
  IO_PATH,
  OPDUP_MBYTES,
  LOG_LIMIT,
  LOG_FILE_LIMIT,
  WRITE_CACHE_SIZE,
  READ_CACHE_SIZE,
  SERVER_READ_BUFFERED,
  COMP_DATA_CHECKSUMS,
  DATA_CONNECTION_BUSY_TIMEOUT,
  SERVER_ENCRYPTION,
  ENCRYPTION_REQUIRED,
  TCP_RCVBUF,
  TCP_SNDBUF,
  DMC_READ_AHEAD_SIZE_MB,
  TCP_NODELAY,
  ADMIN_ALERT_TIME,
  LEGACY_BACKUP_OPT,
  ADMIN_ALERT_LIMIT,
  TCP_KEEPIDLE,
  TCP_KEEPCNT,
  TCP_KEEPINTVL,
  PATH_OPTIMIZATION_BLACKLIST,
  PATH_OPTIMIZATION_PROBE_TIMEOUT_MS,
  MI_REPLY_TIMEOUT,
  MI_REQUESTS_IN_FLIGHT,
  READ_CONNECTIONS,
  EXIT_CLOSE_TIMEOUT,

  DATA_CACHE_LIMIT,
  DATA_CONNECTION_PASSWORD,
  IGNORED,
  RECONNECT_ALLOWED,
  USE_POLL,
};

// Several names may share one Key, as the ignored ones do. Because matching goes by prefix, a name
// that begins another name must stand after the longer one in the table.
struct KeyName {
  const char* name;
  Key key;
};

// Tried in this order; the first name that is a prefix of the key text wins.
const KeyName kKeys[] = {
    {"DEBUG_LEVEL", Key::DEBUG_LEVEL},
    {"OPDUP_TIMEOUT", Key::OPDUP_TIMEOUT},
    {"IO_PATH", Key::IO_PATH},
    {"OPDUP_MBYTES", Key::OPDUP_MBYTES},
    {"LOG_LIMIT", Key::LOG_LIMIT},
    {"LOG_FILE_LIMIT", Key::LOG_FILE_LIMIT},
    {"WRITE_CACHE_SIZE", Key::WRITE_CACHE_SIZE},
    {"READ_CACHE_SIZE", Key::READ_CACHE_SIZE},
    {"SERVER_READ_BUFFERED", Key::SERVER_READ_BUFFERED},
    {"COMP_DATA_CHECKSUMS", Key::COMP_DATA_CHECKSUMS},
    {"DATA_CONNECTION_BUSY_TIMEOUT", Key::DATA_CONNECTION_BUSY_TIMEOUT},
    {"SERVER_ENCRYPTION", Key::SERVER_ENCRYPTION},
    {"ENCRYPTION_REQUIRED", Key::ENCRYPTION_REQUIRED},
    {"TCP_RCVBUF", Key::TCP_RCVBUF},
    {"TCP_SNDBUF", Key::TCP_SNDBUF},
    {"DMC_READ_AHEAD_SIZE_MB", Key::DMC_READ_AHEAD_SIZE_MB},
    {"TCP_NODELAY", Key::TCP_NODELAY},
    {"ADMIN_ALERT_TIME", Key::ADMIN_ALERT_TIME},
    {"LEGACY_BACKUP_OPT", Key::LEGACY_BACKUP_OPT},
    {"ADMIN_ALERT_LIMIT", Key::ADMIN_ALERT_LIMIT},
    {"TCP_KEEPIDLE", Key::TCP_KEEPIDLE},
    {"TCP_KEEPCNT", Key::TCP_KEEPCNT},
    {"TCP_KEEPINTVL", Key::TCP_KEEPINTVL},
    {"PATH_OPTIMIZATION_BLACKLIST", Key::PATH_OPTIMIZATION_BLACKLIST},
    {"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS", Key::PATH_OPTIMIZATION_PROBE_TIMEOUT_MS},
    {"MI_REPLY_TIMEOUT", Key::MI_REPLY_TIMEOUT},
    {"MI_REQUESTS_IN_FLIGHT", Key::MI_REQUESTS_IN_FLIGHT},
    {"READ_CONNECTIONS", Key::READ_CONNECTIONS},
    {"EXIT_CLOSE_TIMEOUT", Key::EXIT_CLOSE_TIMEOUT},

    {"DATA_CACHE_LIMIT", Key::DATA_CACHE_LIMIT},
    {"DATA_CONNECTION_PASSWORD", Key::DATA_CONNECTION_PASSWORD},
    {"LOG_LEVEL", Key::IGNORED},
    {"LOG_PATH", Key::IGNORED},
    {"LOG_NAME", Key::IGNORED},
    {"LOG_TIMEOUT", Key::IGNORED},
    {"WSA_MAJOR_VERSION", Key::IGNORED},
    {"WSA_MINOR_VERSION", Key::IGNORED},
    {"MNT_TIMEOUT", Key::IGNORED},
    {"LOG_DIRECTORY", Key::IGNORED},
    {"REMOTE", Key::IGNORED},
    {"USERNAME", Key::IGNORED},
    {"PASSWORD", Key::IGNORED},
    {"TLS_CREDENTIALS", Key::IGNORED},
    {"LOG_SOURCE_DB_OVERRIDE", Key::IGNORED},
    {"DB_INSTANCE_OVERRIDE", Key::IGNORED},
    {"SERVER_ID_GLOBAL_OVERRIDE", Key::IGNORED},
    {"SERVER_ID_RESTORE_OVERRIDE", Key::IGNORED},
    {"RECONNECT_ALLOWED", Key::RECONNECT_ALLOWED},
    {"USE_POLL", Key::USE_POLL},
};

// Signed decimal, leading white space and sign allowed, trailing text
// ignored, no digits giving 0; cut to 32 bits.
int32_t to_number(const char* text) {
  // Text without digits can't be told from a real 0 here, so IO_PATH and DATA_CACHE_LIMIT, which
  // must report it, parse their value themselves.
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtol(text, nullptr, 10)));
}

// Turns MiB into bytes: 8 gives 8388608, 0 gives 0, and a negative number keeps the previous size.
// Cutting at 30 gives at most 31457280, which also keeps the product well within 32 bits.
int32_t cache_size(int32_t mb, int32_t previous) {
  if (mb < 0) return previous;
  if (mb > 30) mb = 30;
  return mb * 1048576;
}

// Accepts 1 up to and including max. Anything else, such as the 0 that comes from text without
// digits, is logged and leaves the field as it was.
void ranged(Log_t* log, const char* name, int32_t v, int32_t max, int32_t* field) {
  if (v < 1 || v > max) {
    LogMessage(3, __FILE__, __LINE__, log, nullptr, "%s: %s has invalid value, ignoring.\n",
               "ost_parse_line", name);
    return;
  }
  *field = v;
}

}  // namespace

pgn_config_t& pgn_config() { return g_config; }

// The cache limit and the password live in other modules, so assigning g_config alone would leave
// them as last configured.
void pgn_config_reset() {
  g_config = pgn_config_t{};
  data_cache_set_limit(data_cache_default_limit());
  pgn_set_data_connection_password("");
}

// For 4 the result is the caller's own pointer, so it lasts no longer than the product string.
const char* io_path_name(int32_t value, const char* product) {
  if (value == 1) return "DM";
  if (value == 4) return product;
  return "Unknown";
}

// Cuts the line up in place, so it must be writable, and the key and value are pointers into it. A
// blank line or one without '=' is dropped silently, while an unknown key is logged.
void ost_parse_line(Log_t* log, char* line) {
  char* p = line;
  while (*p == ' ') ++p;
  if (*p == '\0') return;
  // The first '=' splits the line, so a value may contain further ones.
  char* eq = std::strchr(p, '=');
  if (eq == nullptr) return;
  *eq = '\0';
  const char* key_text = p;
  char* value = eq + 1;
  while (*value == ' ') ++value;

  const KeyName* match = nullptr;
  for (const KeyName& k : kKeys) {
    // Comparing just the name's length also lets blanks before the '=' pass: "IO_PATH =4" gives
    // the key text "IO_PATH ", which still matches IO_PATH.
    if (std::strncmp(key_text, k.name, std::strlen(k.name)) == 0) {
      match = &k;
      break;
    }
  }
  if (match == nullptr) {
    LogMessage(3, __FILE__, __LINE__, log, nullptr, "%s: Invalid option: %s\n", "ost_parse_line",
               key_text);
    return;
  }
  // The value ends at the first blank or line end; the blacklist keeps its
  // blanks so that items may follow the commas with a space.
  const char* stops = match->key == Key::PATH_OPTIMIZATION_BLACKLIST ? "\r\n" : " \t\r\n";
  // For most keys "16 ; note" becomes "16". When no stop character is found, strcspn gives the
  // length and the write lands on the terminator already there.
  value[std::strcspn(value, stops)] = '\0';

  pgn_config_t& c = g_config;
  const int32_t v = to_number(value);
  switch (match->key) {
    case Key::DEBUG_LEVEL: c.debug_level = LogGetDebugLevelFromString(value); break;
    case Key::OPDUP_TIMEOUT: if (v >= 0) c.opdup_timeout = v; break;
    case Key::IO_PATH: {
      // strtol sets errno on overflow but doesn't clear it on success, so an old error would make
      // a good value look bad.
      errno = 0;
      char* end = nullptr;
      long n = std::strtol(value, &end, 10);
      if (end == value || errno != 0) {
        LogMessage(3, __FILE__, __LINE__, log, nullptr,
                   "Unable to parse \"%s\" as a numeric value for %s, ignoring.\n", value,
                   match->name);
      } else if (n != 1 && n != 4) {
        LogMessage(3, __FILE__, __LINE__, log, nullptr,
                   "\"%ld\" is not a supported value for %s, ignoring.\n", n, match->name);
      } else {
        c.io_path = static_cast<int32_t>(n);
      }
      break;
    }
    case Key::OPDUP_MBYTES: c.opdup_mbytes = v; break;
    case Key::LOG_LIMIT: if (v >= 32768) c.log_limit = v; break;
    case Key::LOG_FILE_LIMIT: if (v > 0) c.log_file_limit = v; break;
    case Key::WRITE_CACHE_SIZE: c.write_cache_size = cache_size(v, c.write_cache_size); break;
    case Key::READ_CACHE_SIZE: c.read_cache_size = cache_size(v, c.read_cache_size); break;
    case Key::SERVER_READ_BUFFERED: c.server_read_buffered = v != 0 ? 1 : 0; break;
    // Can turn the setting on but not off: 0 or a negative number leaves it as it was.
    case Key::COMP_DATA_CHECKSUMS: if (v > 0) c.comp_data_checksums = 1; break;
    case Key::DATA_CONNECTION_BUSY_TIMEOUT: if (v >= 0) c.data_connection_busy_timeout = v; break;
    case Key::SERVER_ENCRYPTION: if (v == 0 || v == 1) c.server_encryption = v; break;
    case Key::ENCRYPTION_REQUIRED: if (v == 0 || v == 1) c.encryption_required = v; break;
    case Key::TCP_RCVBUF: c.tcp_rcvbuf = v; break;
    case Key::TCP_SNDBUF: c.tcp_sndbuf = v; break;
    case Key::DMC_READ_AHEAD_SIZE_MB: if (v >= 0 && v <= 32) c.dmc_read_ahead_size_mb = v; break;
    case Key::TCP_NODELAY: c.tcp_nodelay = v; break;
    case Key::ADMIN_ALERT_TIME: c.admin_alert_time = v; break;
    case Key::LEGACY_BACKUP_OPT: c.legacy_backup_opt = v; break;
    case Key::ADMIN_ALERT_LIMIT: c.admin_alert_limit = v; break;
    case Key::TCP_KEEPIDLE: ranged(log, match->name, v, 276446, &c.tcp_keepidle); break;
    case Key::TCP_KEEPCNT: ranged(log, match->name, v, 1215752191, &c.tcp_keepcnt); break;
    case Key::TCP_KEEPINTVL: ranged(log, match->name, v, 276446, &c.tcp_keepintvl); break;
    // This key and the probe timeout hand over the text itself, not v; the path optimization
    // module keeps both settings.
    case Key::PATH_OPTIMIZATION_BLACKLIST: path_opt_set_blacklist(value); break;
    case Key::PATH_OPTIMIZATION_PROBE_TIMEOUT_MS: path_opt_set_probe_timeout(value); break;
    case Key::MI_REPLY_TIMEOUT: if (v > 0) c.mi_reply_timeout = v; break;
    case Key::MI_REQUESTS_IN_FLIGHT: ranged(log, match->name, v, 128, &c.mi_requests_in_flight); break;
    case Key::READ_CONNECTIONS: ranged(log, match->name, v, 16, &c.read_connections); break;
    case Key::EXIT_CLOSE_TIMEOUT: ranged(log, match->name, v, 86400, &c.exit_close_timeout); break;

    // Stricter than to_number: the whole value must be a number from 0 to 1073741823, so "64MB" is
    // refused. The widening to 64 bits comes before the shift because 4096 MiB is already
    // 4294967296 bytes, too much for 32 bits.
    case Key::DATA_CACHE_LIMIT: {
      errno = 0;
      char* end = nullptr;
      long n = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || errno != 0 || n < 0 || n > (INT32_MAX >> 1)) {
        LogMessage(3, __FILE__, __LINE__, log, nullptr,
                   "Unable to parse \"%s\" as a number of MiB for %s, ignoring.\n", value, match->name);
      } else {
        c.data_cache_limit_mb = static_cast<int32_t>(n);
        data_cache_set_limit(static_cast<uint64_t>(n) << 20);
      }
      break;
    }
    case Key::DATA_CONNECTION_PASSWORD:
      pgn_set_data_connection_password(value);
      // g_config records just whether a password was given, which lets print_config report that
      // without holding the text. An empty value clears the flag.
      c.data_connection_password_set = *value != '\0';
      break;
    // These names are in the table so that lines with them pass without an "Invalid option"
    // message.
    case Key::IGNORED: break;
    case Key::RECONNECT_ALLOWED:
      LogMessage(4, __FILE__, __LINE__, log, nullptr,
                 "Ignoring obsolete parameter \"RECONNECT_ALLOWED\".\n");
      break;
    case Key::USE_POLL:
      LogMessage(4, __FILE__, __LINE__, log, nullptr, "Ignoring obsolete parameter \"USE_POLL\".\n");
      break;
  }
}

// Returns 1 when the file can't be opened or a read fails, else 0. Lines the parser refuses don't
// change the result.
int read_config(Log_t* log, const char* path) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return 1;
  char line[128];
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, 127, f) == nullptr) break;
    // The mark counts in the first column alone; an indented one goes to the parser, which drops
    // the line silently if it has no '='.
    if (line[0] == ';' || line[0] == '#') continue;
    ost_parse_line(log, line);
  }
  // fgets gives null both at the end and on an error, so ferror tells them apart, and it must be
  // asked before the stream is closed.
  int rc = std::ferror(f) ? 1 : 0;
  std::fclose(f);
  return rc;
}

// Shows the values in force, after defaults and refused lines, not the file's text. Those kept by
// other modules are asked from there.
void print_config(Log_t* log, const char* product) {
  const pgn_config_t& c = g_config;
  auto put = [log](const char* fmt, auto... args) {
    LogMessage(6, __FILE__, __LINE__, log, nullptr, fmt, args...);
  };
  put("IO_PATH=%s\n", io_path_name(c.io_path, product));
  put("OPDUP_TIMEOUT=%u secs\n", c.opdup_timeout);
  put("OPDUP_MBYTES=%u\n", c.opdup_mbytes);
  put("ADMIN_ALERT_TIME=%u\n", c.admin_alert_time);
  put("ADMIN_ALERT_LIMIT=%u\n", c.admin_alert_limit);
  put("LOG_LIMIT=%u\n", c.log_limit);
  put("LOG_FILE_LIMIT=%u\n", c.log_file_limit);
  put("WRITE_CACHE_SIZE=%u\n", c.write_cache_size);
  put("READ_CACHE_SIZE=%u\n", c.read_cache_size);
  put("SERVER_READ_BUFFERED=%u\n", c.server_read_buffered);
  put("DATA_CONNECTION_BUSY_TIMEOUT=%u\n", c.data_connection_busy_timeout);
  put("SERVER_ENCRYPTION=%u\n", c.server_encryption);
  put("ENCRYPTION_REQUIRED=%u\n", c.encryption_required);
  std::string blacklist = path_opt_blacklist_text();
  put("PATH_OPTIMIZATION_BLACKLIST=%s\n", blacklist.c_str());
  put("PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=%u\n",
      static_cast<unsigned>(path_opt_get_probe_timeout()));
  put("TCP_RCVBUF=%u\n", c.tcp_rcvbuf);
  put("TCP_SNDBUF=%u\n", c.tcp_sndbuf);
  // Only 0 turns Nagle's algorithm back on; unset or negative leaves the
  // transport's default, which is on.
  put("TCP_NODELAY=%s\n", c.tcp_nodelay == 0 ? "DISABLED" : "ENABLED");
  const struct {
    const char* name;
    int32_t value;
  } keep[] = {{"TCP_KEEPIDLE", c.tcp_keepidle},
              {"TCP_KEEPCNT", c.tcp_keepcnt},
              {"TCP_KEEPINTVL", c.tcp_keepintvl}};
  for (const auto& k : keep) {
    // ost_parse_line stores nothing below 1 in these three, so a negative value means that no
    // accepted line has set it.
    if (k.value < 0) put("%s=current OS setting\n", k.name);
    else put("%s=%u\n", k.name, k.value);
  }
  put("DMC_READ_AHEAD_SIZE_MB=%d\n", c.dmc_read_ahead_size_mb);
  put("LEGACY_BACKUP_OPT=%u\n", c.legacy_backup_opt);
  put("MI_REPLY_TIMEOUT=%d\n", c.mi_reply_timeout);
  put("MI_REQUESTS_IN_FLIGHT=%d\n", c.mi_requests_in_flight);
  put("READ_CONNECTIONS=%d\n", c.read_connections);
  put("EXIT_CLOSE_TIMEOUT=%d\n", c.exit_close_timeout);

  // Taken from the cache rather than from data_cache_limit_mb, so it also shows a limit that no
  // config line set. The shift turns bytes into whole MiB, rounding down.
  put("DATA_CACHE_LIMIT=%llu MiB\n", static_cast<unsigned long long>(data_cache_limit() >> 20));
  put("DATA_CONNECTION_PASSWORD=%s\n", c.data_connection_password_set ? "(set)" : "(built-in)");
}
