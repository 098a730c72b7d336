// What a small local model is sent instead of the whole kit: a few tools for the phase it is in
// with short schemas, and a short system text with one worked example of a call with real
// arguments. A page a single file holds is asked for as that one file. The whole kit (about 17
// tools and several thousand words of rules) fills most of a small model's window and its
// attention; these fit in a fraction of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sivo::operator_::kernel {

// What the system text and tool list of a small model's turn may take together, in characters of
// the request's JSON (about a quarter of that in tokens on the SmolLM2 vocabulary).
inline constexpr size_t kSmallModelKitChars = 6000;

// The turn's tools cut to the small model's kit: the file tools and task_complete for a page (the
// shell too for any other deliverable), each description cut to its first sentence and each
// property's to its first sentence. The tools are in the kernel's form (name, input_schema).
nlohmann::json small_model_tools(const nlohmann::json& tools, bool page);

// The small model's system text for the run's deliverable `file` (none: a task with no file): what
// to make, as one complete file when it is a page, one call per turn, one worked example of a call
// with real arguments, and that a refused call says what would pass.
std::string small_model_system_text(const std::optional<std::filesystem::path>& file);

}  // namespace sivo::operator_::kernel
