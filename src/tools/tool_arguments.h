// The arguments of one operator tool call: unwrapping what a model sent into one JSON object, and
// checking that object against the tool's fixed argument shape. Checking never changes the call;
// it accepts it or names the first problem in one sentence.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::tools {

enum class ArgumentKind { string, number, integer, boolean, array, object };

// "string", "number", ...: the words the error sentences use.
std::string_view argument_kind_word(ArgumentKind kind);

// The inner argument object of a value: a JSON text is parsed (and repaired when it is nearly
// JSON); an object with a `raw_arguments` text has that text parsed; an object that only wraps
// the arguments under `args` or `arguments` is unwrapped, any depth. Nothing when no unwrapping
// applies (the caller keeps the value as it came). An object whose other keys are arguments of
// their own (an outside tool's `server_name` beside its `arguments`) is not a wrapper.
std::optional<nlohmann::json> unwrap_tool_arguments(const nlohmann::json& value);
// The text branch of unwrap_tool_arguments.
std::optional<nlohmann::json> parse_tool_arguments_text(std::string_view text);

// The kind the tool's shape gives `key`; nothing when the key is not listed. Tools without a
// fixed shape take the parameters their catalogue definition documents.
std::optional<ArgumentKind> tool_argument_kind(std::string_view tool, std::string_view key);

// Nothing when the call fits its tool's shape, else the first problem as one sentence.
std::optional<std::string> validate_tool_args(std::string_view name, const nlohmann::json& args);

// The problem of a `path` argument a model wrote (blank, or a placeholder name), or nothing.
std::optional<std::string> path_argument_problem(std::string_view path);

}  // namespace sivo::tools
