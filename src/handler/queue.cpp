// The queue and download pages: the paged queue with filter and sort, a
// job's detail page with its log, the row actions (retry, cancel, remove,
// clear) and the download form with its format listing.

#include <fmt/format.h>

#include "handler/handler.h"
#include "service/download_service.h"
#include "service/preset_service.h"
#include "service/ytdlp_flags.h"
#include "util/log.h"
#include "worker/pool.h"

namespace framestash::handler {
namespace {

// What a running job's card and detail page show of its progress.
struct progressView {
  // HasPercent is false when the progress carries no percentage; Percent then stays empty.
  bool HasPercent = false;
  std::string Percent;  // "45.3"
  std::string Downloaded;
  std::string Total;
  std::string Speed;
  std::string ETA;
  std::int64_t Item = 0;
  std::int64_t ItemCount = 0;

  void Describe(FieldWriter& w) const {
    w("HasPercent", HasPercent);
    w("Percent", Percent);
    w("Downloaded", Downloaded);
    w("Total", Total);
    w("Speed", Speed);
    w("ETA", ETA);
    w("Item", Item);
    w("ItemCount", ItemCount);
  }
};

// One job as the queue pages show it; times are UTC, as stored.
struct downloadView {
  std::int64_t ID = 0;
  std::string URL;
  std::string Status;
  std::string ErrorMessage;
  std::string Created;
  std::string Started;    // empty when not started
  std::string Completed;  // empty when not completed
  // Set by toView from the status: CanRetry for error or cancelled jobs, CanCancel for queued or
  // downloading ones.
  bool CanRetry = false;
  bool CanCancel = false;
  // Set only for a downloading job whose live progress is available.
  std::optional<progressView> Progress;
  std::string Logs;  // detail page only

  void Describe(FieldWriter& w) const {
    w("ID", ID);
    w("URL", URL);
    w("Status", Status);
    w("ErrorMessage", ErrorMessage);
    w("Created", Created);
    w("Started", Started);
    w("Completed", Completed);
    w("CanRetry", CanRetry);
    w("CanCancel", CanCancel);
    w("Progress", Progress);
    w("Logs", Logs);
  }
};

// One page of jobs, plus the status filter and sort they were listed with.
struct queuePage {
  std::vector<downloadView> Items;
  std::string Status;
  std::string SortBy;
  handler::Pagination Pagination;

  void Describe(FieldWriter& w) const {
    w("Items", Items);
    w("Status", Status);
    w("SortBy", SortBy);
    w("Pagination", Pagination);
  }
};

struct presetOption {
  std::int64_t ID = 0;
  std::string Name;
  bool IsDefault = false;
  bool Selected = false;

  void Describe(FieldWriter& w) const {
    w("ID", ID);
    w("Name", Name);
    w("IsDefault", IsDefault);
    w("Selected", Selected);
  }
};

struct formatRow {
  std::string ID, Ext, Resolution, FPS, Note;

  void Describe(FieldWriter& w) const {
    w("ID", ID);
    w("Ext", Ext);
    w("Resolution", Resolution);
    w("FPS", FPS);
    w("Note", Note);
  }
};

struct downloadFormPage {
  std::vector<presetOption> Presets;
  // Left unset when no default preset can be loaded.
  std::optional<std::int64_t> DefaultPreset;  // its id
  std::string URL;
  std::string FormatOverride;
  std::string CustomFlags;
  std::string OutputDir;
  std::vector<formatRow> Formats;
  // True only when the query's list_formats is exactly "1".
  bool ShowFormats = false;
  std::string PlaylistEntry;

  void Describe(FieldWriter& w) const {
    w("Presets", Presets);
    w("DefaultPreset", DefaultPreset);
    w("URL", URL);
    w("FormatOverride", FormatOverride);
    w("CustomFlags", CustomFlags);
    w("OutputDir", OutputDir);
    w("Formats", Formats);
    w("ShowFormats", ShowFormats);
    w("PlaylistEntry", PlaylistEntry);
  }
};

// One row of the yt-dlp notes: options refused for the same reason.
struct notesRow {
  std::vector<std::string> Options;
  std::string Reason;

  void Describe(FieldWriter& w) const {
    w("Options", Options);
    w("Reason", Reason);
  }
};

// kMinutes for the queue list, kSeconds for the detail page.
enum class TimeDetail { kMinutes, kSeconds };

std::string timeText(util::TimePoint t, TimeDetail detail) {
  std::string text = util::FormatSQLiteTime(t);  // "2026-03-01 02:00:00"
  // Keeping 16 characters leaves the date with hours and minutes and drops ":ss"; shorter text is
  // left as it is.
  if (detail == TimeDetail::kMinutes && text.size() > 16) text.resize(16);
  return text;
}

progressView toProgressView(const service::DownloadProgress& p) {
  progressView v;
  v.HasPercent = p.Percent.has_value();
  // One decimal place: 45.34 becomes "45.3".
  if (p.Percent) v.Percent = fmt::format("{:.1f}", *p.Percent);
  v.Downloaded = p.Downloaded;
  v.Total = p.Total;
  v.Speed = p.Speed;
  v.ETA = p.ETA;
  v.Item = p.Item;
  v.ItemCount = p.ItemCount;
  return v;
}

downloadView toView(const models::Download& d, TimeDetail detail) {
  downloadView v;
  v.ID = d.ID;
  v.URL = d.URL;
  v.Status = d.Status;
  // A job with no error message shows an empty one.
  v.ErrorMessage = d.ErrorMessage.value_or("");
  v.Created = timeText(d.CreatedAt, detail);
  if (d.StartedAt) v.Started = timeText(*d.StartedAt, detail);
  if (d.CompletedAt) v.Completed = timeText(*d.CompletedAt, detail);
  v.CanRetry = d.Status == models::kStatusError || d.Status == models::kStatusCancelled;
  v.CanCancel = d.Status == models::kStatusQueued || d.Status == models::kStatusDownloading;
  return v;
}

// Where the row actions return: the queue page (or detail page) they were
// pressed on, with its query, else the queue.
std::string backToQueue(const Request& r) {
  std::string referer = LocalReferer(r);
  // Only a referer whose path starts with /queue is reused, such as /queue?status=error&page=2;
  // any other referer, or none, sends the user to /queue.
  if (referer.starts_with("/queue")) return referer;
  return "/queue";
}

}  // namespace

// Template function: groups the managed yt-dlp options into rows by reason, always from the
// reserved flags and also from the mode-managed flags when the bool argument is true.
util::Result<Value> YtdlpNotes(std::span<const Value> args) {
  if (args.size() != 1 || args[0].kind() != Value::Kind::kBool) {
    return util::Error("ytdlpNotes: argument 1 must be a bool");
  }
  std::vector<notesRow> rows;
  auto add = [&rows](std::span<const service::ManagedFlag> table) {
    for (const service::ManagedFlag& f : table) {
      // A new row starts only when the reason differs from the previous flag's, so flags share a
      // row only when adjacent: reasons A, A, B give two rows; A, B, A give three.
      if (rows.empty() || rows.back().Reason != f.reason) rows.push_back({{}, std::string(f.reason)});
      rows.back().Options.emplace_back(f.name);
    }
  };
  add(service::ReservedFlags());
  if (args[0].AsBool()) add(service::ModeManagedFlags());
  return ToValue(rows);
}

void Handler::Downloads(ResponseWriter& w, Request& r) {
  const std::string status(r.Query().Get("status"));
  const std::string sort = SortFromRequest(w, r, "queue_sort", "date");
  const std::int64_t page = PageFromRequest(r);

  // One row more than a page shows whether a further page exists without counting: with page size
  // N, page 3 asks for N + 1 rows from offset 2N; N + 1 back means a next page, and the extra row
  // is dropped below.
  auto rows = svc_.downloads->GetAll(status, sort, kPageSize + 1, (page - 1) * kPageSize);
  if (!rows.ok()) {
    ServerError(w, r, "list downloads", rows.error());
    return;
  }
  const bool has_next = static_cast<std::int64_t>(rows->size()) > kPageSize;
  if (has_next) rows->resize(static_cast<std::size_t>(kPageSize));

  queuePage view;
  view.Status = status;
  view.SortBy = sort;
  view.Pagination = NewPagination(r, page, has_next);
  view.Items.reserve(rows->size());
  for (const models::Download& d : *rows) {
    downloadView item = toView(d, TimeDetail::kMinutes);
    // Live progress is looked up only for downloading jobs; when none is available the card shows
    // no progress.
    if (d.Status == models::kStatusDownloading) {
      if (auto progress = svc_.downloads->LiveProgress(d.ID)) item.Progress = toProgressView(*progress);
    }
    view.Items.push_back(std::move(item));
  }

  // The stored refresh settings decide whether and how often the queue page reloads itself.
  const models::Settings settings = SettingsOrDefault();
  PageData data;
  data.Title = "Queue";
  data.ActiveTab = "queue";
  data.AutoRefresh = settings.AutoRefreshDownloads;
  data.RefreshSec = settings.RefreshInterval;
  data.Data = ToValue(view);
  RenderWithRequest(w, r, "queue", std::move(data));
}

void Handler::DownloadDetail(ResponseWriter& w, Request& r) {
  const std::optional<std::int64_t> id = ParseID(w, r);
  if (!id) return;
  auto d = svc_.downloads->GetByID(*id);
  if (!d.ok()) {
    // Any failure to load the job, whatever its cause, is answered as 404.
    PlainError(w, "Not found", 404);
    return;
  }
  downloadView view = toView(*d, TimeDetail::kSeconds);
  // Logs are filled only here; the list page leaves them empty.
  view.Logs = d->Logs.value_or("");
  if (d->Status == models::kStatusDownloading) {
    if (auto progress = svc_.downloads->LiveProgress(d->ID)) view.Progress = toProgressView(*progress);
  }
  PageData data;
  data.Title = "Queue Details";
  data.ActiveTab = "queue";
  data.Data = ToValue(view);
  RenderWithRequest(w, r, "queue_detail", std::move(data));
}

void Handler::DeleteDownload(ResponseWriter& w, Request& r) {
  const std::optional<std::int64_t> id = ParseID(w, r);
  if (!id) return;
  if (util::Status s = svc_.downloads->Delete(*id); !s.ok()) {
    // The user sees the short message; the underlying error goes along with it.
    RedirectWithError(w, r, backToQueue(r), "Couldn't remove this download.", s.error());
    return;
  }
  RedirectWithSuccess(w, backToQueue(r), "Download removed.");
}

void Handler::RetryDownload(ResponseWriter& w, Request& r) {
  const std::optional<std::int64_t> id = ParseID(w, r);
  if (!id) return;
  // The pool's queue check picks the job up again.
  if (util::Status s = svc_.downloads->Retry(*id); !s.ok()) {
    RedirectWithError(w, r, backToQueue(r), "Couldn't retry this download.", s.error());
    return;
  }
  RedirectWithSuccess(w, backToQueue(r), "Download queued again.");
}

void Handler::CancelDownload(ResponseWriter& w, Request& r) {
  const std::optional<std::int64_t> id = ParseID(w, r);
  if (!id) return;
  if (util::Status s = svc_.downloads->Cancel(*id); !s.ok()) {
    RedirectWithError(w, r, backToQueue(r), "Couldn't cancel this download.", s.error());
    return;
  }
  RedirectWithSuccess(w, backToQueue(r), "Download cancelled.");
}

void Handler::ClearDownloads(ResponseWriter& w, Request& r) {
  // A body that cannot be read is refused rather than read as "no status",
  // which would clear every job.
  if (!ParseForm(w, r)) return;
  const std::string status(r.FormValue("status"));
  std::string success;
  util::Status cleared;
  // An empty status clears every job; only "completed" and "error" are accepted besides it, and
  // any other value is refused with 400 before anything is deleted.
  if (status.empty()) {
    cleared = svc_.downloads->DeleteAll();
    success = "Queue cleared.";
  } else if (status == models::kStatusCompleted) {
    cleared = svc_.downloads->DeleteByStatus(status);
    success = "Completed downloads cleared.";
  } else if (status == models::kStatusError) {
    cleared = svc_.downloads->DeleteByStatus(status);
    success = "Failed downloads cleared.";
  } else {
    PlainError(w, "Invalid status", 400);
    return;
  }
  if (!cleared.ok()) {
    RedirectWithError(w, r, backToQueue(r), "Couldn't clear the queue.", cleared.error());
    return;
  }
  RedirectWithSuccess(w, backToQueue(r), success);
}

void Handler::DownloadForm(ResponseWriter& w, Request& r) {
  auto presets = svc_.presets->GetAll();
  if (!presets.ok()) {
    ServerError(w, r, "list presets", presets.error());
    return;
  }
  downloadFormPage view;
  // A failed default lookup is not an error: the form simply has no default preset.
  if (auto def = svc_.presets->GetDefault(); def.ok()) view.DefaultPreset = def->ID;
  for (const models::Preset& p : *presets) {
    // Selected marks the default preset; with no default, the empty optional compares unequal to
    // every id, so none is selected.
    view.Presets.push_back(
        {.ID = p.ID, .Name = p.Name, .IsDefault = p.IsDefault, .Selected = view.DefaultPreset == p.ID});
  }

  const Values& query = r.Query();
  view.URL = std::string(query.Get("url"));
  view.FormatOverride = std::string(query.Get("format_override"));
  view.CustomFlags = std::string(query.Get("custom_flags"));
  view.OutputDir = std::string(query.Get("output_dir"));
  view.ShowFormats = query.Get("list_formats") == "1";

  PageData data;
  // Formats are listed only when asked for and a URL is present.
  if (view.ShowFormats && !view.URL.empty()) {
    // Runs within the request: the request's context ends it when the
    // browser goes away.
    auto listing = svc_.downloads->ListFormats(r.Context(), view.URL);
    if (listing.ok()) {
      for (const models::FormatInfo& f : listing->formats) {
        view.Formats.push_back({f.ID, f.Ext, f.Resolution, f.FPS, f.Note});
      }
      view.PlaylistEntry = listing->playlistEntry;
    } else {
      log::Error("listing formats failed", {{"url", view.URL}, {"err", listing.error()}});
      // The failure is shown on this same render, so the form keeps the query's values and simply
      // lists no formats.
      data.Flash = Flash{"error", "Couldn't list formats: " + listing.error().Text()};
    }
  }

  data.Title = "Download";
  data.ActiveTab = "download";
  data.Data = ToValue(view);
  RenderWithRequest(w, r, "download_form", std::move(data));
}

void Handler::CreateDownload(ResponseWriter& w, Request& r) {
  if (!ParseForm(w, r)) return;
  service::DownloadRequest request;
  request.URL = std::string(r.FormValue("url"));
  if (request.URL.empty()) {
    // Checked before anything is stored; no underlying error accompanies this message.
    RedirectWithError(w, r, "/download", "A URL is required to start a download.", std::nullopt);
    return;
  }
  // A preset id that is not a number means no preset.
  if (const std::string_view preset = r.FormValue("preset_id"); !preset.empty()) request.PresetID = ParseInt64(preset);
  request.FormatOverride = std::string(r.FormValue("format_override"));
  request.CustomFlags = std::string(r.FormValue("custom_flags"));
  request.OutputDir = std::string(r.FormValue("output_dir"));

  auto created = svc_.downloads->Create(request);
  if (!created.ok()) {
    RedirectWithError(w, r, "/download", "Couldn't queue this download.", created.error());
    return;
  }
  // Without a pool the job is stored but not handed to a worker here.
  if (svc_.pool != nullptr) svc_.pool->Submit(*created);
  RedirectWithSuccess(w, "/queue", "Download queued.");
}

}  // namespace framestash::handler
