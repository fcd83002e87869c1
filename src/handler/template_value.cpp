/*
 * Implements the out-of-line members of Value: text access across the three text kinds, map lookup
 * and copy-with-insert, truthiness, kind names and equality.
 */
#include "handler/template_value.h"

namespace framestash::handler {

std::string_view Value::AsText() const {
  switch (kind()) {
    case Kind::kTrustedHtml:
      // Both trusted kinds give their raw text. Any other kind reaches std::get<std::string>,
      // which throws bad_variant_access on a non-text.
      return std::get<TrustedHtml>(v_).text;
    case Kind::kTrustedQuery:
      return std::get<TrustedQuery>(v_).text;
    default:
      return std::get<std::string>(v_);
  }
}

const Value* Value::Find(std::string_view key) const {
  const Map& map = AsMap();
  // The transparent std::less<> comparator lets a string_view key be found without building a
  // std::string.
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

Value Value::With(std::string key, Value value) const {
  // The shared map is const, so this copies it whole; the original Value is unchanged.
  Map map = AsMap();
  map.insert_or_assign(std::move(key), std::move(value));
  return Value(std::move(map));
}

bool Value::Truthy() const {
  switch (kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return AsBool();
    case Kind::kInt:
      return AsInt() != 0;
    case Kind::kDouble:
      return AsDouble() != 0.0;
    case Kind::kString:
    case Kind::kTrustedHtml:
    case Kind::kTrustedQuery:
      return !AsText().empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().empty();
  }
  return false;
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "double";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kTrustedHtml:
      return "TrustedHtml";
    case Kind::kTrustedQuery:
      return "TrustedQuery";
  }
  return "?";
}

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::kList:
      // Lists and maps compare by content, not by the shared pointer in the variant. Two
      // separately built empty lists are therefore equal.
      return AsList() == other.AsList();
    case Kind::kMap:
      return AsMap() == other.AsMap();
    default:
      return v_ == other.v_;
  }
}

}  // namespace framestash::handler
