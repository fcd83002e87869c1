// Runs the built framestash binary for whole-program tests.
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/process.h"

namespace framestash::testing {

// What one run of the program printed and how it ended.
struct ProgramRun {
  std::string out;
  std::string err;
  std::string status;  // "ok", "exit status 1", "signal: killed", ...
};

// Starts the binary with `env` added to the environment (FRAMESTASH_*
// variables of the test's own environment are removed first) and `args`.
// `on_stderr` sees standard error as it grows and may return signals to send
// to the program, which it receives in order, one per call.
inline ProgramRun RunProgram(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> args = {},
                             std::function<std::vector<int>(const std::string& err)> on_stderr = nullptr,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  static const bool cleared = [] {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("FRAMESTASH_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
    return true;
  }();
  (void)cleared;
  util::Command cmd = util::KillableCommand(util::Context::WithTimeout(util::Context::Background(), limit),
                                            FRAMESTASH_BINARY, std::move(args));
  for (auto& [k, v] : env) cmd.SetEnv(k, v);
  cmd.SetStdout(util::Stream::kCapture);
  cmd.SetStderr(util::Stream::kCapture);
  ProgramRun run;
  util::Status status = cmd.Run([&](std::string_view chunk, bool is_stderr) {
    (is_stderr ? run.err : run.out).append(chunk);
    if (is_stderr && on_stderr) {
      for (int sig : on_stderr(run.err)) ::kill(cmd.pid(), sig);
    }
  });
  run.status = status.ok() ? "ok" : status.error().Text();
  return run;
}

}  // namespace framestash::testing
