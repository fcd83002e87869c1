#include "handler/internal/template_lexer.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace framestash::handler::internal {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

class Lexer {
 public:
  Lexer(std::string_view file, std::string_view text) : file_(file), text_(text) {}

  // Worked case: in "a {{- .X -}} b", the literal before the action is trimmed to "a" and the
  // action token is ".X". trim_next then turns the following " b" into "b".
  util::Status Run(std::vector<Token>& tokens) {
    std::size_t pos = 0;
    bool trim_next = false;  // the previous action ended with " -}}"
    while (pos < text_.size()) {
      const std::size_t open = text_.find("{{", pos);
      std::string_view literal =
          text_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (trim_next) literal = trimLeft(literal);
      if (open == std::string_view::npos) {
        addText(tokens, literal);
        break;
      }
      std::size_t inside = open + 2;
      // The dash counts as a trim marker only when white space follows it. So "{{-3}}" keeps its
      // literal text and passes "-3" on as the action.
      if (inside + 1 < text_.size() && text_[inside] == '-' && isSpace(text_[inside + 1])) {
        literal = trimRight(literal);
        inside += 2;
      }
      addText(tokens, literal);
      const int line = lineAt(open);
      std::size_t close = 0;
      // A comment must fill the whole action. It yields no token, so the parser later merges the
      // texts on either side of it.
      if (text_.substr(inside).starts_with("/*")) {
        const std::size_t end = text_.find("*/", inside + 2);
        if (end == std::string_view::npos) return util::Errorf("{}:{}: unclosed comment", file_, line);
        close = end + 2;
        // Skipping " -" leaves close at "}}" with '-' and a space just before it, so the trim
        // check below also works for comments.
        if (text_.substr(close).starts_with(" -}}")) close += 2;
        if (!text_.substr(close).starts_with("}}")) {
          return util::Errorf("{}:{}: comment ends without closing delimiter", file_, line);
        }
      } else {
        auto found = findClose(inside);
        if (!found) return util::Errorf("{}:{}: unclosed action", file_, line);
        close = *found;
        std::size_t end = close;
        if (end >= inside + 2 && text_[end - 1] == '-' && isSpace(text_[end - 2])) end -= 2;
        tokens.push_back({Token::Kind::kAction, text_.substr(inside, end - inside), line});
      }
      trim_next = close >= 2 && text_[close - 1] == '-' && isSpace(text_[close - 2]);
      pos = close + 2;
    }
    return util::Ok();
  }

 private:
  void addText(std::vector<Token>& tokens, std::string_view literal) {
    if (literal.empty()) return;
    // The line comes from the literal's offset in the file. A trimmed literal starts later than
    // its raw start, but still before the action that follows it, so positions stay in increasing
    // order.
    tokens.push_back({Token::Kind::kText, literal, lineAt(static_cast<std::size_t>(literal.data() - text_.data()))});
  }

  // The position of the "}}" that closes an action whose inside starts at
  // `from`; a "}}" inside a string literal does not count.
  std::optional<std::size_t> findClose(std::size_t from) const {
    bool in_string = false;
    for (std::size_t i = from; i < text_.size(); ++i) {
      const char c = text_[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"' || c == '\n') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '}' && i + 1 < text_.size() && text_[i + 1] == '}') {
        return i;
      }
    }
    return std::nullopt;
  }

  // Positions are asked for in increasing order.
  int lineAt(std::size_t pos) {
    // Counts newlines only between the last position asked for and `pos`, so the whole file is
    // scanned once overall.
    for (; counted_ < pos; ++counted_) {
      if (text_[counted_] == '\n') ++line_;
    }
    return line_;
  }

  std::string_view file_;
  std::string_view text_;
  std::size_t counted_ = 0;
  int line_ = 1;
};

// Reads ".A.B" at `s[i]`, which is a '.'; an empty chain for a lone dot.
std::optional<std::vector<std::string>> readFields(std::string_view s, std::size_t& i) {
  // Example: ".A.B" gives {"A", "B"} and leaves `i` after B. A "." followed by a space, ')' or the
  // end gives an empty chain. ".." and ".A." are errors.
  std::vector<std::string> fields;
  while (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && isIdentChar(s[j])) ++j;
    if (j == i + 1) {
      if (fields.empty() && (j == s.size() || isSpace(s[j]) || s[j] == ')')) {
        i = j;
        return fields;  // "." alone
      }
      return std::nullopt;
    }
    fields.emplace_back(s.substr(i + 1, j - i - 1));
    i = j;
  }
  return fields;
}

}  // namespace

util::Result<std::vector<Item>> SplitAction(std::string_view s) {
  std::vector<Item> items;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const std::size_t start = i;
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '(' || c == ')') {
      items.push_back({c == '(' ? Item::Kind::kOpen : Item::Kind::kClose, s.substr(i, 1), {}, {}});
      ++i;
    } else if (c == '.') {
      auto fields = readFields(s, i);
      if (!fields) return util::Errorf("bad field name in \"{}\"", s.substr(start));
      items.push_back({Item::Kind::kDot, s.substr(start, i - start), std::move(*fields), {}});
    } else if (c == '$') {
      ++i;
      // Only $ alone and $ followed by a field chain are read; "$x" is refused.
      if (i < s.size() && isIdentChar(s[i])) return util::Error("variables other than $ are not supported");
      std::vector<std::string> fields;
      if (i < s.size() && s[i] == '.') {
        auto read = readFields(s, i);
        // A lone "$." yields an empty chain here and is refused, unlike a lone ".".
        if (!read || read->empty()) return util::Errorf("bad field name in \"{}\"", s.substr(start));
        fields = std::move(*read);
      }
      items.push_back({Item::Kind::kRoot, s.substr(start, i - start), std::move(fields), {}});
    } else if (c == '"') {
      std::string text;
      for (++i;; ++i) {
        if (i >= s.size() || s[i] == '\n') return util::Error("unterminated string literal");
        if (s[i] == '"') break;
        if (s[i] != '\\') {
          text += s[i];
          continue;
        }
        // The accepted escapes are \", \\, \n and \t. A backslash at the very end leaves the
        // literal unterminated.
        if (++i >= s.size()) return util::Error("unterminated string literal");
        switch (s[i]) {
          case '"':
          case '\\':
            text += s[i];
            break;
          case 'n':
            text += '\n';
            break;
          case 't':
            text += '\t';
            break;
          default:
            return util::Errorf("unknown escape \\{} in string literal", s[i]);
        }
      }
      ++i;
      items.push_back({Item::Kind::kLiteral, s.substr(start, i - start), {}, Value(std::move(text))});
    } else if ((c >= '0' && c <= '9') ||
               ((c == '-' || c == '+') && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
      ++i;
      // A number runs over letters, digits and dots, and over a sign that directly follows e or E.
      // So "1e-3" stays one item, while "1-3" stops at the '-' and then fails the check below.
      while (i < s.size() && (isIdentChar(s[i]) || s[i] == '.' ||
                              ((s[i] == '-' || s[i] == '+') && (s[i - 1] == 'e' || s[i - 1] == 'E')))) {
        ++i;
      }
      std::string_view number = s.substr(start, i - start);
      // std::from_chars accepts a leading '-' but not '+', so the '+' is dropped before parsing.
      if (number.front() == '+') number.remove_prefix(1);
      const char* end = number.data() + number.size();
      std::int64_t n = 0;
      double d = 0;
      // Integers are tried first. "7" becomes an int64 Value, and "2.5" or "1e3" becomes a double.
      // A number too large for int64 fails the first parse and falls through to double.
      if (auto r = std::from_chars(number.data(), end, n); r.ec == std::errc() && r.ptr == end) {
        items.push_back({Item::Kind::kLiteral, s.substr(start, i - start), {}, Value(n)});
      } else if (auto rd = std::from_chars(number.data(), end, d); rd.ec == std::errc() && rd.ptr == end) {
        items.push_back({Item::Kind::kLiteral, s.substr(start, i - start), {}, Value(d)});
      } else {
        return util::Errorf("bad number {}", s.substr(start, i - start));
      }
    } else if (isIdentStart(c)) {
      while (i < s.size() && isIdentChar(s[i])) ++i;
      const std::string_view word = s.substr(start, i - start);
      if (word == "true" || word == "false") {
        items.push_back({Item::Kind::kLiteral, word, {}, Value(word == "true")});
      } else {
        items.push_back({Item::Kind::kIdent, word, {}, {}});
      }
    } else if (c == '|') {
      return util::Error("pipelines with | are not supported; call the function with its arguments");
    } else {
      return util::Errorf("unexpected \"{}\"", c);
    }
    // Each item must be followed by white space, ')' or the end, so ".A(" is refused. Only after
    // '(' may the next item follow directly.
    if (i < s.size() && !isSpace(s[i]) && s[i] != ')' && items.back().kind != Item::Kind::kOpen) {
      return util::Errorf("unexpected \"{}\" after {}", s[i], s.substr(start, i - start));
    }
  }
  return items;
}

util::Status LexTemplate(std::string_view file, std::string_view text, std::vector<Token>& tokens) {
  return Lexer(file, text).Run(tokens);
}

}  // namespace framestash::handler::internal
