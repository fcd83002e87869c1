/*
 * Runs real child processes through Command and checks what a caller observes. This covers
 * captured, merged and separate output, streamed chunks, exit and exec error texts, and the
 * child's environment, descriptors and signal state. It also covers how cancellation, deadlines
 * and a killed parent end the process group. The helpers read /proc and poll, because a killed
 * descendant may take time to exit.
 */
#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "util/fs.h"

namespace framestash::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Command shell(const Context& ctx, const std::string& script) { return KillableCommand(ctx, "sh", {"-c", script}); }

// True when `pid` no longer runs (gone, or a zombie waiting for its reaper).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name in /proc/<pid>/stat is in parentheses and may itself hold ')' or spaces. So
  // the state letter is taken two characters after the last ')'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool becomesGone(pid_t pid, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  // Polls every 10 ms until the deadline, then checks once more so a process that ended during the
  // last sleep still counts.
  while (Clock::now() < until) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return gone(pid);
}

TEST(ProcessTest, CapturesOutputInEachMode) {
  const auto ctx = Context::Background();
  const std::string script = "echo out; echo err >&2";

  CommandOutput out = shell(ctx, script).Output();
  ASSERT_TRUE(out.status.ok()) << out.status.error().Text();
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "");

  // Merged output shares one pipe, so the sleep keeps the two writes in a fixed order.
  CommandOutput merged = shell(ctx, "echo out; sleep 0.05; echo err >&2").CombinedOutput();
  EXPECT_EQ(merged.out, "out\nerr\n");

  CommandOutput both = shell(ctx, script).SeparateOutput();
  EXPECT_EQ(both.out, "out\n");
  EXPECT_EQ(both.err, "err\n");
}

TEST(ProcessTest, StreamsChunksAsTheyArrive) {
  Command cmd = shell(Context::Background(), "for i in 1 2 3; do echo line$i; done");
  cmd.SetStdout(Stream::kCapture);
  std::string seen;
  Status s = cmd.Run([&](std::string_view chunk, bool is_stderr) {
    EXPECT_FALSE(is_stderr);
    seen.append(chunk);
  });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(seen, "line1\nline2\nline3\n");
}

TEST(ProcessTest, ExitTextsReadWell) {
  const auto ctx = Context::Background();
  EXPECT_EQ(shell(ctx, "exit 3").Output().status.error().Text(), "exit status 3");
  // The shell kills itself, so the status names the signal instead of an exit code.
  EXPECT_EQ(shell(ctx, "kill -KILL $$").Output().status.error().Text(), "signal: killed");
  // The NUL sits right after the ninth byte. An argv string ends at its first NUL, so without the
  // check the child would see only the part before it.
  CommandOutput nul = KillableCommand(ctx, "echo", {std::string("https://x\0 --exec rm", 21)}).Output();
  ASSERT_FALSE(nul.status.ok());
  EXPECT_EQ(nul.status.error().Text(), "exec: \"echo\": argument contains a NUL byte");
  CommandOutput missing = KillableCommand(ctx, "framestash-no-such-program", {}).Output();
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().Text(), "exec: \"framestash-no-such-program\": executable file not found in $PATH");
  auto dir = TempDir::Create(::testing::TempDir(), "framestash-process-");
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  const std::string plain = dir->path() + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  // The file exists but lacks execute permission, so the error carries the errno text instead of
  // the not-found message.
  CommandOutput not_exec = KillableCommand(ctx, plain, {}).Output();
  ASSERT_FALSE(not_exec.status.ok());
  EXPECT_EQ(not_exec.status.error().Text(), "exec: \"" + plain + "\": Permission denied");
}

TEST(ProcessTest, ChildGetsDevNullInputACleanSignalStateAndNoCredentials) {
  ::setenv("FRAMESTASH_PASSWORD_HASH", "secret-hash", 1);
  ::setenv("FRAMESTASH_USERNAME", "secret-user", 1);
  // A blocked SIGTERM in the parent thread must not reach the child.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A signal mask is inherited across fork and exec. The shell dying from its own SIGTERM below
  // shows the child's mask was reset.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  const auto ctx = Context::Background();
  // Both credential variables are exported in the parent yet read as unset in the child. cat ends
  // at once because stdin is not inherited.
  CommandOutput env = shell(ctx, "echo ${FRAMESTASH_PASSWORD_HASH-unset} ${FRAMESTASH_USERNAME-unset}; cat").Output();
  CommandOutput term = shell(ctx, "kill -TERM $$; sleep 5").Output();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::unsetenv("FRAMESTASH_PASSWORD_HASH");
  ::unsetenv("FRAMESTASH_USERNAME");

  ASSERT_TRUE(env.status.ok());
  EXPECT_EQ(env.out, "unset unset\n");  // and cat saw end-of-file at once
  ASSERT_FALSE(term.status.ok());
  EXPECT_EQ(term.status.error().Text(), "signal: terminated");
}

TEST(ProcessTest, DirectoryAndEnvironmentOverrides) {
  Command cmd = shell(Context::Background(), "pwd; echo $FOO");
  cmd.SetDir("/tmp");
  cmd.SetEnv("FOO", "bar");
  CommandOutput out = cmd.Output();
  EXPECT_EQ(out.out, "/tmp\nbar\n");
  Command bad = shell(Context::Background(), "true");
  bad.SetDir("/nonexistent-framestash-dir");
  EXPECT_EQ(bad.Output().status.error().Text(), "chdir /nonexistent-framestash-dir: No such file or directory");
}

TEST(ProcessTest, CancellationKillsTheWholeGroupAndReturnsDespiteAHeldPipe) {
  const Context ctx = Context::WithCancel(Context::Background());
  // The grandchild ignores SIGTERM and keeps the output pipe open.
  Command cmd = shell(ctx, "sh -c 'trap \"\" TERM; sleep 300' & echo $!; wait");
  cmd.SetStdout(Stream::kCapture);
  pid_t grandchild = 0;
  std::string out;
  std::thread canceller;
  const auto start = Clock::now();
  Status s = cmd.Run([&](std::string_view chunk, bool) {
    out.append(chunk);
    // Runs once, when the first whole line, the grandchild's pid, has arrived. The cancel is
    // delayed so the process tree is in place.
    if (grandchild == 0 && out.find('\n') != std::string::npos) {
      grandchild = std::stoi(out);
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(100ms);
        ctx.Cancel();
      });
    }
  });
  const auto elapsed = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(s.ok());
  // Cancellation ends in SIGKILL, which the grandchild cannot trap. Run returns although that
  // grandchild held the pipe open.
  EXPECT_EQ(s.error().Text(), "signal: killed");
  // Far less than the grandchild's 300 s, with room for a busy machine.
  EXPECT_LT(elapsed, 60s);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(becomesGone(grandchild, 60s));
}

TEST(ProcessTest, WaitGivesUpOnAPipeHeldByAGrandchildAfterAboutASecond) {
  // The leader exits at once; its background child keeps stdout open.
  Command cmd = shell(Context::Background(), "sleep 300 & echo $!");
  const auto start = Clock::now();
  CommandOutput out = cmd.Output();
  const auto elapsed = Clock::now() - start;
  EXPECT_TRUE(out.status.ok());
  // The leader exits at once, so the roughly one-second wait is spent on the held pipe before
  // giving up.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 60s);  // not the grandchild's 300 s
  const pid_t grandchild = std::stoi(out.out);
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessTest, DeadlineKillsAndCancelledContextNeverStarts) {
  const auto start = Clock::now();
  CommandOutput slow = shell(Context::WithTimeout(Context::Background(), 200ms), "sleep 300").Output();
  EXPECT_LT(Clock::now() - start, 60s);  // not the 300 s the program asked for
  EXPECT_EQ(slow.status.error().Text(), "signal: killed");

  Context done = Context::Background();
  done.Cancel();
  // A context cancelled before the call makes Output fail with a cancelled error and produce no
  // output.
  CommandOutput never = shell(done, "echo hi").Output();
  ASSERT_FALSE(never.status.ok());
  EXPECT_TRUE(never.status.error().Is(ErrorKind::kCancelled));
  EXPECT_EQ(never.out, "");
}

TEST(ProcessTest, ChildrenDieWhenTheServerIsKilled) {
  // A stand-in server process runs a long child, then is killed with SIGKILL
  // (as the OOM killer would); the child must not outlive it.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The forked process runs the command and relays its output over the pipe. The parent learns the
  // child's pid only from that.
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    // exec makes sleep keep the pid echoed by $$, so the pid read back is the process that must
    // die.
    Command cmd = shell(Context::Background(), "echo $$; exec sleep 30");
    cmd.SetStdout(Stream::kCapture);
    (void)cmd.Run([&](std::string_view chunk, bool) { (void)!::write(fds[1], chunk.data(), chunk.size()); });
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[64];
  // Reads up to the first newline. A zero or negative read means the forked process ended before
  // printing, which fails the test.
  while (text.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const pid_t child = std::stoi(text);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  // Once its parent has been killed and reaped, the child must end without anyone signalling it.
  EXPECT_TRUE(becomesGone(child, 60s));
  ::kill(child, SIGKILL);
}

// Kernels before 5.11 refuse close_range's CLOSE_RANGE_CLOEXEC flag, and
// kernels before 5.9 lack the call. A child must still receive none of the
// server's descriptors. The old kernel is played by a seccomp filter that
// fails close_range with the error such a kernel gives.
TEST(ProcessTest, NoDescriptorReachesTheChildWithoutCloseRange) {
  for (const int refusal : {EINVAL, ENOSYS}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      ::close(fds[0]);
      // The filter loads the syscall number and returns the chosen errno for close_range. It
      // allows every other call.
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
      // An unprivileged process must set PR_SET_NO_NEW_PRIVS before it may install a filter. If
      // either call fails, the parent skips the test.
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        (void)!::write(fds[1], "no seccomp", 10);
        ::_exit(0);
      }
      // A descriptor opened without close-on-exec, as some libraries do.
      const int open_fd = ::open("/dev/null", O_RDONLY);
      CommandOutput out = shell(Context::Background(),
                                "test -e /proc/$$/fd/" + std::to_string(open_fd) + " && echo leaked || echo closed")
                              .Output();
      // The report is the shell's verdict, or the error text if the command failed. The parent
      // compares it with the expected line.
      const std::string report = out.status.ok() ? out.out : out.status.error().Text();
      (void)!::write(fds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(server, nullptr, 0);
    if (report == "no seccomp") GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_EQ(report, "closed\n") << "close_range failing with " << ::strerrordesc_np(refusal);
  }
}

TEST(ProcessTest, LookPathSearchesPathForBareNamesOnly) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  // A bare name resolves through PATH to an absolute path, while a name with a slash comes back
  // unchanged.
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
  EXPECT_TRUE(LookPath("framestash-missing").error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace framestash::util
