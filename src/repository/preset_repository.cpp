/*
 * Maps the presets table to models::Preset records. Reads run kSelectPresets, plus a WHERE or
 * ORDER BY suffix, through internal::QueryRows, which turns each row into a record with
 * scanPreset. Writes bind the same nineteen editable columns through bindEditable for both insert
 * and update. Save works on one lease inside one transaction, so clearing the other defaults and
 * writing the preset commit together. Flags are stored as the integers 0 and 1, and they read back
 * as true only for 1.
 */
#include "repository/preset_repository.h"

#include <string>

#include "repository/internal/row_reader.h"
#include "repository/internal/statements.h"

namespace framestash::repository {
namespace {

using models::Preset;
using util::Result;
using util::Status;

// The column order scanPreset relies on.
constexpr std::string_view kSelectPresets =
    "SELECT id, name, description, is_default, format_mode, format, quality, custom_format, extract_audio, "
    "audio_format, embed_subs, sub_langs, embed_thumbnail, embed_metadata, write_info_json, write_comments, "
    "comment_sort, max_comments, comment_extractor_args, custom_flags, created_at FROM presets";

// There is no WHERE clause, so this also clears the preset being saved. The update or insert that
// follows writes its 1 again from the preset's own flag.
constexpr std::string_view kClearDefault = "UPDATE presets SET is_default = 0";
// RETURNING hands the new id back as a result row, which Save reads with Step on the same
// statement.
constexpr std::string_view kInsert =
    "INSERT INTO presets (name, description, is_default, format_mode, format, quality, custom_format, "
    "extract_audio, audio_format, embed_subs, sub_langs, embed_thumbnail, embed_metadata, write_info_json, "
    "write_comments, comment_sort, max_comments, comment_extractor_args, custom_flags) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";
// The id is the twentieth placeholder, bound on its own after the nineteen that bindEditable
// fills.
constexpr std::string_view kUpdate =
    "UPDATE presets SET name = ?, description = ?, is_default = ?, format_mode = ?, format = ?, quality = ?, "
    "custom_format = ?, extract_audio = ?, audio_format = ?, embed_subs = ?, sub_langs = ?, embed_thumbnail = ?, "
    "embed_metadata = ?, write_info_json = ?, write_comments = ?, comment_sort = ?, max_comments = ?, "
    "comment_extractor_args = ?, custom_flags = ? WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM presets WHERE id = ?";

// Any stored value other than 1 reads back as false, so for example a 2 written by hand becomes
// false on the next save.
std::int64_t boolToInt(bool b) { return b ? 1 : 0; }

// Reads a plain integer column into *out; a NULL fails the read.
Status readInt(const database::Statement& row, int col, std::int64_t* out) {
  auto v = row.Int64(col);
  if (!v.ok()) return v.error();
  *out = *v;
  return util::Ok();
}

Result<Preset> scanPreset(const database::Statement& row) {
  Preset p;
  std::int64_t is_default = 0, extract_audio = 0, embed_subs = 0, embed_thumbnail = 0, embed_metadata = 0,
               write_info_json = 0, write_comments = 0;
  // Each pair is a column index in kSelectPresets and the integer it fills (17 is max_comments,
  // for example), so this table must change together with that column list. The first integer that
  // fails to read, such as a NULL is_default, fails the whole row.
  for (auto [col, out] : {std::pair{0, &p.ID},
                          {3, &is_default},
                          {8, &extract_audio},
                          {10, &embed_subs},
                          {12, &embed_thumbnail},
                          {13, &embed_metadata},
                          {14, &write_info_json},
                          {15, &write_comments},
                          {17, &p.MaxComments}}) {
    if (Status s = readInt(row, col, out); !s.ok()) return s.error();
  }
  // Name is read strictly: a NULL name fails the row, unlike the nullable texts below, which read
  // as empty.
  auto name = row.Text(1);
  if (!name.ok()) return name.error();
  // created_at is column 20 and holds a UTC CURRENT_TIMESTAMP text; a NULL or unreadable value
  // fails the row.
  auto created = internal::ReadSQLiteTime(row, 20);
  if (!created.ok()) return created.error();

  p.Name = std::move(*name);
  p.Description = internal::ReadTextOrEmpty(row, 2);
  p.IsDefault = is_default == 1;
  p.FormatMode = internal::ReadTextOrEmpty(row, 4);
  p.Format = internal::ReadTextOrEmpty(row, 5);
  p.Quality = internal::ReadTextOrEmpty(row, 6);
  p.CustomFormat = internal::ReadTextOrEmpty(row, 7);
  p.ExtractAudio = extract_audio == 1;
  p.AudioFormat = internal::ReadTextOrEmpty(row, 9);
  p.EmbedSubs = embed_subs == 1;
  p.SubLangs = internal::ReadTextOrEmpty(row, 11);
  p.EmbedThumbnail = embed_thumbnail == 1;
  p.EmbedMetadata = embed_metadata == 1;
  p.WriteInfoJSON = write_info_json == 1;
  p.WriteComments = write_comments == 1;
  p.CommentSort = internal::ReadTextOrEmpty(row, 16);
  p.CommentExtractorArgs = internal::ReadTextOrEmpty(row, 18);
  p.CustomFlags = internal::ReadTextOrEmpty(row, 19);
  p.CreatedAt = *created;
  return p;
}

// Binds the nineteen editable columns in the order of kInsert and kUpdate.
Status bindEditable(database::Statement& stmt, const Preset& p) {
  // Argument order is placeholder order 1 to 19, so a column added to kInsert and kUpdate needs
  // its argument here at the same position.
  return stmt.BindAll(p.Name, p.Description, boolToInt(p.IsDefault), p.FormatMode, p.Format, p.Quality, p.CustomFormat,
                      boolToInt(p.ExtractAudio), p.AudioFormat, boolToInt(p.EmbedSubs), p.SubLangs,
                      boolToInt(p.EmbedThumbnail), boolToInt(p.EmbedMetadata), boolToInt(p.WriteInfoJSON),
                      boolToInt(p.WriteComments), p.CommentSort, p.MaxComments, p.CommentExtractorArgs, p.CustomFlags);
}

}  // namespace

// Every read of this repository goes through here: one lease, with rows scanned by scanPreset.
template <typename... Args>
Result<std::vector<Preset>> PresetRepository::queryPresets(std::string_view query, const Args&... args) {
  return internal::QueryRows<Preset>(db_, query, scanPreset, args...);
}

Status PresetRepository::Save(Preset& preset) {
  auto conn = db_.Acquire();
  auto tx = conn->Begin();
  if (!tx.ok()) return tx.error();
  // The other defaults are cleared before the preset is written, so the 1 bound for this preset is
  // the only mark left after commit.
  if (preset.IsDefault) {
    if (Status s = conn->Exec(kClearDefault); !s.ok()) return s;
  }
  // Any nonzero id takes the update path; only 0 means a new row.
  if (preset.ID != 0) {
    auto stmt = conn->Prepare(kUpdate);
    if (!stmt.ok()) return stmt.error();
    if (Status s = bindEditable(*stmt, preset); !s.ok()) return s;
    // Index 20 is the trailing "WHERE id = ?" of kUpdate.
    if (Status s = stmt->Bind(20, preset.ID); !s.ok()) return s;
    if (Status s = stmt->Exec(); !s.ok()) return s;
    return tx->Commit();
  }
  std::int64_t new_id = 0;
  {
    auto stmt = conn->Prepare(kInsert);
    if (!stmt.ok()) return stmt.error();
    if (Status s = bindEditable(*stmt, preset); !s.ok()) return s;
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    // A missing RETURNING row is reported as NoRowsError, with context saying which read failed.
    if (!*row) return util::Error::Wrap("preset last insert id", database::NoRowsError());
    auto id = stmt->Int64(0);
    if (!id.ok()) return util::Error::Wrap("preset last insert id", id.error());
    if (Status s = stmt->Exec(); !s.ok()) return s;
    new_id = *id;
  }
  if (Status s = tx->Commit(); !s.ok()) return s;
  // The id is assigned only after the commit succeeds, so a failed save leaves preset.ID at 0, and
  // a retry inserts again instead of updating a row that was never kept.
  preset.ID = new_id;
  return util::Ok();
}

Result<Preset> PresetRepository::GetByID(std::int64_t id) {
  // A lookup by key yields at most one row; an empty list becomes NoRowsError.
  auto list = queryPresets(std::string(kSelectPresets) + " WHERE id = ?", id);
  if (!list.ok()) return list.error();
  if (list->empty()) return database::NoRowsError();
  return std::move(list->front());
}

Result<std::vector<Preset>> PresetRepository::GetAll() {
  return queryPresets(std::string(kSelectPresets) + " ORDER BY name");
}

Result<Preset> PresetRepository::GetDefault() {
  // LIMIT 1 picks one row if several are marked (say, after an edit outside Save); the query does
  // not fix which one.
  auto list = queryPresets(std::string(kSelectPresets) + " WHERE is_default = 1 LIMIT 1");
  if (!list.ok()) return list.error();
  if (list->empty()) return database::NoRowsError();
  return std::move(list->front());
}

// Uses the same single-lease statement shape as internal::Exec. A missing id deletes nothing and
// still returns success.
Status PresetRepository::Delete(std::int64_t id) {
  auto conn = db_.Acquire();
  auto stmt = conn->Prepare(kDelete);
  if (!stmt.ok()) return stmt.error();
  if (Status s = stmt->BindAll(id); !s.ok()) return s;
  return stmt->Exec();
}

}  // namespace framestash::repository
