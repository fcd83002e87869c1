// The subscription page and its actions through the server's whole chain,
// on a real database.
#include <gtest/gtest.h>

#include <filesystem>

#include "handler/url.h"
#include "support/log_capture.h"
#include "support/web_fixture.h"

namespace framestash::handler {
namespace {

using testing::WebFixture;

// Substring test for checking page bodies and log text; an empty part always matches, because find
// of an empty string returns 0.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets a fresh WebFixture and a signed-in session. Every helper sends that session
// cookie, so requests pass the login check on their way to the subscription handlers.
class SubscriptionPageTest : public ::testing::Test {
 protected:
  // Members are built before the constructor body runs, so web already exists when SignIn is
  // called here.
  SubscriptionPageTest() { session = web.SignIn(); }

  // The empty default form serves the toggle, run and delete actions, which post no fields.
  ResponseRecorder Post(const std::string& target, const std::string& form = "") {
    return web.PostForm(target, form, {{"Cookie", session}});
  }
  ResponseRecorder Page() { return web.Do("GET", "/subscriptions", {{"Cookie", session}}); }

  // Gives an empty string when the response has no Location header, so comparing it with a path
  // fails readably instead of reading past the end.
  static std::string Location(const ResponseRecorder& w) {
    auto it = w.Headers().find(http::field::location);
    return it == w.Headers().end() ? "" : std::string(it->value());
  }

  // "kind|message" of the flash a response sets; empty without one.
  static std::string FlashOf(const ResponseRecorder& w) {
    // Reads the first Set-Cookie line named flash and ignores all other cookies.
    for (const std::string& line : w.SetCookies()) {
      if (!line.starts_with("flash=")) continue;
      // The value starts after the six characters of "flash=" and ends at the first ';'. With no
      // ';', find returns npos, and npos - 6 is still large enough for substr to take the rest.
      // Example: "flash=error%7Cx; Path=/" gives "error%7Cx".
      const std::string value = line.substr(6, line.find(';') - 6);
      auto decoded = QueryUnescape(value);
      // When unescaping fails, the raw text is kept, so a mismatch still shows what the server
      // sent.
      return decoded.ok() ? *decoded : value;
    }
    // No flash cookie in the response gives an empty string.
    return "";
  }

  // A valid form with `extra` fields after (later values do not replace
  // earlier ones, so callers replace by building their own).
  static std::string Form(const std::string& name = "News", const std::string& extra = "") {
    return "name=" + QueryEscape(name) + "&url=https%3A%2F%2Fexample.test%2Fchannel&output_dir=channels%2Fnews" + extra;
  }

  // Checks that exactly one subscription exists. With none, it returns a default Subscription, so
  // the caller's field checks fail instead of the test reading an empty list.
  models::Subscription Only() {
    auto all = web.pipeline().subscriptions.GetAll();
    EXPECT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 1u);
    return all->empty() ? models::Subscription{} : all->front();
  }

  // Expects the redirect and success flash, then returns the first listed row's ID. That is only
  // the new row when it is the sole row. It returns 0 if the listing fails or is empty.
  std::int64_t Create(const std::string& form) {
    const auto w = Post("/subscriptions", form);
    EXPECT_EQ(w.Status(), 303);
    EXPECT_EQ(FlashOf(w), "success|Subscription created.");
    auto all = web.pipeline().subscriptions.GetAll();
    return all.ok() && !all->empty() ? all->front().ID : 0;
  }

  // A separate fixture per test, so each test starts with an empty database.
  WebFixture web;
  // The session cookie SignIn returns, sent as the Cookie header.
  std::string session;
};

// Each failure redirects to the list with an error flash. Only the prefix is compared, because
// some messages go on to detail from the cron parser or the list of conflicting flags.
TEST_F(SubscriptionPageTest, ValidationFailuresAreShownAndSaveNothing) {
  struct Case {
    std::string form;
    std::string flash;
  };
  // Blank fields are posted as '+', which decodes to spaces, so a value of only spaces counts as
  // missing. "Daily" is refused, so schedule kinds are matched case-sensitively. A four-field cron
  // expression is invalid.
  const Case cases[] = {
      {"name=+++&url=u&output_dir=d&schedule_kind=daily", "a name is required"},
      {"name=n&url=+&output_dir=d&schedule_kind=daily", "URL is required"},
      {"name=n&url=u&schedule_kind=daily", "an output directory is required — the subscription owns this folder"},
      {"name=n&url=u&output_dir=d&schedule_kind=cron&cron_expr=+", "custom schedule requires a cron expression"},
      {"name=n&url=u&output_dir=d&schedule_kind=Daily", "unknown schedule kind \"Daily\""},
      {"name=n&url=u&output_dir=d&schedule_kind=cron&cron_expr=0+3+*+*", "invalid cron expression \"0 3 * *\": "},
      // Flags that every run would refuse are refused on save, the ones a
      // subscription's refresh mode sets included.
      {"name=n&url=u&output_dir=d&schedule_kind=daily&custom_flags=--skip-download",
       "custom flag \"--skip-download\" conflicts with"},
      {"name=n&url=u&output_dir=d&schedule_kind=daily&custom_flags=-o+x", "custom flag \"-o\" conflicts with"},
  };
  // The same fixture state serves every case, so a wrongly accepted form would show up in the
  // emptiness check below.
  for (const Case& c : cases) {
    const auto w = Post("/subscriptions", c.form);
    EXPECT_EQ(w.Status(), 303) << c.form;
    EXPECT_EQ(Location(w), "/subscriptions");
    EXPECT_TRUE(FlashOf(w).starts_with("error|" + c.flash)) << c.form << "\n" << FlashOf(w);
  }
  // After all the rejected forms, not one row was stored.
  EXPECT_TRUE(web.pipeline().subscriptions.GetAll()->empty());
  // The same checks guard an edit, which then changes nothing.
  const std::int64_t id = Create(Form("Kept", "&schedule_kind=daily"));
  // A name of only a space on an existing ID is refused like a create.
  const auto w = Post("/subscriptions/" + std::to_string(id), "name=+&url=u&output_dir=d&schedule_kind=daily");
  EXPECT_EQ(FlashOf(w), "error|a name is required");
  EXPECT_EQ(Only().Name, "Kept");
}

// The form sends values that must not be stored as given. The name is trimmed. The unknown refresh
// mode "mirror" becomes "overwrite". The weekly kind replaces the posted cron text "junk" with its
// own expression. A non-numeric preset_id means no preset. prune_removed=1 turns pruning on.
TEST_F(SubscriptionPageTest, CreateNormalisesTheFormAndThePageShowsIt) {
  // Preset 7 goes straight into the database so the form's preset list has an option to render.
  web.pipeline().tdb().Exec("INSERT INTO presets (id, name) VALUES (7, 'Audio only')");
  Create(Form("  Evening news  ",
              "&schedule_kind=weekly&cron_expr=junk&refresh_mode=mirror&preset_id=abc&prune_removed=1"
              "&format_override=best&custom_flags=--write-subs"));
  const models::Subscription sub = Only();
  EXPECT_EQ(sub.Name, "Evening news");
  EXPECT_EQ(sub.RefreshMode, "overwrite");
  EXPECT_EQ(sub.ScheduleKind, "weekly");
  EXPECT_EQ(sub.CronExpr, "0 3 * * 0");
  EXPECT_FALSE(sub.PresetID.has_value());
  EXPECT_TRUE(sub.PruneRemoved);
  EXPECT_TRUE(sub.Enabled);
  EXPECT_EQ(sub.FormatOverride, "best");
  EXPECT_EQ(sub.CustomFlags, "--write-subs");
  ASSERT_TRUE(sub.NextRunAt.has_value());
  // A new subscription gets a next run strictly after the fixture clock and has no last run.
  EXPECT_GT(*sub.NextRunAt, util::TimePoint(std::chrono::seconds(web.Now())));
  EXPECT_FALSE(sub.LastRunAt.has_value());

  const auto page = Page();
  ASSERT_EQ(page.Status(), 200);
  const std::string body = page.Body();
  // Besides the row's own details and both forms, the page must list the options the program
  // manages itself, among them --skip-download, which the validation test shows is refused as a
  // custom flag.
  for (const char* part :
       {"<h2 id=\"your-subscriptions\">Your Subscriptions</h2>", "Evening news", "<span class=\"badge\">active</span>",
        "Folder: channels/news", "Mode: overwrite", "Schedule: weekly (0 3 * * 0)", "prunes removed", "Last run: never",
        "action=\"/subscriptions/", "Update Subscription", "Create Subscription",
        "<option value=\"7\">Audio only</option>", "yt-dlp options managed by FrameStash", "--skip-download"}) {
    EXPECT_TRUE(contains(body, part)) << part;
  }
  // The empty-list text disappears once a row exists.
  EXPECT_FALSE(contains(body, "No subscriptions yet."));
}

// With no rows, the list shows its placeholder, and the create form preselects overwrite mode and
// the daily schedule.
TEST_F(SubscriptionPageTest, EmptyListAndTheCreateFormDefaults) {
  const std::string body = Page().Body();
  EXPECT_TRUE(contains(body, "No subscriptions yet. Create one below."));
  EXPECT_TRUE(contains(body, "value=\"overwrite\" checked"));
  EXPECT_TRUE(contains(body, "<option value=\"daily\" selected>Daily</option>"));
}

// The edit form carries no enabled field, so a paused subscription stays paused. The last run
// status is untouched, and the cron text " 30 4 * * * " is stored trimmed.
TEST_F(SubscriptionPageTest, EditKeepsThePauseAndRecomputesTheNextRun) {
  web.pipeline().tdb().Exec("INSERT INTO presets (id, name) VALUES (7, 'Audio only')");
  const std::int64_t id = Create(Form("News", "&schedule_kind=daily"));
  auto toggled = Post("/subscriptions/" + std::to_string(id) + "/toggle");
  EXPECT_EQ(FlashOf(toggled), "success|Subscription paused.");
  // Records a run with status "error" at second 1 of the fixture clock, so the test can see that
  // the edit leaves the last-run fields alone.
  ASSERT_TRUE(web.pipeline().subscriptions.MarkManualRun(id, util::TimePoint(std::chrono::seconds(1)), "error").ok());

  // Moves the clock three days (259200 seconds) ahead. The recomputed next run must then lie after
  // this new time, not after creation.
  web.SetNow(web.Now() + 3 * 24 * 3600);
  const auto w = Post("/subscriptions/" + std::to_string(id),
                      "name=Renamed&url=https%3A%2F%2Fexample.test%2Fother&output_dir=o&schedule_kind=cron"
                      "&cron_expr=+30+4+*+*+*+&refresh_mode=metadata&preset_id=7");
  EXPECT_EQ(FlashOf(w), "success|Subscription updated.");
  const models::Subscription sub = Only();
  EXPECT_EQ(sub.Name, "Renamed");
  EXPECT_FALSE(sub.Enabled) << "a paused subscription stays paused";
  EXPECT_EQ(sub.CronExpr, "30 4 * * *");
  EXPECT_EQ(sub.RefreshMode, "metadata");
  EXPECT_EQ(sub.PresetID, 7);
  EXPECT_EQ(sub.LastStatus, "error") << "an edit leaves the last run alone";
  ASSERT_TRUE(sub.NextRunAt.has_value());
  EXPECT_GT(*sub.NextRunAt, util::TimePoint(std::chrono::seconds(web.Now())));
  // The page shows the paused badge and marks preset 7 as selected in the edit form.
  EXPECT_TRUE(contains(Page().Body(), "<span class=\"badge muted\">paused</span>"));
  EXPECT_TRUE(contains(Page().Body(), "<option value=\"7\" selected>Audio only</option>"));

  // A second toggle resumes the subscription, with the same NextRunAt the edit computed.
  toggled = Post("/subscriptions/" + std::to_string(id) + "/toggle");
  EXPECT_EQ(FlashOf(toggled), "success|Subscription resumed.");
  EXPECT_TRUE(Only().Enabled);
  EXPECT_EQ(Only().NextRunAt, sub.NextRunAt) << "toggling leaves the schedule alone";
}

// An unknown numeric ID gives 404 for edit, toggle and run. Delete is left out because deleting a
// missing row succeeds. A non-numeric ID gives 400 for all four actions before any lookup.
TEST_F(SubscriptionPageTest, UnknownAndMalformedIDs) {
  for (const char* action : {"", "/toggle", "/run"}) {
    const auto w = Post(std::string("/subscriptions/99") + action, Form("n", "&schedule_kind=daily"));
    EXPECT_EQ(w.Status(), 404) << action;
    EXPECT_EQ(w.Body(), "Not found\n") << action;
  }
  for (const char* action : {"", "/toggle", "/run", "/delete"}) {
    const auto w = Post(std::string("/subscriptions/x1") + action, Form("n", "&schedule_kind=daily"));
    EXPECT_EQ(w.Status(), 400) << action;
    EXPECT_EQ(w.Body(), "Invalid ID\n") << action;
  }
}

// A manual run queues one download that copies the subscription's URL, folder and custom flags,
// even while it is paused. It sets the last status to queued and the last run to the fixture
// clock, and leaves the schedule alone.
TEST_F(SubscriptionPageTest, RunNowQueuesOneRunAtATime) {
  const std::int64_t id = Create(Form("News", "&schedule_kind=daily&custom_flags=--write-subs"));
  const auto before = Only();
  // Paused subscriptions run by hand too.
  (void)Post("/subscriptions/" + std::to_string(id) + "/toggle");

  auto w = Post("/subscriptions/" + std::to_string(id) + "/run");
  EXPECT_EQ(w.Status(), 303);
  EXPECT_EQ(Location(w), "/queue");
  EXPECT_EQ(FlashOf(w), "success|Subscription run queued.");
  // Reads up to ten queued downloads, which is well above the one expected.
  auto queued = web.pipeline().download_repo.GetQueued(10);
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->size(), 1u);
  const models::Download job = queued->front();
  EXPECT_EQ(job.SubscriptionID, id);
  EXPECT_EQ(job.URL, "https://example.test/channel");
  EXPECT_EQ(job.OutputDir, "channels/news");
  EXPECT_EQ(job.CustomFlags, "--write-subs");
  const auto after = Only();
  EXPECT_EQ(after.LastStatus, "queued");
  EXPECT_EQ(after.LastRunAt, util::TimePoint(std::chrono::seconds(web.Now())));
  EXPECT_EQ(after.NextRunAt, before.NextRunAt);

  // While the first job is queued, a second run is refused and redirects back to the list instead
  // of the queue. The queue still holds one job.
  w = Post("/subscriptions/" + std::to_string(id) + "/run");
  EXPECT_EQ(Location(w), "/subscriptions");
  EXPECT_EQ(FlashOf(w), "error|This subscription already has a run in progress.");
  EXPECT_EQ(web.pipeline().download_repo.GetQueued(10)->size(), 1u);

  // Completing the job frees the subscription. The next run queues a new job, so the queued count
  // is 1 again, not 2.
  ASSERT_TRUE(web.pipeline().download_repo.MarkCompleted(job.ID, "completed").ok());
  w = Post("/subscriptions/" + std::to_string(id) + "/run");
  EXPECT_EQ(FlashOf(w), "success|Subscription run queued.");
  EXPECT_EQ(web.pipeline().download_repo.GetQueued(10)->size(), 1u);
}

// Deleting removes the database row and the subscription's archive file. Item metadata the
// subscription left in its library folder stays.
TEST_F(SubscriptionPageTest, DeleteRemovesTheRowAndItsArchiveButNotItsItems) {
  const std::int64_t id = Create(Form("News", "&schedule_kind=daily"));
  auto& p = web.pipeline();
  // The archive file's location comes from the repository, and its parent directory is created
  // first so the write succeeds.
  const std::string archive = p.subscriptions.ArchivePath(id);
  std::filesystem::create_directories(std::filesystem::path(archive).parent_path());
  testing::WriteAll(archive, "generic list-1\n");
  // The item folder sits under the subscription's output directory, channels/news, inside the
  // library.
  std::filesystem::create_directories(p.library() + "/channels/news/Item");
  models::ItemMetadata md;
  md.Name = "Item";
  ASSERT_TRUE(service::LibraryService::writeMetadata(p.library() + "/channels/news/Item", md).ok());

  const auto w = Post("/subscriptions/" + std::to_string(id) + "/delete");
  EXPECT_EQ(FlashOf(w), "success|Subscription deleted.");
  EXPECT_TRUE(p.subscriptions.GetAll()->empty());
  EXPECT_FALSE(std::filesystem::exists(archive));
  EXPECT_TRUE(std::filesystem::exists(p.library() + "/channels/news/Item/.framestash-item.toml"));
  // Deleting what is already gone is not an error.
  EXPECT_EQ(FlashOf(Post("/subscriptions/" + std::to_string(id) + "/delete")), "success|Subscription deleted.");
}

}  // namespace
}  // namespace framestash::handler
