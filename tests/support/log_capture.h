// LogCapture: while alive, the process-wide logger writes JSON records into
// a memory file that tests read back. Restores the previous logger when
// destroyed. One at a time. Reading while other threads log is fine: a
// record still being written (no newline yet) is left for a later read, and
// a line that is not a JSON record fails the test with the whole capture
// shown, rather than throwing.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "util/fd.h"
#include "util/log.h"

namespace framestash::testing {

class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)), previous_(log::Default()) {
    log::SetDefault(std::make_shared<log::Logger>(log::level::kDebug, log::Format::kJSON, fd_.get()));
  }
  ~LogCapture() { log::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record written so far, oldest first.
  std::vector<nlohmann::json> Records() const {
    std::string text;
    char buf[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, offset);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      offset += n;
    }
    text.resize(text.rfind('\n') + 1);  // whole records only (npos + 1 is 0)
    std::vector<nlohmann::json> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (record.is_discarded()) {
        ADD_FAILURE() << "a captured log line is not a JSON record: " << line << "\nthe whole capture:\n" << text;
        continue;
      }
      records.push_back(std::move(record));
    }
    return records;
  }

  // The records with message `msg`.
  std::vector<nlohmann::json> WithMessage(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& record : Records()) {
      if (record.value("msg", "") == msg) out.push_back(record);
    }
    return out;
  }

 private:
  util::UniqueFd fd_;
  std::shared_ptr<const log::Logger> previous_;
};

}  // namespace framestash::testing
