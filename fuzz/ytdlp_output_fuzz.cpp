// yt-dlp's output: split into lines in chunks of any size, kept in a live
// log with small limits, and stored batch by batch, some batches failing
// and being handed back. Whatever the chunking, the lines are those of the
// whole output; and the stored log always ends up as the live log shows.
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "service/internal/line_splitter.h"
#include "service/progress_cache.h"

FRAMESTASH_FUZZ_TARGET(ytdlp_output) {
  using namespace framestash::service;
  if (size < 2) return;
  // The first two bytes steer the chunk sizes and the batches; the rest is
  // the output.
  const unsigned steer = data[0] | (data[1] << 8);
  const std::string_view output = framestash::fuzz::AsText(data + 2, size - 2);
  const std::size_t max_line = 8 + (steer & 0x3f);

  ProgressCache cache(LogLimits{.head = 16 + (steer >> 6 & 0x3f), .tail = 32 + (steer >> 12) * 8});
  constexpr std::int64_t kID = 7;
  cache.Start(kID);
  std::string stored;
  unsigned batch_no = 0;
  auto flush = [&](bool may_fail) {
    LogBatch batch = cache.TakeLogBatch(kID);
    if (batch.kind == LogBatch::Kind::kNone) return;
    if (may_fail && ((steer >> (batch_no++ % 16)) & 1) != 0 && batch_no % 3 == 0) {
      cache.ReturnLogBatch(kID, batch);  // the database refused it
      return;
    }
    if (batch.kind == LogBatch::Kind::kAppend) {
      stored += batch.text;
    } else {
      FUZZ_CHECK(batch.replaces <= stored.size());
      if (batch.replaces > stored.size()) return;
      stored.replace(stored.size() - batch.replaces, batch.replaces, batch.text);
    }
  };

  std::vector<std::string> lines;
  internal::LineSplitter splitter(
      [&](std::string_view line) {
        FUZZ_CHECK(line.find('\n') == std::string_view::npos);
        lines.emplace_back(line);
        cache.AppendLog(kID, line);
        if (lines.size() % (1 + (steer & 3)) == 0) flush(true);
      },
      max_line);
  std::size_t chunk = 1 + (steer >> 4 & 0xf);
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t n = std::min(chunk, rest.size());
    splitter.Feed(rest.substr(0, n));
    rest.remove_prefix(n);
    chunk = 1 + (chunk * 7 + 3) % 23;
  }
  splitter.Finish();
  flush(false);
  FUZZ_CHECK(stored == cache.Snapshot(kID));

  if (splitter.failed()) return;
  std::vector<std::string> want;
  for (std::string_view rest = output; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    want.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  FUZZ_CHECK(lines == want);
}
