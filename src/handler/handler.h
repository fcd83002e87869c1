// Handler: every HTTP operation of the web interface, over the services.
//
// One Handler serves all requests at once. Its own state is the session
// secret (guarded by session_mu_), the sign-in throttle (a two-slot
// semaphore) and the tool-version cache (guarded by its own mutex, held for
// a whole probe pass); the template set is read-only after New. The
// services it holds guard their own state.
//
// Pages: each operation parses the request, calls one service, then renders
// a page or answers with a redirect and a one-shot flash message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>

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
  // The password check; VerifyPassword unless a test replaces it.
  std::function<bool(std::string_view hash, std::string_view password)> verify_password;
};

class Handler {
 public:
  // Parses the templates ("load templates: ...") and loads or creates the
  // session secret ("load session secret: ...").
  static util::Result<std::unique_ptr<Handler>> New(const config::Config& cfg, Services services,
                                                    HandlerOptions options = {});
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

  // Subscriptions: the list page and the actions on one subscription.
  void Subscriptions(ResponseWriter& w, Request& r);
  void CreateSubscription(ResponseWriter& w, Request& r);
  void UpdateSubscription(ResponseWriter& w, Request& r);
  void ToggleSubscription(ResponseWriter& w, Request& r);
  void RunSubscription(ResponseWriter& w, Request& r);
  void DeleteSubscription(ResponseWriter& w, Request& r);

  // A signed-in page that is not built yet: the frame with a short notice.
  void Placeholder(ResponseWriter& w, Request& r, std::string_view tab, std::string_view title);

  // True for "/login", "/healthz" and everything below "/static/".
  static bool PublicPath(std::string_view path);

  // Session internals, public for tests.
  std::string SignExpiry(std::int64_t expiry) const;
  bool HasSession(const Request& r) const;
  util::Status RotateSessionSecret();

  // The tool versions (cached: 60 s, or 10 s after a probe timed out).
  std::map<std::string, std::string> ToolVersions(const util::Context& ctx);
  void InvalidateToolVersions();

  // Page helpers shared by every page operation.
  void RenderWithRequest(ResponseWriter& w, Request& r, std::string_view name, PageData data);
  models::Settings SettingsOrDefault();

 private:
  Handler(const config::Config& cfg, Services services, HandlerOptions options, TemplateSet templates);

  std::int64_t now() const { return options_.now(); }
  void issueSession(ResponseWriter& w);
  void clearSession(ResponseWriter& w);
  std::string toolVersion(const util::Context& ctx, const std::string& path, const std::string& arg);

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
};

// The functions page templates may call: formatDuration, formatFileSize,
// splitPath, baseName, urlEncodePath, sub, dict and isLongText.
std::map<std::string, TemplateFunction, std::less<>> PageFunctions();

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

}  // namespace framestash::handler
