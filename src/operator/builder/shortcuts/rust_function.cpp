#include "operator/builder/shortcuts/rust_function.h"

#include <filesystem>

#include "core/code_literal.h"
#include "core/text.h"
#include "operator/builder/shortcuts/source_checks.h"
#include "operator/text/path_forms.h"
#include "operator/text/reply_shapes.h"
#include "core/text_scan.h"

namespace sivo::operator_::shortcuts {

namespace fs = std::filesystem;

namespace {

using sivo::text::contains;

std::optional<std::string> backquoted_signature(std::string_view core) {
  size_t pos = 0;
  bool inside = false;
  while (pos <= core.size()) {
    const size_t next = core.find('`', pos);
    const std::string_view piece =
        core.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (inside) {
      const std::string_view trimmed = text::trim(piece);
      if (trimmed.starts_with("fn ") && contains(trimmed, "("))
        return std::string(text::trim(trimmed.substr(0, trimmed.find(';'))));
    }
    if (next == std::string_view::npos) break;
    inside = !inside;
    pos = next + 1;
  }
  return std::nullopt;
}

bool is_rust_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

std::string rust_test(std::string_view core, std::string_view signature, const std::string& name) {
  const std::string lower = text::ascii_lower(core);
  if (contains(lower, "contains"))
    if (std::optional<std::string> part = quoted_text_after_marker(core, "contains"))
      return "    #[test]\n    fn test_" + name + "_contains_expected_text() {\n        assert!(" + name +
             "().contains(" + quote_string_literal(*part) + "));\n    }\n";
  const size_t assert_at = lower.find("assert");
  const std::string_view scope = assert_at == std::string::npos ? core : core.substr(assert_at);
  const std::string call_open = name + "(";
  if (const size_t call = scope.find(call_open); call != std::string_view::npos) {
    const size_t close = scope.find(')', call);
    const size_t eq = close == std::string_view::npos ? close : scope.find("==", close);
    if (eq != std::string_view::npos) {
      std::string_view value = text::trim(scope.substr(eq + 2));
      while (!value.empty() && std::string_view(",.;").find(value.back()) != std::string_view::npos)
        value.remove_suffix(1);
      value = value.substr(0, value.find_first_of(" \t\r\n"));
      while (!value.empty() && std::string_view(",.;").find(value.back()) != std::string_view::npos)
        value.remove_suffix(1);
      if (!value.empty())
        return "    #[test]\n    fn test_" + name + "_expected_value() {\n        assert_eq!(" +
               std::string(scope.substr(call, close - call + 1)) + ", " + std::string(value) + ");\n    }\n";
    }
  }
  if (contains(signature, "-> u32") && contains(lower, "clamp"))
    return "    #[test]\n    fn test_" + name + "_mid_range() {\n        assert_eq!(" + name +
           "(5, 1, 10), 5);\n    }\n";
  return "    #[test]\n    fn test_" + name + "_is_callable() {\n        let _ = " + name + "();\n    }\n";
}

// The test's "fn test_..." line, trimmed: a file that already holds it already has the test.
std::string test_line(std::string_view test) {
  for (std::string_view line : text::split_lines(test))
    if (text::trim(line).starts_with("fn test_")) return std::string(text::trim(line));
  return {};
}

}  // namespace

std::string quote_string_literal(std::string_view text) { return text::code_string_literal(text); }

std::optional<RustFunctionPlan> plan_rust_function(std::string_view core) {
  const std::optional<std::string> signature = backquoted_signature(core);
  if (!signature) return std::nullopt;
  const size_t open = signature->find('(');
  const std::string name(text::trim(std::string_view(*signature).substr(3, open - 3)));
  if (!is_rust_name(name)) return std::nullopt;
  std::string body;
  if (contains(*signature, "-> String")) {
    std::optional<std::string> value = quoted_text_after_marker(core, "returns");
    if (!value) value = quoted_text_after_marker(core, "return");
    if (!value) return std::nullopt;
    body = "    " + quote_string_literal(*value) + ".to_string()";
  } else if (contains(*signature, "-> u32") && contains(*signature, "val") && contains(*signature, "lo") &&
             contains(*signature, "hi") && contains(text::ascii_lower(core), "clamp")) {
    body = "    val.clamp(lo, hi)";
  } else {
    return std::nullopt;
  }
  return RustFunctionPlan{.name = name,
                          .function = *signature + " {\n" + body + "\n}\n\n",
                          .test = rust_test(core, *signature, name)};
}

std::string insert_rust_function(std::string file, const RustFunctionPlan& plan) {
  if (!contains(file, "fn " + plan.name + "(")) {
    if (const size_t at = file.find("#[cfg(test)]"); at != std::string::npos)
      file.insert(at, plan.function);
    else
      file += "\n\n" + plan.function;
  }
  const std::string line = test_line(plan.test);
  if (!line.empty() && contains(file, line)) return file;
  const size_t mod = file.find("mod tests");
  const size_t brace = mod == std::string::npos ? mod : file.find('{', mod);
  if (brace != std::string::npos) {
    const size_t use = file.find("use super::*;", brace);
    const bool use_follows = use != std::string::npos &&
                             text::trim(std::string_view(file).substr(brace + 1, use - brace - 1)).empty();
    if (use_follows) {
      const size_t eol = file.find('\n', use);
      const size_t at = eol == std::string::npos ? file.size() : eol + 1;
      file.insert(at, (eol == std::string::npos ? "\n" : "") + std::string("\n") + plan.test);
    } else {
      file.insert(brace + 1, "\n    use super::*;\n\n" + plan.test);
    }
    return file;
  }
  return file + "\n\n#[cfg(test)]\nmod tests {\n    use super::*;\n\n" + plan.test + "}\n";
}

bool rust_private_fn_trigger(const ShortcutRequest& r) {
  return contains(r.lower, "add a private function") && contains(r.lower, "#[test]") &&
         contains(r.lower, ".rs") && first_path_mention(r.core, r.home).has_value() &&
         plan_rust_function(r.core).has_value();
}

boost::asio::awaitable<std::optional<OperatorResult>> run_rust_private_fn(ShortcutScope scope) {
  const ShortcutRequest& r = scope.request;
  const std::optional<std::string> named = first_path_mention(r.core, r.home);
  const std::optional<RustFunctionPlan> plan = plan_rust_function(r.core);
  if (!named || !plan) co_return std::nullopt;
  const std::string target = expand_home_path(*named, r.home);
  emit_thinking(scope, "Applying a deterministic Rust edit to " + target + ".");
  emit(scope, {{"type", "tool_call"},
               {"tool", "edit_file"},
               {"description", "Insert a small private Rust helper and a focused unit test."},
               {"args", {{"path", target}, {"function", plan->name}}}});
  auto failed = [&](const std::string& error) {
    std::string text = "Failed to update " + target + ": " + error;
    emit(scope, {{"type", "tool_result"}, {"tool", "edit_file"}, {"result", {{"error", text}}}});
    remember_lesson(scope, kRustPrivateFnRoute, text);
    return shortcut_outcome(text, {}, false);
  };
  Result<std::string> original = read_whole_file(target);
  if (!original) co_return failed(original.error().message);
  const std::string edited = insert_rust_function(*original, *plan);
  std::vector<std::string> changed;
  if (edited != *original) {
    if (Result<void> wrote = write_whole_file(target, edited); !wrote)
      co_return failed(wrote.error().message);
    changed.push_back(target);
  }
  // Done means compiled: the crate is checked in the sandbox, and a change it does not take is
  // taken back.
  auto checking = cargo_check_in_sandbox(scope, target);
  const CargoVerdict verdict = co_await std::move(checking);
  if (!verdict.compiled) {
    std::string restore_note;
    if (!changed.empty())
      if (Result<void> back = write_whole_file(target, *original); !back)
        restore_note = " (the original could not be put back: " + back.error().message + ")";
    const std::string report(text::utf8_prefix_chars(verdict.report, 2000));
    co_return failed("cargo check did not pass, so the change was reverted" + restore_note + ":\n" + report);
  }
  emit(scope, {{"type", "tool_result"},
               {"tool", "edit_file"},
               {"result", {{"output", "Updated " + target + " with " + plan->name + " and its test."}}}});
  std::string summary =
      "Updated " + target + " with `" + plan->name + "` and a unit test; cargo check passed.";
  remember_success(scope, kRustPrivateFnRoute, changed, summary);
  co_return shortcut_outcome(std::move(summary), std::move(changed), true);
}

}  // namespace sivo::operator_::shortcuts
