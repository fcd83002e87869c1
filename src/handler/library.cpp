// The library pages: the folder listing with search, sort and paging, the
// item page with its rename and delete actions, and the comment page.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "handler/handler.h"
#include "models/engagement.h"
#include "models/library_item.h"
#include "models/subtitle_track.h"
#include "service/library_service.h"
#include "util/format.h"
#include "util/log.h"

namespace framestash::handler {

// How the item page reads the library records. Internal linkage: these are
// this file's view of records that other pages show differently.
static void Describe(FieldWriter& w, const models::MediaFile& f) {
  w("Filename", f.Filename);
  w("Filepath", f.Filepath);
  w("IsAudio", f.IsAudio);
  w("Duration", f.Duration);
}

static void Describe(FieldWriter& w, const service::VideoStream& v) {
  w("Codec", v.Codec);
  w("Profile", v.Profile);
  w("Width", v.Width);
  w("Height", v.Height);
  w("FPS", v.FPS);
  w("PixelFormat", v.PixelFormat);
  w("Bitrate", v.Bitrate);
}

static void Describe(FieldWriter& w, const service::AudioStream& a) {
  w("Codec", a.Codec);
  w("SampleRate", a.SampleRate);
  w("Channels", a.Channels);
  w("ChannelLayout", a.ChannelLayout);
  w("SampleFormat", a.SampleFormat);
  w("Bitrate", a.Bitrate);
  w("Language", a.Language);
}

static void Describe(FieldWriter& w, const service::SubtitleStream& s) {
  w("Language", s.Language);
  w("Title", s.Title);
  w("Codec", s.Codec);
}

static void Describe(FieldWriter& w, const service::MediaMetadata& m) {
  w("Container", m.Container);
  w("Resolution", m.Resolution);
  w("FileSize", m.FileSize);
  w("VideoStreams", m.VideoStreams);
  w("AudioStreams", m.AudioStreams);
  w("SubtitleStreams", m.SubtitleStreams);
}

static void Describe(FieldWriter& w, const models::SubtitleTrack& t) {
  w("Lang", t.Lang);
  w("Label", t.Label);
  w("Src", t.Src);
}

static void Describe(FieldWriter& w, const models::Comment& c) {
  w("ID", c.ID);
  w("Parent", c.Parent);
  w("Author", c.Author);
  w("Text", c.Text);
  w("Timestamp", c.Timestamp);
  w("TimeText", c.TimeText);
  w("LikeCount", c.LikeCount);
  w("AuthorIsUploader", c.AuthorIsUploader);
  w("ReplyTo", c.ReplyTo);
  w("Depth", c.Depth);
}

static void Describe(FieldWriter& w, const models::HeatmapSegment& h) {
  w("StartTime", h.StartTime);
  w("EndTime", h.EndTime);
  w("Value", h.Value);
  w("Width", h.Width);
  w("Height", h.Height);
}

static void Describe(FieldWriter& w, const models::LibraryItem& item) {
  w("Name", item.Name);
  w("RelPath", item.RelPath);
  w("DirPath", item.DirPath);
  w("SourceURL", item.SourceURL);
  w("Duration", item.Duration);
  w("Description", item.Description);
  w("YtdlpFlags", item.YtdlpFlags);
  w("MediaFiles", item.MediaFiles);
}

namespace {

// The item page shows at most this many comments, and the comment page served by libraryComments
// lists them all.
constexpr std::size_t kCommentPreview = 50;
// A listed item gets tiles for at most this many of its files. The rest are only counted, in
// Extra.
constexpr std::size_t kTilesShown = 4;

// One thumbnail tile of a listed item. The item's path is repeated in each
// tile because a template cannot reach the enclosing item from inside a
// range.
struct ThumbTile {
  std::string RelPath;
  std::string Filename;
  std::int64_t Duration = -1;

  void Describe(FieldWriter& w) const {
    w("RelPath", RelPath);
    w("Filename", Filename);
    w("Duration", Duration);
  }
};

// An item as the listing grid shows it: the item's own fields plus what the
// grid derives from its media files.
struct ListedItem {
  // The pointer does not own the item. Library turns each ListedItem into a Value at once, while
  // the listing that owns the item is still alive.
  const models::LibraryItem* item;

  void Describe(FieldWriter& w) const {
    w("Name", item->Name);
    w("RelPath", item->RelPath);
    w("Duration", item->Duration);
    const std::vector<models::MediaFile>& files = item->MediaFiles;
    // Kind follows the first file only. An item with no files gets an empty Kind rather than
    // "audio" or "video".
    w("Kind", files.empty() ? "" : files.front().IsAudio ? "audio" : "video");
    const std::size_t n = files.size();
    // Zero and one file both give count-1. Five files give count-many.
    w("CountClass", n <= 1 ? "count-1" : n == 2 ? "count-2" : n == 3 ? "count-3" : "count-many");
    std::vector<ThumbTile> tiles;
    for (std::size_t i = 0; i < n && i < kTilesShown; ++i) {
      tiles.push_back({item->RelPath, files[i].Filename, files[i].Duration});
    }
    w("Tiles", tiles);
    w("FileCount", n);
    // The guard keeps the unsigned subtraction from wrapping. For example, 7 files give Extra 3,
    // and 4 or fewer give 0.
    w("Extra", n > kTilesShown ? n - kTilesShown : 0);
  }
};

struct LibraryPage {
  Value::List Items;
  std::vector<std::string> Folders;
  std::string Path;
  std::string SortBy;
  std::string Filter;
  handler::Pagination Pagination;

  void Describe(FieldWriter& w) const {
    // Items already holds converted values, so it is wrapped as a list Value instead of being
    // described again.
    w("Items", Value(Items));
    w("Folders", Folders);
    w("Path", Path);
    w("SortBy", SortBy);
    w("Filter", Filter);
    w("Pagination", Pagination);
  }
};

// A number field of a template record (a double, or an integer).
util::Result<double> numberField(const Value& record, std::string_view key, std::string_view fn) {
  // A record that is not a map has no fields, so it falls through to the error like a missing key.
  const Value* v = record.kind() == Value::Kind::kMap ? record.Find(key) : nullptr;
  if (v != nullptr && v->kind() == Value::Kind::kDouble) return v->AsDouble();
  if (v != nullptr && v->kind() == Value::Kind::kInt) return static_cast<double>(v->AsInt());
  // For example, numberField(seg, "Value", "heatmapRange") on a segment without Value fails with
  // "heatmapRange: the segment has no number Value".
  return util::Errorf("{}: the segment has no number {}", fn, key);
}

// Seconds rounded half up, as a clock reading.
std::string clockOf(double seconds) {
  // Negative, infinite and NaN inputs all read as a zero clock.
  if (!std::isfinite(seconds) || seconds < 0) return util::FormatClock(0);
  // Adding 0.5 before the floor rounds half up. For example, 59.5 becomes 60 and 59.49 becomes 59.
  return util::FormatClock(static_cast<std::int64_t>(std::floor(seconds + 0.5)));
}

}  // namespace

// This is a template function that gives a file name its <source type>. An unknown extension, an
// image or a .vtt file gives application/octet-stream, and a.mkv gives video/webm.
util::Result<Value> MimeTypeFunction(std::span<const Value> args) {
  if (args.size() != 1 || args[0].kind() != Value::Kind::kString) {
    return util::Error("mimeType: argument 1 must be a text");
  }
  return Value(PlayerMimeType(args[0].AsText()));
}

// The fields are read in the order StartTime, EndTime, Value, and the first one missing is the
// error returned. The activity is printed with two decimals, so 0.5 reads "activity 0.50".
util::Result<Value> HeatmapRangeFunction(std::span<const Value> args) {
  if (args.size() != 1) return util::Error("heatmapRange: expects one segment");
  auto start = numberField(args[0], "StartTime", "heatmapRange");
  if (!start.ok()) return start.error();
  auto end = numberField(args[0], "EndTime", "heatmapRange");
  if (!end.ok()) return end.error();
  auto value = numberField(args[0], "Value", "heatmapRange");
  if (!value.ok()) return value.error();
  return Value(fmt::format("{} to {}, activity {:.2f}", clockOf(*start), clockOf(*end), *value));
}

// All four fields are read before any is checked, and the first failure in the order start, end,
// width, height is reported. One bad segment fails the whole list.
util::Result<Value> HeatmapBarsFunction(std::span<const Value> args) {
  if (args.size() != 1 || args[0].kind() != Value::Kind::kList) {
    return util::Error("heatmapBars: argument 1 must be a list of segments");
  }
  Value::List bars;
  for (const Value& segment : args[0].AsList()) {
    if (segment.kind() != Value::Kind::kMap) return util::Error("heatmapBars: a segment is not a record");
    auto start = numberField(segment, "StartTime", "heatmapBars");
    auto end = numberField(segment, "EndTime", "heatmapBars");
    auto width = numberField(segment, "Width", "heatmapBars");
    auto height = numberField(segment, "Height", "heatmapBars");
    for (const auto* r : {&start, &end, &width, &height}) {
      if (!r->ok()) return r->error();
    }
    // The width is the segment's share of the timeline; the same share
    // taken of its start places it: start / (end - start) * width.
    const double span = *end - *start;
    // For example, start 30, end 40 and width 5 give a span of 10 and x = 30 / 10 * 5 = 15. A zero
    // or negative span puts the bar at 0 instead of dividing by zero.
    const double x = span > 0 ? *start / span * *width : 0;
    // The bar starts as a copy of the segment, so templates still see its own fields next to the
    // four Bar* texts.
    Value::Map bar = segment.AsMap();
    bar["BarX"] = Value(fmt::format("{:.4f}", std::clamp(x, 0.0, 100.0)));
    bar["BarWidth"] = Value(fmt::format("{:.4f}", std::clamp(*width, 0.0, 100.0)));
    bar["BarHeight"] = Value(fmt::format("{:.2f}", std::clamp(*height, 0.0, 100.0)));
    // BarY is what the clamped height leaves below 100. For example, height 30 gives BarY "70.00",
    // and height 130 is clamped to 100 and gives "0.00".
    bar["BarY"] = Value(fmt::format("{:.2f}", 100.0 - std::clamp(*height, 0.0, 100.0)));
    bars.emplace_back(std::move(bar));
  }
  return Value(std::move(bars));
}

// Outer slashes are trimmed, then one crumb is made per part, with Path holding the parts so far.
// For example, "/a/b/" gives {a, /a, false} and {b, /a/b, true]. An empty path gives one crumb
// with an empty Name, Path "/" and Last true. "a//b" gives a middle crumb with an empty Name and
// Path "/a/".
util::Result<Value> BreadcrumbsFunction(std::span<const Value> args) {
  if (args.size() != 1 || args[0].kind() != Value::Kind::kString) {
    return util::Error("breadcrumbs: argument 1 must be a text");
  }
  std::string_view path = args[0].AsText();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  Value::List crumbs;
  std::string so_far;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    so_far += '/';
    so_far += name;
    const bool last = slash == std::string_view::npos;
    crumbs.emplace_back(Value::Map{{"Name", Value(name)}, {"Path", Value(so_far)}, {"Last", Value(last)}});
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  return Value(std::move(crumbs));
}

// Slashes are trimmed before decoding, so an encoded %2F at either end survives as a slash. When
// PathUnescape fails, the trimmed raw text is used undecoded after a warning.
std::string NormalizeRelPath(const Request& r) {
  std::string_view raw = r.Param("*");
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  auto decoded = PathUnescape(raw);
  if (decoded.ok()) return std::move(decoded).value();
  log::Warn("undecodable path", {{"path", raw}, {"err", decoded.error()}});
  return std::string(raw);
}

void Handler::Library(ResponseWriter& w, Request& r) {
  const std::string path(r.Query().Get("path"));
  const std::string filter(r.Query().Get("filter"));
  const std::string sort = SortFromRequest(w, r, "library_sort", "date");

  // Filtering and sorting happen in the service, and the listing is paged afterwards here.
  auto listing = svc_.library->GetAll(path, sort, filter);
  if (!listing.ok()) {
    ServerError(w, r, "list library", listing.error());
    return;
  }

  const std::int64_t page = PageFromRequest(r);
  // Page numbers are capped so that (page - 1) * 50 fits 64 bits.
  const std::uint64_t count = listing->items.size();
  // Both bounds are clamped to the item count. With 50 per page and 120 items, page 3 gives start
  // 100 and end 120, and page 5 gives start 120 and an empty page.
  const std::uint64_t start = std::min(static_cast<std::uint64_t>(page - 1) * kPageSize, count);
  const std::uint64_t end = std::min(start + static_cast<std::uint64_t>(kPageSize), count);

  LibraryPage data;
  data.Items.reserve(end - start);
  for (std::uint64_t i = start; i < end; ++i) data.Items.push_back(ToValue(ListedItem{listing->items[i].get()}));
  data.Folders = std::move(listing->folders);
  data.Path = path;
  data.SortBy = sort;
  data.Filter = filter;
  // There is a next page exactly when this page stopped short of the last item.
  data.Pagination = NewPagination(r, page, end < count);

  // Settings are read on every request, so auto-refresh changes show on the next load.
  const models::Settings settings = SettingsOrDefault();
  PageData pd;
  pd.Title = "Library";
  pd.ActiveTab = "library";
  pd.Data = ToValue(data);
  pd.AutoRefresh = settings.AutoRefreshLibrary;
  pd.RefreshSec = settings.RefreshInterval;
  RenderWithRequest(w, r, "library", std::move(pd));
}

// Only a POST whose decoded path ends in /delete or /rename reaches an action, with that suffix
// removed. For example, POST shows/ep1/rename renames shows/ep1. Everything else falls through to
// the detail page.
void Handler::LibraryItem(ResponseWriter& w, Request& r) {
  const std::string relPath = NormalizeRelPath(r);
  if (r.Method() == "POST") {
    constexpr std::string_view kDelete = "/delete";
    constexpr std::string_view kRename = "/rename";
    if (relPath.ends_with(kDelete)) {
      deleteMedia(relPath.substr(0, relPath.size() - kDelete.size()), w, r);
      return;
    }
    if (relPath.ends_with(kRename)) {
      renameMedia(relPath.substr(0, relPath.size() - kRename.size()), w, r);
      return;
    }
  }
  libraryDetail(relPath, w, r);
}

void Handler::libraryDetail(const std::string& relPath, ResponseWriter& w, Request& r) {
  // Any lookup failure is answered as 404, whatever its cause.
  auto item = svc_.library->GetByRelPath(relPath);
  if (!item.ok()) {
    PlainError(w, "Not found", 404);
    return;
  }
  std::string selected(r.Query().Get("file"));
  // Without a file query, the first media file is selected. It stays empty when the item has no
  // files.
  if (selected.empty() && !(*item)->MediaFiles.empty()) selected = (*item)->MediaFiles.front().Filename;

  // ffprobe and ffmpeg run under the handler's own token: what one view
  // starts (subtitle extraction) serves every later view, so a browser that
  // goes away does not cut it short.
  const util::Context& work = options_.background;
  // Metadata, subtitles and engagement are all optional. Each failure is logged and the page
  // renders with an empty optional, an empty vector or a default Engagement.
  std::optional<service::MediaMetadata> metadata;
  if (auto m = svc_.library->GetMetadata(work, relPath, selected); m.ok()) {
    metadata = std::move(m).value();
  } else {
    log::Warn("metadata unavailable", {{"path", relPath}, {"err", m.error()}});
  }
  std::vector<models::SubtitleTrack> subtitles;
  if (auto t = svc_.library->GetSubtitles(work, relPath); t.ok()) {
    subtitles = std::move(t).value();
  } else {
    log::Warn("subtitles unavailable", {{"path", relPath}, {"err", t.error()}});
  }
  service::Engagement engagement;
  if (auto e = svc_.library->GetEngagement(relPath); e.ok()) {
    engagement = std::move(e).value();
  } else {
    log::Warn("engagement unavailable", {{"path", relPath}, {"err", e.error()}});
  }

  // The page points into this function's locals, which outlive both the ToValue call and the
  // render below.
  struct DetailPage {
    const models::LibraryItem* Item;
    std::string SelectedFilename;
    const std::optional<service::MediaMetadata>* Metadata;
    const std::vector<models::SubtitleTrack>* Subtitles;
    const std::vector<models::Comment>* Comments;
    const std::vector<models::HeatmapSegment>* Heatmap;

    void Describe(FieldWriter& fw) const {
      fw("Item", *Item);
      fw("SelectedFilename", SelectedFilename);
      fw("Metadata", *Metadata);
      fw("Subtitles", *Subtitles);
      // Only the first kCommentPreview comments are copied, while CommentTotal keeps the full
      // count. For example, 120 comments give 50 shown and a total of 120.
      const std::size_t shown = std::min(Comments->size(), kCommentPreview);
      fw("Comments", std::vector<models::Comment>(Comments->begin(), Comments->begin() + shown));
      fw("CommentTotal", Comments->size());
      fw("Heatmap", *Heatmap);
    }
  };
  PageData pd;
  pd.Title = (*item)->Name;
  pd.ActiveTab = "library";
  pd.Data = ToValue(
      DetailPage{item->get(), selected, &metadata, &subtitles, &engagement.Comments, &engagement.Heatmap});
  RenderWithRequest(w, r, "library_detail", std::move(pd));
}

// This route shares NormalizeRelPath with the item page, so both decode the wildcard path the same
// way.
void Handler::LibraryComments(ResponseWriter& w, Request& r) { libraryComments(NormalizeRelPath(r), w, r); }

void Handler::libraryComments(const std::string& relPath, ResponseWriter& w, Request& r) {
  auto item = svc_.library->GetByRelPath(relPath);
  if (!item.ok()) {
    PlainError(w, "Not found", 404);
    return;
  }
  // Here a failed engagement load is a server error instead of a warning, because the comments are
  // the whole page.
  auto engagement = svc_.library->GetEngagement(relPath);
  if (!engagement.ok()) {
    ServerError(w, r, "load comments", engagement.error());
    return;
  }
  struct CommentsPage {
    const models::LibraryItem* Item;
    const std::vector<models::Comment>* Comments;
    void Describe(FieldWriter& fw) const {
      fw("Item", *Item);
      fw("Comments", *Comments);
    }
  };
  PageData pd;
  pd.Title = "Comments - " + (*item)->Name;
  pd.ActiveTab = "library";
  pd.Data = ToValue(CommentsPage{item->get(), &engagement->Comments});
  RenderWithRequest(w, r, "library_comments", std::move(pd));
}

void Handler::renameMedia(const std::string& relPath, ResponseWriter& w, Request& r) {
  if (!ParseForm(w, r)) return;
  // Success and failure both redirect to the item page at the relPath given, with the path
  // URL-encoded.
  const std::string target = "/library/item/" + util::URLEncodePath(relPath);
  // The new name comes from the parsed form field "name".
  if (util::Status s = svc_.library->Rename(relPath, r.FormValue("name")); !s.ok()) {
    RedirectWithError(w, r, target, "Couldn't rename this item.", s.error());
    return;
  }
  RedirectWithSuccess(w, target, "Item renamed.");
}

void Handler::deleteMedia(const std::string& relPath, ResponseWriter& w, Request& r) {
  // A delete redirects to the listing on success and on failure alike.
  if (util::Status s = svc_.library->Delete(relPath); !s.ok()) {
    RedirectWithError(w, r, "/library", "Couldn't delete this item.", s.error());
    return;
  }
  RedirectWithSuccess(w, "/library", "Item deleted.");
}

}  // namespace framestash::handler
