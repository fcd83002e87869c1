/*
 * Tests SubscriptionService over a throwaway database: where each subscription's archive file
 * lives, how deletion removes the row and then its archive, how a failed archive removal is only
 * logged, how a schedule kind and expression resolve to one cron expression, and how the next run
 * is computed in the process's local time zone. The fixture builds a repository on the temporary
 * database and the service on that repository and the database's config, so every test starts with
 * no rows.
 */
#include "service/subscription_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_tz.h"
#include "support/temp_database.h"
#include "util/fd.h"
#include "util/log.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;

class SubscriptionServiceTest : public ::testing::Test {
 protected:
  // Inserts a minimal subscription through the service and returns the ID that Create wrote back
  // into s. EXPECT rather than ASSERT is used because gtest's ASSERT macros only work in functions
  // returning void.
  std::int64_t Created() {
    models::Subscription s;
    s.Name = "s";
    s.URL = "https://example.com/@c";
    s.OutputDir = "c";
    EXPECT_TRUE(svc.Create(s).ok());
    return s.ID;
  }

  // Declared first on purpose: members are built in declaration order, so the database exists
  // before repo and svc take its handle and config.
  framestash::testing::TempDatabase tdb;
  repository::SubscriptionRepository repo{tdb.db()};
  SubscriptionService svc{repo, tdb.cfg()};
};

TEST_F(SubscriptionServiceTest, ArchivePathIsPerSubscription) {
  // The archive name is derived only from the ID under the data directory, e.g. ID 7 gives
  // "<dir>/archives/sub-7.txt".
  EXPECT_EQ(svc.ArchivePath(7), tdb.dir() + "/archives/sub-7.txt");
}

TEST_F(SubscriptionServiceTest, DeleteRemovesTheRowAndItsArchive) {
  const std::int64_t with_archive = Created();
  const std::int64_t without_archive = Created();
  fs::create_directories(tdb.dir() + "/archives");
  std::ofstream(svc.ArchivePath(with_archive)) << "youtube abc\n";
  // This file belongs to neither created row, so it must survive both deletions; it shows Delete
  // touches only its own ID's path.
  std::ofstream(svc.ArchivePath(without_archive + 1)) << "someone else's\n";

  ASSERT_TRUE(svc.Delete(with_archive).ok());
  EXPECT_FALSE(fs::exists(svc.ArchivePath(with_archive)));
  EXPECT_FALSE(svc.GetByID(with_archive).ok());

  // The second row never had an archive, and its deletion must still succeed.
  ASSERT_TRUE(svc.Delete(without_archive).ok()) << "a missing archive is fine";
  EXPECT_TRUE(fs::exists(svc.ArchivePath(without_archive + 1)));
}

TEST_F(SubscriptionServiceTest, ArchiveRemovalFailureDoesNotFailTheDeletion) {
  const std::int64_t id = Created();
  // A directory in the archive's place cannot be unlinked.
  fs::create_directories(svc.ArchivePath(id) + "/x");
  const std::string log_path = tdb.dir() + "/log.txt";
  // The logger gets a raw descriptor, so the log can be read back as a file once Delete has run.
  util::UniqueFd log_fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(log_fd.valid());
  auto previous = log::Default();
  log::SetDefault(std::make_shared<log::Logger>(log::level::kInfo, log::Format::kText, log_fd.get()));
  // The previous logger is put back right after the call and before any ASSERT, so an early return
  // cannot leave later tests writing into this file.
  const util::Status s = svc.Delete(id);
  log::SetDefault(previous);

  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(svc.GetByID(id).ok());
  std::ifstream in(log_path);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The match stops at "err=" so the system's error text is not pinned.
  EXPECT_NE(logged.find(fmt::format("level=WARN msg=\"failed to remove archive file\" subscription_id={} err=", id)),
            std::string::npos)
      << logged;
}

TEST_F(SubscriptionServiceTest, CronExprForResolvesKindsAndValidatesExpressions) {
  // Exactly one of want and error is set per row; the loop picks its branch by which one is
  // non-null.
  struct Case {
    const char* kind;
    const char* expr;
    const char* want;   // the effective expression, or
    const char* error;  // the error text
  };
  // Kinds are matched case-sensitively ("Daily" fails), and "0 0 30 2 *" is refused because
  // February never has a 30th.
  const Case cases[] = {
      // The fixed kinds ignore whatever expression comes along.
      {"hourly", "*/5 * * * *", "0 * * * *", nullptr},
      {"daily", "", "0 3 * * *", nullptr},
      {"weekly", "nonsense", "0 3 * * 0", nullptr},
      {"monthly", "", "0 3 1 * *", nullptr},
      {"cron", "15 4 * * mon", "15 4 * * mon", nullptr},
      {"cron", "TZ=Europe/Berlin @every 90m", "TZ=Europe/Berlin @every 90m", nullptr},
      {"cron", "", nullptr, "custom schedule requires a cron expression"},
      {"Daily", "", nullptr, "unknown schedule kind \"Daily\""},
      {"", "0 3 * * *", nullptr, "unknown schedule kind \"\""},
      {"cron", "0 3 * *", nullptr, "invalid cron expression \"0 3 * *\": expected exactly 5 fields, found 4"},
      {"cron", "0 0 30 2 *", nullptr,
       "invalid cron expression \"0 0 30 2 *\": the day of month never occurs in the chosen months"},
  };
  for (const Case& c : cases) {
    auto got = svc.CronExprFor(c.kind, c.expr);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << c.kind << " " << c.expr << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.kind;
    } else {
      ASSERT_FALSE(got.ok()) << c.kind << " " << c.expr;
      EXPECT_EQ(got.error().Text(), c.error) << c.kind << " " << c.expr;
    }
  }
}

// The date is the Berlin switch to summer time: 01:00+01:00 is 00:00 UTC, and the daily 03:00
// local run lands at 03:00+02:00, i.e. 01:00 UTC, one real hour later.
TEST_F(SubscriptionServiceTest, NextRunFollowsTheKindInLocalTime) {
  testing::ScopedTZ tz("Europe/Berlin");
  const auto at = [](const char* text) { return util::ParseRFC3339(text).value(); };
  models::Subscription sub;
  sub.ScheduleKind = "daily";
  sub.CronExpr = "*/5 * * * *";  // only kind "cron" reads it
  auto next = svc.ComputeNextRun(sub, at("2026-03-29T01:00:00+01:00"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(util::FormatRFC3339(*next), "2026-03-29T03:00:00+02:00");

  sub.ScheduleKind = "cron";
  next = svc.ComputeNextRun(sub, at("2026-03-29T01:00:00+01:00"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(util::FormatRFC3339(*next), "2026-03-29T01:05:00+01:00");

  sub.ScheduleKind = "Daily";
  next = svc.ComputeNextRun(sub, at("2026-03-29T01:00:00+01:00"));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().Text(), "unknown schedule kind \"Daily\"");

  // A stored expression naming no real day (saved before it was refused)
  // has no next run, rather than one in the past.
  sub.ScheduleKind = "cron";
  // February 31 never exists, so the stored expression yields an error instead of a time.
  sub.CronExpr = "0 0 31 2 *";
  next = svc.ComputeNextRun(sub, at("2026-03-29T01:00:00+01:00"));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().Text(),
            "invalid cron expression \"0 0 31 2 *\": the day of month never occurs in the chosen months");
}

}  // namespace
}  // namespace framestash::service
