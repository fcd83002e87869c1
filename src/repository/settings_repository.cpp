/*
 * Reads and writes the settings key/value table. GetAll walks every row once, putting the keys it
 * knows into typed models::Settings fields. Get, Set and CompareAndSet each run one statement on
 * one lease. Values are stored as text: flags, integers and the check time are parsed only on the
 * way out, and GetAll leaves the default in place when parsing fails.
 */
#include "repository/settings_repository.h"

#include <charconv>
#include <optional>

namespace framestash::repository {
namespace {

using util::Result;
using util::Status;

// The ON CONFLICT(key) upserts below need key to be unique, so each key appears in at most one
// row.
constexpr std::string_view kSelectAll = "SELECT key, value FROM settings";
constexpr std::string_view kSelectOne = "SELECT value FROM settings WHERE key = ?";
// On an existing key, excluded.value is the value just bound, so the row is replaced in place
// rather than duplicated.
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The upsert runs only when the SELECT yields its row, that is when the
// stored value (empty when the key is absent) equals ?2. The WHERE clause also
// keeps SQLite from reading ON CONFLICT as a join constraint.
constexpr std::string_view kCompareAndSet =
    "INSERT INTO settings (key, value) SELECT ?1, ?3 "
    "WHERE COALESCE((SELECT value FROM settings WHERE key = ?1), '') = ?2 "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Only the exact texts "1" and "true" count as true; "TRUE", "yes" or "" all read as false.
bool parseBool(std::string_view text) { return text == "1" || text == "true"; }

// A decimal integer with an optional sign, nothing else around it.
std::optional<std::int64_t> parseInt(std::string_view text) {
  // std::from_chars takes no leading '+', so it is stripped here. A '-' right after it is refused,
  // which keeps "+-5" from parsing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Examples: "+42" gives 42, while "42x", "", "+" and a value beyond the int64 range (ec is
  // result_out_of_range) all give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<models::Settings> SettingsRepository::GetAll() {
  auto conn = db_.Acquire();
  auto stmt = conn->Prepare(kSelectAll);
  if (!stmt.ok()) return stmt.error();
  models::Settings s;
  while (true) {
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    auto key = stmt->Text(0);
    if (!key.ok()) return key.error();
    auto value = stmt->Text(1);
    if (!value.ok()) return value.error();
    // kKeySessionSecret has no branch here, so it is reachable only through Get.
    if (*key == kKeyRefreshInterval) {
      if (auto v = parseInt(*value)) s.RefreshInterval = *v;
    } else if (*key == kKeyAutoRefreshLibrary) {
      s.AutoRefreshLibrary = parseBool(*value);
    } else if (*key == kKeyAutoRefreshDownloads) {
      s.AutoRefreshDownloads = parseBool(*value);
    } else if (*key == kKeyCookies) {
      s.Cookies = std::move(*value);
    } else if (*key == kKeyToolAutoUpdate) {
      s.ToolAutoUpdate = parseBool(*value);
    } else if (*key == kKeyToolsCheckedAt) {
      // The check time is stored as RFC 3339 text; an unparsable value leaves the default.
      if (auto t = util::ParseRFC3339(*value); t.ok()) s.ToolsCheckedAt = *t;
    } else if (*key == kKeyJSRuntimeEnabled) {
      s.JSRuntimeEnabled = parseBool(*value);
    }
  }
  return s;
}

Result<std::string> SettingsRepository::Get(std::string_view key) {
  auto conn = db_.Acquire();
  auto stmt = conn->Prepare(kSelectOne);
  if (!stmt.ok()) return stmt.error();
  if (Status s = stmt->BindAll(key); !s.ok()) return s.error();
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  // No row and a stored empty value give the same answer, which is what lets CompareAndSet treat
  // an absent key as "".
  if (!*row) return std::string();
  return stmt->Text(0);
}

Status SettingsRepository::Set(std::string_view key, std::string_view value) {
  auto conn = db_.Acquire();
  auto stmt = conn->Prepare(kUpsert);
  if (!stmt.ok()) return stmt.error();
  if (Status s = stmt->BindAll(key, value); !s.ok()) return s;
  return stmt->Exec();
}

// Example: with the key absent and expected "", the SELECT yields its row and the value is
// inserted. A second call with the same expected "" now finds the stored value, so no row changes
// and the result is false.
Result<bool> SettingsRepository::CompareAndSet(std::string_view key, std::string_view expected,
                                               std::string_view value) {
  auto conn = db_.Acquire();
  auto stmt = conn->Prepare(kCompareAndSet);
  if (!stmt.ok()) return stmt.error();
  if (Status s = stmt->BindAll(key, expected, value); !s.ok()) return s.error();
  if (Status s = stmt->Exec(); !s.ok()) return s.error();
  // Read under the same lease, so no other statement can run in between.
  return conn->Changes() > 0;
}

}  // namespace framestash::repository
