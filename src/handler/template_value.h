// The data that page templates read.
//
// A Value is null, a bool, a 64-bit integer, a double, a text, a list, a map
// with text keys, or one of the two trusted texts below. Page code does not
// build Values by hand: it writes plain view records and lists their fields
// once, and ToValue turns them (and the standard types they hold) into a
// Value:
//
//   struct Flash {
//     std::string Kind;
//     std::string Message;
//     void Describe(FieldWriter& w) const { w("Kind", Kind); w("Message", Message); }
//   };
//
// A type that cannot carry a member (a record of another module) is described
// by a free function found by argument-dependent lookup, for instance in this
// namespace: `void Describe(FieldWriter& w, const models::Preset& p)`.
//
// ToValue knows: Value itself; bool; every integer type (unsigned values above
// the int64 range saturate); float and double; std::string, std::string_view
// and const char*; TrustedHtml and TrustedQuery; std::vector<T>;
// std::optional<T> (nullopt becomes null); std::map<std::string, T>; and
// described records, which become maps from field name to value.
//
// Values are immutable once built; lists and maps are shared between copies,
// so copying is cheap and a Value may be read from several threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace framestash::handler {

// Markup that the program itself produced and vouches for, such as a page
// body rendered by another template. Inserted raw in HTML text; in any other
// place it is escaped like plain text. Making one is the only way to skip
// HTML escaping, so write it where the trust is decided.
struct TrustedHtml {
  explicit TrustedHtml(std::string html) : text(std::move(html)) {}
  std::string text;
  bool operator==(const TrustedHtml&) const = default;
};

// A text that is already encoded as a URL query fragment ("a=1&b=x%20y&").
// Inserted without percent-escaping in the query part of a URL attribute
// (still escaped for the attribute); elsewhere escaped like plain text.
struct TrustedQuery {
  explicit TrustedQuery(std::string query) : text(std::move(query)) {}
  std::string text;
  bool operator==(const TrustedQuery&) const = default;
};

namespace internal {

// The integer types that a Value holds as int64: all but bool and char.
template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

}  // namespace internal

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kList, kMap, kTrustedHtml, kTrustedQuery };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design, as are the conversions below
  // A template, so that pointers and other types that convert to bool do
  // not silently become booleans.
  template <std::same_as<bool> T>
  Value(T b) : v_(b) {}  // NOLINT
  template <internal::Integer T>
  Value(T n) : v_(toInt64(n)) {}                     // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}     // NOLINT
  Value(char) = delete;                              // a character is neither a number nor a text here
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) {                             // NOLINT; a null pointer gives null
    if (s != nullptr) v_ = std::string(s);
  }
  Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}  // NOLINT
  Value(Map map) : v_(std::make_shared<const Map>(std::move(map))) {}      // NOLINT
  Value(TrustedHtml html) : v_(std::move(html)) {}                         // NOLINT
  Value(TrustedQuery query) : v_(std::move(query)) {}                      // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // Preconditions: the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const List& AsList() const { return *std::get<ListPtr>(v_); }
  const Map& AsMap() const { return *std::get<MapPtr>(v_); }

  // The text of a string or of either trusted kind. Precondition: one of them.
  std::string_view AsText() const;

  // The value stored under `key` of a map, or nullptr when there is none.
  // Precondition: a map.
  const Value* Find(std::string_view key) const;

  // A copy of this map with `key` set to `value`: the layout's record is the
  // page's record plus its rendered body. Precondition: a map.
  Value With(std::string key, Value value) const;

  // False for null, false, 0, 0.0, empty texts, lists and maps.
  bool Truthy() const;

  // "null", "bool", "int", "double", "string", "list", "map", "TrustedHtml"
  // or "TrustedQuery": for error messages.
  std::string_view KindName() const;

  bool operator==(const Value& other) const;

 private:
  using ListPtr = std::shared_ptr<const List>;
  using MapPtr = std::shared_ptr<const Map>;

  template <typename T>
  static std::int64_t toInt64(T n) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return n > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n);
    } else {
      return static_cast<std::int64_t>(n);
    }
  }

  // The order of the alternatives follows Kind.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, ListPtr, MapPtr, TrustedHtml, TrustedQuery> v_;
};

template <typename T>
Value ToValue(const T& value);

// Receives the fields of a described record: w("Title", Title).
class FieldWriter {
 public:
  explicit FieldWriter(Value::Map& fields) : fields_(fields) {}

  template <typename T>
  void operator()(std::string_view name, const T& value) {
    fields_.insert_or_assign(std::string(name), ToValue(value));
  }

 private:
  Value::Map& fields_;
};

namespace internal {

template <typename T>
concept DescribedByMember = requires(const T& record, FieldWriter& w) {
  record.Describe(w);
};

template <typename T>
concept DescribedByFunction = requires(const T& record, FieldWriter& w) {
  Describe(w, record);
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsTextMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

}  // namespace internal

template <typename T>
Value ToValue(const T& value) {
  if constexpr (std::is_constructible_v<Value, const T&>) {
    return Value(value);
  } else if constexpr (internal::IsVector<T>::value) {
    Value::List list;
    list.reserve(value.size());
    // Through value_type, so that std::vector<bool>'s proxies read as bool.
    for (const typename T::value_type& element : value) list.push_back(ToValue(element));
    return Value(std::move(list));
  } else if constexpr (internal::IsOptional<T>::value) {
    return value.has_value() ? ToValue(*value) : Value();
  } else if constexpr (internal::IsTextMap<T>::value) {
    Value::Map map;
    for (const auto& [key, element] : value) map.emplace(key, ToValue(element));
    return Value(std::move(map));
  } else if constexpr (internal::DescribedByMember<T>) {
    Value::Map fields;
    FieldWriter writer(fields);
    value.Describe(writer);
    return Value(std::move(fields));
  } else if constexpr (internal::DescribedByFunction<T>) {
    Value::Map fields;
    FieldWriter writer(fields);
    Describe(writer, value);
    return Value(std::move(fields));
  } else {
    static_assert(sizeof(T) == 0,
                  "no conversion to a template Value: give the type a Describe(FieldWriter&) const member");
  }
}

}  // namespace framestash::handler
