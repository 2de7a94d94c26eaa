// Where the client's configuration and log live, and the logging set-up that
// opens the process-wide log, reads the configuration file and hands the
// settings to the log and to the client library.
#pragma once

#include <string>

namespace pgn {

// Opens the process-wide log for `program` under the data directory, reads
// the configuration file and applies it. Throws std::runtime_error
// ("Unable to determine the home directory for UID %d." or "Unable to
// initialize logger: ..."). The destructor closes the process-wide log.
// Main thread only, before any other thread exists.
class Logger {
 public:
  explicit Logger(const std::string& program);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
};

}  // namespace pgn

// $HOME, or the password-database home of the effective user. Throws
// std::runtime_error when neither exists.
std::string home_directory();
// $XDG_CONFIG_HOME (or home + "/.config") + "/" + program.
std::string config_directory(const std::string& program);
// $XDG_DATA_HOME (or home + "/.local/share") + "/" + program + "/log".
std::string log_directory(const std::string& program);
// config_directory(program) + "/OrvantaPlugin.conf".
std::string config_file_path(const std::string& program);

// Opens the log, installs it process-wide, reads `config_path` and applies
// the settings. Throws std::runtime_error("Unable to initialize logger: ...").
void setup_logging(const std::string& program, const std::string& log_dir,
                   const std::string& config_path);

// The log function given to the client library: `log` null means the
// process-wide log. Safe from any thread.
void pgn_library_log(void* log, int level, const char* file, unsigned long line, const char* fmt,
                     ...) __attribute__((format(printf, 5, 6)));
