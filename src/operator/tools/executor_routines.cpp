#include "operator/tools/executor_routines.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

BrowserStepOutcome classify_browser_step_reply(const nlohmann::json& reply) {
  using Kind = BrowserStepOutcome::Kind;
  if (!reply.is_object()) return {Kind::held, {}};
  const auto held = reply.find("held_for_safety");
  if ((held != reply.end() && *held == true) || !reply.contains("op")) return {Kind::held, {}};
  if (const auto ok = reply.find("ok"); ok != reply.end() && *ok == true) {
    static constexpr std::pair<const char*, const char*> kChecks[] = {
        {"text_landed", "the text is not in the field afterwards"},
        {"all_files_attached", "the field is not holding all of the files afterwards"},
        {"appeared", "it never became visible"},
        {"changed", "the page did not change: same URL, same title, same text"},
    };
    for (const auto& [flag, message] : kChecks) {
      if (const auto it = reply.find(flag); it != reply.end() && *it == false)
        return {Kind::unverified, message};
    }
    return {Kind::done, {}};
  }
  const auto error = reply.find("error");
  if (error != reply.end() && error->is_string()) return {Kind::failed, error->get<std::string>()};
  return {Kind::failed, "the step did not go through"};
}

fs::path resolve_tool_path_arg(const std::optional<fs::path>& base, const std::optional<std::string>& arg) {
  fs::path folder;
  if (base) {
    folder = *base;
  } else {
    std::error_code ec;
    folder = fs::current_path(ec);
    if (ec) folder = ".";
  }
  const std::string_view trimmed = arg ? text::trim(*arg) : std::string_view();
  if (trimmed.empty() || trimmed == ".") return folder;
  const fs::path named(trimmed);
  return named.is_absolute() ? named : folder / named;
}

bool is_blender_tool(std::string_view name) { return name == "blender_setup" || name == "blender_run"; }

bool lines_match_trimmed(const std::vector<std::string_view>& file_lines, size_t start,
                         const std::vector<std::string_view>& patch_lines) {
  if (start > file_lines.size() || patch_lines.size() > file_lines.size() - start) return false;
  for (size_t j = 0; j < patch_lines.size(); ++j) {
    if (text::trim(file_lines[start + j]) != text::trim(patch_lines[j])) return false;
  }
  return true;
}

std::string first_nonempty_text(const std::optional<std::string>& first,
                                const std::optional<std::string>& second) {
  if (first) {
    if (const std::string_view t = text::trim(*first); !t.empty()) return std::string(t);
  }
  return second ? std::string(text::trim(*second)) : std::string();
}

std::optional<std::string> optional_trimmed_text(std::string_view value) {
  const std::string_view t = text::trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string locator_candidate_text_key(const std::optional<std::string>& first,
                                       const std::optional<std::string>& second) {
  if (first) return *first;
  return second.value_or(std::string());
}

}  // namespace sivo::operator_
