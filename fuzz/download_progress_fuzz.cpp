// yt-dlp progress lines and the live log they come from. Nothing crashes;
// every figure shown has the shape the page expects: a percent within 0 to
// 100, sizes and speeds as FormatBytes writes them, an ETA as a clock, a
// playlist position 1 <= Item <= ItemCount (or none); the downloaded size
// worked out from the percent never exceeds the total. A one-line log reads
// as its line does, and lines other than yt-dlp's "[download]" ones change
// nothing. The live log's window of recent lines (ProgressCache::Recent,
// fed the input's lines under a small cap) stays within its size and starts
// at a line.
#include <cmath>
#include <string>

#include "fuzz_target.h"
#include "fuzz_util.h"
#include "service/download_progress.h"
#include "service/progress_cache.h"

namespace {

using framestash::service::DownloadProgress;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The bytes a FormatBytes text stands for ("512 B", "4.5 MiB"); -1 when
// the text has another shape.
double shownBytes(std::string_view s) {
  if (s.ends_with(" B")) return allDigits(s.substr(0, s.size() - 2)) ? std::stod(std::string(s)) : -1;
  if (s.size() < 7 || !s.ends_with("iB") || s[s.size() - 4] != ' ') return -1;
  const std::string_view units = "KMGTPE";
  const std::size_t unit = units.find(s[s.size() - 3]);
  const std::string_view number = s.substr(0, s.size() - 4);
  const std::size_t point = number.find('.');
  if (unit == std::string_view::npos || point == std::string_view::npos || point + 2 != number.size() ||
      !allDigits(number.substr(0, point)) || !isDigit(number.back())) {
    return -1;
  }
  return std::stod(std::string(number)) * std::pow(1024.0, static_cast<double>(unit + 1));
}

bool isClock(std::string_view s) {
  const auto groups = framestash::fuzz::Split(s, ':');
  if (groups.size() < 2 || groups.size() > 3) return false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!allDigits(groups[i]) || (i > 0 && groups[i].size() != 2)) return false;
  }
  return true;
}

void checkFigures(const DownloadProgress& p) {
  if (p.Percent) FUZZ_CHECK(std::isfinite(*p.Percent) && *p.Percent >= 0 && *p.Percent <= 100);
  if (!p.Downloaded.empty()) FUZZ_CHECK(shownBytes(p.Downloaded) >= 0);
  std::string_view total = p.Total;
  if (total.starts_with('~')) total.remove_prefix(1);
  if (!p.Total.empty()) FUZZ_CHECK(shownBytes(total) >= 0);
  if (!p.Speed.empty()) FUZZ_CHECK(p.Speed.ends_with("/s") && shownBytes(p.Speed.substr(0, p.Speed.size() - 2)) >= 0);
  if (!p.ETA.empty()) FUZZ_CHECK(isClock(p.ETA));
  FUZZ_CHECK((p.Item == 0 && p.ItemCount == 0) || (p.Item >= 1 && p.Item <= p.ItemCount));
  // The downloaded size is a share of the total.
  if (p.Percent && !p.Total.empty()) {
    FUZZ_CHECK(!p.Downloaded.empty());
    FUZZ_CHECK(shownBytes(p.Downloaded) <= shownBytes(total));
  }
}

bool same(const std::optional<DownloadProgress>& a, const std::optional<DownloadProgress>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->Percent == b->Percent && a->Downloaded == b->Downloaded && a->Total == b->Total && a->Speed == b->Speed &&
         a->ETA == b->ETA && a->Item == b->Item && a->ItemCount == b->ItemCount;
}

}  // namespace

FRAMESTASH_FUZZ_TARGET(download_progress) {
  using namespace framestash::service;
  const std::string_view log = framestash::fuzz::AsText(data, size);

  for (std::string_view line : framestash::fuzz::Split(log, '\n')) {
    const auto p = ParseProgressLine(line);
    if (!p) continue;
    FUZZ_CHECK(line.starts_with("[download] "));
    FUZZ_CHECK(p->Percent || !p->Downloaded.empty() || !p->Total.empty() || !p->Speed.empty() || !p->ETA.empty());
    FUZZ_CHECK(p->Item == 0 && p->ItemCount == 0);
    checkFigures(*p);
    // A log of this one line shows what the line says.
    FUZZ_CHECK(same(ParseProgress(line), p));
  }

  const auto shown = ParseProgress(log);
  if (shown) checkFigures(*shown);
  FUZZ_CHECK(same(ParseProgress(std::string(log) + "\n[info] Writing video metadata as JSON"), shown));
  FUZZ_CHECK(same(ParseProgress(std::string(log) + "\nWARNING: [download] not a progress line"), shown));

  // The live log keeps the input's lines under a small cap; its recent
  // window holds whole lines, at most the bytes asked for.
  ProgressCache cache(LogLimits{.head = 64, .tail = 256});
  cache.Start(1);
  for (std::string_view line : framestash::fuzz::Split(log, '\n')) cache.AppendLog(1, line);
  const std::string snapshot = cache.Snapshot(1);
  for (std::size_t max_bytes : {std::size_t{0}, std::size_t{1}, std::size_t{40}, std::size_t{100}, std::size_t{4096}}) {
    const std::string recent = cache.Recent(1, max_bytes);
    FUZZ_CHECK(recent.size() <= max_bytes);
    FUZZ_CHECK(std::string_view(snapshot).ends_with(recent));
    if (recent.size() < snapshot.size()) FUZZ_CHECK(snapshot[snapshot.size() - recent.size() - 1] == '\n');
    if (const auto p = ParseProgress(recent)) checkFigures(*p);
  }
}
