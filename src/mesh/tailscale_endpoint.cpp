#include "mesh/tailscale_endpoint.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "mesh/endpoints.h"

namespace sivo::mesh {
namespace {

constexpr auto kKeptFor = std::chrono::seconds(59);

std::optional<std::string> url_of(std::string_view host, uint16_t port) {
  return normalize_peer_endpoint("http://" + std::string(host) + ":" + std::to_string(port));
}

}  // namespace

std::optional<std::string> tailscale_url_from_status(std::string_view status_json, uint16_t port) {
  auto doc = parse_json(status_json);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto self = doc->find("Self");
  if (self == doc->end() || !self->is_object()) return std::nullopt;
  if (auto dns = self->find("DNSName"); dns != self->end() && dns->is_string()) {
    std::string name(text::trim(dns->get<std::string>()));
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty())
      if (auto url = url_of(name, port)) return url;
  }
  if (auto ips = self->find("TailscaleIPs"); ips != self->end() && ips->is_array())
    for (const auto& ip : *ips)
      if (ip.is_string()) return url_of(text::trim(ip.get<std::string>()), port);
  return std::nullopt;
}

TailscaleEndpointCache::TailscaleEndpointCache(std::string program, Now now)
    : program_(std::move(program)),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

std::optional<std::string> TailscaleEndpointCache::ask_client(uint16_t port) const {
  auto run = [this](std::vector<std::string> args) -> std::optional<std::string> {
    ProcessSpec spec;
    spec.program = program_;
    spec.args = std::move(args);
    spec.time_limit = std::chrono::seconds(5);
    spec.allow_listed_env = true;
    auto ran = run_process(spec);
    if (!ran || ran->exit_code != 0) return std::nullopt;
    return ran->out;
  };
  if (auto status = run({"status", "--json"}))
    if (auto url = tailscale_url_from_status(*status, port)) return url;
  if (auto ip = run({"ip", "-4"}))
    for (std::string_view line : text::split_lines(*ip)) {
      const std::string address(text::trim(line));
      if (address.empty()) continue;
      // The client prints one IPv4 address a line; anything else is no address of ours.
      in_addr parsed{};
      if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
      return url_of(address, port);
    }
  return std::nullopt;
}

std::optional<std::string> TailscaleEndpointCache::resolve(const Env& env, uint16_t port) {
  // The two settings cost nothing to read and are read every time; only the client's answer is kept.
  if (auto url = env.get("SIVO_TAILSCALE_URL"))
    if (auto answer = normalize_peer_endpoint(*url)) return answer;
  if (auto host = env.get("SIVO_TAILSCALE_HOST"); host && !text::trim(*host).empty()) {
    const std::string h(text::trim(*host));
    if (auto answer = normalize_peer_endpoint(h.starts_with("http://") || h.starts_with("https://")
                                                  ? h
                                                  : "http://" + h + ":" + std::to_string(port)))
      return answer;
  }
  {
    std::lock_guard lock(mutex_);
    if (filled_ && port_ == port && now_() - filled_at_ <= kKeptFor) return answer_;
  }
  std::optional<std::string> answer = ask_client(port);
  std::lock_guard lock(mutex_);
  filled_ = true;
  port_ = port;
  filled_at_ = now_();
  answer_ = answer;
  return answer;
}

std::optional<std::string> resolve_tailscale_endpoint(const Env& env, uint16_t port) {
  static TailscaleEndpointCache cache;
  return cache.resolve(env, port);
}

}  // namespace sivo::mesh
