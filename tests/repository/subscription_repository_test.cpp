/*
 * Tests SubscriptionRepository with the process time zone fixed, because run times are stored as
 * text carrying the local offset and zone abbreviation. The tests check that a subscription
 * round-trips, that several stored time formats read back correctly, how NULLs and unusual
 * integers in a row are read, and that due selection compares instants rather than wall-clock
 * text. They also check that each update method writes only its own columns, and that delete keeps
 * the related downloads.
 */
#include "repository/subscription_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/temp_database.h"

namespace framestash::repository {
namespace {

using models::Subscription;
using std::chrono::seconds;
using util::TimePoint;

// Builds a TimePoint from whole Unix seconds.
TimePoint At(std::int64_t unix_seconds) { return TimePoint(seconds(unix_seconds)); }

// 2026-03-01 03:00:00 +0100 CET.
constexpr std::int64_t kMarch1At3 = 1772330400;

class SubscriptionRepositoryTest : public ::testing::Test {
 protected:
  // Runs once per suite so that local-time formatting is deterministic. setenv changes the
  // environment for the whole process, so any later tests in the same binary see this zone too.
  static void SetUpTestSuite() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }

  // Fills the required text fields and leaves ID, run times and the other fields at their
  // defaults.
  Subscription NewSub(std::string name) {
    Subscription s;
    s.Name = std::move(name);
    s.URL = "https://example.com/@channel";
    s.RefreshMode = "skip";
    s.ScheduleKind = "daily";
    s.CronExpr = "0 3 * * *";
    s.OutputDir = "channels/example";
    return s;
  }
  Subscription Created(std::string name, std::optional<TimePoint> next = std::nullopt) {
    Subscription s = NewSub(std::move(name));
    s.NextRunAt = next;
    EXPECT_TRUE(repo.Create(s).ok());
    return s;
  }
  Subscription Get(std::int64_t id) {
    auto s = repo.GetByID(id);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : Subscription{};
  }
  // Returns the raw stored text of one column, with NULL turned into the string "NULL" so it can
  // be compared. The column name is spliced into the SQL, while the id is bound as a parameter.
  std::string Column(const std::string& column, std::int64_t id) {
    auto conn = tdb.db().Acquire();
    auto stmt = conn->Prepare("SELECT " + column + " FROM subscriptions WHERE id = ?");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->BindAll(id).ok());
    EXPECT_TRUE(*stmt->Step());
    return stmt->OptText(0).value_or("NULL");
  }
  static std::vector<std::int64_t> IDs(const util::Result<std::vector<Subscription>>& list) {
    std::vector<std::int64_t> out;
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (const auto& s : *list) out.push_back(s.ID);
    }
    return out;
  }

  framestash::testing::TempDatabase tdb;
  SubscriptionRepository repo{tdb.db()};
};

TEST_F(SubscriptionRepositoryTest, CreateAndReadBack) {
  Subscription s = NewSub("Example");
  s.PresetID = std::nullopt;
  s.FormatOverride = "bestaudio";
  s.CustomFlags = "--limit-rate 1M";
  s.PruneRemoved = true;
  // 250 ms is stored as ".25", with trailing zeros dropped, and reads back as exactly the same
  // instant.
  s.NextRunAt = At(kMarch1At3) + std::chrono::milliseconds(250);
  ASSERT_TRUE(repo.Create(s).ok());
  EXPECT_GT(s.ID, 0);

  EXPECT_EQ(Column("next_run_at", s.ID), "2026-03-01 03:00:00.25 +0100 CET");
  const Subscription got = Get(s.ID);
  EXPECT_EQ(got.Name, "Example");
  EXPECT_EQ(got.URL, s.URL);
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.RefreshMode, "skip");
  EXPECT_EQ(got.ScheduleKind, "daily");
  EXPECT_EQ(got.CronExpr, "0 3 * * *");
  EXPECT_FALSE(got.PresetID);
  EXPECT_EQ(got.FormatOverride, "bestaudio");
  EXPECT_EQ(got.CustomFlags, "--limit-rate 1M");
  EXPECT_EQ(got.OutputDir, "channels/example");
  EXPECT_TRUE(got.PruneRemoved);
  EXPECT_EQ(got.NextRunAt, s.NextRunAt);
  EXPECT_FALSE(got.LastRunAt);
  EXPECT_FALSE(got.LastStatus);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - got.CreatedAt), std::chrono::minutes(1))
      << "created_at must read back as UTC";

  // Name and URL carry no uniqueness constraint, and an unset next run is stored as NULL.
  Subscription twin = NewSub("Example");
  ASSERT_TRUE(repo.Create(twin).ok());
  EXPECT_NE(twin.ID, s.ID) << "no uniqueness on name or URL";
  EXPECT_EQ(Column("next_run_at", twin.ID), "NULL");
}

// The reader accepts the zone-abbreviation form, the same form with a trailing "m=+..." part that
// is ignored, a summer offset, and text with no offset, which is taken as UTC.
TEST_F(SubscriptionRepositoryTest, ReadsStoredTimeTexts) {
  const Subscription s = Created("a");
  const struct {
    const char* text;
    std::optional<std::int64_t> unix_seconds;
  } cases[] = {
      {"2026-03-01 03:00:00 +0100 CET", kMarch1At3},
      {"2026-03-01 03:00:00 +0100 CET m=+3600.000000001", kMarch1At3},
      {"2026-07-01 03:00:00 +0200 CEST", 1782867600},
      {"2026-03-01 02:00:00", kMarch1At3},  // written by SQLite itself: UTC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tdb.Exec(std::string("UPDATE subscriptions SET last_run_at = '") + c.text + "'");
    const Subscription got = Get(s.ID);
    ASSERT_TRUE(got.LastRunAt);
    EXPECT_EQ(*got.LastRunAt, At(*c.unix_seconds));
  }
  // Text that parses as none of these forms fails the read rather than reading as absent.
  tdb.Exec("UPDATE subscriptions SET last_run_at = 'yesterday'");
  EXPECT_FALSE(repo.GetByID(s.ID).ok());
}

TEST_F(SubscriptionRepositoryTest, NullHandlingOfTheRowReader) {
  const Subscription s = Created("a");
  tdb.Exec(
      "UPDATE subscriptions SET refresh_mode = NULL, schedule_kind = NULL, cron_expr = NULL, "
      "format_override = NULL, custom_flags = NULL, enabled = 2");
  const Subscription got = Get(s.ID);
  EXPECT_EQ(got.RefreshMode, "");
  EXPECT_EQ(got.ScheduleKind, "");
  EXPECT_EQ(got.CronExpr, "");
  EXPECT_EQ(got.FormatOverride, "");
  EXPECT_EQ(got.CustomFlags, "");
  EXPECT_FALSE(got.Enabled) << "2 reads as paused";
  EXPECT_TRUE(IDs(repo.GetDue(At(kMarch1At3))).empty()) << "2 is never due";

  Created("b");
  // A NULL in prune_removed fails that row, which fails all of GetAll, while GetByID of the other
  // row still works.
  tdb.Exec("UPDATE subscriptions SET prune_removed = NULL WHERE name = 'b'");
  EXPECT_FALSE(repo.GetAll().ok()) << "one unreadable row fails the whole list";
  EXPECT_TRUE(repo.GetByID(s.ID).ok());
}

// A row is due when it is enabled and its next_run_at is NULL or not after now; due rows come back
// oldest created first. GetAll lists newest created first.
TEST_F(SubscriptionRepositoryTest, DueSelectionAndOrder) {
  const TimePoint now = At(kMarch1At3);
  // created_at decides the order; set it explicitly.
  const Subscription never = Created("never computed");
  const Subscription exact = Created("due now", now);
  const Subscription past = Created("due earlier", now - std::chrono::hours(30));
  const Subscription future = Created("later", now + seconds(1));
  const Subscription paused = Created("paused", now - std::chrono::hours(1000));
  const Subscription fraction = Created("half a second late", now + std::chrono::milliseconds(500));
  ASSERT_TRUE(repo.SetEnabled(paused.ID, false).ok());
  const std::int64_t order[] = {past.ID, never.ID, exact.ID, future.ID, paused.ID, fraction.ID};
  // Gives the subscriptions consecutive creation days in the order of the array, so past is the
  // oldest and fraction the newest.
  for (int i = 0; i < 6; ++i) {
    tdb.Exec("UPDATE subscriptions SET created_at = '2026-01-0" + std::to_string(i + 1) +
             " 00:00:00' WHERE id = " + std::to_string(order[i]));
  }

  // future (one second late) and fraction (half a second late) are not yet due, and paused is
  // skipped even though its time is far past.
  EXPECT_EQ(IDs(repo.GetDue(now)), (std::vector<std::int64_t>{past.ID, never.ID, exact.ID}));
  EXPECT_EQ(IDs(repo.GetAll()),
            (std::vector<std::int64_t>{fraction.ID, paused.ID, future.ID, exact.ID, never.ID, past.ID}));
  EXPECT_EQ(Get(paused.ID).NextRunAt, now - std::chrono::hours(1000)) << "SetEnabled leaves next_run_at";
}

TEST_F(SubscriptionRepositoryTest, DueComparesInstantsAcrossTheChangeBack) {
  // 25 October 2026: 03:00 CEST becomes 02:00 CET, so the wall clock shows
  // 02:00-02:59 twice, once at +0200 and once at +0100.
  const TimePoint first_230 = At(1792888200);   // 02:30 +0200 CEST, 00:30 UTC
  const TimePoint second_210 = At(1792890600);  // 02:10 +0100 CET, 01:10 UTC
  const Subscription later = Created("an hour ahead, earlier on the wall", At(1792890900));  // 02:15 CET
  const Subscription passed = Created("passed, later on the wall", At(1792889100));          // 02:45 CEST
  ASSERT_EQ(Column("next_run_at", later.ID), "2026-10-25 02:15:00 +0100 CET");
  ASSERT_EQ(Column("next_run_at", passed.ID), "2026-10-25 02:45:00 +0200 CEST");

  // At 00:30 UTC neither is due, even though the "02:15" text sorts before 02:30. At 01:10 UTC
  // only passed, at 00:45 UTC, is due; later, at 01:15 UTC, is not.
  EXPECT_EQ(IDs(repo.GetDue(first_230)), std::vector<std::int64_t>{}) << "neither time has come at 00:30 UTC";
  EXPECT_EQ(IDs(repo.GetDue(second_210)), std::vector<std::int64_t>{passed.ID});
  EXPECT_THAT(IDs(repo.GetDue(At(1792890900))), ::testing::UnorderedElementsAre(later.ID, passed.ID));
  EXPECT_EQ(Column("next_run_at", later.ID), "2026-10-25 02:15:00 +0100 CET") << "the stored text stays";
}

TEST_F(SubscriptionRepositoryTest, RunMarksAndUpdateTouchOnlyTheirColumns) {
  Subscription s = Created("a", At(kMarch1At3));
  const TimePoint last = At(kMarch1At3);
  // One day after the last run, at 86400 seconds.
  const TimePoint next = At(kMarch1At3 + 86400);

  // MarkRun sets the last run, the next run and the status together.
  ASSERT_TRUE(repo.MarkRun(s.ID, last, next, "queued").ok());
  Subscription got = Get(s.ID);
  EXPECT_EQ(got.LastRunAt, last);
  EXPECT_EQ(got.NextRunAt, next);
  EXPECT_EQ(got.LastStatus, "queued");

  // MarkManualRun sets only the last run and the status.
  ASSERT_TRUE(repo.MarkManualRun(s.ID, last + seconds(60), "queued").ok());
  got = Get(s.ID);
  EXPECT_EQ(got.LastRunAt, last + seconds(60));
  EXPECT_EQ(got.NextRunAt, next) << "manual runs leave the schedule alone";

  ASSERT_TRUE(repo.SetLastStatus(s.ID, "completed").ok());
  EXPECT_EQ(Get(s.ID).LastStatus, "completed");

  const TimePoint created = Get(s.ID).CreatedAt;
  s.Name = "renamed";
  s.Enabled = false;
  s.PruneRemoved = true;
  s.NextRunAt = std::nullopt;
  // Update writes the editable fields, including clearing next_run_at, and leaves last_run_at,
  // last_status and created_at as they were.
  ASSERT_TRUE(repo.Update(s).ok());
  got = Get(s.ID);
  EXPECT_EQ(got.Name, "renamed");
  EXPECT_FALSE(got.Enabled);
  EXPECT_TRUE(got.PruneRemoved);
  EXPECT_FALSE(got.NextRunAt);
  EXPECT_EQ(got.LastRunAt, last + seconds(60));
  EXPECT_EQ(got.LastStatus, "completed");
  EXPECT_EQ(got.CreatedAt, created);

  // Updating a missing id succeeds and does not create a row.
  Subscription ghost = s;
  ghost.ID = 999;
  EXPECT_TRUE(repo.Update(ghost).ok());
  EXPECT_FALSE(repo.GetByID(999).ok());
}

TEST_F(SubscriptionRepositoryTest, DeleteKeepsTheRunsWithoutTheirReference) {
  const Subscription s = Created("a");
  tdb.Exec(
      "INSERT INTO downloads (url, status, format_override, custom_flags, subscription_id) VALUES "
      "('u', 'completed', '', '', " +
      std::to_string(s.ID) + ")");
  // Deleting a subscription keeps its downloads but sets their subscription_id to NULL; deleting
  // the same id again still succeeds.
  ASSERT_TRUE(repo.Delete(s.ID).ok());
  ASSERT_TRUE(repo.Delete(s.ID).ok()) << "deleting a missing id is not an error";
  auto missing = repo.GetByID(s.ID);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(util::ErrorKind::kNotFound));

  auto conn = tdb.db().Acquire();
  auto stmt = conn->Prepare("SELECT subscription_id FROM downloads");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->Step());
  EXPECT_TRUE(stmt->IsNull(0));
}

}  // namespace
}  // namespace framestash::repository
