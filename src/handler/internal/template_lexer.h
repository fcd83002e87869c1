// Splits template text into the pieces the parser reads: a file into
// literal text and actions, with trim markers applied and comments dropped,
// and the inside of an action into items. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "handler/template_value.h"
#include "util/error.h"

namespace framestash::handler::internal {

struct Token {
  enum class Kind { kText, kAction };
  Kind kind;
  std::string_view text;  // the literal text, or the inside of the action without delimiters and trim markers
  int line;
};

// Appends the tokens of one file; their texts point into `text`. Errors
// read "<file>:<line>: unclosed action" and the like.
util::Status LexTemplate(std::string_view file, std::string_view text, std::vector<Token>& tokens);

struct Item {
  enum class Kind { kIdent, kDot, kRoot, kLiteral, kOpen, kClose };
  Kind kind;
  std::string_view text;            // as written
  std::vector<std::string> fields;  // kDot, kRoot: the chain of field names, empty for . and $
  Value literal;                    // kLiteral
};

// The items of an action's inside: identifiers, . and $ with their fields,
// literals and parentheses. Errors say what is wrong, without a place.
util::Result<std::vector<Item>> SplitAction(std::string_view action);

}  // namespace framestash::handler::internal
