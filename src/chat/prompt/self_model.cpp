// Finding the application's own source tree.
#include "chat/prompt/self_model.h"

#include <array>

#include "sivo_chat_prompt_embedded.h"

namespace sivo::chat {
namespace fs = std::filesystem;
namespace {

// Files that only this project's checkout has together.
constexpr std::array<const char*, 5> kMarkers = {"CMakeLists.txt", "src/lanes/context_fit.cpp",
                                                 "src/chat/CMakeLists.txt", "src/server/app_state.h",
                                                 "src/providers/operator_model_call.cpp"};

void push_ancestors(std::vector<fs::path>& out, fs::path p) {
  while (true) {
    out.push_back(p);
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return;
    p = std::move(parent);
  }
}

}  // namespace

bool is_source_root(const fs::path& folder) {
  std::error_code ec;
  for (const char* m : kMarkers) {
    if (!fs::is_regular_file(folder / m, ec)) return false;
  }
  return true;
}

std::vector<fs::path> source_root_candidates(const Env& env, const std::optional<fs::path>& working,
                                             const std::optional<fs::path>& executable) {
  std::vector<fs::path> out;
  for (const char* var : {"SIVO_SOURCE_ROOT", "SIVO_REPO_ROOT"}) {
    if (auto v = env.get(var); v && !v->empty()) out.emplace_back(*v);
  }
  if (working) push_ancestors(out, *working);
  if (executable) push_ancestors(out, executable->parent_path());
  return out;
}

std::optional<fs::path> find_source_root(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    if (!c.empty() && is_source_root(c)) return c;
  }
  return std::nullopt;
}

std::string self_model_paragraph(const fs::path& root) {
  std::string text(prompt_resources::self_model_txt());
  if (const size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, root.string());
  return text;
}

}  // namespace sivo::chat
