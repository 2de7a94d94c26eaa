/*
 * Builds per-program configuration and log paths from the environment, then opens the log and
 * passes the configured settings to it and to the client library. The path helpers go through
 * env_or, which falls back to home_directory. The Logger constructor resolves both paths and hands
 * them to setup_logging, and its destructor closes the process-wide log. Once logging is set up,
 * library messages come back through pgn_library_log into that log.
 */
#include "common/pgn_logger.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "common/com_util.h"
#include "common/log.h"
#include "common/pgnconfig.h"
#include "lib/dm.h"
#include "lib/ost_mi.h"
#include "lib/util.h"

namespace {

std::string env_or(const char* name, const std::string& fallback_suffix) {
  const char* value = std::getenv(name);
  if (value != nullptr) return value;
  // Reached only when the variable is unset, so a lookup that finds its XDG variable cannot fail
  // for want of a home directory.
  return home_directory() + fallback_suffix;
}

}  // namespace

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  uid_t uid = geteuid();
  // getpwuid_r returns 0 with a null result when the user has no entry, so both conditions are
  // tested.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    throw std::runtime_error(com_format_string(
        "Unable to determine the home directory for UID %d.", static_cast<int>(uid)));
  }
  // pw_dir points into buf; the returned string copies it before buf is destroyed.
  return found->pw_dir;
}

std::string config_directory(const std::string& program) {
  return env_or("XDG_CONFIG_HOME", "/.config") + "/" + program;
}

std::string log_directory(const std::string& program) {
  return env_or("XDG_DATA_HOME", "/.local/share") + "/" + program + "/log";
}

std::string config_file_path(const std::string& program) {
  return config_directory(program) + "/OrvantaPlugin.conf";
}

void pgn_library_log(void* log, int level, const char* file, unsigned long line, const char* fmt,
                     ...) {
  Log_t* target = log != nullptr ? static_cast<Log_t*>(log) : LogGetGlobal();
  va_list ap;
  va_start(ap, fmt);
  LogMessageV(level, file, line, target, nullptr, fmt, ap);
  va_end(ap);
}

void setup_logging(const std::string& program, const std::string& log_dir,
                   const std::string& config_path) {
  try {
    Log_t* log = LogOpen(log_dir.c_str(), program.c_str(), nullptr);
    if (log == nullptr) throw std::runtime_error("Unable to setup logging at " + log_dir + ".");
    LogSetGlobal(log);
    (void)read_config(log, config_path.c_str());

    const pgn_config_t& c = pgn_config();
    // The setting can only switch checksums on; zero or less leaves the library as it was.
    if (c.comp_data_checksums > 0) dm_set_checksums(1);
    if (c.dmc_read_ahead_size_mb >= 0) dm_set_read_ahead_mb(c.dmc_read_ahead_size_mb);
    const struct {
      int option;
      int32_t value;
    } tcp[] = {
        {DM_OPT_TCP_NODELAY, c.tcp_nodelay},   {DM_OPT_SO_SNDBUF, c.tcp_sndbuf},
        {DM_OPT_SO_RCVBUF, c.tcp_rcvbuf},      {DM_OPT_TCP_KEEPINTVL, c.tcp_keepintvl},
        {DM_OPT_TCP_KEEPCNT, c.tcp_keepcnt},   {DM_OPT_TCP_KEEPIDLE, c.tcp_keepidle},
    };
    for (const auto& t : tcp) {
      // Negative means leave the library's own value, while zero is passed on: tcp_nodelay 0 is
      // set, -1 is skipped. The 4 is the size of the int32_t value.
      if (t.value >= 0) (void)dm_set_option(t.option, &t.value, 4);
    }
    if (c.mi_reply_timeout > 0) ost_mi_set_default_reply_timeout(c.mi_reply_timeout);
    ost_mi_set_default_max_in_flight(c.mi_requests_in_flight);
    if (c.debug_level >= 0) LogSetDebugLevel(log, c.debug_level);
    LogSetMaxFiles(log, c.log_file_limit);
    LogSetMaxSize(log, static_cast<uint32_t>(c.log_limit));
    // Comes after the debug level is applied, because the library is given the level read back
    // from the log.
    dm_log_init(LogGetDebugLevel(log), pgn_library_log);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Unable to initialize logger: ") + e.what());
  }
}

namespace pgn {

Logger::Logger(const std::string& program) {
  // Both paths are resolved first: a missing home directory reaches the
  // caller with its own message.
  std::string config = config_file_path(program);
  std::string logs = log_directory(program);
  setup_logging(program, logs, config);
}

Logger::~Logger() { LogCloseGlobal(); }

}  // namespace pgn
