// The queue and download pages through the server's whole chain: listing,
// paging and sorting, the row actions with their flashes and return
// targets, the download form with the format listing, and a real download
// watched from the pages while it runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "handler/url.h"
#include "server/http_server.h"
#include "service/ytdlp_flags.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/release_server.h"
#include "support/web_fixture.h"
#include "util/format.h"
#include "worker/pool.h"

namespace framestash::handler {
namespace {

using namespace std::chrono_literals;
using testing::WebFixture;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts non-overlapping occurrences, because each search resumes just past the previous match:
// "aaaa" holds "aa" twice, not three times.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

template <typename F>
bool eventually(F condition, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The flash an answer set, as "kind|message"; empty when it set none.
std::string flashOf(const ResponseRecorder& w) {
  // Takes the first Set-Cookie line for flash and cuts the attributes at the first ';'; with no
  // ';', find gives npos and substr keeps the rest of the line. Surrounding double quotes are
  // stripped before query-unescaping.
  for (const std::string& line : w.SetCookies()) {
    if (!line.starts_with("flash=")) continue;
    std::string value = line.substr(6, line.find(';') - 6);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    auto text = QueryUnescape(value);
    // A value that cannot be unescaped yields a marker no expected flash equals, so the comparison
    // fails visibly instead of silently matching.
    return text.ok() ? *text : "undecodable";
  }
  return "";
}

std::string location(const ResponseRecorder& w) { return std::string(w.Headers()[http::field::location]); }

class QueuePagesTest : public ::testing::Test {
 protected:
  // Appends the fixture's session cookie to the caller's headers, so each request reaches the
  // pages signed in.
  ResponseRecorder Get(const std::string& target, WebFixture::Headers headers = {}) {
    headers.emplace_back("Cookie", session);
    return web.Do("GET", target, std::move(headers));
  }
  ResponseRecorder Post(const std::string& target, const std::string& form, WebFixture::Headers headers = {}) {
    headers.emplace_back("Cookie", session);
    return web.PostForm(target, form, std::move(headers));
  }
  // A job in `status`, created `minutes` after a fixed time.
  std::int64_t Job(const std::string& url, const std::string& status, int minutes = 0) {
    const auto d = web.pipeline().Queue(url);
    // to_string already writes the minus sign, so only non-negative values get a '+': -1 gives '-1
    // minutes' and 3 gives '+3 minutes' relative to the fixed base time.
    web.pipeline().tdb().Exec("UPDATE downloads SET status = '" + status + "', created_at = datetime('2026-03-01', '" +
                              (minutes < 0 ? "" : "+") + std::to_string(minutes) +
                              " minutes') WHERE id = " + std::to_string(d.ID));
    return d.ID;
  }
  // The job created last.
  std::int64_t NewestID() {
    // Reads up to 1000 rows and keeps the largest ID rather than relying on the order GetAll
    // returns; the result is 0 when the read fails or finds nothing.
    auto all = web.pipeline().download_repo.GetAll("", "", 1000, 0);
    EXPECT_TRUE(all.ok());
    std::int64_t id = 0;
    if (all.ok()) {
      for (const auto& d : *all) id = std::max(id, d.ID);
    }
    return id;
  }
  std::string Status(std::int64_t id) {
    auto d = web.pipeline().download_repo.GetByID(id);
    // A row that no longer exists reads as "gone", the value the delete and clear cases compare
    // against.
    return d.ok() ? d->Status : "gone";
  }

  WebFixture web;
  // Members are built in declaration order, so `web` exists before SignIn is called on it.
  std::string session = web.SignIn();
};

TEST_F(QueuePagesTest, FiftyJobsFillOnePageAndTheFiftyFirstOpensASecond) {
  // Job i is created i minutes after the base time, so v49 is newest and comes first in date
  // order.
  for (int i = 0; i < 50; ++i) Job("https://example.test/v" + std::to_string(i), "completed", i);
  ResponseRecorder one = Get("/queue?status=all&sort=date");
  ASSERT_EQ(one.Status(), 200);
  EXPECT_EQ(count(one.Body(), "class=\"queue-item "), 50u);
  // Exactly fifty rows fit one page, so neither a next link nor the pagination block appears.
  EXPECT_FALSE(contains(one.Body(), "rel=\"next\""));
  EXPECT_FALSE(contains(one.Body(), "class=\"pagination\""));

  // Created one minute before all the others, so it is the oldest job and lands alone on page 2.
  Job("https://example.test/oldest", "error", -1);
  ResponseRecorder first = Get("/queue?status=all&sort=date");
  EXPECT_EQ(count(first.Body(), "class=\"queue-item "), 50u);
  EXPECT_FALSE(contains(first.Body(), "https://example.test/oldest"));
  // The link keeps the filter and the sort.
  EXPECT_TRUE(contains(first.Body(), "href=\"?sort=date&amp;status=all&amp;page=2\" rel=\"next\"")) << first.Body();
  // Page 2 holds the one remaining row and links back with rel="prev".
  ResponseRecorder second = Get("/queue?status=all&sort=date&page=2");
  EXPECT_EQ(count(second.Body(), "class=\"queue-item "), 1u);
  EXPECT_TRUE(contains(second.Body(), "https://example.test/oldest"));
  EXPECT_TRUE(contains(second.Body(), "rel=\"prev\""));
}

TEST_F(QueuePagesTest, TheListFiltersAndRemembersTheSort) {
  // Created at +3, +2 and +1 minutes, so newest first reads queued, failed, done.
  Job("https://example.test/queued", "queued", 3);
  Job("https://example.test/failed", "error", 2);
  Job("https://example.test/done", "completed", 1);
  auto order = [](const std::string& body) {
    std::vector<std::string> urls;
    // Captures the path word after the host in each card's URL paragraph, giving the rows in page
    // order.
    static const std::regex url(R"(<p class="queue-url">https://example.test/(\w+)</p>)");
    for (std::sregex_iterator it(body.begin(), body.end(), url), end; it != end; ++it) urls.push_back((*it)[1]);
    return urls;
  };
  using Urls = std::vector<std::string>;
  EXPECT_EQ(order(Get("/queue").Body()), (Urls{"queued", "failed", "done"}));  // newest first

  ResponseRecorder by_status = Get("/queue?sort=status");
  // The expected order done, failed, queued matches the stored statuses completed, error, queued
  // in alphabetical order.
  EXPECT_EQ(order(by_status.Body()), (Urls{"done", "failed", "queued"}));
  bool remembered = false;
  // The sort choice is stored in a queue_sort cookie; matching the value followed by ';' rules out
  // a longer value that merely starts with "status".
  for (const std::string& line : by_status.SetCookies()) remembered |= line.starts_with("queue_sort=status;");
  EXPECT_TRUE(remembered);
  // A later visit without parameters is still sorted by status.
  ResponseRecorder later = web.Do("GET", "/queue", {{"Cookie", session + "; queue_sort=status"}});
  EXPECT_EQ(order(later.Body()), (Urls{"done", "failed", "queued"}));
  EXPECT_TRUE(contains(later.Body(), "<option value=\"status\" selected>Status</option>"));

  ResponseRecorder failed = Get("/queue?status=error");
  EXPECT_EQ(order(failed.Body()), (Urls{"failed"}));
  // The filter value error is labelled Failed in the select.
  EXPECT_TRUE(contains(failed.Body(), "<option value=\"error\" selected>Failed</option>"));
  // Each row offers what its status allows; the queued one also its cancel.
  const std::string all = Get("/queue").Body();
  // Only the failed job offers retry and only the queued job offers cancel, while all three offer
  // delete.
  EXPECT_EQ(count(all, "/retry\""), 1u);
  EXPECT_EQ(count(all, "/cancel\""), 1u);
  EXPECT_EQ(count(all, "/delete\""), 3u);
  // Creation times are shown to the minute; the queued job was made three minutes after the base
  // time.
  EXPECT_TRUE(contains(all, "Created: 2026-03-01 00:03"));

  ResponseRecorder none = Get("/queue?status=cancelled");
  // No cancelled jobs exist, so the empty-state text and its link to the download form appear.
  EXPECT_TRUE(contains(none.Body(), "Queue is empty."));
  EXPECT_TRUE(contains(none.Body(), "<a href=\"/download\">Start a download</a>"));
}

TEST_F(QueuePagesTest, RowActionsAnswerWithTheirFlashAndReturnWhereTheyWerePressed) {
  struct Case {
    const char* name;
    const char* status;  // of the job before the action
    const char* action;
    const char* referer;
    const char* flash;
    const char* after;  // the job's status afterwards
    const char* back;
  };
  // The cases show that delete always returns to /queue, whatever the referer, while retry and
  // cancel return to a same-site referer and fall back to /queue without one.
  const Case cases[] = {
      {"retry a failed job", "error", "retry", "/queue?status=error", "success|Download queued again.", "queued",
       "/queue?status=error"},
      {"retry a cancelled job", "cancelled", "retry", "", "success|Download queued again.", "queued", "/queue"},
      {"retry a completed job", "completed", "retry", "/queue", "error|Couldn't retry this download.", "completed",
       "/queue"},
      {"cancel a queued job from its page", "queued", "cancel", "/queue/ID", "success|Download cancelled.",
       "cancelled", "/queue/ID"},
      {"cancel a completed job", "completed", "cancel", "/queue?page=2", "error|Couldn't cancel this download.",
       "completed", "/queue?page=2"},
      {"remove from the library page", "completed", "delete", "/library", "success|Download removed.", "gone",
       "/queue"},
      {"remove from another host", "error", "delete", "https://evil.test/queue", "success|Download removed.", "gone",
       "/queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Job("https://example.test/x", c.status);
    // Replaces the first "ID" placeholder with the job's id, so "/queue/ID" becomes "/queue/7" for
    // job 7.
    auto fill = [id](std::string text) {
      if (auto at = text.find("ID"); at != std::string::npos) text.replace(at, 2, std::to_string(id));
      return text;
    };
    WebFixture::Headers headers;
    // An empty referer sends no header; a path is given a host so it arrives as an absolute URL
    // like a browser's, while a full URL from another host is sent as it stands.
    if (*c.referer != '\0') headers.emplace_back("Referer", c.referer[0] == '/' ? "http://host" + fill(c.referer) : c.referer);
    ResponseRecorder w = Post("/queue/" + std::to_string(id) + "/" + c.action, "", headers);
    EXPECT_EQ(w.Status(), 303);
    EXPECT_EQ(location(w), fill(c.back));
    EXPECT_EQ(flashOf(w), c.flash);
    // A refused retry or cancel leaves the status unchanged, and a delete leaves no row.
    EXPECT_EQ(Status(id), c.after);
  }
  // The flash shows once, on the page the redirect leads to.
  const std::int64_t id = Job("https://example.test/y", "completed");
  ResponseRecorder refused = Post("/queue/" + std::to_string(id) + "/retry", "");
  // Keeps only name=value of the first Set-Cookie line, which here is the flash, to send it back
  // like a browser.
  const std::string cookie = refused.SetCookies().front().substr(0, refused.SetCookies().front().find(';'));
  ResponseRecorder shown = web.Do("GET", "/queue", {{"Cookie", session + "; " + cookie}});
  EXPECT_TRUE(contains(shown.Body(), "class=\"flash flash-error\""));
  // The apostrophe in the message is HTML-escaped as &#39;.
  EXPECT_TRUE(contains(shown.Body(), "Couldn&#39;t retry this download."));

  for (const char* action : {"retry", "cancel", "delete"}) {
    // A non-numeric ID gets 400 and the same plain-text body for each of the three actions.
    ResponseRecorder bad = Post(std::string("/queue/abc/") + action, "");
    EXPECT_EQ(bad.Status(), 400);
    EXPECT_EQ(bad.Body(), "Invalid ID\n");
  }
}

TEST_F(QueuePagesTest, ClearRemovesByStatusAndRefusesOtherStatuses) {
  struct Case {
    const char* form;
    int status;
    const char* flash;
    std::vector<std::string> left;  // statuses still listed, oldest first
  };
  // An empty form clears every status, while downloading, all and an undecodable body are refused
  // with 400 and leave all four jobs in place.
  const Case cases[] = {
      {"status=completed", 303, "success|Completed downloads cleared.", {"queued", "error", "cancelled"}},
      {"status=error", 303, "success|Failed downloads cleared.", {"queued", "completed", "cancelled"}},
      {"", 303, "success|Queue cleared.", {}},
      {"status=downloading", 400, "", {"queued", "completed", "error", "cancelled"}},
      {"status=all", 400, "", {"queued", "completed", "error", "cancelled"}},
      // A body that cannot be read is not taken for "clear everything".
      {"status=%zz", 400, "", {"queued", "completed", "error", "cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    // Each case starts from an empty table with one job per status, so `ids`, and hence `left`,
    // follow this creation order.
    web.pipeline().tdb().Exec("DELETE FROM downloads");
    std::vector<std::int64_t> ids;
    for (const char* status : {"queued", "completed", "error", "cancelled"}) ids.push_back(Job("u", status));
    // On success the referer's path and query, without its host, become the redirect target.
    ResponseRecorder w = Post("/queue/clear", c.form, {{"Referer", "http://host/queue?sort=status"}});
    EXPECT_EQ(w.Status(), c.status);
    if (c.status == 303) {
      EXPECT_EQ(location(w), "/queue?sort=status");
      EXPECT_EQ(flashOf(w), c.flash);
    } else {
      // An undecodable body is reported as an invalid form; a readable but refused status is
      // reported as an invalid status.
      EXPECT_EQ(w.Body(), c.form == std::string("status=%zz") ? "Invalid form\n" : "Invalid status\n");
    }
    std::vector<std::string> left;
    for (std::int64_t id : ids) {
      // Deleted jobs read back as gone and are dropped, leaving only the statuses still stored.
      if (std::string s = Status(id); s != "gone") left.push_back(s);
    }
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(QueuePagesTest, DetailPageShowsTheRecordItsLogAndItsActions) {
  // An unknown numeric ID gives 404 with a plain-text body, while a non-numeric one gives 400.
  EXPECT_EQ(Get("/queue/999").Status(), 404);
  EXPECT_EQ(Get("/queue/999").Body(), "Not found\n");
  EXPECT_EQ(Get("/queue/x1").Status(), 400);

  // The URL carries an ampersand, so the link checks that it is escaped as &amp; in the href.
  const std::int64_t id = Job("https://example.test/watch?v=1&t=2", "error");
  // Sets a start time, no completion time, an error message with angle brackets and no logs, so
  // each field's rendering can be checked.
  web.pipeline().tdb().Exec("UPDATE downloads SET started_at = '2026-03-01 10:11:12', completed_at = NULL, "
                            "error_message = 'yt-dlp said <no>', logs = NULL WHERE id = " + std::to_string(id));
  ResponseRecorder page = Get("/queue/" + std::to_string(id));
  ASSERT_EQ(page.Status(), 200);
  const std::string& body = page.Body();
  EXPECT_TRUE(contains(body, "<title>Queue Details - FrameStash</title>"));
  EXPECT_TRUE(contains(body, "<a href=\"https://example.test/watch?v=1&amp;t=2\" target=\"_blank\""));
  EXPECT_TRUE(contains(body, "<dd>2026-03-01 00:00:00</dd>"));
  EXPECT_TRUE(contains(body, "<dt>Started</dt>\n  <dd>2026-03-01 10:11:12</dd>"));
  EXPECT_FALSE(contains(body, "<dt>Completed</dt>"));
  EXPECT_TRUE(contains(body, "yt-dlp said &lt;no&gt;"));
  // With logs NULL the placeholder text shows instead of a log.
  EXPECT_TRUE(contains(body, "No logs available yet..."));
  // A failed job offers retry only, and its page carries no auto-refresh tag.
  EXPECT_TRUE(contains(body, "/retry\""));
  EXPECT_FALSE(contains(body, "/cancel\""));
  EXPECT_FALSE(contains(body, "/delete\""));
  EXPECT_FALSE(contains(body, "http-equiv=\"refresh\""));

  // A running job: its live log, with lines the database has not seen, and
  // the progress its newest lines report.
  web.pipeline().tdb().Exec("UPDATE downloads SET status = 'downloading', logs = 'stored line\n' WHERE id = " +
                            std::to_string(id));
  // Once progress tracking is started for the job, the page shows the in-memory log instead of the
  // stored logs column.
  web.pipeline().progress.Start(id);
  web.pipeline().progress.AppendLog(id, "[download] Downloading item 3 of 4");
  // From this line the page shows 25.0 percent, 2.0 MiB of 8.0 MiB (25% of 8.00 MiB), the speed
  // and the ETA; the item count comes from the earlier line.
  web.pipeline().progress.AppendLog(id, "[download]  25.0% of    8.00MiB at    2.00MiB/s ETA 00:03");
  const std::string live = Get("/queue/" + std::to_string(id)).Body();
  EXPECT_TRUE(contains(live, "[download]  25.0% of    8.00MiB"));
  EXPECT_FALSE(contains(live, "stored line"));
  EXPECT_TRUE(contains(live, "<progress value=\"25.0\" max=\"100\""));
  EXPECT_TRUE(contains(live, "<span>2.0 MiB of 8.0 MiB</span>"));
  EXPECT_TRUE(contains(live, "<span>2.0 MiB/s</span>"));
  EXPECT_TRUE(contains(live, "<span>ETA 00:03</span>"));
  EXPECT_TRUE(contains(live, "<span>item 3 of 4</span>"));
  EXPECT_TRUE(contains(live, "/cancel\""));
  // The list shows the same progress on the job's card.
  EXPECT_TRUE(contains(Get("/queue").Body(), "<progress value=\"25.0\" max=\"100\""));

  // Garbage in the newest lines shows no progress at all.
  web.pipeline().progress.AppendLog(id, "[download]  99.9% of lots at warp speed");
  EXPECT_FALSE(contains(Get("/queue/" + std::to_string(id)).Body(), "<progress"));
  EXPECT_FALSE(contains(Get("/queue").Body(), "<progress"));
}

TEST_F(QueuePagesTest, TheQueueRefreshesItselfAsTheSettingsSay) {
  // Refresh is on with a 5-second interval by default; turning the setting off removes the tag.
  ASSERT_TRUE(contains(Get("/queue").Body(), "<meta http-equiv=\"refresh\" content=\"5\">"));
  ASSERT_TRUE(web.pipeline().settings.SetAutoRefreshDownloads(false).ok());
  EXPECT_FALSE(contains(Get("/queue").Body(), "http-equiv=\"refresh\""));
}

TEST_F(QueuePagesTest, DownloadFormOffersThePresetsAndListsEveryRefusedOption) {
  // The test expects IDs 1 and 2 in insertion order; the name with angle brackets checks escaping
  // in the option text.
  web.pipeline().tdb().Exec(
      "INSERT INTO presets (name, is_default) VALUES ('Audio <mp3>', 0), ('Best', 1)");
  // Query parameters prefill the form percent-decoded: --x%20y becomes --x y and music%2Flive
  // becomes music/live.
  ResponseRecorder page = Get("/download?url=https%3A%2F%2Fa.test%2Fv&format_override=22&custom_flags=--x%20y"
                              "&output_dir=music%2Flive&preset_id=1");
  ASSERT_EQ(page.Status(), 200);
  const std::string& body = page.Body();
  EXPECT_TRUE(contains(body, "<option value=\"\">-- No preset (manual) --</option>"));
  EXPECT_TRUE(contains(body, "<option value=\"1\">Audio &lt;mp3&gt;</option>"));
  // The default preset is preselected, whatever the query said.
  EXPECT_TRUE(contains(body, "<option value=\"2\" selected>Best (default)</option>"));
  EXPECT_TRUE(contains(body, "value=\"https://a.test/v\""));
  EXPECT_TRUE(contains(body, "value=\"22\""));
  EXPECT_TRUE(contains(body, ">--x y</textarea>"));
  EXPECT_TRUE(contains(body, "value=\"music/live\""));
  // Without list_formats no format table and no empty-formats notice appear.
  EXPECT_FALSE(contains(body, "<h2>Available Formats</h2>"));
  EXPECT_FALSE(contains(body, "No formats found."));

  // The notes name every option the flag check refuses, and no option of
  // the subscription-only table.
  EXPECT_TRUE(contains(body, "yt-dlp options managed by FrameStash"));
  // Each reserved flag is named in the notes and is also refused for a plain job by
  // checkReservedFlags, so the notes and the check agree.
  for (const service::ManagedFlag& f : service::ReservedFlags()) {
    EXPECT_TRUE(contains(body, "<code>" + std::string(f.name) + "</code>")) << f.name;
    EXPECT_FALSE(service::checkReservedFlags(std::string(f.name), service::JobOrigin::kPlain).ok()) << f.name;
  }
  // Flags managed by the mode belong only to the subscription variant and are absent here.
  for (const service::ManagedFlag& f : service::ModeManagedFlags()) {
    EXPECT_FALSE(contains(body, "<code>" + std::string(f.name) + "</code>")) << f.name;
  }
  // The subscription form's variant adds those.
  auto rows = YtdlpNotes(std::vector<Value>{Value(true)});
  ASSERT_TRUE(rows.ok());
  std::size_t names = 0;
  for (const Value& row : rows->AsList()) names += row.Find("Options")->AsList().size();
  EXPECT_EQ(names, service::ReservedFlags().size() + service::ModeManagedFlags().size());
}

TEST_F(QueuePagesTest, CreateDownloadQueuesTheJobAndHandsItToThePool) {
  // The stand-in records the URL it was given.
  const std::string record = web.pipeline().tdb().dir() + "/ran";
  // The script keeps the last argument it receives as the URL and writes it to `record`, proving
  // the job ran with that URL.
  web.pipeline().FakeYTDLP("for a; do url=$a; done\necho \"$url\" > " + record + "\n");
  // With one worker and an hour-long check period, the job can only start promptly if the create
  // handler hands it to the pool.
  worker::Pool pool(web.pipeline().downloads, 1, {.bufferCapacity = 100, .checkPeriod = 3600s});
  pool.Start();
  web.UsePool(&pool);
  session = web.SignIn();

  // An empty URL returns to the form with an error flash; the later row count of one shows that no
  // job was created.
  ResponseRecorder empty = Post("/download", "url=&preset_id=1");
  EXPECT_EQ(empty.Status(), 303);
  EXPECT_EQ(location(empty), "/download");
  EXPECT_EQ(flashOf(empty), "error|A URL is required to start a download.");

  // preset_id=abc is not a number and is stored as no preset, while the other fields are kept as
  // given.
  ResponseRecorder made =
      Post("/download", "url=https%3A%2F%2Fv.test%2F1&preset_id=abc&format_override=18&custom_flags=--no-mtime"
                        "&output_dir=shows");
  EXPECT_EQ(made.Status(), 303);
  EXPECT_EQ(location(made), "/queue");
  EXPECT_EQ(flashOf(made), "success|Download queued.");
  auto all = web.pipeline().download_repo.GetAll("", "", 10, 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  const models::Download& d = all->front();
  EXPECT_EQ(d.URL, "https://v.test/1");
  EXPECT_EQ(d.PresetID, std::nullopt);  // "abc" is no preset
  EXPECT_EQ(d.FormatOverride, "18");
  EXPECT_EQ(d.CustomFlags, "--no-mtime");
  EXPECT_EQ(d.OutputDir, "shows");
  // Handed over at once: the queue check would not come for an hour.
  EXPECT_TRUE(eventually([&] { return testing::ReadAll(record) == "https://v.test/1\n"; }));

  // %01 puts a control character into the flags; the job is refused and the row count stays at
  // one.
  ResponseRecorder refused = Post("/download", "url=https%3A%2F%2Fv.test%2F2&custom_flags=--a%01");
  EXPECT_EQ(location(refused), "/download");
  EXPECT_EQ(flashOf(refused), "error|Couldn't queue this download.");
  EXPECT_EQ(web.pipeline().download_repo.GetAll("", "", 10, 0)->size(), 1u);
  pool.Stop();
}

TEST_F(QueuePagesTest, FormatListingShowsTheFormatsOrWhyThereAreNone) {
  testing::ReleaseServer media;
  testing::Response clip;
  clip.body = testing::ReadAll(testing::SampleClip());
  clip.headers = {{"Content-Type", "video/mp4"}};
  // A local server offers the sample clip as MP4, so yt-dlp has something real to list.
  media.Handle("/clip.mp4", clip);
  const std::string url = media.BaseURL() + "/clip.mp4";
  const std::string escaped = QueryEscape(url);

  // The real yt-dlp lists the file's one format.
  ResponseRecorder listed = Get("/download?url=" + escaped + "&list_formats=1&format_override=&custom_flags=");
  ASSERT_EQ(listed.Status(), 200);
  EXPECT_TRUE(contains(listed.Body(), "<h2>Available Formats</h2>")) << listed.Body();
  EXPECT_TRUE(contains(listed.Body(), "<td>mp4</td>"));
  EXPECT_FALSE(contains(listed.Body(), "flash-error"));

  // A URL yt-dlp refuses: its own error text, shown on this page.
  testing::LogCapture logs;
  // No handler is registered for missing.mp4, so yt-dlp fails and its error text is shown on the
  // page.
  ResponseRecorder refused = Get("/download?url=" + QueryEscape(media.BaseURL() + "/missing.mp4") + "&list_formats=1");
  ASSERT_EQ(refused.Status(), 200);
  EXPECT_TRUE(contains(refused.Body(), "class=\"flash flash-error\""));
  EXPECT_TRUE(contains(refused.Body(), "Couldn&#39;t list formats: yt-dlp -J failed: ")) << refused.Body();
  EXPECT_TRUE(contains(refused.Body(), "ERROR:"));
  EXPECT_TRUE(contains(refused.Body(), "No formats found. Check the URL and try again."));
  // The error is rendered into this page directly, not carried in a flash cookie.
  for (const std::string& line : refused.SetCookies()) EXPECT_FALSE(line.starts_with("flash=")) << line;
  bool logged = false;
  for (const auto& rec : logs.Records()) logged |= rec.value("msg", "") == "listing formats failed";
  EXPECT_TRUE(logged);

  // No URL: no program runs at all.
  const std::string ran = web.pipeline().tdb().dir() + "/ran";
  // The script would create `ran` if it were started; its absence proves that a blank URL starts
  // no program.
  web.pipeline().FakeYTDLP("touch " + ran + "\n");
  ResponseRecorder blank = Get("/download?url=&list_formats=1");
  EXPECT_TRUE(contains(blank.Body(), "No formats found. Check the URL and try again."));
  EXPECT_FALSE(contains(blank.Body(), "flash-error"));
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(QueuePagesTest, FormatListingEndsWhenTheBrowserGoesAway) {
  const std::string pid_file = web.pipeline().tdb().dir() + "/pid";
  // Writes its pid, then waits far longer than any test.
  web.pipeline().FakeYTDLP("echo $$ > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " + pid_file +
                           "\nexec sleep 600\n");
  server::Server chain(web.cfg(), web.handler());
  // A real listener on an ephemeral port, so the client can drop its socket in the middle of a
  // request.
  server::HttpServer http({.host = "127.0.0.1", .port = 0},
                          [&chain](ResponseWriter& w, Request& r) { chain.Serve(w, r); });
  ASSERT_TRUE(http.Listen().ok());
  util::Context stop = util::Context::WithCancel(util::Context::Background());
  // Serve runs on another thread until `stop` is cancelled.
  auto served = std::async(std::launch::async, [&] { return http.Serve(stop); });

  pid_t pid = 0;
  {
    testing::HttpClient browser(http.Port());
    ASSERT_TRUE(browser.Send("GET /download?url=https%3A%2F%2Fv.test%2F1&list_formats=1 HTTP/1.1\r\nHost: t\r\n"
                             "Cookie: " + session + "\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    pid = std::stoi(testing::ReadAll(pid_file));
    // Signal 0 only checks that the process exists.
    ASSERT_EQ(::kill(pid, 0), 0);
  }  // the browser goes away while yt-dlp runs
  // ESRCH means no such process, so the listing was ended after the client disconnected.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  stop.Cancel();
  // Cancelling the context ends Serve, which must return ok.
  EXPECT_TRUE(served.get().ok());
}

// A real yt-dlp run watched from the pages: a file served slowly keeps the
// job downloading, so its progress and live log show; cancelling it leaves
// the stored log. A second, quick job runs to completion.
TEST_F(QueuePagesTest, ARunningJobShowsItsProgressAndLeavesItsStoredLog) {
  testing::ReleaseServer media;
  testing::Response slow;
  slow.body = testing::ReadAll(testing::SampleClip());
  slow.extra_bytes = 4 << 20;
  // The extra bytes at 64 KiB/s keep the transfer going: 4 MiB alone takes 4194304 / 65536 = 64
  // seconds.
  slow.bytes_per_second = 64 << 10;  // about a minute for the whole file
  slow.headers = {{"Content-Type", "video/mp4"}};
  media.Handle("/slow.mp4", slow);
  testing::Response quick;
  quick.body = testing::ReadAll(testing::SampleClip());
  quick.headers = {{"Content-Type", "video/mp4"}};
  media.Handle("/quick.mp4", quick);
  // Points the pipeline at the yt-dlp found on the PATH instead of a script.
  web.pipeline().cfg().YTDLPPath = "yt-dlp";
  web.pipeline().tdb().Exec(
      "INSERT INTO presets (name, is_default, format_mode, format, write_info_json) VALUES ('keep', 1, 'default', '', 1)");

  worker::Pool pool(web.pipeline().downloads, 2, {.bufferCapacity = 100, .checkPeriod = 3600s});
  pool.Start();
  web.UsePool(&pool);
  session = web.SignIn();

  ASSERT_EQ(location(Post("/download", "url=" + QueryEscape(media.BaseURL() + "/slow.mp4"))), "/queue");
  const std::int64_t id = NewestID();
  const std::string detail = "/queue/" + std::to_string(id);

  // The card shows yt-dlp's progress of the file, whose size it knows, and
  // its speed once yt-dlp has measured one (its first line says "Unknown").
  const std::string total = util::FormatBytes(static_cast<std::int64_t>(slow.body.size()) + slow.extra_bytes);
  // Matches a speed in B, KiB or MiB per second, which appears only once yt-dlp has measured one.
  static const std::regex speed(R"(<span>[0-9.]+ (B|KiB|MiB)/s</span>)");
  std::string card;
  // Polls the list until the card shows a progress bar, the full size and a measured speed,
  // keeping the last body for the failure message.
  ASSERT_TRUE(eventually([&] {
    card = Get("/queue").Body();
    return contains(card, "<progress value=\"") && contains(card, " of " + total + "</span>") &&
           std::regex_search(card, speed);
  })) << card;
  EXPECT_TRUE(contains(card, "class=\"status-badge downloading\""));

  const std::string live = Get(detail).Body();
  EXPECT_TRUE(contains(live, "[download] Destination: ")) << live;
  EXPECT_TRUE(contains(live, "<progress value=\""));

  // The referer is the detail page, so the cancel redirects back there.
  ResponseRecorder cancel = Post(detail + "/cancel", "", {{"Referer", "http://host" + detail}});
  EXPECT_EQ(location(cancel), detail);
  EXPECT_EQ(flashOf(cancel), "success|Download cancelled.");
  ASSERT_TRUE(eventually([&] { return Status(id) == "cancelled"; }));
  // After the run the page shows the stored log, and no progress.
  ASSERT_TRUE(eventually([&] { return web.pipeline().progress.HeldBytes(id) == 0; }));
  const std::string stored = Get(detail).Body();
  EXPECT_TRUE(contains(stored, "[download] Destination: "));
  // The stored logs column itself holds the destination line, not only the rendered page.
  EXPECT_EQ(web.pipeline().download_repo.GetByID(id)->Logs.value_or("").find("[download] Destination: ") !=
                std::string::npos,
            true);
  EXPECT_FALSE(contains(stored, "<progress"));
  EXPECT_FALSE(contains(stored, "/cancel\""));
  EXPECT_TRUE(contains(stored, "/retry\""));

  ASSERT_EQ(location(Post("/download", "url=" + QueryEscape(media.BaseURL() + "/quick.mp4"))), "/queue");
  const std::int64_t done = NewestID();
  ASSERT_NE(done, id);
  // Waits for either end state, so a failed run stops the wait early and its error message is
  // printed below.
  ASSERT_TRUE(eventually([&] { return Status(done) == "completed" || Status(done) == "error"; }));
  EXPECT_EQ(Status(done), "completed") << web.pipeline().download_repo.GetByID(done)->ErrorMessage.value_or("");
  const std::string finished = Get("/queue/" + std::to_string(done)).Body();
  EXPECT_TRUE(contains(finished, "100%"));
  EXPECT_TRUE(contains(finished, "<dt>Completed</dt>"));
  pool.Stop();
}

}  // namespace
}  // namespace framestash::handler
