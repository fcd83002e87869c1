// The subscription page: every subscription with its schedule and last run,
// the forms that create and edit them, and the actions on one of them
// (pause or resume, run now, delete).

#include "models/subscription.h"

#include <chrono>
#include <ctime>

#include "handler/handler.h"
#include "service/download_service.h"
#include "service/preset_service.h"
#include "service/subscription_service.h"
#include "service/ytdlp_flags.h"
#include "util/log.h"
#include "util/text.h"
#include "worker/pool.h"

namespace framestash::handler {
namespace {

// The page that every form and action returns to, except a successful run. It is also the create
// form's action, since the blank view has ID 0.
constexpr std::string_view kPage = "/subscriptions";

// "2026-03-01 03:00" in local time; empty for no time.
std::string shortLocalTime(const std::optional<util::TimePoint>& t) {
  if (!t) return "";
  // This converts to whole seconds since the epoch. localtime_r is the reentrant form, so
  // concurrent requests do not share one static tm.
  const std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return "";
  char buf[32];
  // strftime returns 0 when the text does not fit, which yields "". A four-digit year gives 16
  // characters, well inside the 32-byte buffer.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

// Only what the preset choice needs. Subscriptions copies one from each stored preset.
struct PresetOption {
  std::int64_t ID = 0;
  std::string Name;

  void Describe(FieldWriter& w) const {
    w("ID", ID);
    w("Name", Name);
  }
};

// One subscription as the page shows it; ID 0 is the create form's blank.
struct SubscriptionView {
  models::Subscription sub;

  void Describe(FieldWriter& w) const {
    w("ID", sub.ID);
    w("Name", sub.Name);
    w("URL", sub.URL);
    w("Enabled", sub.Enabled);
    w("RefreshMode", sub.RefreshMode);
    w("ScheduleKind", sub.ScheduleKind);
    w("CronExpr", sub.CronExpr);
    // An unset preset is written as 0, so the template always sees an integer here.
    w("PresetID", sub.PresetID.value_or(0));
    w("FormatOverride", sub.FormatOverride);
    w("CustomFlags", sub.CustomFlags);
    w("OutputDir", sub.OutputDir);
    w("PruneRemoved", sub.PruneRemoved);
    // Unset times show as empty text rather than null.
    w("NextRun", shortLocalTime(sub.NextRunAt));
    w("LastRun", shortLocalTime(sub.LastRunAt));
    w("LastStatus", sub.LastStatus.value_or(""));
    // An existing subscription posts to its own path and the blank posts to kPage. For example, ID
    // 42 gives "/subscriptions/42".
    w("FormAction", sub.ID != 0 ? "/subscriptions/" + std::to_string(sub.ID) : std::string(kPage));
  }
};

struct SubscriptionsPage {
  std::vector<SubscriptionView> Subscriptions;
  std::vector<PresetOption> Presets;
  // The create form's defaults, rendered through the same view as the listed rows.
  SubscriptionView New;

  void Describe(FieldWriter& w) const {
    w("Subscriptions", Subscriptions);
    w("Presets", Presets);
    w("New", New);
  }
};

// The blank of the create form.
models::Subscription newSubscription() {
  models::Subscription sub;
  // "overwrite" is also what refreshModeFrom falls back to, so the blank and a form with no mode
  // agree.
  sub.RefreshMode = "overwrite";
  sub.ScheduleKind = "daily";
  return sub;
}

std::string refreshModeFrom(std::string_view value) {
  // Any other value, including an empty field, becomes "overwrite". A stored mode is therefore one
  // of exactly three.
  if (value == "skip" || value == "metadata") return std::string(value);
  return "overwrite";
}

// The record the form describes, or the first validation failure, whose
// text is shown to the user.
util::Result<models::Subscription> subscriptionFromForm(const Request& r, service::SubscriptionService& subs) {
  models::Subscription sub;
  // Checks run in this order and stop at the first failure. A form missing both name and URL
  // reports only the name.
  sub.Name = std::string(util::TrimSpace(r.FormValue("name")));
  if (sub.Name.empty()) return util::Error("a name is required");
  sub.URL = std::string(util::TrimSpace(r.FormValue("url")));
  if (sub.URL.empty()) return util::Error("URL is required");
  sub.OutputDir = std::string(util::TrimSpace(r.FormValue("output_dir")));
  if (sub.OutputDir.empty()) return util::Error("an output directory is required — the subscription owns this folder");
  sub.RefreshMode = refreshModeFrom(r.FormValue("refresh_mode"));
  // The schedule kind is kept untrimmed. CronExprFor decides from it and the trimmed cron field
  // what expression to store, and its error is returned unchanged.
  sub.ScheduleKind = std::string(r.FormValue("schedule_kind"));
  auto cron = subs.CronExprFor(sub.ScheduleKind, util::TrimSpace(r.FormValue("cron_expr")));
  if (!cron.ok()) return cron.error();
  sub.CronExpr = std::move(*cron);
  // The format override and custom flags are stored exactly as sent, untrimmed.
  sub.FormatOverride = std::string(r.FormValue("format_override"));
  sub.CustomFlags = std::string(r.FormValue("custom_flags"));
  // Flags that every run of this subscription would refuse are refused now,
  // while the user still has the form in front of them.
  if (util::Status s = service::checkReservedFlags(sub.CustomFlags, service::JobOrigin::kSubscription); !s.ok()) {
    return s.error();
  }
  // Only the exact value "1" turns pruning on.
  sub.PruneRemoved = r.FormValue("prune_removed") == "1";
  sub.PresetID = ParseInt64(r.FormValue("preset_id"));
  // Every record built from the form starts enabled; UpdateSubscription then puts back the stored
  // flag.
  sub.Enabled = true;
  return sub;
}

// The next run from `now`; none when it cannot be computed, and the
// scheduler fills it in.
std::optional<util::TimePoint> nextRunFrom(service::SubscriptionService& subs, const models::Subscription& sub,
                                           util::TimePoint now) {
  // A failure here is dropped rather than reported, so saving never fails because of the schedule
  // computation.
  auto next = subs.ComputeNextRun(sub, now);
  if (!next.ok()) return std::nullopt;
  return *next;
}

}  // namespace

void Handler::Subscriptions(ResponseWriter& w, Request& r) {
  auto subs = svc_.subscriptions->GetAll();
  // Either listing failing ends the request with a server error before anything is rendered.
  if (!subs.ok()) return ServerError(w, r, "list subscriptions", subs.error());
  auto presets = svc_.presets->GetAll();
  if (!presets.ok()) return ServerError(w, r, "list presets", presets.error());

  SubscriptionsPage data;
  data.New.sub = newSubscription();
  // The loop takes records by non-const reference so it can move them into the views.
  for (models::Subscription& sub : *subs) data.Subscriptions.push_back({std::move(sub)});
  for (const models::Preset& preset : *presets) data.Presets.push_back({preset.ID, preset.Name});
  PageData page;
  page.Title = "Subscriptions";
  page.ActiveTab = "subscriptions";
  // ToValue walks each Describe and turns the page into nested maps and lists.
  page.Data = ToValue(data);
  RenderWithRequest(w, r, "subscriptions", std::move(page));
}

void Handler::CreateSubscription(ResponseWriter& w, Request& r) {
  // When ParseForm fails, the handler returns without writing anything more.
  if (!ParseForm(w, r)) return;
  auto sub = subscriptionFromForm(r, *svc_.subscriptions);
  // Validation failures redirect with the message text and no underlying error (nullopt). Store
  // failures below pass their error along.
  if (!sub.ok()) return RedirectWithError(w, r, kPage, sub.error().Text(), std::nullopt);
  // now() is taken as seconds and turned into a TimePoint. The next run is set before the insert,
  // so the new row carries it.
  sub->NextRunAt = nextRunFrom(*svc_.subscriptions, *sub, util::TimePoint(std::chrono::seconds(now())));
  if (util::Status s = svc_.subscriptions->Create(*sub); !s.ok()) {
    return RedirectWithError(w, r, kPage, "Couldn't create this subscription.", s.error());
  }
  RedirectWithSuccess(w, kPage, "Subscription created.");
}

void Handler::UpdateSubscription(ResponseWriter& w, Request& r) {
  const std::optional<std::int64_t> id = ParseID(w, r);
  // The ID is checked before the form is parsed, and either failing ends the request.
  if (!id || !ParseForm(w, r)) return;
  auto stored = svc_.subscriptions->GetByID(*id);
  // Any lookup failure answers 404, not only a missing row.
  if (!stored.ok()) return PlainError(w, "Not found", 404);
  auto sub = subscriptionFromForm(r, *svc_.subscriptions);
  if (!sub.ok()) return RedirectWithError(w, r, kPage, sub.error().Text(), std::nullopt);
  // The form carries neither the ID nor the enabled state. The ID comes from the path and Enabled
  // from the stored row, so editing a paused subscription keeps it paused.
  sub->ID = *id;
  sub->Enabled = stored->Enabled;
  // Recomputed from now, so a changed schedule counts from the moment of the edit.
  sub->NextRunAt = nextRunFrom(*svc_.subscriptions, *sub, util::TimePoint(std::chrono::seconds(now())));
  if (util::Status s = svc_.subscriptions->Update(*sub); !s.ok()) {
    return RedirectWithError(w, r, kPage, "Couldn't update this subscription.", s.error());
  }
  RedirectWithSuccess(w, kPage, "Subscription updated.");
}

void Handler::ToggleSubscription(ResponseWriter& w, Request& r) {
  const std::optional<std::int64_t> id = ParseID(w, r);
  if (!id) return;
  auto stored = svc_.subscriptions->GetByID(*id);
  if (!stored.ok()) return PlainError(w, "Not found", 404);
  // Writes the opposite of the stored flag. The message below is chosen from the value before the
  // flip, so an enabled subscription reports "paused".
  if (util::Status s = svc_.subscriptions->SetEnabled(*id, !stored->Enabled); !s.ok()) {
    return RedirectWithError(w, r, kPage, "Couldn't change this subscription.", s.error());
  }
  RedirectWithSuccess(w, kPage, stored->Enabled ? "Subscription paused." : "Subscription resumed.");
}

void Handler::RunSubscription(ResponseWriter& w, Request& r) {
  const std::optional<std::int64_t> id = ParseID(w, r);
  if (!id) return;
  auto stored = svc_.subscriptions->GetByID(*id);
  if (!stored.ok()) return PlainError(w, "Not found", 404);
  // At most one active run per subscription is started from here. A failed check is reported the
  // same way as a failed start.
  auto active = svc_.downloads->HasActiveForSubscription(*id);
  if (!active.ok()) return RedirectWithError(w, r, kPage, "Couldn't start this subscription run.", active.error());
  if (*active) return RedirectWithError(w, r, kPage, "This subscription already has a run in progress.", std::nullopt);
  // The job is built from the stored record; this action has no form.
  auto job = svc_.downloads->CreateForSubscription(*stored);
  if (!job.ok()) return RedirectWithError(w, r, kPage, "Couldn't start this subscription run.", job.error());
  // Without a pool (tests) the job waits in the queue for one.
  if (svc_.pool != nullptr) svc_.pool->Submit(*job);
  // The run is recorded only after the job exists. A failure here is only logged, because the job
  // is already queued and the user is still sent on.
  if (util::Status s =
          svc_.subscriptions->MarkManualRun(*id, util::TimePoint(std::chrono::seconds(now())), models::kStatusQueued);
      !s.ok()) {
    log::Error("failed to record manual run", {{"subscription_id", *id}, {"err", s.error()}});
  }
  // On success the user lands on the queue page rather than kPage.
  RedirectWithSuccess(w, "/queue", "Subscription run queued.");
}

void Handler::DeleteSubscription(ResponseWriter& w, Request& r) {
  const std::optional<std::int64_t> id = ParseID(w, r);
  if (!id) return;
  // No lookup comes first, so an unknown ID goes straight to Delete, and its status alone picks
  // the message.
  if (util::Status s = svc_.subscriptions->Delete(*id); !s.ok()) {
    return RedirectWithError(w, r, kPage, "Couldn't delete this subscription.", s.error());
  }
  RedirectWithSuccess(w, kPage, "Subscription deleted.");
}

}  // namespace framestash::handler
