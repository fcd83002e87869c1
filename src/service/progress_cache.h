// ProgressCache: the live logs of running jobs.
//
// Output lines of a running job are appended here as they arrive, so pages
// show them at once; the job's stored log receives them in batches through
// TakeLogBatch.
//
// A run's log is capped: it keeps the first lines up to LogLimits::head
// bytes and the last lines up to LogLimits::tail bytes, and between them one
// line (LogOmissionLine) says how many bytes were left out. A line longer
// than the whole tail keeps only its end. So a run that prints hundreds of
// megabytes holds about head + 1.25 * tail bytes plus its longest line here
// (see HeldBytes), and the run's part of the stored log never grows past
// head + tail plus that line. A log that an interrupted earlier attempt left
// (the job was requeued at start-up) stays in front of it, untouched.
//
// Batches: while nothing has been left out, or only output that was never
// handed out, a batch is an append of exactly the bytes not yet handed out,
// so each byte reaches the database once. Once output that was already
// stored has to go (the cap moved past it), the next batch is a replacement
// of everything this run has stored by the current capped log; that happens
// at most once per flush and is bounded by the cap.
//
// Thread safety: every member may be called from any thread. mu_ is taken
// for writing by every change and for reading by Snapshot and HeldBytes.
// Batches of one job must be taken and stored (or returned) one at a time,
// in order: DownloadService::flushLogs does that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace framestash::service {

// How much of a run's output a log keeps.
struct LogLimits {
  std::size_t head = std::size_t{1} << 20;   // the first bytes, in whole lines
  std::size_t tail = std::size_t{16} << 20;  // the last bytes, in whole lines where possible
};

// The line that stands for `omitted` bytes of output left out of a log,
// without its line feed: "FrameStash: 123 bytes of output omitted here."
std::string LogOmissionLine(std::uint64_t omitted);

// What a job's stored log must receive next.
struct LogBatch {
  enum class Kind {
    kNone,     // nothing new
    kAppend,   // add `text` to the end of the stored log
    kReplace,  // replace the last `replaces` bytes of the stored log with `text`
  };
  Kind kind = Kind::kNone;
  std::string text;
  // For kReplace: the bytes this run has stored so far. What the log held
  // before the run started (a run interrupted by a restart) stays in front.
  std::size_t replaces = 0;
};

class ProgressCache {
 public:
  ProgressCache() = default;
  // Limits other than the defaults are for tests; both must be above zero.
  explicit ProgressCache(LogLimits limits) : limits_(limits) {}

  // A fresh, empty live log for `id`, replacing any earlier one.
  void Start(std::int64_t id);
  // Appends the line and a line feed, then applies the cap; nothing when
  // `id` has no entry.
  void AppendLog(std::int64_t id, std::string_view line);
  // The live log of `id` as it is shown and stored: the kept first lines,
  // the omission line when something was left out, the kept last lines.
  // Empty without an entry.
  std::string Snapshot(std::int64_t id) const;
  // The newest whole lines of the live log of `id`, at most `max_bytes`
  // (less when the log is shorter, or when the line at the window's start
  // had to be left out because it began before it). Costs what it returns,
  // whatever the log's length. Empty without an entry.
  std::string Recent(std::int64_t id, std::size_t max_bytes) const;
  // What the stored log of `id` needs next; from now on it counts as
  // stored. kNone when nothing is new or there is no entry.
  LogBatch TakeLogBatch(std::int64_t id);
  // Tells the cache that `batch`, the last one taken for `id`, could not be
  // stored: its bytes are handed out again with the next batch (a failed
  // replacement is replaced again), so nothing is lost or stored twice.
  void ReturnLogBatch(std::int64_t id, const LogBatch& batch);
  void Delete(std::int64_t id);

  // Bytes of buffer memory held for `id` (0 without an entry).
  std::size_t HeldBytes(std::int64_t id) const;

 private:
  struct liveDownload {
    std::string head;            // the first whole lines, at most limits_.head bytes
    bool head_closed = false;    // a line did not fit; all later output goes to the tail
    std::string tail;            // tail[tail_start..] are the kept last bytes, at most limits_.tail
    std::size_t tail_start = 0;  // bytes before it were left out and await compaction
    std::uint64_t omitted = 0;   // bytes left out between head and tail
    std::size_t stored = 0;      // bytes of the capped log that batches have handed out
    bool rewrite = false;        // the stored bytes are no longer a prefix of the capped log
  };

  // The capped log from byte `from` on.
  static std::string textFrom(const liveDownload& live, std::size_t from);
  static std::size_t textSize(const liveDownload& live);
  void append(liveDownload& live, std::string_view line) const;
  void trimTail(liveDownload& live) const;

  const LogLimits limits_{};
  mutable std::shared_mutex mu_;  // guards live_
  std::unordered_map<std::int64_t, liveDownload> live_;
};

}  // namespace framestash::service
