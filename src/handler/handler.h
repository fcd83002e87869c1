// Handler: every HTTP operation of the web interface, over the services.
//
// One Handler serves all requests at once. Its own state is the session
// secret (guarded by session_mu_), the sign-in throttle (a two-slot
// semaphore), the tool-version cache (guarded by its own mutex, held for a
// whole probe pass) and the background tasks it started (guarded by
// background_mu_); the template set is read-only after New. The services it
// holds guard their own state.
//
// Pages: each operation parses the request, calls one service, then renders
// a page or answers with a redirect and a one-shot flash message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "handler/html_template.h"
#include "handler/http.h"
#include "handler/page.h"
#include "models/settings.h"
#include "util/context.h"
#include "util/error.h"

namespace framestash::service {
class PresetService;
class DownloadService;
class LibraryService;
class SettingsService;
class SubscriptionService;
}  // namespace framestash::service
namespace framestash::worker {
class Pool;
}
namespace framestash::tools {
class Manager;
}

namespace framestash::handler {

// The collaborators of the handler; all must outlive it.
struct Services {
  service::PresetService* presets = nullptr;
  service::DownloadService* downloads = nullptr;
  service::LibraryService* library = nullptr;
  service::SettingsService* settings = nullptr;
  service::SubscriptionService* subscriptions = nullptr;
  worker::Pool* pool = nullptr;
  tools::Manager* tools = nullptr;
};

// Lifetimes of the cookies the pages set.
inline constexpr std::int64_t kSessionSeconds = 30 * 24 * 3600;
inline constexpr std::int64_t kFlashSeconds = 30;
inline constexpr std::int64_t kPreferenceSeconds = 365 * 24 * 3600;

// Entries per page of the listing pages.
inline constexpr std::int64_t kPageSize = 50;

struct HandlerOptions {
  // Unix seconds now; tests move it.
  std::function<std::int64_t()> now;
  // The health check's deadline and the tool probes' shared one.
  std::chrono::milliseconds health_timeout = std::chrono::seconds(3);
  // How long a sign-in waits for one of the two password-checking slots.
  std::chrono::milliseconds login_wait = std::chrono::seconds(3);
  // Outside programs that a page view starts for later views as well
  // (thumbnails, subtitle tracks, media details) run under this token rather
  // than the request's: the server's shutdown token in production.
  util::Context background = util::Context::Background();
  // The password check; VerifyPassword unless a test replaces it.
  std::function<bool(std::string_view hash, std::string_view password)> verify_password;
};

class Handler {
 public:
  // Parses the templates ("load templates: ...") and loads or creates the
  // session secret ("load session secret: ...").
  static util::Result<std::unique_ptr<Handler>> New(const config::Config& cfg, Services services,
                                                    HandlerOptions options = {});
  // Cancels the background tasks the handler started and waits for them.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Middleware: lets public paths and signed-in requests through, answers
  // every other request 303 to /login.
  HandlerFunc RequireAuth(HandlerFunc next);

  // Sign-in and sessions.
  void LoginForm(ResponseWriter& w, Request& r);
  void Login(ResponseWriter& w, Request& r);
  void Logout(ResponseWriter& w, Request& r);

  // The theme switch: stores the chosen theme and returns to the page.
  void Theme(ResponseWriter& w, Request& r);

  // GET /healthz.
  void Health(ResponseWriter& w, Request& r);

  // GET / : 303 to /library.
  void Home(ResponseWriter& w, Request& r);

  // Queue and download pages.
  void Downloads(ResponseWriter& w, Request& r);
  void DownloadDetail(ResponseWriter& w, Request& r);
  void DeleteDownload(ResponseWriter& w, Request& r);
  void RetryDownload(ResponseWriter& w, Request& r);
  void CancelDownload(ResponseWriter& w, Request& r);
  void ClearDownloads(ResponseWriter& w, Request& r);
  void DownloadForm(ResponseWriter& w, Request& r);
  void CreateDownload(ResponseWriter& w, Request& r);

  // Subscriptions: the list page and the actions on one subscription.
  void Subscriptions(ResponseWriter& w, Request& r);
  void CreateSubscription(ResponseWriter& w, Request& r);
  void UpdateSubscription(ResponseWriter& w, Request& r);
  void ToggleSubscription(ResponseWriter& w, Request& r);
  void RunSubscription(ResponseWriter& w, Request& r);
  void DeleteSubscription(ResponseWriter& w, Request& r);

  // Settings pages: presets, global settings, managed tools.
  void Settings(ResponseWriter& w, Request& r);
  void UpdateSettings(ResponseWriter& w, Request& r);
  void CreatePreset(ResponseWriter& w, Request& r);
  void UpdatePreset(ResponseWriter& w, Request& r);
  void DeletePreset(ResponseWriter& w, Request& r);
  void UpdateToolSettings(ResponseWriter& w, Request& r);
  // Blocks its request for as long as the tools' updaters run (at most ten
  // minutes, whether or not the client stays); other requests are not held.
  void UpdateTools(ResponseWriter& w, Request& r);

  // True for "/login", "/healthz" and everything below "/static/".
  static bool PublicPath(std::string_view path);

  // Session internals, public for tests.
  std::string SignExpiry(std::int64_t expiry) const;
  bool HasSession(const Request& r) const;
  util::Status RotateSessionSecret();

  // The tool versions (cached: 60 s, or 10 s after a probe timed out).
  std::map<std::string, std::string> ToolVersions(const util::Context& ctx);
  void InvalidateToolVersions();

  // Library pages and media: the folder listing, the item page with its
  // rename and delete forms, the comment page, and media files, thumbnails
  // and subtitles streamed from the library.
  void Library(ResponseWriter& w, Request& r);
  void LibraryItem(ResponseWriter& w, Request& r);
  void LibraryComments(ResponseWriter& w, Request& r);
  void ServeMediaItem(ResponseWriter& w, Request& r);

  // Page helpers shared by every page operation.
  void RenderWithRequest(ResponseWriter& w, Request& r, std::string_view name, PageData data);
  models::Settings SettingsOrDefault();

 private:
  Handler(const config::Config& cfg, Services services, HandlerOptions options, TemplateSet templates);

  std::int64_t now() const { return options_.now(); }
  void issueSession(ResponseWriter& w);
  void clearSession(ResponseWriter& w);
  std::string toolVersion(const util::Context& ctx, const std::string& path, const std::string& arg);
  // Installs the JS runtime on a task of its own; returns at once.
  void installJSRuntime();

  // Library pages and media (library.cpp, media.cpp).
  void libraryDetail(const std::string& relPath, ResponseWriter& w, Request& r);
  void libraryComments(const std::string& relPath, ResponseWriter& w, Request& r);
  void renameMedia(const std::string& relPath, ResponseWriter& w, Request& r);
  void deleteMedia(const std::string& relPath, ResponseWriter& w, Request& r);
  void serveMedia(const std::string& relPath, ResponseWriter& w, Request& r);
  void serveThumbnail(const std::string& relPath, ResponseWriter& w, Request& r);
  void serveSubtitles(const std::string& relPath, const std::string& language, ResponseWriter& w, Request& r);

  const config::Config& cfg_;
  Services svc_;
  HandlerOptions options_;
  TemplateSet templates_;

  std::counting_semaphore<2> login_sem_{2};  // sign-in attempts evaluating a password

  mutable std::shared_mutex session_mu_;  // guards session_secret_
  std::string session_secret_;

  struct ToolCache {
    std::mutex mu;  // guards the fields below; held for a whole probe pass
    std::chrono::steady_clock::time_point at;
    std::chrono::seconds ttl{0};
    std::optional<std::map<std::string, std::string>> results;
  } tool_cache_;

  // Background tasks started by requests (the JS runtime install). They end
  // by their own deadline, or when the destructor cancels background_ctx_.
  struct BackgroundTask {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  const util::Context background_ctx_ = util::Context::WithCancel(util::Context::Background());
  std::mutex background_mu_;  // guards background_
  std::vector<BackgroundTask> background_;
};

// The functions page templates may call: formatDuration, formatFileSize,
// splitPath, baseName, urlEncodePath, sub, dict and isLongText; mimeType,
// heatmapRange, heatmapBars and breadcrumbs for the library pages; ytdlpNotes
// for the yt-dlp notes block; presetFlags and emptyPreset for the settings page.
std::map<std::string, TemplateFunction, std::less<>> PageFunctions();

// The template function ytdlpNotes(subscription bool): the rows of the yt-dlp
// notes, each {Options, Reason}, grouping the options that custom flags may
// not carry by the reason the flag check gives; the subscription-only ones
// follow when the argument is true.
util::Result<Value> YtdlpNotes(std::span<const Value> args);

// Template functions of the settings page. presetFlags: the effective yt-dlp
// flags of a described preset. emptyPreset: null, the absent preset that the
// create form shows with its defaults.
util::Result<Value> PresetFlags(std::span<const Value> args);
util::Result<Value> EmptyPreset(std::span<const Value> args);

// Parses the templates built into the program, with the page functions.
util::Result<TemplateSet> LoadTemplates(service::PresetService* presets);

// The version in a program's first line of output: the third word after
// "<name> version", else a second word that begins with a digit, else the
// whole line.
std::string VersionFromOutput(std::string_view output);

// Helpers every page operation uses; stateless.

// A signed decimal within 64 bits: an optional sign, then digits only.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// Sets the one-shot "flash" cookie.
void SetFlash(ResponseWriter& w, std::string_view kind, std::string_view message);
// The pending flash, deleting its cookie; nullopt when there is none or it
// is malformed.
std::optional<Flash> ConsumeFlash(ResponseWriter& w, const Request& r);
// The first cookie of that name, or `fallback`.
std::string GetCookie(const Request& r, std::string_view name, std::string_view fallback);
// The {id} route parameter; answers 400 "Invalid ID" and gives nullopt when
// it is not a signed 64-bit decimal.
std::optional<std::int64_t> ParseID(ResponseWriter& w, const Request& r);
// Parses the form; answers 400 "Invalid form" and gives false on failure.
bool ParseForm(ResponseWriter& w, Request& r, std::size_t limit = kDefaultFormLimit);
// The `sort` query value, remembered in the named cookie for a year.
std::string SortFromRequest(ResponseWriter& w, const Request& r, std::string_view cookie, std::string_view fallback);
// The `page` query value; 1 when missing, not a number, below 1 or too
// large for its first entry to be counted in 64 bits.
std::int64_t PageFromRequest(const Request& r);
Pagination NewPagination(const Request& r, std::int64_t page, bool has_next);
// A local path to return to, from the Referer header; "/" when it has none.
std::string LocalReferer(const Request& r);

void ServerError(ResponseWriter& w, const Request& r, std::string_view message, const util::Error& err);
void RedirectWithError(ResponseWriter& w, const Request& r, std::string_view target, std::string_view message,
                       const std::optional<util::Error>& err);
void RedirectWithSuccess(ResponseWriter& w, std::string_view target, std::string_view message);

// Library and media helpers (library.cpp, media.cpp).

// The item path named by the route's "*": leading and trailing "/"
// stripped, then percent-decoded once (a malformed escape is logged as
// "undecodable path" and the stripped text used as it is).
std::string NormalizeRelPath(const Request& r);

// The Content-Type a media, thumbnail or subtitle file is served with, from
// a fixed table of lower-cased extensions; empty for any other extension.
std::string_view ServedContentType(std::string_view filename);

// The type a <source> element names for a media file: one that browsers
// accept for the container (video/webm for Matroska, video/mp4 for
// QuickTime), from the same kind of fixed table;
// "application/octet-stream" for an extension outside it.
std::string_view PlayerMimeType(std::string_view filename);

// Streams the regular file at `path` with byte ranges (206, 416) and
// conditional requests on its modification time (304, 412), after checking
// that the file actually opened lies inside `root` (symbolic links
// followed): anything else answers 404 "Not found". `content_type` empty
// lets the extension table decide.
void ServeFileInside(ResponseWriter& w, const Request& r, const std::string& root, const std::string& path,
                     std::string_view content_type = {});

// Template functions of the library pages, registered by PageFunctions.
// mimeType(path): PlayerMimeType. heatmapRange(segment): "0:00 to 0:10,
// activity 0.50". heatmapBars(segments): each segment with BarX, BarY,
// BarWidth and BarHeight, percentages of the chart as texts (four decimals
// across, two up). breadcrumbs(path): one {Name, Path, Last} per element of
// the path, Path accumulated with a leading "/".
util::Result<Value> MimeTypeFunction(std::span<const Value> args);
util::Result<Value> HeatmapRangeFunction(std::span<const Value> args);
util::Result<Value> HeatmapBarsFunction(std::span<const Value> args);
util::Result<Value> BreadcrumbsFunction(std::span<const Value> args);

}  // namespace framestash::handler
