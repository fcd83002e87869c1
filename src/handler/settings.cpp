// The settings page: presets, the global settings, the managed tools and the
// theme switch's buttons.

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "handler/handler.h"
#include "service/preset_service.h"
#include "service/settings_service.h"
#include "service/ytdlp_flags.h"
#include "tools/tools.h"
#include "util/format.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time_text.h"

namespace framestash::handler {
namespace {

// An install or update started from the page may take this long; it does
// not end with the request that started it.
constexpr auto kToolTimeout = std::chrono::minutes(10);

// Every redirect in this file returns to this page.
const std::string kSettingsPath = "/settings";

// A preset as the page's templates read it: the stored fields under their
// own names.
struct PresetView {
  // Held by value and exposed under the stored fields' own names; PresetFlags reads these names
  // back, so renaming a key here must be matched there.
  models::Preset p;

  void Describe(FieldWriter& w) const {
    w("ID", p.ID);
    w("Name", p.Name);
    w("Description", p.Description);
    w("IsDefault", p.IsDefault);
    w("FormatMode", p.FormatMode);
    w("Format", p.Format);
    w("Quality", p.Quality);
    w("CustomFormat", p.CustomFormat);
    w("ExtractAudio", p.ExtractAudio);
    w("AudioFormat", p.AudioFormat);
    w("EmbedSubs", p.EmbedSubs);
    w("SubLangs", p.SubLangs);
    w("EmbedThumbnail", p.EmbedThumbnail);
    w("EmbedMetadata", p.EmbedMetadata);
    w("WriteInfoJSON", p.WriteInfoJSON);
    w("WriteComments", p.WriteComments);
    w("CommentSort", p.CommentSort);
    w("MaxComments", p.MaxComments);
    w("CommentExtractorArgs", p.CommentExtractorArgs);
    w("CustomFlags", p.CustomFlags);
  }
};

struct SettingsView {
  models::Settings s;

  void Describe(FieldWriter& w) const {
    w("RefreshInterval", s.RefreshInterval);
    w("AutoRefreshLibrary", s.AutoRefreshLibrary);
    w("AutoRefreshDownloads", s.AutoRefreshDownloads);
    w("Cookies", s.Cookies);
    w("ToolAutoUpdate", s.ToolAutoUpdate);
    w("JSRuntimeEnabled", s.JSRuntimeEnabled);
  }
};

struct ToolsView {
  std::string YTDLPVersion;
  std::string YTDLPPath;
  std::string YTDLPMode;
  std::string DenoVersion;
  std::string DenoPath;
  std::string DenoMode;
  bool AutoUpdate = false;
  bool JSRuntime = false;
  std::string CheckedAt;  // local "2026-03-01 03:00"; empty when never checked

  void Describe(FieldWriter& w) const {
    w("YTDLPVersion", YTDLPVersion);
    w("YTDLPPath", YTDLPPath);
    w("YTDLPMode", YTDLPMode);
    w("DenoVersion", DenoVersion);
    w("DenoPath", DenoPath);
    w("DenoMode", DenoMode);
    w("AutoUpdate", AutoUpdate);
    w("JSRuntime", JSRuntime);
    w("CheckedAt", CheckedAt);
  }
};

struct SettingsPage {
  std::vector<PresetView> Presets;
  SettingsView Settings;
  ToolsView Tools;

  void Describe(FieldWriter& w) const {
    w("Presets", Presets);
    w("Settings", Settings);
    w("Tools", Tools);
  }
};

// toolMode(false, true) gives "external, updates enabled"; managed wins over the update flag.
std::string toolMode(bool managed, bool update_external) {
  if (managed) return "managed";
  return update_external ? "external, updates enabled" : "external";
}

// Reads back the preset fields that the yt-dlp arguments depend on from a
// described preset.
class PresetReader {
 public:
  explicit PresetReader(const Value& v) : v_(v) {}

  // Text, Flag and Int leave out unchanged when the field is missing or of another kind, recording
  // the error instead.
  void Text(std::string_view name, std::string& out) {
    const Value* f = field(name, Value::Kind::kString);
    if (f != nullptr) out = std::string(f->AsText());
  }
  void Flag(std::string_view name, bool& out) {
    const Value* f = field(name, Value::Kind::kBool);
    if (f != nullptr) out = f->AsBool();
  }
  void Int(std::string_view name, std::int64_t& out) {
    const Value* f = field(name, Value::Kind::kInt);
    if (f != nullptr) out = f->AsInt();
  }
  const std::optional<util::Error>& err() const { return err_; }

 private:
  // Once an error is recorded every later lookup returns null without overwriting it, so err()
  // holds the first problem only, for example "presetFlags: the preset has no field Format".
  const Value* field(std::string_view name, Value::Kind kind) {
    if (err_) return nullptr;
    const Value* f = v_.Find(name);
    if (f == nullptr) {
      err_ = util::Errorf("presetFlags: the preset has no field {}", name);
    } else if (f->kind() != kind) {
      err_ = util::Errorf("presetFlags: field {} is a {}", name, f->KindName());
      f = nullptr;
    }
    return f;
  }

  // Held by reference: the reader must not outlive the Value it was built on.
  const Value& v_;
  std::optional<util::Error> err_;
};

// A box counts as ticked only when its value is exactly "1"; an absent field, as for an unticked
// box, reads as false.
bool checked(const Request& r, std::string_view field) { return r.FormValue(field) == "1"; }

// Writes the preset form into `preset`. The checks run in a fixed order and
// their texts are shown to the user as they are.
util::Status applyPresetForm(models::Preset& preset, const Request& r) {
  // The name is trimmed, so one made only of spaces is refused.
  const std::string name(util::TrimSpace(r.FormValue("name")));
  if (name.empty()) return util::Error("A preset needs a name.");
  const std::string_view mode = r.FormValue("format_mode");
  // An empty format mode is accepted and stored as empty.
  if (!mode.empty() && mode != "default" && mode != "preset" && mode != "custom") {
    return util::Errorf("Unknown format mode {}.", util::Quote(mode));
  }

  // The name and mode checks run before any field is written; a bad max comments value is found
  // after the writes, but both callers discard the preset on any error, so nothing partial is
  // saved.
  preset.Name = name;
  preset.Description = std::string(r.FormValue("description"));
  preset.IsDefault = checked(r, "is_default");
  preset.FormatMode = std::string(mode);
  preset.Format = std::string(r.FormValue("format"));
  preset.Quality = std::string(r.FormValue("quality"));
  preset.CustomFormat = std::string(r.FormValue("custom_format"));
  preset.ExtractAudio = checked(r, "extract_audio");
  preset.AudioFormat = std::string(r.FormValue("audio_format"));
  preset.EmbedSubs = checked(r, "embed_subs");
  preset.SubLangs = std::string(r.FormValue("sub_langs"));
  preset.EmbedThumbnail = checked(r, "embed_thumbnail");
  preset.EmbedMetadata = checked(r, "embed_metadata");
  preset.WriteInfoJSON = checked(r, "write_info_json");
  preset.WriteComments = checked(r, "write_comments");
  preset.CommentSort = std::string(util::TrimSpace(r.FormValue("comment_sort")));
  preset.CommentExtractorArgs = std::string(util::TrimSpace(r.FormValue("comment_extractor_args")));
  preset.CustomFlags = std::string(r.FormValue("custom_flags"));

  const std::string_view max_comments = util::TrimSpace(r.FormValue("max_comments"));
  // Reset first so a blank field clears an older value; " 12 " gives 12, while "-1" or "abc" is
  // refused.
  preset.MaxComments = 0;
  if (!max_comments.empty()) {
    const std::optional<std::int64_t> n = ParseInt64(max_comments);
    if (!n || *n < 0) return util::Error("Max comments must be a non-negative number.");
    preset.MaxComments = *n;
  }

  // Comments are fetched into the info file: without both boxes ticked the
  // comment settings would only linger unseen in the form.
  if (!preset.WriteInfoJSON || !preset.WriteComments) {
    preset.WriteComments = false;
    preset.CommentSort.clear();
    preset.MaxComments = 0;
    preset.CommentExtractorArgs.clear();
  }
  return {};
}

// The last check's time as the page shows it: local "2026-03-01 03:00".
std::string checkedAtText(const std::optional<util::TimePoint>& at) {
  if (!at) return "";
  // Keeps the first 16 characters: the date with hours and minutes, without the seconds.
  return util::FormatLocalTime(*at).substr(0, 16);
}

}  // namespace

// Template function: rebuilds a preset from a described preset map, reading only the fields the
// yt-dlp arguments depend on, and returns the effective flags for it.
util::Result<Value> PresetFlags(std::span<const Value> args) {
  if (args.size() != 1 || args[0].kind() != Value::Kind::kMap) {
    return util::Error("presetFlags: argument 1 must be a preset");
  }
  models::Preset p;
  PresetReader read(args[0]);
  read.Text("FormatMode", p.FormatMode);
  read.Text("Format", p.Format);
  read.Text("Quality", p.Quality);
  read.Text("CustomFormat", p.CustomFormat);
  read.Flag("ExtractAudio", p.ExtractAudio);
  read.Text("AudioFormat", p.AudioFormat);
  read.Flag("EmbedSubs", p.EmbedSubs);
  read.Text("SubLangs", p.SubLangs);
  read.Flag("EmbedThumbnail", p.EmbedThumbnail);
  read.Flag("EmbedMetadata", p.EmbedMetadata);
  read.Flag("WriteInfoJSON", p.WriteInfoJSON);
  read.Flag("WriteComments", p.WriteComments);
  read.Text("CommentSort", p.CommentSort);
  read.Int("MaxComments", p.MaxComments);
  read.Text("CommentExtractorArgs", p.CommentExtractorArgs);
  read.Text("CustomFlags", p.CustomFlags);
  // Any missing or mistyped field fails the whole call with the first such error.
  if (read.err()) return *read.err();
  return Value(service::EffectiveFlags(p, "", ""));
}

util::Result<Value> EmptyPreset(std::span<const Value> args) {
  if (!args.empty()) return util::Error("emptyPreset takes no arguments");
  return Value();
}

Handler::~Handler() {
  // Cancelling first makes the running installs end early; swapping the tasks out under the lock
  // lets them be joined without holding background_mu_.
  background_ctx_.Cancel();
  std::vector<BackgroundTask> tasks;
  {
    std::lock_guard lock(background_mu_);
    tasks.swap(background_);
  }
  // Each jthread joins as it is destroyed here; cancelled, they end quickly.
  tasks.clear();
}

void Handler::Settings(ResponseWriter& w, Request& r) {
  auto presets = svc_.presets->GetAll();
  if (!presets.ok()) return ServerError(w, r, "list presets", presets.error());
  auto settings = svc_.settings->GetAll();
  if (!settings.ok()) return ServerError(w, r, "load settings", settings.error());
  const std::map<std::string, std::string> versions = ToolVersions(r.Context());

  SettingsPage page;
  for (models::Preset& p : *presets) page.Presets.push_back(PresetView{std::move(p)});
  page.Settings.s = *settings;
  ToolsView& view = page.Tools;
  const auto ytdlp = versions.find("yt-dlp");
  // A missing yt-dlp entry reads "not installed"; an empty one is shown as it is, unlike deno
  // below.
  view.YTDLPVersion = ytdlp != versions.end() ? ytdlp->second : "not installed";
  view.YTDLPPath = cfg_.YTDLPPath;
  view.YTDLPMode = toolMode(cfg_.YTDLPManaged, cfg_.UpdateExternalTools);
  // A managed deno that is not installed has no entry; one that printed
  // nothing has an empty one.
  const auto deno = versions.find("deno");
  view.DenoVersion = deno != versions.end() && !deno->second.empty() ? deno->second : "not installed";
  view.DenoPath = cfg_.DenoPath;
  view.DenoMode = toolMode(cfg_.DenoManaged, cfg_.UpdateExternalTools);
  view.AutoUpdate = settings->ToolAutoUpdate;
  view.JSRuntime = settings->JSRuntimeEnabled;
  view.CheckedAt = checkedAtText(settings->ToolsCheckedAt);

  PageData data;
  data.Title = "Settings";
  data.ActiveTab = "settings";
  data.Data = ToValue(page);
  RenderWithRequest(w, r, "settings", std::move(data));
}

void Handler::UpdateSettings(ResponseWriter& w, Request& r) {
  if (!ParseForm(w, r)) return;
  // Every write is tried; the first failure is the one reported.
  std::optional<util::Error> first;
  auto keep = [&first](util::Status s) {
    if (!s.ok() && !first) first = s.error();
  };
  const std::string_view interval = r.FormValue("refresh_interval");
  // An empty interval leaves the stored one unchanged, while the checkboxes are always written, so
  // an unticked box switches its setting off.
  if (!interval.empty()) keep(svc_.settings->SetRefreshInterval(interval));
  keep(svc_.settings->SetAutoRefreshLibrary(checked(r, "auto_refresh_library")));
  keep(svc_.settings->SetAutoRefreshDownloads(checked(r, "auto_refresh_downloads")));
  keep(svc_.settings->SetCookies(r.FormValue("cookies")));
  if (first) {
    log::Error("failed to update settings", {{"err", *first}});
    // The flash carries the first error's text, so the user sees why something failed while the
    // other writes may have been saved.
    SetFlash(w, "error", "Some settings couldn't be saved: " + first->Text());
    return Redirect(w, kSettingsPath);
  }
  RedirectWithSuccess(w, kSettingsPath, "Settings saved.");
}

void Handler::CreatePreset(ResponseWriter& w, Request& r) {
  if (!ParseForm(w, r)) return;
  models::Preset preset;
  if (util::Status s = applyPresetForm(preset, r); !s.ok()) {
    // The validation texts are meant for the user and are shown as they are, with no underlying
    // error.
    return RedirectWithError(w, r, kSettingsPath, s.error().Text(), std::nullopt);
  }
  if (util::Status s = svc_.presets->Save(preset); !s.ok()) {
    return RedirectWithError(w, r, kSettingsPath, "Couldn't create this preset.", s.error());
  }
  RedirectWithSuccess(w, kSettingsPath, "Preset created.");
}

void Handler::UpdatePreset(ResponseWriter& w, Request& r) {
  const std::optional<std::int64_t> id = ParseID(w, r);
  if (!id) return;
  // The stored preset is copied and the form is applied over it, so the fields the form does not
  // set, such as the ID, keep their stored values.
  if (!ParseForm(w, r)) return;
  auto stored = svc_.presets->GetByID(*id);
  // Any lookup failure is answered as 404.
  if (!stored.ok()) return PlainError(w, "Not found", 404);
  models::Preset preset = *stored;
  if (util::Status s = applyPresetForm(preset, r); !s.ok()) {
    return RedirectWithError(w, r, kSettingsPath, s.error().Text(), std::nullopt);
  }
  if (util::Status s = svc_.presets->Save(preset); !s.ok()) {
    return RedirectWithError(w, r, kSettingsPath, "Couldn't update this preset.", s.error());
  }
  RedirectWithSuccess(w, kSettingsPath, "Preset updated.");
}

void Handler::DeletePreset(ResponseWriter& w, Request& r) {
  const std::optional<std::int64_t> id = ParseID(w, r);
  if (!id) return;
  if (util::Status s = svc_.presets->Delete(*id); !s.ok()) {
    return RedirectWithError(w, r, kSettingsPath, "Couldn't delete this preset.", s.error());
  }
  RedirectWithSuccess(w, kSettingsPath, "Preset deleted.");
}

void Handler::UpdateToolSettings(ResponseWriter& w, Request& r) {
  if (!ParseForm(w, r)) return;
  const bool auto_update = checked(r, "tool_auto_update");
  const bool js_runtime = checked(r, "js_runtime_enabled");
  // The two settings are saved in order; when the first fails, the second is not written.
  if (util::Status s = svc_.settings->SetToolAutoUpdate(auto_update); !s.ok()) {
    return RedirectWithError(w, r, kSettingsPath, "Couldn't save the tool settings.", s.error());
  }
  if (util::Status s = svc_.settings->SetJSRuntimeEnabled(js_runtime); !s.ok()) {
    return RedirectWithError(w, r, kSettingsPath, "Couldn't save the tool settings.", s.error());
  }
  // A background install starts only when the runtime is switched on, deno is managed and nothing
  // is installed at its path.
  if (js_runtime && cfg_.DenoManaged && !tools::Installed(cfg_.DenoPath)) {
    installJSRuntime();
    return RedirectWithSuccess(w, kSettingsPath,
                               "Tool settings saved. The JS runtime is downloading in the background.");
  }
  RedirectWithSuccess(w, kSettingsPath, "Tool settings saved.");
}

void Handler::installJSRuntime() {
  // The lock covers both the pruning and the push, so the list never changes under a concurrent
  // call or the destructor's swap.
  std::lock_guard lock(background_mu_);
  // Forget the tasks that have ended, so that switching the runtime on again
  // and again does not pile up finished threads.
  std::erase_if(background_, [](const BackgroundTask& t) { return t.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Derived from background_ctx_, so the destructor's Cancel reaches it, and limited to
  // kToolTimeout.
  const util::Context ctx = util::Context::WithTimeout(background_ctx_, kToolTimeout);
  // The thread uses this; the destructor joins every task held in background_, so none is left
  // running after it.
  std::jthread thread([this, ctx, finished] {
    // The manager skips the request when another install or update is
    // running; that counts as success here.
    if (util::Status s = svc_.tools->Ensure(ctx, tools::JSRuntime::kEnabled); !s.ok()) {
      log::Error("JS runtime install failed", {{"err", s.error()}});
    } else {
      InvalidateToolVersions();
    }
    // Set last, so pruning drops only threads whose work is done and whose join returns at once.
    finished->store(true);
  });
  background_.push_back(BackgroundTask{std::move(finished), std::move(thread)});
}

void Handler::UpdateTools(ResponseWriter& w, Request& r) {
  // Not tied to the request: a client that stops waiting does not cut an
  // updater off half way.
  const util::Context ctx = util::Context::WithTimeout(util::Context::Background(), kToolTimeout);
  // Runs within the request: the response waits until the update ends or kToolTimeout passes.
  const tools::UpdateResult result = svc_.tools->Update(ctx);
  // Done whether the update succeeded or failed, since either may have changed an installed tool.
  InvalidateToolVersions();
  if (result.err) {
    // Any result text is kept ahead of the failure: "T" and error E give "T Tool update failed:
    // E".
    std::string message = result.text.empty() ? "" : result.text + " ";
    message += "Tool update failed: " + result.err->Text();
    return RedirectWithError(w, r, kSettingsPath, message, result.err);
  }
  RedirectWithSuccess(w, kSettingsPath, result.text);
}

}  // namespace framestash::handler
