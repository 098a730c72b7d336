#include "operator/tools/tool_node.h"

#include <nlohmann/json.hpp>

namespace sivo::operator_ {

std::optional<std::string> ToolNode::ask_gate(const std::string&) { return std::nullopt; }

std::optional<std::string> ToolNode::undo_snapshot(const RunContext&,
                                                   const std::vector<std::filesystem::path>&) {
  return std::string("undo snapshot unavailable: no undo store");
}

void ToolNode::undo_written(const RunContext&, const std::vector<std::filesystem::path>&) {}

std::string ToolNode::operator_authorization(int64_t) { return {}; }

std::vector<providers::ModelProvider> ToolNode::model_providers(int64_t) { return {}; }

std::string ToolNode::repo_map(const std::filesystem::path&, std::string_view, size_t) { return {}; }

std::mutex* ToolNode::integration_settings_writes() { return nullptr; }

Result<std::string> ToolNode::seal_secret(std::string_view) {
  return fail("credentials cannot be stored safely on this node (no key vault)");
}

std::optional<std::string> ToolNode::open_secret(std::string_view) { return std::nullopt; }

verify::BrowserProbes* ToolNode::browser_probes() { return nullptr; }

std::optional<std::string> ToolNode::search_web(const std::string&) { return std::nullopt; }

std::optional<std::string> ToolNode::watch_video(const nlohmann::json&, const std::filesystem::path&) {
  return std::nullopt;
}
std::optional<std::string> ToolNode::learn_skill_from_video(const nlohmann::json&) { return std::nullopt; }

std::optional<uint16_t> ToolNode::vision_lane() { return std::nullopt; }

std::optional<HttpRequest> ToolNode::vision_request(uint16_t, std::string) { return std::nullopt; }

bool ToolNode::render_active() { return false; }

std::optional<std::string> ToolNode::review_generated_image(const std::filesystem::path&,
                                                            const std::string&) {
  return std::nullopt;
}

std::optional<ImageReviewRecord> ToolNode::request_vision_image_review(const std::filesystem::path&,
                                                                       const std::optional<std::string>&,
                                                                       const std::string&) {
  return std::nullopt;
}

}  // namespace sivo::operator_
