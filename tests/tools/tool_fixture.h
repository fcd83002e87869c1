// Helpers for the tools tests: files, digests, zip archives and fake tools.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/release_server.h"
#include "util/error.h"
#include "util/log.h"

namespace framestash::util {
// Lets test assertions print an error's text.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Text(); }
}  // namespace framestash::util

namespace framestash::tools::testing {

// Writes `content` to `path` with `mode`; aborts the test binary on failure.
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
unsigned ModeOf(const std::string& path);
// Names in `dir`, sorted.
std::vector<std::string> ListDir(const std::string& dir);

std::string Sha256Hex(const std::string& data);

// The bytes of a zip archive holding `entries` (name, content) in order.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);

// Routes the process-wide log into memory while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Everything logged so far, as text lines.
  std::string Text() const;

 private:
  int fd_;
  std::shared_ptr<const log::Logger> previous_;
};

// A 200 response with `body`.
framestash::testing::Response Body(std::string body);

// A shell script.
std::string Script(const std::string& body);

// A fake tool that answers --version with `version` and its updaters ("-U",
// "upgrade") with `update_output` and exit status `update_status`.
std::string FakeTool(const std::string& version, const std::string& update_output = "Updated\n", int update_status = 0);

// A build that does not run here: --version fails as a foreign binary would.
std::string BrokenTool();

}  // namespace framestash::tools::testing
