// Config: the configuration record, read once from FRAMESTASH_* environment
// variables at start-up and never written afterwards. Every module receives a
// reference to the same record and may read it from any thread.
#pragma once

#include <string>

namespace framestash::config {

struct Config {
  int Port = 8080;            // TCP port of the web server
  std::string DataDir;        // base data directory, exactly as given
  std::string DBPath;         // the SQLite database file
  std::string LibraryDir;     // root of the on-disk library
  std::string TempDir;        // per-download working directories, cookie files
  std::string BinDir;         // managed tool binaries; first on PATH
  std::string YTDLPPath;      // yt-dlp to run
  bool YTDLPManaged = false;  // YTDLPPath derived from BinDir
  std::string DenoPath;       // deno to run
  bool DenoManaged = false;   // DenoPath derived from BinDir
  bool UpdateExternalTools = false;
  std::string FFmpegPath;  // a bare name is looked up on PATH
  std::string FFprobePath;
  std::string BaseURL;         // public base URL; may be empty
  int Workers = 2;             // concurrent download workers
  int SchedulerInterval = 60;  // seconds between scheduler ticks
  std::string LogLevel;
  std::string LogFormat;
  std::string Username;
  std::string PasswordHash;    // bcrypt
  std::string ReleaseBaseURL;  // release host of the managed tools, no trailing slash

  // True exactly when BaseURL begins with "https://" (case-sensitive).
  bool IsHTTPS() const;
  bool CanUpdateYTDLP() const { return YTDLPManaged || UpdateExternalTools; }
  bool CanUpdateDeno() const { return DenoManaged || UpdateExternalTools; }

  // Builds the process-wide logger from LogLevel and LogFormat and installs
  // it. An invalid level is reported on standard error and gives info.
  void SetupLogging() const;
};

// Reads the environment. Never fails: invalid numbers fall back to their
// defaults with a line on standard error.
Config New();

}  // namespace framestash::config
