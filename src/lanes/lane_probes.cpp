#include "lanes/lane_probes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/text.h"
#include "lanes/lane_api_keys.h"
#include "lanes/loopback_socket.h"
#include "lanes/port_holds.h"

namespace sivo::lanes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr size_t kSlotsReadLimit = 262144;

std::string body_after_head(std::string_view text) {
  const size_t at = text.find("\r\n\r\n");
  return std::string(at == std::string_view::npos ? text : text.substr(at + 4));
}

// A connection to the lane on the port with "GET <path>" (HTTP/1.1, Connection: close, the lane's
// key) written; none when connecting (500 ms) or writing fails.
std::optional<LoopbackSocket> send_lane_get(const LaneApiKeys& keys, uint16_t port, std::string_view path,
                                            std::chrono::milliseconds read_timeout,
                                            std::chrono::milliseconds write_timeout) {
  if (lane_port_refused(&keys, port)) return std::nullopt;
  auto sock = LoopbackSocket::connect(port, 500ms);
  if (!sock) return std::nullopt;
  sock->set_read_timeout(read_timeout);
  sock->set_write_timeout(write_timeout);
  if (!sock->write_all(probe_request("GET", path, "HTTP/1.1", port, keys.key(port), "Connection: close\r\n")))
    return std::nullopt;
  return sock;
}

}  // namespace

bool probe_lane_health(const LaneApiKeys& keys, uint16_t port) {
  auto sock = send_lane_get(keys, port, "/health", 800ms, 400ms);
  if (!sock) return false;
  auto got = sock->read_some(64);
  if (!got || !text::is_valid_utf8(*got)) return false;
  return got->starts_with("HTTP/1.1 200");
}

std::optional<std::string> lane_model_path_from_props(const json& props) {
  if (!props.is_object()) return std::nullopt;
  const json* found = nullptr;
  if (props.contains("model_path")) {
    found = &props["model_path"];
  } else if (auto p = json::json_pointer("/default_generation_settings/model_path"); props.contains(p)) {
    found = &props.at(p);
  } else if (props.contains("model")) {
    found = &props["model"];
  } else if (props.contains("model_alias")) {
    found = &props["model_alias"];
  }
  if (!found || !found->is_string()) return std::nullopt;
  const std::string trimmed(text::trim(found->get_ref<const std::string&>()));
  const size_t cut = trimmed.find_last_of("/\\");
  const std::string last(text::trim(cut == std::string::npos ? trimmed : trimmed.substr(cut + 1)));
  if (last.empty()) return std::nullopt;
  return last;
}

std::optional<std::string> probe_lane_model(const LaneApiKeys& keys, uint16_t port) {
  auto sock = send_lane_get(keys, port, "/props", 1500ms, 500ms);
  if (!sock) return std::nullopt;
  std::string all;
  for (;;) {
    auto got = sock->read_some(8192);
    if (!got) return std::nullopt;
    if (got->empty()) break;
    all += *got;
    // A lane answers "Connection: close" with one document; this bound only guards a rogue peer.
    if (all.size() > (size_t{16} << 20)) return std::nullopt;
  }
  if (!text::is_valid_utf8(all)) return std::nullopt;
  const size_t brace = all.find('{');
  if (brace == std::string::npos) return std::nullopt;
  json doc = parse_json_or_discarded(all.substr(brace));
  if (doc.is_discarded()) return std::nullopt;
  return lane_model_path_from_props(doc);
}

std::optional<uint64_t> read_slot_n_ctx(const json& slot) {
  if (!slot.is_object()) return std::nullopt;
  auto it = slot.find("n_ctx");
  if (it == slot.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::optional<uint32_t> largest_slot_n_ctx(std::string_view raw_answer) {
  const std::string text = text::lossy_utf8(raw_answer);
  json doc = parse_json_or_discarded(text::trim(body_after_head(text)));
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::optional<uint64_t> best;
  for (const auto& slot : doc)
    if (auto n = read_slot_n_ctx(slot)) best = std::max(best.value_or(0), *n);
  if (!best) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(*best, UINT32_MAX));
}

std::optional<uint32_t> probe_llama_slots(const LaneApiKeys& keys, uint16_t port) {
  auto sock = send_lane_get(keys, port, "/slots", 900ms, 300ms);
  if (!sock) return std::nullopt;
  std::string all;
  while (all.size() <= kSlotsReadLimit) {
    auto got = sock->read_some(4096);
    if (!got || got->empty()) break;
    all += *got;
  }
  return largest_slot_n_ctx(all);
}

bool probe_loopback_health(const LaneApiKeys& keys, PortHolds& holds, uint16_t port, const Clock& clock) {
  if (holds.probe_refused_cooling(port, clock.steady_now()) || lane_port_refused(&keys, port)) return false;
  auto sock = LoopbackSocket::connect(port, 250ms);
  if (!sock) {
    holds.note_refused(port, clock.steady_now());
    return false;
  }
  if (!sock->write_all(probe_request("GET", "/health", "HTTP/1.0", port, keys.key(port)))) return false;
  sock->set_read_timeout(3000ms);
  auto got = sock->read_some(256);
  if (!got || got->empty()) return false;
  const std::string text = text::lossy_utf8(*got);
  return text.find("200") != std::string::npos || text.find("204") != std::string::npos;
}

}  // namespace sivo::lanes
