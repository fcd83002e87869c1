/*
 * Tests PresetRepository against a fresh temporary database for each test. Save inserts when the
 * ID is 0 and writes the new ID back into the struct; otherwise it updates the row with that ID.
 * The tests check that every field survives a round trip, how rows written directly with NULLs or
 * unusual integers are read, that at most one preset is the default, that a failed save leaves the
 * previous default in place, and that delete clears download references.
 */
#include "repository/preset_repository.h"

#include <gtest/gtest.h>

#include "support/temp_database.h"

namespace framestash::repository {
namespace {

using models::Preset;

class PresetRepositoryTest : public ::testing::Test {
 protected:
  // Returns the struct after Save, so the caller gets the ID assigned on insert.
  Preset Saved(std::string name, bool is_default = false) {
    Preset p;
    p.Name = std::move(name);
    p.IsDefault = is_default;
    EXPECT_TRUE(repo.Save(p).ok());
    return p;
  }
  // Collects the names of every preset marked default, in GetAll order, so a test can check that
  // exactly one, or none, is marked.
  std::vector<std::string> DefaultNames() {
    std::vector<std::string> out;
    const auto all = repo.GetAll();
    EXPECT_TRUE(all.ok());
    for (const auto& p : *all) {
      if (p.IsDefault) out.push_back(p.Name);
    }
    return out;
  }

  framestash::testing::TempDatabase tdb;
  PresetRepository repo{tdb.db()};
};

TEST_F(PresetRepositoryTest, FreshDatabaseHasNoPresetsAndNoDefault) {
  EXPECT_TRUE(repo.GetAll()->empty());
  auto d = repo.GetDefault();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(util::ErrorKind::kNotFound));
}

TEST_F(PresetRepositoryTest, SaveInsertsThenUpdatesEveryField) {
  Preset p;
  p.Name = "Music";
  p.Description = "audio only";
  p.FormatMode = "preset";
  p.Format = "bestaudio";
  p.Quality = "720";
  p.CustomFormat = "ba";
  p.ExtractAudio = true;
  p.AudioFormat = "flac";
  p.EmbedSubs = true;
  p.SubLangs = "en,de";
  p.EmbedThumbnail = true;
  p.EmbedMetadata = false;
  p.WriteInfoJSON = true;
  p.WriteComments = true;
  p.CommentSort = "top";
  p.MaxComments = 100;
  p.CommentExtractorArgs = "youtube:player_client=web";
  p.CustomFlags = "--limit-rate 1M";
  ASSERT_TRUE(repo.Save(p).ok());
  ASSERT_GT(p.ID, 0);

  auto got = repo.GetByID(p.ID);
  ASSERT_TRUE(got.ok());
  // created_at is filled by the database, so it is copied from the read row; every other field
  // must round-trip unchanged.
  Preset expected = p;
  expected.CreatedAt = got->CreatedAt;
  // Packing the fields into a tuple compares them all in one expectation.
  auto fields = [](const Preset& x) {
    return std::make_tuple(x.ID, x.Name, x.Description, x.IsDefault, x.FormatMode, x.Format, x.Quality, x.CustomFormat,
                           x.ExtractAudio, x.AudioFormat, x.EmbedSubs, x.SubLangs, x.EmbedThumbnail, x.EmbedMetadata,
                           x.WriteInfoJSON, x.WriteComments, x.CommentSort, x.MaxComments, x.CommentExtractorArgs,
                           x.CustomFlags);
  };
  EXPECT_EQ(fields(*got), fields(expected));

  p.Name = "Music (lossless)";
  p.ExtractAudio = false;
  p.MaxComments = 0;
  p.CustomFlags = "";
  const std::int64_t id = p.ID;
  // A nonzero ID makes Save update rather than insert: the ID is kept and the table still holds
  // one row.
  ASSERT_TRUE(repo.Save(p).ok());
  EXPECT_EQ(p.ID, id);
  got = repo.GetByID(id);
  EXPECT_EQ(fields(*got), fields(p));
  EXPECT_EQ(repo.GetAll()->size(), 1u);

  // Updating an id that does not exist succeeds and inserts nothing.
  Preset ghost = p;
  ghost.ID = 999;
  EXPECT_TRUE(repo.Save(ghost).ok()) << "updating a missing id is not an error";
  EXPECT_EQ(repo.GetAll()->size(), 1u);
}

// NULL text columns read as empty strings. Boolean columns read true only for exactly 1, so 2
// reads false.
TEST_F(PresetRepositoryTest, NullTextsReadEmptyAndBooleansAreTrueOnlyForOne) {
  tdb.Exec(
      "INSERT INTO presets (name, description, format, audio_format, sub_langs, format_mode, embed_subs, "
      "embed_thumbnail) VALUES ('raw', NULL, NULL, NULL, NULL, NULL, 2, 1)");
  auto p = repo.GetByID(1);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->Description, "");
  EXPECT_EQ(p->Format, "");
  EXPECT_EQ(p->FormatMode, "");
  EXPECT_FALSE(p->EmbedSubs) << "2 is not true";
  EXPECT_TRUE(p->EmbedThumbnail);

  // max_comments has no NULL handling, so a NULL there fails the read.
  tdb.Exec("UPDATE presets SET max_comments = NULL");
  EXPECT_FALSE(repo.GetByID(1).ok()) << "integer columns are read without null handling";
}

TEST_F(PresetRepositoryTest, OnlyOneDefaultAndAFailedSaveKeepsThePrevious) {
  Saved("A", true);
  // Saving B as default takes the mark from A.
  Preset b = Saved("B", true);
  EXPECT_EQ(DefaultNames(), std::vector<std::string>{"B"});

  Preset c = Saved("C");  // not marked: others keep their mark
  EXPECT_EQ(DefaultNames(), std::vector<std::string>{"B"});

  // The duplicate name fails on the UNIQUE constraint. Its ID stays 0, and B keeps the default
  // mark, so the clearing of other defaults does not outlast the failed insert.
  Preset dup;
  dup.Name = "A";
  dup.IsDefault = true;
  auto s = repo.Save(dup);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("UNIQUE"), std::string::npos) << s.error().Text();
  EXPECT_EQ(dup.ID, 0);
  EXPECT_EQ(DefaultNames(), std::vector<std::string>{"B"});

  // Renaming onto an existing name fails the update the same way.
  c.Name = "B";
  c.IsDefault = true;
  EXPECT_FALSE(repo.Save(c).ok());
  EXPECT_EQ(DefaultNames(), std::vector<std::string>{"B"});

  // Deleting the default leaves no preset marked; none is promoted in its place.
  ASSERT_TRUE(repo.Delete(b.ID).ok());
  EXPECT_FALSE(repo.GetDefault().ok()) << "deleting the default leaves none";
}

// Names sort by byte value, and uppercase letters come before lowercase, so "Alpha" precedes
// "alpha", which precedes "beta".
TEST_F(PresetRepositoryTest, GetAllSortsByteWiseAndDeleteClearsReferences) {
  Saved("beta");
  Saved("Alpha");
  const Preset a = Saved("alpha");
  std::vector<std::string> names;
  const auto all = repo.GetAll();
  ASSERT_TRUE(all.ok());
  for (const auto& p : *all) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));

  tdb.Exec(
      "INSERT INTO downloads (url, status, format_override, custom_flags, preset_id) VALUES ('u', 'queued', "
      "'', '', " +
      std::to_string(a.ID) + ")");
  // Deleting a preset keeps the download that used it but sets its preset_id to NULL.
  ASSERT_TRUE(repo.Delete(a.ID).ok());
  auto conn = tdb.db().Acquire();
  auto stmt = conn->Prepare("SELECT preset_id FROM downloads");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->Step());
  EXPECT_TRUE(stmt->IsNull(0));
}

}  // namespace
}  // namespace framestash::repository
