// Outside programs.
//
// KillableCommand prepares the one kind of child process the system starts:
// the program runs as the leader of a new process group, with standard input
// from /dev/null, only its three standard streams inherited, the signal mask
// and SIGPIPE reset, and a parent-death signal so that it cannot outlive the
// server. When the command's Context is done while the program runs, the
// whole group is killed with SIGKILL (no gentler signal first). After the
// program exits or the context is done, output pipes get one more second to
// reach end-of-file (grandchildren may hold them open); then they are closed
// and the wait returns.
//
// The environment is the server's own, minus the credentials
// (FRAMESTASH_USERNAME, FRAMESTASH_PASSWORD_HASH), plus any overrides.
//
// Thread safety: a Command is used by one thread, which must also be the one
// that waits for it (the parent-death signal follows the thread that forked).
// Cancellation may come from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/fd.h"

namespace framestash::util {

// Finds an executable the way a shell does: a name with a slash is used as
// given (it must be an executable regular file); a bare name is searched on
// PATH. Errors read `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);

// Where the program's standard output and error go.
enum class Stream {
  kDiscard,  // /dev/null
  kCapture,  // collected by the Command (or streamed to a sink)
  kMerge,    // standard error only: into the same pipe as standard output
};

// What the run produced. `out` and `err` are empty for streams that were not
// captured; with Stream::kMerge, everything is in `out`.
struct CommandOutput {
  std::string out;
  std::string err;
  Status status;  // "exit status N", "signal: killed", a start failure, ...
};

class Command {
 public:
  Command(Context ctx, std::string program, std::vector<std::string> args);
  Command(Command&&) noexcept;
  Command& operator=(Command&&) = delete;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  // Kills and reaps a program that is still running.
  ~Command();

  void SetDir(std::string dir) { dir_ = std::move(dir); }
  // Adds or replaces "NAME=value" entries of the child's environment.
  void SetEnv(std::string name, std::string value);
  void SetStdout(Stream s) { stdout_ = s; }
  void SetStderr(Stream s) { stderr_ = s; }
  // Time given to pipes to reach end-of-file after exit or cancellation.
  void SetWaitDelay(std::chrono::milliseconds d) { wait_delay_ = d; }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }

  // Starts the program, streams captured output to `sink` as it arrives
  // (standard output and merged standard error as `is_stderr` false), and
  // waits for it. Returns the exit result.
  using Sink = std::function<void(std::string_view chunk, bool is_stderr)>;
  Status Run(const Sink& sink);

  // Runs to completion with the configured streams, collecting captured
  // output in memory. For programs whose output is small.
  CommandOutput Run();

  // Conveniences: standard output alone (standard error discarded), both
  // streams merged, both separately.
  CommandOutput Output();
  CommandOutput CombinedOutput();
  CommandOutput SeparateOutput();

  // Process id while the program runs; for tests and diagnostics.
  pid_t pid() const;

 private:
  Status start(UniqueFd* out_read, UniqueFd* err_read);
  Status wait(UniqueFd out_read, UniqueFd err_read, const Sink& sink);
  void killGroup();

  Context ctx_;
  std::string program_;
  std::vector<std::string> args_;
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> env_overrides_;
  Stream stdout_ = Stream::kDiscard;
  Stream stderr_ = Stream::kDiscard;
  std::chrono::milliseconds wait_delay_{1000};

  // Shared with the cancellation callback, which may run on another thread.
  struct Child {
    std::mutex mu;  // guards pid and reaped
    pid_t pid = -1;
    bool reaped = false;  // once reaped, the group id may belong to someone else
  };
  std::shared_ptr<Child> child_;
};

// Prepares `program` with `args`, bound to `ctx`.
Command KillableCommand(const Context& ctx, std::string program, std::vector<std::string> args);

}  // namespace framestash::util
