/*
 * Turns yt-dlp's "[download]" lines into a DownloadProgress. tokens splits a line on blanks, and
 * small readers (decimal, whole, percent, bytes, clock) accept a token only in the exact shape
 * yt-dlp writes. A Read with ok false, or nullopt, means the line is refused. LineReader consumes
 * the clauses after a line's leading figure, and ParseProgressLine chooses between the percent
 * shape and the byte-count shape by that first token. ParseProgress scans a log from its newest
 * line backwards: only the newest "[download]" line is tried for figures, and the newest item line
 * gives the playlist position.
 */
#include "service/download_progress.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "util/format.h"

namespace framestash::service {
namespace {

constexpr std::string_view kDownloadPrefix = "[download] ";

// Splits on the space character only, so runs of padding blanks yield no empty tokens; tabs are
// not separators. The returned views point into `text`, which must outlive them, and empty or
// all-blank text yields an empty vector.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal: digits, optionally a point and more digits.
std::optional<double> decimal(std::string_view text) {
  // Requiring a digit at both ends refuses ".5", "5." and the empty string; a sign or an exponent
  // fails the character loop below.
  if (text.empty() || !isDigit(text.front()) || !isDigit(text.back())) return std::nullopt;
  bool point = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (!isDigit(c)) {
      return std::nullopt;
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The full-length check ensures from_chars consumed the whole token, and isfinite refuses a
  // value too large for a double.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> whole(std::string_view text) {
  // With at most nine characters the value stays below 10^9, far inside int64; from_chars does the
  // digit check.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What a value token held: known, or yt-dlp's word for unknown.
template <typename T>
struct Read {
  bool ok = false;       // the token had the expected shape
  std::optional<T> value;  // absent when yt-dlp said it does not know
};

// "45.3%" (0 to 100) or "N/A%".
Read<double> percent(std::string_view token) {
  // "N/A%" counts as a well-formed token with no value, so the line is still read.
  if (token == "N/A%") return {true, std::nullopt};
  if (!token.ends_with('%')) return {};
  const std::optional<double> v = decimal(token.substr(0, token.size() - 1));
  // "45.3%" gives 45.3, while "100.5%" is refused even though its digits are valid.
  if (!v || *v > 100) return {};
  return {true, v};
}

// yt-dlp's byte counts: two decimals and a binary unit, "10.00MiB", or N/A.
Read<std::int64_t> bytes(std::string_view token) {
  if (token == "N/A") return {true, std::nullopt};
  // Unit i scales by 1024^(i+1). For example, "10.00MiB" matches i = 1, giving 10 × 1048576 =
  // 10485760 bytes.
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double scale = 1;
  std::string_view number;
  for (std::size_t i = 0; i < std::size(kUnits); ++i) {
    if (token.ends_with(kUnits[i])) {
      number = token.substr(0, token.size() - kUnits[i].size());
      scale = std::pow(1024.0, static_cast<double>(i + 1));
      break;
    }
  }
  // When no binary unit matched, the token must end in a plain "B", so "512B" gives 512. A bare
  // "MiB" falls through here and fails as "Mi".
  if (number.empty()) {
    if (!token.ends_with('B')) return {};
    number = token.substr(0, token.size() - 1);
  }
  const std::optional<double> v = decimal(number);
  if (!v) return {};
  const double count = std::round(*v * scale);
  // The bound keeps the cast below int64's maximum of about 9.22e18.
  if (count >= 9.0e18) return {};
  return {true, static_cast<std::int64_t>(count)};
}

// "00:05", "01:02:03": one to three colon-separated groups, all but the
// first of two digits.
bool clock(std::string_view text) {
  // "00:05" has two groups and "1:02:03" has three, with only the first group allowed to be one
  // digit. A lone "5" has one group and "--:--:--" fails the digit check, so both are refused.
  int groups = 0;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (group.empty() || (groups > 0 && group.size() != 2)) return false;
    for (char c : group) {
      if (!isDigit(c)) return false;
    }
    ++groups;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return groups >= 2 && groups <= 3;
}

// Reads the clauses of a progress line after its leading figure.
class LineReader {
 public:
  explicit LineReader(std::vector<std::string_view> t) : t_(std::move(t)) {}

  // Once every token has been taken, take and peek return an empty view, so a clause missing its
  // value fails its check instead of reading past the end.
  bool done() const { return i_ == t_.size(); }
  std::string_view peek() const { return done() ? std::string_view() : t_[i_]; }
  std::string_view take() { return done() ? std::string_view() : t_[i_++]; }

  // "of 10.00MiB", "of ~10.00MiB", "of ~ 10.00MiB".
  bool total(DownloadProgress& p, std::optional<std::int64_t>& total_bytes) {
    std::string_view token = take();
    bool estimate = false;
    // "~" may stand alone, as in "of ~ 50.00MiB", or be glued to the size; either way the total is
    // marked as an estimate.
    if (token == "~") {
      estimate = true;
      token = take();
    } else if (token.starts_with('~')) {
      estimate = true;
      token.remove_prefix(1);
    }
    const Read<std::int64_t> size = bytes(token);
    if (!size.ok) return false;
    total_bytes = size.value;
    // Total is filled only for a known size, while total_bytes keeps the raw count so that
    // Downloaded can later be derived from the percent.
    if (size.value) p.Total = (estimate ? "~" : "") + util::FormatBytes(*size.value);
    return true;
  }

  // "at 1.23MiB/s" or "at Unknown B/s".
  bool speed(DownloadProgress& p) {
    const std::string_view token = take();
    // "Unknown" must be followed by a separate "B/s" token, and Speed stays empty.
    if (token == "Unknown") return take() == "B/s";
    if (!token.ends_with("/s")) return false;
    const Read<std::int64_t> rate = bytes(token.substr(0, token.size() - 2));
    if (!rate.ok) return false;
    if (rate.value) p.Speed = util::FormatBytes(*rate.value) + "/s";
    return true;
  }

  // "ETA 00:05", "ETA Unknown", "ETA --:--:--".
  bool eta(DownloadProgress& p) {
    const std::string_view token = take();
    // Both unknown forms are accepted without setting ETA.
    if (token == "Unknown" || token == "--:--:--") return true;
    if (!clock(token)) return false;
    p.ETA = std::string(token);
    return true;
  }

  // "(frag 3/25)" or "(frag 3)", after everything else.
  bool fragment() {
    // The fragment clause is only checked: "(frag" then "3/25)" or "3)". Nothing is recorded.
    if (take() != "(frag") return false;
    std::string_view token = take();
    if (!token.ends_with(')')) return false;
    token.remove_suffix(1);
    const std::size_t slash = token.find('/');
    if (!whole(token.substr(0, slash))) return false;
    return slash == std::string_view::npos || whole(token.substr(slash + 1)).has_value();
  }

 private:
  std::vector<std::string_view> t_;
  std::size_t i_ = 0;
};

// "Downloading item 2 of 5" (and "video", the wording of older releases).
bool itemLine(std::string_view rest, DownloadProgress& p) {
  // Exactly five tokens are required, and the item must lie between 1 and the count, so
  // "Downloading item 6 of 5" is refused.
  const std::vector<std::string_view> t = tokens(rest);
  if (t.size() != 5 || t[0] != "Downloading" || (t[1] != "item" && t[1] != "video") || t[3] != "of") return false;
  const std::optional<std::int64_t> item = whole(t[2]);
  const std::optional<std::int64_t> count = whole(t[4]);
  if (!item || !count || *item < 1 || *item > *count) return false;
  p.Item = *item;
  p.ItemCount = *count;
  return true;
}

bool knowsSomething(const DownloadProgress& p) {
  // Item is not considered, because only ParseProgressLine uses this and it never sets Item.
  return p.Percent || !p.Downloaded.empty() || !p.Total.empty() || !p.Speed.empty() || !p.ETA.empty();
}

}  // namespace

std::optional<DownloadProgress> ParseProgressLine(std::string_view line) {
  // The prefix has one blank; tokens drops any further padding.
  if (!line.starts_with(kDownloadPrefix)) return std::nullopt;
  LineReader in(tokens(line.substr(kDownloadPrefix.size())));
  DownloadProgress p;
  const std::string_view first = in.take();

  if (const Read<double> pct = percent(first); pct.ok) {
    // "<percent> of <total> at <speed> ETA <eta>", the finished form
    // "100% of <total> in <elapsed> at <speed>", or without a total
    // "<percent> at <speed> ETA <eta>"; each clause at most once.
    p.Percent = pct.value;
    std::optional<std::int64_t> total_bytes;
    bool seen_of = false, seen_at = false, seen_eta = false, seen_in = false;
    // The loop stops at "(frag" so that the fragment clause can only come last.
    while (!in.done() && in.peek() != "(frag") {
      const std::string_view word = in.take();
      // An unknown word or a repeated clause leaves ok false and refuses the whole line.
      bool ok = false;
      if (word == "of" && !seen_of) {
        seen_of = ok = in.total(p, total_bytes);
      } else if (word == "at" && !seen_at) {
        seen_at = ok = in.speed(p);
      } else if (word == "ETA" && !seen_eta) {
        seen_eta = ok = in.eta(p);
      } else if (word == "in" && !seen_in) {
        seen_in = ok = clock(in.take());
      }
      if (!ok) return std::nullopt;
    }
    if (!in.done() && !in.fragment()) return std::nullopt;
    // Any token after the fragment clause refuses the line.
    if (!in.done()) return std::nullopt;
    if (p.Percent && total_bytes) {
      // For example, 45.3% of 10485760 bytes gives 4749849.28, rounded to 4749849. The "~" of an
      // estimated total is not carried into Downloaded.
      p.Downloaded = util::FormatBytes(static_cast<std::int64_t>(std::llround(*total_bytes * (*p.Percent / 100))));
    }
  } else if (const Read<std::int64_t> done = bytes(first); done.ok && !first.empty()) {
    // "<downloaded> at <speed>", then optionally "(<elapsed>)": the total
    // size is unknown.
    if (done.value) p.Downloaded = util::FormatBytes(*done.value);
    if (in.take() != "at" || !in.speed(p)) return std::nullopt;
    // "(00:00:02)" is read as elapsed time with its parentheses stripped, but a "(frag" token is
    // left for fragment.
    if (in.peek().starts_with('(') && in.peek() != "(frag") {
      std::string_view elapsed = in.take();
      if (!elapsed.ends_with(')') || !clock(elapsed.substr(1, elapsed.size() - 2))) return std::nullopt;
    }
    if (!in.done() && !in.fragment()) return std::nullopt;
    if (!in.done()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The all-unknown line "N/A% at Unknown B/s ETA Unknown" passes every check but is refused here.
  if (!knowsSomething(p)) return std::nullopt;
  return p;
}

std::optional<DownloadProgress> ParseProgress(std::string_view recent_log) {
  DownloadProgress p;
  bool figures_decided = false;
  bool found = false;
  std::string_view rest_of_log = recent_log;
  while (!rest_of_log.empty()) {
    // Drops the newline left at the end of rest_of_log by the previous step, or the log's own
    // final newline, so that no empty line is read.
    if (rest_of_log.back() == '\n') rest_of_log.remove_suffix(1);
    const std::size_t nl = rest_of_log.rfind('\n');
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = rest_of_log.substr(start);
    rest_of_log = rest_of_log.substr(0, start);
    // Lines without the prefix are skipped without deciding the figures.
    if (!line.starts_with(kDownloadPrefix)) continue;
    const std::string_view rest = line.substr(kDownloadPrefix.size());
    // The playlist is over: any position before this line is stale.
    if (rest.starts_with("Finished downloading playlist")) break;
    // The newest item line ends the search, since any older position is stale; p may already hold
    // figures from a newer line.
    if (itemLine(rest, p)) {
      found = true;
      break;
    }
    // Only the first "[download]" line reached, which is the newest, is tried. When it is not a
    // progress line, the figures stay empty but the search continues for an item line.
    if (!figures_decided) {
      figures_decided = true;
      if (std::optional<DownloadProgress> figures = ParseProgressLine(line)) {
        // p is still default here because an item line breaks the loop, so nothing is overwritten.
        p = *figures;
        found = true;
      }
    }
  }
  if (!found) return std::nullopt;
  return p;
}

}  // namespace framestash::service
