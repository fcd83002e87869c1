// Parses template files into the templates they define, giving every
// insertion the escaper of its place in the HTML (see html_context.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "handler/internal/template_ast.h"
#include "util/error.h"

namespace framestash::handler::internal {

using FunctionTable = std::map<std::string, std::shared_ptr<const TemplateFunction>, std::less<>>;
using TemplateMap = std::map<std::string, Template, std::less<>>;

// True for the names of built-in functions, keywords and the literals true
// and false, which registered functions may not take.
bool IsReservedName(std::string_view name);

// Parses the define blocks of one file into `templates`. Template calls are
// left unresolved (target null). Errors read "<file>:<line>: <what>", with
// `template "<name>": ` after the line inside a define block.
util::Status ParseTemplateFile(std::string_view file, std::string_view text, const FunctionTable& functions,
                               TemplateMap& templates);

}  // namespace framestash::handler::internal
