#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "service/internal/info_fields.h"
#include "util/fd.h"

namespace framestash::service::internal {
namespace {

// Documents up to this size go through a parser and buffer kept per thread;
// larger ones get their own, freed afterwards, so a single huge file does
// not pin its memory for the life of the thread.
constexpr std::size_t kReusedCapacity = std::size_t{4} << 20;

util::Error jsonError(simdjson::error_code code) {
  return util::Errorf("invalid JSON: {}", simdjson::error_message(code));
}

// The kind of a member's value, as far as the fields care.
enum class Kind { kNull, kText, kNumber, kOther };

// The text field for `key` and its bit in InfoFields::notText; null for the
// other keys.
std::string* textField(InfoFields& info, std::string_view key, unsigned* bit) {
  struct Entry {
    std::string_view key;
    std::string InfoFields::*field;
    unsigned bit;
  };
  static constexpr Entry kEntries[] = {
      {"title", &InfoFields::Title, kInfoTitle}, {"webpage_url", &InfoFields::WebpageURL, kInfoWebpageURL},
      {"url", &InfoFields::URL, kInfoURL},       {"description", &InfoFields::Description, kInfoDescription},
      {"id", &InfoFields::ID, kInfoID},          {"_type", &InfoFields::Type, kInfoType},
  };
  for (const Entry& e : kEntries) {
    if (e.key == key) {
      *bit = e.bit;
      return &(info.*e.field);
    }
  }
  return nullptr;
}

// Sets the field of `key` from its value. Every path calls this for every
// member in document order, so a later duplicate of a key replaces all of
// what the earlier one set.
void assignMember(InfoFields& info, std::string_view key, Kind kind, std::string_view text, double number) {
  if (key == "duration") {
    if (kind == Kind::kNumber) {
      info.Duration = number;
    } else if (kind == Kind::kText) {
      info.Duration = std::string(text);
    } else {
      info.Duration = std::monostate{};
    }
    return;
  }
  unsigned bit = 0;
  std::string* field = textField(info, key, &bit);
  if (field == nullptr) return;
  field->assign(kind == Kind::kText ? text : std::string_view());
  if (kind == Kind::kText || kind == Kind::kNull) {
    info.notText &= ~bit;
  } else {
    info.notText |= bit;
  }
}

// Collects the fields from the parse events of a whole document, with the
// same rules as the simdjson path below: only members of the top-level
// object count, and a later duplicate of a key replaces the earlier value.
// The parser behind it validates everything and nests without recursion.
class FieldsSax {
 public:
  using Json = nlohmann::json;

  explicit FieldsSax(InfoFields& info) : info_(info) {}

  bool null() { return value(Kind::kNull); }
  bool boolean(bool) { return value(Kind::kOther); }
  bool number_integer(Json::number_integer_t n) { return value(Kind::kNumber, {}, static_cast<double>(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return value(Kind::kNumber, {}, static_cast<double>(n)); }
  // Numbers too large for a double are refused, as every decoder into
  // doubles does.
  bool number_float(Json::number_float_t n, const Json::string_t&) {
    return std::isfinite(n) && value(Kind::kNumber, {}, n);
  }
  bool string(Json::string_t& text) { return value(Kind::kText, text); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return depth_ > 0 && open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    if (depth_ == 1) member_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& err) {
    error_ = err.what();
    return false;
  }

  // Why the parse stopped: the parser's own message, or empty when the
  // document is not an object.
  const std::string& error() const { return error_; }

 private:
  // A value directly under the top-level object is assigned to its member;
  // a scalar outside any object means the document is not an object.
  bool value(Kind kind, std::string_view text = {}, double number = 0) {
    if (depth_ == 0) return false;
    if (depth_ == 1) assignMember(info_, member_, kind, text, number);
    return true;
  }

  bool open() {
    if (depth_ == 1) assignMember(info_, member_, Kind::kOther, {}, 0);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  InfoFields& info_;
  std::size_t depth_ = 0;
  std::string member_;
  std::string error_;
};

util::Result<InfoFields> decodeUnbounded(const char* data, std::size_t size) {
  // nlohmann-json takes a NUL byte for the end of the input and skips a
  // leading byte order mark. Neither is JSON, and simdjson refuses both:
  // so must this path, or the two would read "{...}\0garbage" differently.
  if (std::memchr(data, '\0', size) != nullptr) return util::Error("invalid JSON: a NUL byte");
  if (std::string_view(data, size).starts_with("\xEF\xBB\xBF")) return util::Error("invalid JSON: a byte order mark");
  InfoFields info;
  FieldsSax sax(info);
  try {
    if (!nlohmann::json::sax_parse(data, data + size, &sax)) {
      if (sax.error().empty()) return util::Error("invalid JSON: not a JSON object");
      return util::Errorf("invalid JSON: {}", sax.error());
    }
  } catch (const std::exception& err) {
    return util::Errorf("invalid JSON: {}", err.what());
  }
  return info;
}

// `data` must be followed by simdjson's padding.
util::Result<InfoFields> decodeFast(simdjson::dom::parser& parser, const char* data, std::size_t size) {
  InfoFields info;
  simdjson::dom::element doc;
  if (auto err = parser.parse(data, size, false).get(doc)) {
    // simdjson holds integers in 64 bits and nests 1024 deep at most; JSON
    // itself limits neither. Only such a document takes the slower parser.
    if (err == simdjson::NUMBER_ERROR || err == simdjson::DEPTH_ERROR) {
      if (auto fields = decodeUnbounded(data, size); fields.ok()) return fields;
    }
    return jsonError(err);
  }
  simdjson::dom::object object;
  if (auto err = doc.get_object().get(object)) return jsonError(err);
  // In document order, so that a later duplicate of a key replaces the
  // earlier value, as with any decoder that fills a map.
  for (const auto field : object) {
    const simdjson::dom::element value = field.value;
    std::string_view text;
    double number = 0;
    if (value.is_null()) {
      assignMember(info, field.key, Kind::kNull, {}, 0);
    } else if (value.get_string().get(text) == simdjson::SUCCESS) {
      assignMember(info, field.key, Kind::kText, text, 0);
    } else if (value.get_double().get(number) == simdjson::SUCCESS) {
      assignMember(info, field.key, Kind::kNumber, {}, number);
    } else {
      assignMember(info, field.key, Kind::kOther, {}, 0);
    }
  }
  return info;
}

}  // namespace

util::Result<InfoFields> DecodeInfoFields(std::string_view json, InfoDecoder decoder) {
  if (decoder == InfoDecoder::kLean) return decodeUnbounded(json.data(), json.size());
  simdjson::padded_string padded(json);
  simdjson::dom::parser parser;
  return decodeFast(parser, padded.data(), padded.size());
}

namespace {

std::string identityOf(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

}  // namespace

std::string infoFileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return identityOf(st);
}

InfoRead ReadInfoFields(const std::string& path, InfoDecoder decoder) {
  InfoRead result;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return result;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return result;
  // Kept only when the file is still the same after reading.
  std::string identity = identityOf(st);
  if (st.st_size > kMaxInfoJSONSize) {
    result.malformed = util::Errorf("file is {} bytes, more than the {} read", st.st_size, kMaxInfoJSONSize);
    result.identity = std::move(identity);
    return result;
  }
  const auto size = static_cast<std::size_t>(st.st_size);

  thread_local simdjson::dom::parser reused_parser;
  thread_local std::vector<char> reused_buffer;
  std::unique_ptr<simdjson::dom::parser> own_parser;
  std::vector<char> own_buffer;
  const bool reuse = size <= kReusedCapacity;
  std::vector<char>& buffer = reuse ? reused_buffer : own_buffer;
  if (buffer.size() < size + simdjson::SIMDJSON_PADDING) buffer.resize(size + simdjson::SIMDJSON_PADDING);

  // The file is read through its descriptor, so a concurrent atomic
  // replacement cannot change its length under us; a short read only means
  // it was truncated in place, and the text is decoded as far as it goes.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd.get(), buffer.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return result;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  simdjson::dom::parser* parser = &reused_parser;
  if (!reuse && decoder == InfoDecoder::kFast) {
    own_parser = std::make_unique<simdjson::dom::parser>();
    parser = own_parser.get();
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) == 0 && identityOf(after) == identity) result.identity = std::move(identity);
  auto decoded =
      decoder == InfoDecoder::kLean ? decodeUnbounded(buffer.data(), got) : decodeFast(*parser, buffer.data(), got);
  if (!decoded.ok()) {
    result.malformed = decoded.error();
    return result;
  }
  result.fields = std::move(*decoded);
  return result;
}

std::optional<std::int64_t> infoDuration(const InfoFields& info) {
  double seconds = 0;
  if (const auto* number = std::get_if<double>(&info.Duration)) {
    seconds = *number;
  } else if (const auto* text = std::get_if<std::string>(&info.Duration)) {
    const char* first = text->data();
    const char* last = first + text->size();
    // A decimal number may carry a leading "+", which from_chars refuses;
    // only one sign is allowed.
    if (first != last && *first == '+') {
      ++first;
      if (first != last && (*first == '+' || *first == '-')) return std::nullopt;
    }
    const auto [ptr, ec] = std::from_chars(first, last, seconds);
    if (ec != std::errc() || ptr != last) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Anything that does not fit an integer (infinities, NaN, 1e300) has no
  // meaningful duration; converting it would be undefined.
  const double rounded = std::trunc(seconds + 0.5);
  if (!std::isfinite(rounded) || rounded >= 9.2e18 || rounded <= -9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace framestash::service::internal
