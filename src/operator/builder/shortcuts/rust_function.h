// The route that adds a small private Rust function and its unit test to a named file by text
// editing: the function from the backquoted signature and one of two body shapes (a returned
// string, a clamp), the test from the request's own check. The edited crate must then pass cargo
// check in the shell sandbox; when it does not (or cannot be checked) the file is put back as it
// was and the run ends with the error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/builder/shortcuts/shortcut_kit.h"

namespace sivo::operator_::shortcuts {

inline constexpr std::string_view kRustPrivateFnRoute = "shortcut_rust_private_fn_test";

// A double-quoted Rust string literal of the text (tab, line feed, carriage return, quote and
// backslash escaped).
std::string quote_string_literal(std::string_view text);

struct RustFunctionPlan {
  std::string name;
  std::string function;  // "{signature} {\n{body}\n}\n\n"
  std::string test;      // one #[test] function, indented for a tests module
};
// The plan of the request: none without a usable signature, name or body shape.
std::optional<RustFunctionPlan> plan_rust_function(std::string_view core);
// The file with the function (unless one of that name is there) and the test (unless it is there)
// inserted.
std::string insert_rust_function(std::string file, const RustFunctionPlan& plan);

bool rust_private_fn_trigger(const ShortcutRequest& r);
boost::asio::awaitable<std::optional<OperatorResult>> run_rust_private_fn(ShortcutScope scope);

}  // namespace sivo::operator_::shortcuts
