// Comments and heatmap from an item's info.json.

#include "service/engagement.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "service/library_service.h"
#include "util/text.h"

namespace framestash::service {
namespace {

using nlohmann::json;

// Deeper replies still follow their parent in thread order, but their indent stops growing at this
// level.
constexpr int kMaxDepth = 4;

util::Error wrongType(std::string_view key, std::string_view want) {
  return util::Errorf("json: value of {} is not {}", key, want);
}

// An absent or null key leaves *out untouched, so the caller's default survives. A present value
// of another JSON type fails, naming the key.
util::Status text(const json& o, const char* key, std::string* out) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return util::Ok();
  if (!it->is_string()) return wrongType(key, "a string");
  *out = it->get<std::string>();
  return util::Ok();
}

util::Status number(const json& o, const char* key, double* out) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return util::Ok();
  if (!it->is_number()) return wrongType(key, "a number");
  *out = it->get<double>();
  return util::Ok();
}

// Large unsigned JSON integers are range-checked rather than cast, so 18446744073709551615 fails
// instead of wrapping negative. A float such as 3.0 is not number_integer and fails too.
util::Status integer(const json& o, const char* key, std::int64_t* out) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return util::Ok();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return wrongType(key, "a 64-bit integer");
    }
    *out = static_cast<std::int64_t>(u);
    return util::Ok();
  }
  if (!it->is_number_integer()) return wrongType(key, "an integer");
  *out = it->get<std::int64_t>();
  return util::Ok();
}

util::Status boolean(const json& o, const char* key, bool* out) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return util::Ok();
  if (!it->is_boolean()) return wrongType(key, "a boolean");
  *out = it->get<bool>();
  return util::Ok();
}

// Seconds with the fraction dropped; values beyond the range saturate and
// non-numbers give 0.
std::int64_t wholeSeconds(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  // The limit sits just below the int64 maximum (about 9.22e18), so the cast below never leaves
  // the representable range; 1e19 saturates to the maximum.
  constexpr double kLimit = 9.2e18;
  if (seconds >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  // The cast truncates toward zero: 12.9 gives 12 and -0.5 gives 0.
  return static_cast<std::int64_t>(seconds);
}

// Formats as "YYYY-MM-DD HH:MM" in UTC, for example 86400 gives "1970-01-02 00:00". A time
// gmtime_r cannot convert yields an empty string.
std::string utcMinutes(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// The kept comments in file order, before threading.
util::Status decodeComments(const json& list, std::vector<models::Comment>* out) {
  // A null "comments" value means no comments, not an error.
  if (list.is_null()) return util::Ok();
  if (!list.is_array()) return wrongType("comments", "an array");
  for (const json& o : list) {
    if (o.is_null()) continue;  // reads as an empty comment, which is dropped
    if (!o.is_object()) return util::Error("json: comment is not an object");
    models::Comment c;
    std::string channel;
    double timestamp = 0;
    // Every field of the comment is read before any failure is returned, with the field errors
    // collected in the ErrorList.
    util::ErrorList errors;
    errors.Add(text(o, "id", &c.ID));
    errors.Add(text(o, "parent", &c.Parent));
    errors.Add(text(o, "author", &c.Author));
    errors.Add(text(o, "channel", &channel));
    errors.Add(text(o, "text", &c.Text));
    errors.Add(number(o, "timestamp", &timestamp));
    errors.Add(text(o, "time_text", &c.TimeText));
    errors.Add(integer(o, "like_count", &c.LikeCount));
    errors.Add(boolean(o, "author_is_uploader", &c.AuthorIsUploader));
    if (util::Status s = std::move(errors).ToStatus(); !s.ok()) return s.error();
    // "channel" is only a fallback, used when "author" is absent, null or empty.
    if (c.Author.empty()) c.Author = std::move(channel);
    // Only comments with both an empty text and an empty resolved author are dropped; an author
    // with no text is kept.
    if (c.Text.empty() && c.Author.empty()) continue;
    c.Timestamp = wholeSeconds(timestamp);
    // A given time_text wins. A timestamp of zero or below yields no derived text, so TimeText
    // stays empty.
    if (c.TimeText.empty() && c.Timestamp > 0) c.TimeText = utcMinutes(c.Timestamp);
    out->push_back(std::move(c));
  }
  return util::Ok();
}

util::Status decodeHeatmap(const json& list, std::vector<models::HeatmapSegment>* out) {
  if (list.is_null()) return util::Ok();
  if (!list.is_array()) return wrongType("heatmap", "an array");
  std::vector<models::HeatmapSegment> all;
  for (const json& o : list) {
    models::HeatmapSegment s;
    // A null entry still becomes a segment with default fields, and it takes part in the maxima
    // below.
    if (!o.is_null()) {
      if (!o.is_object()) return util::Error("json: heatmap segment is not an object");
      util::ErrorList errors;
      errors.Add(number(o, "start_time", &s.StartTime));
      errors.Add(number(o, "end_time", &s.EndTime));
      errors.Add(number(o, "value", &s.Value));
      if (util::Status st = std::move(errors).ToStatus(); !st.ok()) return st.error();
    }
    all.push_back(s);
  }
  // Both maxima count every segment, also those dropped below.
  double max_value = 0;
  // Both maxima start at 0, so when no value or end time is positive, width falls to 0 and height
  // to 8.
  double max_end = 0;
  for (const models::HeatmapSegment& s : all) {
    if (std::isfinite(s.Value) && s.Value > max_value) max_value = s.Value;
    if (std::isfinite(s.EndTime) && s.EndTime > max_end) max_end = s.EndTime;
  }
  for (models::HeatmapSegment& s : all) {
    const bool finite = std::isfinite(s.StartTime) && std::isfinite(s.EndTime) && std::isfinite(s.Value);
    // Skips non-finite, empty or reversed ranges, and negative starts or values.
    if (!finite || s.StartTime >= s.EndTime || s.StartTime < 0 || s.Value < 0) continue;
    // Width is the segment's share of the latest end time, in percent: start 10, end 20, max_end
    // 200 gives 5.
    s.Width = max_end > 0 ? (s.EndTime - s.StartTime) / max_end * 100 : 0;
    // Maps values onto 8..100, so even a zero segment stays visible: value 0.5 with max 1 gives
    // 54, and value 0 gives 8.
    s.Height = max_value > 0 ? s.Value / max_value * 92 + 8 : 8;
    out->push_back(s);
  }
  // A stable sort keeps input order among segments with equal start times.
  std::stable_sort(out->begin(), out->end(), [](const models::HeatmapSegment& a, const models::HeatmapSegment& b) {
    return a.StartTime < b.StartTime;
  });
  return util::Ok();
}

// Keeps only the two top-level arrays of the document while parsing, so a
// file carrying every other field of yt-dlp's output costs no more memory
// than its comments.
json::parser_callback_t keepEngagementOnly() {
  // Depth 1 keys are the document's own keys. In nlohmann's callback, returning false on a key
  // event discards that key together with its whole value.
  return [](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      return key == "comments" || key == "heatmap";
    }
    // Everything else is kept, including all values nested inside the two arrays.
    return true;
  };
}

// Absent keys leave empty vectors. Comments are decoded before the heatmap, so a bad comments
// array fails before the heatmap is examined.
util::Result<Engagement> decodeDocument(const json& doc) {
  if (!doc.is_object()) return util::Error("json: document is not an object");
  Engagement out;
  if (const auto it = doc.find("comments"); it != doc.end()) {
    if (util::Status s = decodeComments(*it, &out.Comments); !s.ok()) return s.error();
  }
  if (const auto it = doc.find("heatmap"); it != doc.end()) {
    if (util::Status s = decodeHeatmap(*it, &out.Heatmap); !s.ok()) return s.error();
  }
  // Threading runs only over the comments that survived decoding, so a parent that was dropped
  // makes its replies roots.
  out.Comments = orderComments(std::move(out.Comments));
  return out;
}

}  // namespace

util::Result<Engagement> decodeEngagement(std::string_view document) {
  // With exceptions disabled, malformed JSON returns a discarded value instead of throwing, which
  // the next line checks.
  const json doc = json::parse(document.data(), document.data() + document.size(), keepEngagementOnly(),
                               /*allow_exceptions=*/false);
  if (doc.is_discarded()) return util::Error::Wrap("parse engagement info JSON", util::Error("json: invalid document"));
  auto decoded = decodeDocument(doc);
  if (!decoded.ok()) return util::Error::Wrap("parse engagement info JSON", decoded.error());
  return decoded;
}

std::vector<models::Comment> orderComments(std::vector<models::Comment> comments) {
  const std::size_t n = comments.size();
  if (n < 2) return comments;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // The keys are views into comments[i].ID. They stay valid because the vector is neither resized
  // nor moved from while the index is in use.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // emplace ignores a duplicate ID, so replies attach to the earliest comment with that ID.
    if (!comments[i].ID.empty()) index.emplace(comments[i].ID, i);  // the first position counts
  }
  // The comment each one answers, when it is listed and is not itself.
  std::vector<std::size_t> answered(n, kNone);
  std::vector<std::vector<std::size_t>> children(n);
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < n; ++i) {
    // Surrounding spaces are trimmed, so a parent of " a1 " matches the ID "a1".
    const std::string_view parent = util::TrimSpace(comments[i].Parent);
    // A comment naming itself as parent is not recorded as answering anything, so it becomes a
    // root below.
    if (const auto it = index.find(parent); !parent.empty() && it != index.end() && it->second != i) {
      answered[i] = it->second;
    }
    // The "root" match ignores case, so "ROOT" also marks a top-level comment.
    if (parent.empty() || util::ToLower(parent) == "root" || answered[i] == kNone) {
      roots.push_back(i);
    } else {
      children[answered[i]].push_back(i);
    }
  }

  std::vector<models::Comment> out;
  out.reserve(n);
  // Each position is emitted at most once; this is what stops cycles and the second pass from
  // duplicating comments.
  std::vector<bool> visited(n, false);
  // Depth-first, with an explicit stack: reply chains from the internet may
  // be as deep as the list is long.
  std::vector<std::pair<std::size_t, int>> stack;
  auto visit = [&](std::size_t start) {
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
      const auto [pos, depth] = stack.back();
      stack.pop_back();
      // Skips starts already emitted by an earlier traversal, since the final loop passes every
      // position.
      if (visited[pos]) continue;
      visited[pos] = true;
      models::Comment& c = comments[pos];
      // Uses the answered comment's Author, which already includes the channel fallback applied
      // during decoding.
      if (answered[pos] != kNone) c.ReplyTo = comments[answered[pos]].Author;
      c.Depth = std::min(depth, kMaxDepth);
      out.push_back(c);
      const auto& kids = children[pos];
      // Children of a node at depth 4 are also given depth 4.
      const int next = depth < kMaxDepth ? depth + 1 : kMaxDepth;
      // Children are pushed in reverse, so the first listed reply is popped and emitted first,
      // keeping list order.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        if (!visited[*it]) stack.emplace_back(*it, next);
      }
    }
  };
  for (std::size_t root : roots) visit(root);
  // What is left hangs in parent cycles.
  for (std::size_t i = 0; i < n; ++i) visit(i);
  return out;
}

util::Result<Engagement> LibraryService::GetEngagement(std::string_view relPath) {
  auto item = GetByRelPath(relPath);
  if (!item.ok()) return item.error();
  auto files = listItemFiles((*item)->DirPath);
  if (!files.ok()) return files.error();
  // An item without an info.json has empty engagement rather than an error.
  if (files->infoJSON.empty()) return Engagement{};
  // An info.json that is a link leading out of the library is not read.
  if (!insideRoot(files->infoJSON)) return util::Error("invalid path");
  // The "e" mode flag is glibc's close-on-exec. The unique_ptr closes the file on every return
  // path.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(files->infoJSON.c_str(), "rbe"), std::fclose);
  if (!file) return util::Error::FromErrno("open " + files->infoJSON, errno);
  // Parsed straight from the file: only the two arrays are ever held.
  const json doc = json::parse(file.get(), keepEngagementOnly(), /*allow_exceptions=*/false);
  // The stream error is checked before the parse result, so an I/O failure is reported as a read
  // error rather than as invalid JSON.
  if (std::ferror(file.get())) return util::Error::FromErrno("read " + files->infoJSON, errno);
  if (doc.is_discarded()) return util::Error::Wrap("parse engagement info JSON", util::Error("json: invalid document"));
  auto decoded = decodeDocument(doc);
  if (!decoded.ok()) return util::Error::Wrap("parse engagement info JSON", decoded.error());
  return decoded;
}

}  // namespace framestash::service
