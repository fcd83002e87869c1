#include "util/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/format.h"

extern char** environ;

namespace framestash::util {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 2> kHiddenVariables = {"FRAMESTASH_USERNAME", "FRAMESTASH_PASSWORD_HASH"};

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = EACCES;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "wait status " + std::to_string(status);
}

// What the child reports through the exec-error pipe when it cannot exec.
struct ChildFailure {
  int stage;  // 0: chdir, 1: exec
  int errnum;
};

// Marks every descriptor above the three standard streams close-on-exec.
// Runs in the child between fork and exec, so it makes only
// async-signal-safe calls. `max_fd` is the descriptor limit, read before the
// fork.
void closeOnExecAboveStreams(int max_fd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 (common on NAS boxes) refuse the flag, and those
  // before 5.9 lack the call: mark the descriptors /proc lists one by one,
  // reading the directory with plain system calls into a buffer on the
  // stack.
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char buf[4096];
    bool listed = true;
    while (true) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) {
        listed = n == 0;
        break;
      }
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
        at += entry->d_reclen;
        int fd = 0;
        const char* c = entry->d_name;
        for (; *c >= '0' && *c <= '9' && fd <= (INT_MAX - 9) / 10; ++c) fd = fd * 10 + (*c - '0');
        if (c == entry->d_name || *c != '\0') continue;  // "." and ".."
        if (fd > 2 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    ::close(dir);
    if (listed) return;
  }
  // Without /proc: every number up to the limit.
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The descriptor limit, for closeOnExecAboveStreams.
int descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX) {
    return INT_MAX;
  }
  return static_cast<int>(limit.rlim_cur);
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string file(name);
  int err = 0;
  if (file.find('/') != std::string::npos) {
    if (isExecutableFile(file, &err)) return file;
    return Error::FromErrno(fmt::format("exec: {}", Quote(file)), err);
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "";
  while (true) {
    const auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + file;
    if (!file.empty() && isExecutableFile(candidate, &err)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(file)), ErrorKind::kNotFound);
}

Command::Command(Context ctx, std::string program, std::vector<std::string> args)
    : ctx_(std::move(ctx)), program_(std::move(program)), args_(std::move(args)), child_(std::make_shared<Child>()) {}

Command::Command(Command&& other) noexcept
    : ctx_(other.ctx_),
      program_(std::move(other.program_)),
      args_(std::move(other.args_)),
      dir_(std::move(other.dir_)),
      env_overrides_(std::move(other.env_overrides_)),
      stdout_(other.stdout_),
      stderr_(other.stderr_),
      wait_delay_(other.wait_delay_),
      child_(std::exchange(other.child_, std::make_shared<Child>())) {}

Command::~Command() {
  if (!child_) return;
  std::lock_guard lock(child_->mu);
  if (child_->pid > 0 && !child_->reaped) {
    ::kill(-child_->pid, SIGKILL);
    int status = 0;
    while (::waitpid(child_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_->reaped = true;
  }
}

void Command::SetEnv(std::string name, std::string value) {
  env_overrides_.emplace_back(std::move(name), std::move(value));
}

pid_t Command::pid() const {
  std::lock_guard lock(child_->mu);
  return child_->reaped ? -1 : child_->pid;
}

void Command::killGroup() {
  std::lock_guard lock(child_->mu);
  // After the leader is reaped its id may be reused; never signal then.
  if (child_->pid > 0 && !child_->reaped) ::kill(-child_->pid, SIGKILL);
}

Status Command::start(UniqueFd* out_read, UniqueFd* err_read) {
  if (auto err = ctx_.Err()) return *err;
  // A NUL would silently cut an argument short at exec; outside text that
  // holds one is refused instead.
  for (const std::string& arg : args_) {
    if (arg.find('\0') != std::string::npos) {
      return Error(fmt::format("exec: {}: argument contains a NUL byte", Quote(program_)));
    }
  }
  for (const auto& [k, v] : env_overrides_) {
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
      return Error(fmt::format("exec: {}: environment contains a NUL byte", Quote(program_)));
    }
  }
  auto path = LookPath(program_);
  if (!path.ok()) return path.error();

  // Everything the child needs is built before fork: after it, the child may
  // only make async-signal-safe calls.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    bool hidden = false;
    for (auto h : kHiddenVariables) hidden = hidden || key == h;
    for (const auto& [k, v] : env_overrides_) hidden = hidden || key == k;
    if (!hidden) env_strings.emplace_back(entry);
  }
  for (const auto& [k, v] : env_overrides_) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings;
  argv_strings.push_back(program_);
  argv_strings.insert(argv_strings.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string exec_path = *path;

  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid()) return Error::FromErrno("open /dev/null", errno);

  int fds[2];
  UniqueFd out_write;
  UniqueFd err_write;
  if (stdout_ == Stream::kCapture || stderr_ == Stream::kMerge) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
    out_read->Reset(fds[0]);
    out_write.Reset(fds[1]);
  }
  if (stderr_ == Stream::kCapture) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
    err_read->Reset(fds[0]);
    err_write.Reset(fds[1]);
  }
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  UniqueFd report_read(fds[0]);
  UniqueFd report_write(fds[1]);

  const int child_stdout = stdout_ == Stream::kCapture ? out_write.get() : devnull.get();
  const int child_stderr = stderr_ == Stream::kCapture ? err_write.get()
                           : stderr_ == Stream::kMerge ? out_write.get()
                                                       : devnull.get();
  const char* dir = dir_.empty() ? nullptr : dir_.c_str();
  const pid_t parent = ::getpid();
  const int max_fd = descriptorLimit();

  const pid_t pid = ::fork();
  if (pid < 0) return Error::FromErrno("fork/exec " + exec_path, errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    // Die with the server. The parent may already be gone by the time the
    // signal is armed, so look again after arming it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // dup2 clears close-on-exec on the targets; every other descriptor of
    // the server is close-on-exec and disappears at exec.
    ::dup2(devnull.get(), 0);
    ::dup2(child_stdout, 1);
    ::dup2(child_stderr, 2);
    // Libraries open descriptors of their own without close-on-exec (libcurl's
    // wake-up and resolver socket pairs, for one); mark every descriptor above
    // the three streams so that none of them reaches the program. The exec-error
    // pipe is close-on-exec already and stays usable until exec.
    closeOnExecAboveStreams(max_fd);
    ChildFailure failure{0, 0};
    if (dir != nullptr && ::chdir(dir) != 0) {
      failure = {0, errno};
    } else {
      ::execve(exec_path.c_str(), argv.data(), envp.data());
      failure = {1, errno};
    }
    [[maybe_unused]] auto n = ::write(report_write.get(), &failure, sizeof failure);
    ::_exit(127);
  }

  // Also set here, so the group exists before anyone can try to kill it.
  ::setpgid(pid, pid);
  {
    std::lock_guard lock(child_->mu);
    child_->pid = pid;
    child_->reaped = false;
  }
  report_write.Reset();
  out_write.Reset();
  err_write.Reset();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    std::lock_guard lock(child_->mu);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_->reaped = true;
    out_read->Reset();
    err_read->Reset();
    if (failure.stage == 0) return Error::FromErrno("chdir " + dir_, failure.errnum);
    return Error::FromErrno("fork/exec " + exec_path, failure.errnum);
  }
  return Ok();
}

Status Command::wait(UniqueFd out_read, UniqueFd err_read, const Sink& sink) {
  const pid_t pid = child_->pid;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::shared_ptr<Child> child = child_;
  // Killing happens on whichever thread cancels; the registration ends
  // before the leader is reaped, so no kill can reach a reused id.
  Context::Registration registration = ctx_.OnCancel([child] {
    std::lock_guard lock(child->mu);
    if (child->pid > 0 && !child->reaped) ::kill(-child->pid, SIGKILL);
  });

  bool exited = false;
  std::optional<Clock::time_point> give_up;  // when open pipes are abandoned
  std::array<char, 65536> buf;
  while (true) {
    if (!give_up && (exited || ctx_.Done())) give_up = Clock::now() + wait_delay_;
    if (exited && !out_read.valid() && !err_read.valid()) break;
    int timeout_ms = 250;  // also re-checks the context now and then
    if (give_up) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - Clock::now()).count();
      if (left <= 0) break;
      timeout_ms = static_cast<int>(std::min<long long>(left, timeout_ms));
    }
    std::array<pollfd, 3> pfds{};
    nfds_t count = 0;
    const int out_idx = out_read.valid() ? static_cast<int>(count++) : -1;
    if (out_idx >= 0) pfds[static_cast<std::size_t>(out_idx)] = {out_read.get(), POLLIN, 0};
    const int err_idx = err_read.valid() ? static_cast<int>(count++) : -1;
    if (err_idx >= 0) pfds[static_cast<std::size_t>(err_idx)] = {err_read.get(), POLLIN, 0};
    const int pid_idx = (!exited && pidfd.valid()) ? static_cast<int>(count++) : -1;
    if (pid_idx >= 0) pfds[static_cast<std::size_t>(pid_idx)] = {pidfd.get(), POLLIN, 0};
    if (!exited && !pidfd.valid()) {
      // No pidfd (a kernel before 5.3): look for the exit on every round, so
      // that a grandchild holding a pipe cannot keep the wait going.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
        continue;
      }
    }
    if (count == 0) {
      ::poll(nullptr, 0, timeout_ms);
      continue;
    }
    const int ready = ::poll(pfds.data(), count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    auto drain = [&](int idx, UniqueFd& fd, bool is_stderr) {
      if (idx < 0 || pfds[static_cast<std::size_t>(idx)].revents == 0) return;
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        if (sink) sink(std::string_view(buf.data(), static_cast<std::size_t>(n)), is_stderr);
      } else if (n == 0 || errno != EINTR) {
        fd.Reset();
      }
    };
    drain(out_idx, out_read, false);
    drain(err_idx, err_read, true);
    if (pid_idx >= 0 && pfds[static_cast<std::size_t>(pid_idx)].revents != 0) exited = true;
  }
  out_read.Reset();
  err_read.Reset();

  // Wait for the leader without reaping it, end the cancellation callback,
  // then reap: the group id stays valid for every kill that can still come.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  registration = Context::Registration();
  int status = 0;
  {
    std::lock_guard lock(child_->mu);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_->reaped = true;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  return Error(exitText(status));
}

Status Command::Run(const Sink& sink) {
  UniqueFd out_read;
  UniqueFd err_read;
  if (Status s = start(&out_read, &err_read); !s.ok()) return s;
  return wait(std::move(out_read), std::move(err_read), sink);
}

CommandOutput Command::Run() {
  CommandOutput result;
  result.status =
      Run([&result](std::string_view chunk, bool is_stderr) { (is_stderr ? result.err : result.out).append(chunk); });
  return result;
}

CommandOutput Command::Output() {
  stdout_ = Stream::kCapture;
  stderr_ = Stream::kDiscard;
  return Run();
}

CommandOutput Command::CombinedOutput() {
  stdout_ = Stream::kCapture;
  stderr_ = Stream::kMerge;
  return Run();
}

CommandOutput Command::SeparateOutput() {
  stdout_ = Stream::kCapture;
  stderr_ = Stream::kCapture;
  return Run();
}

Command KillableCommand(const Context& ctx, std::string program, std::vector<std::string> args) {
  return Command(ctx, std::move(program), std::move(args));
}

}  // namespace framestash::util
