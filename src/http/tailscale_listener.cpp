// Tailscale address lookup and listener binding.
#include "http/tailscale_listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/env_table.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "http/listener.h"

namespace sivo::http {
namespace {

std::optional<std::string> from_status_json(const std::string& out) {
  const auto doc = parse_json_or_discarded(out);
  if (doc.is_discarded()) return std::nullopt;
  const nlohmann::json::json_pointer pointer("/Self/TailscaleIPs");
  if (!doc.contains(pointer)) return std::nullopt;
  const auto& ips = doc.at(pointer);
  if (!ips.is_array()) return std::nullopt;
  for (const auto& ip : ips)
    if (ip.is_string() && is_dotted_ipv4(ip.get_ref<const std::string&>())) return ip.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> from_ip_lines(std::string_view out) {
  while (!out.empty()) {
    const size_t end = out.find('\n');
    const std::string_view line = text::trim(out.substr(0, end));
    if (is_dotted_ipv4(line)) return std::string(line);
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

ToolRunner system_tool_runner() {
  return [](const std::vector<std::string>& argv) -> std::optional<ToolOutput> {
    if (argv.empty()) return std::nullopt;
    ProcessSpec spec;
    spec.program = argv.front();
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.stderr_cap = 0;
    spec.time_limit = kTailscaleToolTimeLimit;
    auto outcome = run_process(spec);
    if (!outcome) return std::nullopt;
    return ToolOutput{outcome->timed_out ? -1 : outcome->exit_code, std::move(outcome->out)};
  };
}

bool tailscale_listener_wanted(const Env& env) {
  if (bind_lan_enabled(env)) return false;
  return env::on(env, "SIVO_BIND_TAILSCALE");
}

bool is_dotted_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  in_addr addr{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &addr) == 1;
}

std::optional<std::string> find_tailscale_ipv4(const ToolRunner& run) {
  const std::string tool(kTailscaleTool);
  if (auto status = run({tool, "status", "--json"}); status && status->exit_code == 0)
    if (auto ip = from_status_json(status->stdout_text)) return ip;
  if (auto ip4 = run({tool, "ip", "-4"}); ip4 && ip4->exit_code == 0) return from_ip_lines(ip4->stdout_text);
  return std::nullopt;
}

std::optional<TailscaleListener> bind_tailscale_listener(std::string_view address, uint16_t port) {
  const std::string address_text = fmt::format("{}:{}", address, port);
  auto socket = bind_listen_socket(address, port);
  if (!socket) {
    log::err(
        fmt::format("[Sivo] Tailscale listener {} unavailable: {}", address_text, socket.error().message));
    return std::nullopt;
  }
  if (auto st = socket->set_non_blocking(); !st) {
    log::err(fmt::format("[Sivo] Tailscale listener {} failed nonblocking setup: {}", address_text,
                         st.error().message));
    return std::nullopt;
  }
  return TailscaleListener{address_text, std::move(*socket)};
}

}  // namespace sivo::http
