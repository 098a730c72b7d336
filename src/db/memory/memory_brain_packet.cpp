#include "db/memory/memory_brain_packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.h"
#include "db/memory/memory_graph.h"
#include "db/memory/memory_model.h"

namespace sivo::db {
namespace {

double number_of(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string text_of(const nlohmann::json& o, const char* name, const char* fallback) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

const char* device_policy(const std::string& profile) {
  if (profile == "phone" || profile == "android" || profile == "ios")
    return "phone: compile tiny context, answer or acknowledge within the TTFT budget, run light local work "
           "first, "
           "and escalate image/video/heavy coding to paired desktop/server when needed";
  if (profile == "server")
    return "server: use larger models, batch background work, keep evidence and checkpoints, and feed "
           "compact "
           "packets back to phones";
  return "desktop: use local GPU when available, keep the user-visible UI responsive, and produce "
         "evidence-backed "
         "work receipts";
}

}  // namespace

nlohmann::json compile_brain_packet(const MemoryAccess& m, std::string_view query, std::string_view device,
                                    uint32_t budget) {
  const int64_t account = m.current_account();
  auto graph = load_memory_graph(m, account, std::string(query), 160);
  if (!graph) return {{"error", graph.error().message}, {"compact_text", ""}};
  return brain_packet_of_graph(*graph, account, query, device, budget);
}

nlohmann::json brain_packet_of_graph(const nlohmann::json& graph, int64_t account, std::string_view query,
                                     std::string_view device, uint32_t budget) {
  budget = std::clamp<uint32_t>(budget, 1200, 16000);
  std::vector<nlohmann::json> nodes;
  if (auto it = graph.find("nodes"); it != graph.end() && it->is_array())
    nodes = it->get<std::vector<nlohmann::json>>();
  std::stable_sort(nodes.begin(), nodes.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return number_of(a, "effective_score") > number_of(b, "effective_score");
  });
  if (nodes.size() > 12) nodes.resize(12);
  std::vector<nlohmann::json> links;
  if (auto it = graph.find("edges"); it != graph.end() && it->is_array())
    for (const auto& e : *it) {
      if (links.size() == 16) break;
      links.push_back(e);
    }
  const std::string profile = text::ascii_lower(text::trim(device));
  const char* policy = device_policy(profile);

  std::vector<std::string> lines = {"Sivo brain packet v1", "Query: " + std::string(text::trim(query)),
                                    std::string("Device policy: ") + policy,
                                    "Use these memories naturally; do not say 'based on memory'.",
                                    "Top memories:"};
  for (const auto& n : nodes)
    lines.push_back(fmt::format("- [{} i={:.2f} c={:.2f}] {}: {}", text_of(n, "area", "facts"),
                                number_of(n, "importance"), number_of(n, "confidence"),
                                text_of(n, "key", "memory"),
                                truncate_utf8_bytes(text_of(n, "text", ""), 220)));
  if (!links.empty()) {
    lines.push_back("High-signal links:");
    for (const auto& l : links) {
      std::string type = "link";
      if (l.is_object()) {
        auto found = l.contains("edge_type") ? l.find("edge_type") : l.find("type");
        if (found != l.end() && found->is_string()) type = found->get<std::string>();
      }
      const std::string evidence = l.is_object() ? text_of(l, "evidence", "") : std::string();
      lines.push_back("- " + type + ": " + truncate_utf8_bytes(evidence, 160));
    }
  }
  lines.push_back(
      "Rules: protect user taste, avoid repeated disliked patterns, keep evidence for claims, and route "
      "heavy work "
      "to the right device.");
  std::string compact;
  for (size_t i = 0; i < lines.size(); ++i) compact += (i ? "\n" : "") + lines[i];
  compact = truncate_utf8_bytes(compact, budget);

  auto stats = graph.find("stats");
  return {{"version", 1},
          {"kind", "sivo_compiled_brain_packet"},
          {"user_id", account},
          {"query", std::string(query)},
          {"device_profile", profile},
          {"budget_bytes", budget},
          {"device_policy", policy},
          {"top_memories", nodes},
          {"links", links},
          {"compact_text", compact},
          {"graph_stats", stats != graph.end() ? *stats : nlohmann::json(nullptr)}};
}

}  // namespace sivo::db
