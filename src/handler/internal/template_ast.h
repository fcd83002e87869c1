// The parsed form of templates: what the parser builds and the executor
// walks. Immutable after parsing.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "handler/html_template.h"
#include "handler/internal/html_context.h"
#include "handler/template_value.h"

namespace framestash::handler::internal {

enum class Builtin { kNone, kEq, kNe, kLt, kLe, kGt, kGe, kNot, kAnd, kOr, kLen };

// An operand or a function call.
struct Expr {
  enum class Kind {
    kLiteral,  // `literal`
    kDot,      // . or .A.B: `fields` read from dot
    kRoot,     // $ or $.A.B: `fields` read from the template's data
    kCall,     // `name` applied to `args`
  };
  Kind kind = Kind::kLiteral;
  Value literal;
  std::vector<std::string> fields;
  std::string name;                                  // function name
  Builtin builtin = Builtin::kNone;                  // when the function is built in
  std::shared_ptr<const TemplateFunction> function;  // otherwise
  std::vector<Expr> args;
};

struct Node;
using NodeList = std::vector<Node>;
struct Template;

struct TextNode {
  std::string text;
};

struct InsertNode {
  Expr expr;
  Escaper escaper;
};

struct IfNode {
  struct Branch {
    Expr condition;
    NodeList body;
    int line = 0;  // of the condition
  };
  std::vector<Branch> branches;  // {{if}}, then each {{else if}}
  NodeList otherwise;
};

// {{range}} and {{with}}.
struct RangeNode {
  Expr expr;
  NodeList body;
  NodeList otherwise;
};
struct WithNode {
  Expr expr;
  NodeList body;
  NodeList otherwise;
};

struct TemplateCallNode {
  std::string name;
  const Template* target = nullptr;  // resolved once every file is parsed
  bool has_data = false;
  Expr data;
};

struct Node {
  int line = 0;
  std::variant<TextNode, InsertNode, IfNode, RangeNode, WithNode, TemplateCallNode> v;
};

struct Template {
  std::string name;
  std::string file;
  int line = 0;  // of its {{define}}
  NodeList body;
};

}  // namespace framestash::handler::internal
