#include "mesh/tailscale_identity.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

namespace sivo::mesh {
namespace {

std::string string_at(const nlohmann::json& doc, const char* pointer) {
  try {
    const nlohmann::json& value = doc.at(nlohmann::json::json_pointer(pointer));
    return value.is_string() ? value.get<std::string>() : std::string();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::string without_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> whois_host(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  rest = rest.substr(0, rest.find(':'));
  rest = rest.substr(0, rest.find('/'));
  const std::string host(text::trim(rest));
  if (host.empty() || host.size() > 253 || host.front() == '-') return std::nullopt;
  for (char c : host) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!allowed) return std::nullopt;
  }
  return host;
}

std::vector<std::string> whois_arguments(const std::string& host) { return {"whois", "--json", "--", host}; }

TailscaleIdentity read_tailscale_whois(const nlohmann::json& answer) {
  TailscaleIdentity id;
  const std::string name = string_at(answer, "/Node/Name");
  id.node_name = without_trailing_dots(name.empty() ? string_at(answer, "/Node/Hostinfo/Hostname") : name);
  id.login_name = string_at(answer, "/UserProfile/LoginName");
  try {
    const auto& user = answer.at(nlohmann::json::json_pointer("/UserProfile/ID"));
    if (user.is_number_integer()) id.user_id = user.get<int64_t>();
  } catch (const nlohmann::json::exception&) {
  }
  if (!name.empty()) {
    std::vector<std::string> labels;
    std::string label;
    for (char c : without_trailing_dots(name)) {
      if (c == '.') {
        labels.push_back(std::move(label));
        label.clear();
      } else {
        label.push_back(c);
      }
    }
    labels.push_back(std::move(label));
    if (labels.size() >= 3) id.tailnet = labels[labels.size() - 3];
  }
  return id;
}

std::optional<TailscaleIdentity> tailscale_whois(const std::string& host, const std::string& program) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = whois_arguments(host);
  spec.time_limit = std::chrono::seconds(5);
  spec.allow_listed_env = true;
  auto ran = run_process(spec);
  if (!ran || ran->exit_code != 0) return std::nullopt;
  auto parsed = parse_json(ran->out);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  TailscaleIdentity id = read_tailscale_whois(*parsed);
  if (!id.verified()) return std::nullopt;
  return id;
}

}  // namespace sivo::mesh
