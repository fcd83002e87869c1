#include "service/item_marker.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>

#include "util/format.h"

namespace framestash::service {
namespace {

constexpr std::array<std::pair<std::string_view, std::string models::ItemMetadata::*>, 5> kTextKeys{{
    {"name", &models::ItemMetadata::Name},
    {"source_url", &models::ItemMetadata::SourceURL},
    {"description", &models::ItemMetadata::Description},
    {"video_id", &models::ItemMetadata::VideoID},
    {"ytdlp_flags", &models::ItemMetadata::YtdlpFlags},
}};

constexpr std::string_view kDurationsKey = "file_durations";

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD: TOML text must be valid UTF-8
      ++i;
      continue;
    }
    out.append(text.substr(i, static_cast<std::size_t>(n)));
    i += static_cast<std::size_t>(n);
  }
  out += '"';
}

// Whether `text` is UTF-8 throughout, so that it can be written as it is.
bool isUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// toml++ 3.3.0 tests characters beyond ASCII for white space with a
// generated table that misses some ranges (U+00A1 to U+0499, U+FB26 to
// U+FEFE, ...) and then reaches __builtin_unreachable: undefined behaviour on
// bytes read from every item folder. TOML allows such characters only
// inside strings and comments, which the parser does not test for white
// space, except in a multi-line basic string directly after a backslash and
// in the white space that a line-ending backslash trims. This finds any such
// character elsewhere, so that the text is refused before it is parsed. A
// quote opens a string only where a key or a value can begin (at the start
// of a line or after "=", "[", "{", "," or "."); elsewhere, as in "5'x",
// the parser reads it as part of a bare token, and so does this.
std::optional<util::Error> checkBeyondASCII(std::string_view text) {
  enum class In { kPlain, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  constexpr std::string_view kMultiBasicQuotes = "\"\"\"";
  constexpr std::string_view kMultiLiteralQuotes = "'''";
  constexpr std::string_view kBeforeString = "\n=[{,.";
  In in = In::kPlain;
  char before = '\n';     // the last character in plain text other than a blank or tab
  bool trimming = false;  // in the white space after a line-ending backslash
  int line = 1;
  auto fail = [&line](std::string_view where) {
    return util::Errorf("toml: line {}: a character beyond ASCII {}", line, where);
  };
  auto ahead = [&text](std::size_t i, std::string_view what) { return text.substr(i).starts_with(what); };
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto close = [&in, &before](char quote) {
    in = In::kPlain;
    before = quote;
  };
  std::size_t i = ahead(0, "\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark, which toml++ skips
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++line;
    switch (in) {
      case In::kPlain: {
        if (c >= 0x80) return fail("outside a string or comment");
        const bool opens = kBeforeString.find(before) != std::string_view::npos;
        if (c == '#') {
          in = In::kComment;
        } else if (opens && ahead(i, kMultiBasicQuotes)) {
          in = In::kMultiBasic;
          i += 3;
          continue;
        } else if (opens && ahead(i, kMultiLiteralQuotes)) {
          in = In::kMultiLiteral;
          i += 3;
          continue;
        } else if (opens && c == '"') {
          in = In::kBasic;
        } else if (opens && c == '\'') {
          in = In::kLiteral;
        } else if (c != ' ' && c != '\t') {
          before = static_cast<char>(c);
        }
        break;
      }
      case In::kComment:
        if (c == '\n') close('\n');
        break;
      case In::kBasic:
        if (c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80 && text[i + 1] != '\n') {
          i += 2;  // an escaped character, which cannot end the string
          continue;
        }
        if (c == '"' || c == '\n') close(static_cast<char>(c));
        break;
      case In::kLiteral:
        if (c == '\'' || c == '\n') close(static_cast<char>(c));
        break;
      case In::kMultiBasic:
        if (trimming) {
          if (space(c)) break;
          if (c >= 0x80) return fail("after a line-ending backslash");
          trimming = false;
        }
        if (c == '\\' && i + 1 < text.size()) {
          const auto next = static_cast<unsigned char>(text[i + 1]);
          if (next >= 0x80) return fail("after a backslash");
          if (space(next)) {
            trimming = true;
          } else {
            i += 2;  // an escaped character, which cannot end the string
            continue;
          }
        } else if (ahead(i, kMultiBasicQuotes)) {
          close('"');
          i += 3;
          continue;
        }
        break;
      case In::kMultiLiteral:
        if (ahead(i, kMultiLiteralQuotes)) {
          close('\'');
          i += 3;
          continue;
        }
        break;
    }
    ++i;
  }
  return std::nullopt;
}

std::string_view typeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

util::Error typeError(const toml::node& node, std::string_view key, std::string_view want) {
  return util::Errorf(
      "toml: line {} (last key {}): incompatible types: TOML value has type {}; destination has type {}",
      node.source().begin.line, util::Quote(key), typeName(node.type()), want);
}

}  // namespace

std::string EncodeItemMarker(const models::ItemMetadata& metadata) {
  std::string out;
  for (const auto& [key, field] : kTextKeys) {
    out += key;
    out += " = ";
    appendQuoted(out, metadata.*field);
    out += '\n';
  }
  out += "\n[file_durations]\n";
  for (const auto& [file, seconds] : metadata.FileDurations) {
    // A name that is not UTF-8 cannot be written as it is, and two such
    // names written with U+FFFD could become one key twice, which breaks
    // the whole file. It stays out; its duration is probed again.
    if (!isUTF8(file)) continue;
    out += "  ";
    appendQuoted(out, file);
    out += fmt::format(" = {}\n", seconds);
  }
  return out;
}

DecodedMarker DecodeItemMarker(std::string_view text) {
  DecodedMarker result;
  if (auto err = checkBeyondASCII(text)) {
    result.error = std::move(err);
    return result;
  }
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& err) {
    result.error = util::Errorf("toml: line {}, column {}: {}", err.source().begin.line, err.source().begin.column,
                                err.description());
    return result;
  } catch (const std::exception& err) {
    result.error = util::Errorf("toml: {}", err.what());
    return result;
  }

  models::ItemMetadata& md = result.metadata;
  for (const auto& [key, field] : kTextKeys) {
    const toml::node* node = table.get(key);
    if (node == nullptr) continue;
    const auto* value = node->as_string();
    if (value == nullptr) {
      result.error = typeError(*node, key, "string");
      return result;
    }
    md.*field = value->get();
  }
  const toml::node* durations = table.get(kDurationsKey);
  if (durations == nullptr) return result;
  const toml::table* entries = durations->as_table();
  if (entries == nullptr) {
    result.error = typeError(*durations, kDurationsKey, "map[string]int64");
    return result;
  }
  for (const auto& [file, node] : *entries) {
    const auto* value = node.as_integer();
    if (value == nullptr) {
      result.error = typeError(node, file.str(), "int64");
      return result;
    }
    md.FileDurations.emplace(std::string(file.str()), value->get());
  }
  return result;
}

}  // namespace framestash::service
