/*
 * Exercises DownloadRepository against a fresh temporary database built for each test by the
 * fixture. Rows are written and read through the repository, while tdb.Exec and prepared
 * statements on an acquired connection set up states the API cannot produce and inspect raw column
 * values. The tests cover how optional fields map to SQL NULL, the status changes that only apply
 * from certain states, appending and replacing log text, list filtering, ordering and paging, and
 * races between concurrent claims and cancels. The Add and Get helpers record failures with EXPECT
 * rather than aborting, so table-driven loops keep running after one bad case.
 */
#include "repository/download_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_database.h"

namespace framestash::repository {
namespace {

using models::Download;

class DownloadRepositoryTest : public ::testing::Test {
 protected:
  // Creates a row with the given status and returns the ID that Create writes back into the
  // struct. A failed Create is recorded, but the test continues with whatever ID the struct holds.
  std::int64_t Add(std::string url, std::string status = "queued") {
    Download d;
    d.URL = std::move(url);
    d.Status = std::move(status);
    EXPECT_TRUE(repo.Create(d).ok());
    return d.ID;
  }
  // On a failed read this returns a default-constructed Download, so later field checks fail
  // visibly instead of dereferencing an error result.
  Download Get(std::int64_t id) {
    auto d = repo.GetByID(id);
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? *d : Download{};
  }

  // Declared before repo so the database exists when repo is built from tdb.db(), and is destroyed
  // after it.
  framestash::testing::TempDatabase tdb;
  DownloadRepository repo{tdb.db()};
};

TEST_F(DownloadRepositoryTest, CreateStoresAbsentValuesAsNullAndReadsThemBack) {
  Download plain;
  plain.URL = "https://example.com/v";
  plain.Status = "queued";
  ASSERT_TRUE(repo.Create(plain).ok());
  EXPECT_GT(plain.ID, 0);

  // These are the first rows in fresh tables, so they get id 1, which makes PresetID 1 and
  // SubscriptionID 1 below refer to existing rows.
  tdb.Exec("INSERT INTO presets (name) VALUES ('p')");
  tdb.Exec("INSERT INTO subscriptions (name, url, output_dir) VALUES ('s', 'u', 'o')");
  Download full;
  full.URL = "https://example.com/list";
  full.Status = "queued";
  full.PresetID = 1;
  full.FormatOverride = "bestaudio";
  full.CustomFlags = "--limit-rate 1M";
  full.OutputDir = "music/live";
  full.SubscriptionID = 1;
  ASSERT_TRUE(repo.Create(full).ok());
  // On a fresh table ids are handed out consecutively, so the second create gets plain.ID + 1.
  EXPECT_EQ(full.ID, plain.ID + 1);

  const Download a = Get(plain.ID);
  EXPECT_EQ(a.URL, "https://example.com/v");
  EXPECT_EQ(a.Status, "queued");
  // Unset optional fields read back disengaged. FormatOverride is a plain string, so it reads as
  // empty instead.
  EXPECT_FALSE(a.Logs);
  EXPECT_FALSE(a.ErrorMessage);
  EXPECT_FALSE(a.PresetID);
  EXPECT_FALSE(a.OutputDir);
  EXPECT_FALSE(a.SubscriptionID);
  EXPECT_FALSE(a.StartedAt);
  EXPECT_FALSE(a.CompletedAt);
  EXPECT_EQ(a.FormatOverride, "");
  // chrono::abs accepts either sign. A time stored in UTC but read as local time would be off by
  // the zone offset and fall outside the one-minute bound.
  const auto age = std::chrono::system_clock::now() - a.CreatedAt;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1)) << "created_at must read back as UTC";

  const Download b = Get(full.ID);
  EXPECT_EQ(b.PresetID, 1);
  EXPECT_EQ(b.SubscriptionID, 1);
  EXPECT_EQ(b.OutputDir, "music/live");
  EXPECT_EQ(b.FormatOverride, "bestaudio");
  EXPECT_EQ(b.CustomFlags, "--limit-rate 1M");

  // Bypasses the repository to show that the absent values are stored as SQL NULL rather than zero
  // or empty text. Only the plain row should match.
  auto conn = tdb.db().Acquire();
  auto stmt = conn->Prepare(
      "SELECT COUNT(*) FROM downloads WHERE preset_id IS NULL AND output_dir IS NULL "
      "AND subscription_id IS NULL");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(*stmt->Int64(0), 1);
}

TEST_F(DownloadRepositoryTest, GetByIDOfMissingRowIsNoRows) {
  auto d = repo.GetByID(99);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(util::ErrorKind::kNotFound));
  // Both the error kind and the exact message text are pinned, not just the failure.
  EXPECT_EQ(d.error().Text(), "sql: no rows in result set");
}

// format_override is read as a non-nullable string. A NULL in one row fails GetByID for that row
// and fails the whole GetAll, while other rows still read; index 6 is the column's position in the
// select list.
TEST_F(DownloadRepositoryTest, NullInPlainTextColumnFailsTheReadAndTheList) {
  const std::int64_t good = Add("https://example.com/good");
  const std::int64_t bad = Add("https://example.com/bad");
  tdb.Exec("UPDATE downloads SET format_override = NULL WHERE id = " + std::to_string(bad));

  auto d = repo.GetByID(bad);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(),
            "sql: Scan error on column index 6, name \"format_override\": converting NULL to string is unsupported");
  EXPECT_FALSE(repo.GetAll("", "", 50, 0).ok());
  EXPECT_TRUE(repo.GetByID(good).ok());
}

// Gives, for one starting status, whether each of the three conditional updates is expected to
// apply.
struct ConditionalCase {
  const char* from;
  bool mark_started;
  bool requeue;
  bool cancel_queued;
};

// Each conditional update changes exactly the states it is meant for.
TEST_F(DownloadRepositoryTest, ConditionalUpdatesActOnlyFromTheirStates) {
  // MarkStarted applies only from queued, Requeue only from error or cancelled, and CancelQueued
  // only from queued. Rows that are downloading or completed accept none of the three.
  const ConditionalCase cases[] = {
      {"queued", true, false, true}, {"downloading", false, false, false}, {"completed", false, false, false},
      {"error", false, true, false}, {"cancelled", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    struct Op {
      const char* name;
      // A member-function pointer lets one loop drive all three operations, since they share the
      // same signature.
      util::Result<bool> (DownloadRepository::*fn)(std::int64_t);
      bool expected;
      const char* to;
    };
    const Op ops[] = {
        {"MarkStarted", &DownloadRepository::MarkStarted, c.mark_started, "downloading"},
        {"Requeue", &DownloadRepository::Requeue, c.requeue, "queued"},
        {"CancelQueued", &DownloadRepository::CancelQueued, c.cancel_queued, "cancelled"},
    };
    for (const auto& op : ops) {
      SCOPED_TRACE(op.name);
      // Each operation gets a fresh row, so a change made by one operation never becomes the
      // starting state of the next.
      const std::int64_t id = Add("https://example.com/x", c.from);
      auto changed = (repo.*op.fn)(id);
      ASSERT_TRUE(changed.ok());
      EXPECT_EQ(*changed, op.expected);
      // When the update does not apply, it reports false and the status stays at the starting
      // value.
      EXPECT_EQ(Get(id).Status, op.expected ? op.to : c.from);
    }
    // A missing id is not an error, just no change.
    for (const auto& op : ops) EXPECT_FALSE(*(repo.*op.fn)(12345));
  }
}

// Walks one row from queued to downloading, error, queued and cancelled, checking which timestamps
// and text columns each step sets or clears.
TEST_F(DownloadRepositoryTest, StateTimestampsAndClearing) {
  const std::int64_t id = Add("https://example.com/x");
  ASSERT_TRUE(*repo.MarkStarted(id));
  EXPECT_TRUE(Get(id).StartedAt);
  EXPECT_FALSE(Get(id).CompletedAt);

  // Logs are written before the error so that the requeue check below shows Requeue clears the
  // logs as well as the error message and both timestamps.
  ASSERT_TRUE(repo.AppendLogs(id, "line 1\n").ok());
  ASSERT_TRUE(repo.MarkError(id, "exit status 1").ok());
  Download failed = Get(id);
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.ErrorMessage, "exit status 1");
  EXPECT_FALSE(failed.CompletedAt) << "MarkError leaves completed_at alone";

  ASSERT_TRUE(*repo.Requeue(id));
  const Download requeued = Get(id);
  EXPECT_EQ(requeued.Status, "queued");
  EXPECT_FALSE(requeued.Logs);
  EXPECT_FALSE(requeued.ErrorMessage);
  EXPECT_FALSE(requeued.StartedAt);
  EXPECT_FALSE(requeued.CompletedAt);

  // CancelQueued stamps completed_at even though the job never ran.
  ASSERT_TRUE(*repo.CancelQueued(id));
  EXPECT_TRUE(Get(id).CompletedAt);

  const std::int64_t done = Add("https://example.com/y", "downloading");
  // MarkCompleted takes the final status as an argument and also sets completed_at.
  ASSERT_TRUE(repo.MarkCompleted(done, "completed").ok());
  EXPECT_EQ(Get(done).Status, "completed");
  EXPECT_TRUE(Get(done).CompletedAt);
}

// The first append onto a NULL log yields the chunk itself. In SQL, NULL concatenated with text is
// NULL, so this shows the missing log is treated as empty.
TEST_F(DownloadRepositoryTest, AppendLogsConcatenatesOntoNull) {
  const std::int64_t id = Add("https://example.com/x");
  ASSERT_TRUE(repo.AppendLogs(id, "first\n").ok());
  EXPECT_EQ(Get(id).Logs, "first\n");
  ASSERT_TRUE(repo.AppendLogs(id, "second\n").ok());
  EXPECT_EQ(Get(id).Logs, "first\nsecond\n");
}

// ReplaceLogTail drops the last count bytes of the stored log, then appends the new text. For
// example, "earlier\nrun 1\n" is 14 bytes; cutting 6 keeps the first 8, "earlier\n", and then
// "new\n" is added. A count of 0 is a plain append, and a count past the start, or a NULL log,
// leaves only the new text.
TEST_F(DownloadRepositoryTest, ReplaceLogTailCutsInBytes) {
  const struct {
    const char* name;
    std::optional<std::string> stored;
    std::int64_t count;
    std::string expected;
  } cases[] = {
      {"replaces the end", "earlier\nrun 1\n", 6, "earlier\nnew\n"},
      {"count 0 appends", "earlier\n", 0, "earlier\nnew\n"},
      {"the whole log", "run 1\n", 6, "new\n"},
      {"count past the start", "run 1\n", 100, "new\n"},
      {"NULL log", std::nullopt, 0, "new\n"},
      {"NULL log, count past the start", std::nullopt, 5, "new\n"},
      {"empty log", "", 3, "new\n"},
      // \xC3\xA9 and \xC3\xA0 are one character in two bytes each: a cut
      // counted in characters would keep only "d" here.
      {"bytes, not characters", "d\xC3\xA9j\xC3\xA0 vu\n", 7, "d\xC3\xA9new\n"},
  };
  // The last case stores 10 bytes, so cutting 7 keeps the first 3 before "new\n" is appended.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Add("https://example.com/x");
    if (c.stored) {
      ASSERT_TRUE(repo.AppendLogs(id, *c.stored).ok());
    }
    ASSERT_TRUE(repo.ReplaceLogTail(id, c.count, "new\n").ok());
    EXPECT_EQ(Get(id).Logs, c.expected);
  }
  // An unknown id is success, not an error.
  EXPECT_TRUE(repo.ReplaceLogTail(9999, 1, "x").ok()) << "a deleted job is not an error";

  // typeof(logs) is 'null' for a NULL log and 'blob' for a byte value, so a count of 0 shows that
  // every case left a text value.
  auto conn = tdb.db().Acquire();
  auto stmt = conn->Prepare("SELECT COUNT(*) FROM downloads WHERE typeof(logs) != 'text'");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(*stmt->Int64(0), 0) << "the log stays text, not a blob";
}

TEST_F(DownloadRepositoryTest, ListWithoutLogsReadsEverythingElse) {
  const std::int64_t id = Add("https://example.com/x", "error");
  // A log of 1 << 20 bytes makes the difference between the two list methods plain.
  ASSERT_TRUE(repo.AppendLogs(id, std::string(1 << 20, 'x')).ok());
  ASSERT_TRUE(repo.MarkError(id, "exit status 1").ok());
  // GetAllWithoutLogs must leave Logs disengaged but agree with GetAll on every other field
  // checked below.
  auto full = repo.GetAll("", "", 10, 0);
  auto light = repo.GetAllWithoutLogs("", "", 10, 0);
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE(light.ok());
  ASSERT_EQ(light->size(), 1u);
  const Download& expected = full->front();
  EXPECT_EQ(expected.Logs->size(), 1u << 20);
  const Download& d = light->front();
  EXPECT_FALSE(d.Logs);
  EXPECT_EQ(d.ID, expected.ID);
  EXPECT_EQ(d.URL, expected.URL);
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(d.ErrorMessage, "exit status 1");
  EXPECT_EQ(d.CreatedAt, expected.CreatedAt);
}

// Raw inserts on a fresh table get ids 1 to 5 in row order. format_override and custom_flags are
// given '' because a NULL there fails the read, as the test above shows.
TEST_F(DownloadRepositoryTest, GetAllFiltersOrdersAndPages) {
  // Explicit creation times so the order is defined.
  const struct {
    const char* status;
    const char* created;
  } rows[] = {
      {"completed", "2026-01-01 10:00:00"}, {"queued", "2026-01-01 11:00:00"},    {"error", "2026-01-01 12:00:00"},
      {"queued", "2026-01-01 13:00:00"},    {"completed", "2026-01-01 14:00:00"},
  };
  for (const auto& r : rows) {
    tdb.Exec(std::string("INSERT INTO downloads (url, status, format_override, custom_flags, created_at) VALUES "
                         "('u', '") +
             r.status + "', '', '', '" + r.created + "')");
  }
  auto ids = [](const util::Result<std::vector<Download>>& list) {
    std::vector<std::int64_t> out;
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (const auto& d : *list) out.push_back(d.ID);
    }
    return out;
  };
  using V = std::vector<std::int64_t>;
  using List = util::Result<std::vector<Download>> (DownloadRepository::*)(std::string_view, std::string_view,
                                                                           std::int64_t, std::int64_t);
  // Both list methods must apply the same filter, sort and paging rules.
  for (List list : {&DownloadRepository::GetAll, &DownloadRepository::GetAllWithoutLogs}) {
    SCOPED_TRACE(list == &DownloadRepository::GetAll ? "GetAll" : "GetAllWithoutLogs");
    // An empty sort and "date" order newest first. Status "all" means no filter, and an unknown
    // sort such as "whatever" falls back to date order.
    EXPECT_EQ(ids((repo.*list)("", "date", 50, 0)), (V{5, 4, 3, 2, 1}));
    EXPECT_EQ(ids((repo.*list)("all", "whatever", 50, 0)), (V{5, 4, 3, 2, 1}));
    EXPECT_EQ(ids((repo.*list)("queued", "", 50, 0)), (V{4, 2}));
    // Sorting by status groups completed (5, 1), then error (3), then queued (4, 2), newest first
    // within each group.
    EXPECT_EQ(ids((repo.*list)("", "status", 50, 0)), (V{5, 1, 3, 4, 2}));
    // A limit of 2 with offset 1 over the order 5, 4, 3, 2, 1 skips 5 and returns 4 and 3.
    EXPECT_EQ(ids((repo.*list)("", "", 2, 1)), (V{4, 3}));
    // The quoted text is compared as a literal status value, so it matches no row.
    EXPECT_EQ(ids((repo.*list)("queued' OR '1'='1", "", 50, 0)), V{}) << "status must be bound, not spliced";
  }
  // GetQueued returns the oldest first, 2 before 4, which is the opposite of the list order. Its
  // argument caps the number of rows returned.
  EXPECT_EQ(ids(repo.GetQueued(10)), (V{2, 4}));
  EXPECT_EQ(ids(repo.GetQueued(1)), (V{2}));
}

// Only queued or downloading rows that point at the subscription count as active. Here the queued
// row has no subscription, and subscription 2 does not exist, which gives false rather than an
// error.
TEST_F(DownloadRepositoryTest, ActiveForSubscriptionCountsQueuedAndDownloadingOnly) {
  tdb.Exec("INSERT INTO subscriptions (name, url, output_dir) VALUES ('s', 'u', 'o')");
  // ASSERT inside this void lambda returns only from the lambda, not from the test.
  auto add_for_sub = [&](const char* status) {
    Download d;
    d.URL = "u";
    d.Status = status;
    d.SubscriptionID = 1;
    ASSERT_TRUE(repo.Create(d).ok());
  };
  add_for_sub("error");
  add_for_sub("cancelled");
  add_for_sub("completed");
  Add("other", "queued");  // not the subscription's
  EXPECT_FALSE(*repo.HasActiveForSubscription(1));
  add_for_sub("downloading");
  EXPECT_TRUE(*repo.HasActiveForSubscription(1));
  EXPECT_FALSE(*repo.HasActiveForSubscription(2));
}

TEST_F(DownloadRepositoryTest, BulkStatusChangesAndDeletes) {
  const std::int64_t a = Add("a", "downloading");
  const std::int64_t b = Add("b", "downloading");
  const std::int64_t c = Add("c", "error");
  auto ids = repo.IDsByStatus("downloading");
  ASSERT_TRUE(ids.ok());
  // The test does not rely on the order IDsByStatus returns, so the ids are sorted before
  // comparing.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{a, b}));

  // Every row with the first status moves to the second; rows with any other status are untouched.
  ASSERT_TRUE(repo.UpdateStatusWhere("downloading", "queued").ok());
  EXPECT_EQ(Get(a).Status, "queued");
  EXPECT_EQ(Get(b).Status, "queued");
  EXPECT_EQ(Get(c).Status, "error");

  ASSERT_TRUE(repo.DeleteByStatus("error").ok());
  EXPECT_FALSE(repo.GetByID(c).ok());
  EXPECT_TRUE(repo.GetByID(a).ok());
  ASSERT_TRUE(repo.Delete(a).ok());
  // Deleting an id that is already gone still succeeds.
  ASSERT_TRUE(repo.Delete(a).ok()) << "deleting a missing id is not an error";
  ASSERT_TRUE(repo.DeleteAll().ok());
  EXPECT_TRUE(repo.GetAll("", "", 50, 0)->empty());
}

TEST_F(DownloadRepositoryTest, PingHonoursTheToken) {
  // A live background context succeeds, while an already-cancelled one fails with kCancelled.
  EXPECT_TRUE(repo.Ping(util::Context::Background()).ok());
  auto ctx = util::Context::WithCancel(util::Context::Background());
  ctx.Cancel();
  auto s = repo.Ping(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(util::ErrorKind::kCancelled));
}

// Many workers claim the same jobs at once: each job has exactly one owner.
TEST_F(DownloadRepositoryTest, ConcurrentClaimsHaveExactlyOneWinner) {
  // Every thread tries every job in the same order, so all 8 threads contend on each of the 20
  // jobs.
  constexpr int kJobs = 20;
  constexpr int kThreads = 8;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kJobs; ++i) ids.push_back(Add("u"));
  // One counter per job, each starting at zero, records how many threads won that job.
  std::vector<std::atomic<int>> wins(kJobs);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kJobs; ++i) {
        auto won = repo.MarkStarted(ids[static_cast<std::size_t>(i)]);
        // Losing the race must show up as a false result, not as a database error; any error marks
        // the whole run failed.
        if (!won.ok()) failed = true;
        if (won.ok() && *won) ++wins[static_cast<std::size_t>(i)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(wins[static_cast<std::size_t>(i)], 1) << "job " << i;
}

// A cancel racing a claim: exactly one succeeds and the row says which.
TEST_F(DownloadRepositoryTest, CancelRacingClaimLeavesOneConsistentState) {
  // Many rounds give the two threads many chances to interleave in either order.
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::int64_t id = Add("u");
    // Both threads spin on go so that they start as close together as possible.
    std::atomic<bool> go{false};
    util::Result<bool> claimed = false;
    util::Result<bool> cancelled = false;
    std::thread claimer([&] {
      while (!go) std::this_thread::yield();
      claimed = repo.MarkStarted(id);
    });
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      cancelled = repo.CancelQueued(id);
    });
    go = true;
    claimer.join();
    canceller.join();
    ASSERT_TRUE(claimed.ok());
    ASSERT_TRUE(cancelled.ok());
    // Exactly one of the two calls reports a change.
    ASSERT_NE(*claimed, *cancelled) << "round " << round;
    const Download d = Get(id);
    // The row must match the winner. A claim leaves downloading with started_at set and no
    // completed_at; a cancel leaves the reverse.
    if (*claimed) {
      EXPECT_EQ(d.Status, "downloading");
      EXPECT_TRUE(d.StartedAt);
      EXPECT_FALSE(d.CompletedAt);
    } else {
      EXPECT_EQ(d.Status, "cancelled");
      EXPECT_FALSE(d.StartedAt);
      EXPECT_TRUE(d.CompletedAt);
    }
  }
}

}  // namespace
}  // namespace framestash::repository
