#include "mesh/handoff.h"

#include "mesh/peer_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "http/percent_decode.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;

std::string normal_form(std::string_view text) { return text::to_lower(text::collapse_white_space(text)); }

DeviceResolution one_or_ambiguous(const std::vector<size_t>& found, const std::vector<HandoffDevice>& devices,
                                  const char* how) {
  DeviceResolution resolution;
  if (found.size() == 1) {
    resolution.kind = DeviceResolution::Kind::found;
    resolution.index = found.front();
    resolution.matched_by = how;
    return resolution;
  }
  resolution.kind = DeviceResolution::Kind::ambiguous;
  for (const size_t i : found) resolution.names.push_back(devices[i].name);
  return resolution;
}

HandoffOutcome failed(HandoffOutcome::Kind kind, std::string text) {
  HandoffOutcome out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

std::string text_or_empty(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> device_class_words(std::string_view platform) {
  const size_t cut = platform.find_first_of("/- ");
  const std::string first = normal_form(platform.substr(0, cut));
  if (first.empty()) return {};
  std::vector<std::string> words{first};
  if (first == "macos") words.emplace_back("mac");
  if (first == "ios") words.emplace_back("iphone");
  return words;
}

DeviceResolution resolve_target_device(std::string_view requested, const std::vector<HandoffDevice>& devices) {
  const std::string wanted = normal_form(requested);
  if (wanted.empty() || devices.empty()) return {};
  for (size_t i = 0; i < devices.size(); ++i)
    if (normal_form(devices[i].id) == wanted) return one_or_ambiguous({i}, devices, "id");
  std::vector<size_t> by_name, by_class;
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string name = normal_form(devices[i].name);
    if (name == wanted) by_name.push_back(i);
    const std::vector<std::string> class_words = device_class_words(devices[i].platform);
    if (std::ranges::find(class_words, wanted) != class_words.end()) by_class.push_back(i);
  }
  // Only a whole name names a device: a word of one ("laptop" for "Work Laptop") could send the
  // work to a device the person did not mean.
  if (!by_name.empty()) return one_or_ambiguous(by_name, devices, "name");
  if (!by_class.empty()) return one_or_ambiguous(by_class, devices, "class");
  return {};
}

nlohmann::ordered_json handoff_request_json(const HandoffRequest& request) {
  nlohmann::ordered_json out;
  out["task"] = request.task;
  out["weight"] = request.weight;
  out["origin_device_id"] = request.origin_device_id;
  out["origin_device_name"] = request.origin_device_name;
  out["origin_job_id"] = request.origin_job_id;
  out["request_id"] = request.request_id;
  return out;
}

std::string_view handoff_outcome_word(HandoffOutcome::Kind kind) {
  switch (kind) {
    case HandoffOutcome::Kind::accepted:
      return "accepted";
    case HandoffOutcome::Kind::refused:
      return "refused";
    case HandoffOutcome::Kind::conflict:
      return "conflict";
    case HandoffOutcome::Kind::unreachable:
      return "unreachable";
    case HandoffOutcome::Kind::unresolved:
      break;
  }
  return "unresolved";
}

std::string handoff_refusal_text(const json& body, std::string_view fallback) {
  if (!body.is_object()) return std::string(fallback);
  const auto it = body.contains("reason") ? body.find("reason") : body.find("error");
  if (it == body.end() || !it->is_string()) return std::string(fallback);
  std::string text(text::trim(it->get<std::string>()));
  return text.empty() ? std::string(fallback) : text;
}

HandoffOutcome classify_handoff_answer(int status, std::string_view body) {
  using Kind = HandoffOutcome::Kind;
  const auto parsed = parse_json(body);
  if (!parsed)
    return failed(Kind::unresolved, fmt::format("answered {} with something that could not be read ({})", status,
                                                parsed.error().message));
  const json& answer = *parsed;
  if (status == 409) {
    if (answer.is_object() && answer.value("conflict", json()) == true)
      return failed(Kind::conflict, handoff_refusal_text(answer, "that request already names different work there"));
    return failed(Kind::refused, handoff_refusal_text(answer, "it would not say why"));
  }
  if (status >= 500 && status <= 599)
    return failed(Kind::unresolved, handoff_refusal_text(answer, fmt::format("answered {}", status)));
  if (status < 200 || status > 299)
    return failed(Kind::unreachable, handoff_refusal_text(answer, fmt::format("answered {}", status)));
  const json job = answer.is_object() ? answer.value("job_id", json()) : json();
  if (!job.is_number_integer() || job.get<int64_t>() < 1)
    return failed(Kind::unresolved,
                  handoff_refusal_text(answer, "answered without saying which job it started"));
  HandoffOutcome out;
  out.kind = Kind::accepted;
  out.job_id = job.get<int64_t>();
  out.device_id = text_or_empty(answer, "device_id");
  out.device_name = text_or_empty(answer, "device_name");
  return out;
}

std::expected<HttpResponse, HttpError> post_to_peer(HttpClient& client, std::string_view base_url,
                                                    std::string_view path, std::string_view token,
                                                    std::string body, std::chrono::milliseconds limit) {
  HttpRequest post = peer_request(client, base_url, token, "POST", path, limit);
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = std::move(body);
  return client.fetch(std::move(post));
}

PeerAdmission classify_admission_answer(int status, std::string_view body) {
  PeerAdmission out;
  if (status < 200 || status > 299) {
    out.error = fmt::format("answered {}", status);
    return out;
  }
  const auto parsed = parse_json(body);
  if (!parsed) {
    out.error = fmt::format("answered {} unreadably ({})", status, parsed.error().message);
    return out;
  }
  const json admitted = parsed->is_object() ? parsed->value("admitted", json()) : json();
  if (!admitted.is_boolean()) {
    out.error = "did not say whether it has the request";
    return out;
  }
  if (!admitted.get<bool>()) {
    out.kind = PeerAdmission::Kind::not_admitted;
    return out;
  }
  const json job = parsed->value("job_id", json());
  if (!job.is_number_integer() || job.get<int64_t>() < 1) {
    out.error = "said it has the request but not which job it became";
    return out;
  }
  out.kind = PeerAdmission::Kind::admitted;
  out.job_id = job.get<int64_t>();
  out.device_id = text_or_empty(*parsed, "device_id");
  out.device_name = text_or_empty(*parsed, "device_name");
  return out;
}

PeerAdmission ask_peer_admission(HttpClient& client, std::string_view base_url, std::string_view token,
                                 std::string_view origin_device_id, std::string_view request_id,
                                 std::chrono::milliseconds limit, int tries,
                                 std::chrono::milliseconds pause) {
  const std::string path = "/api/mesh/handoff/admission?origin_device_id=" +
                           http::percent_encode_component(origin_device_id) +
                           "&request_id=" + http::percent_encode_component(request_id);
  PeerAdmission last;
  for (int attempt = 0; attempt < std::max(tries, 1); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(pause);
    auto reply = client.fetch(peer_request(client, base_url, token, "GET", path, limit));
    if (!reply) {
      last = PeerAdmission{};
      last.error = fmt::format("did not answer ({})", reply.error().message);
      continue;
    }
    last = classify_admission_answer(reply->head.status, reply->body);
    if (last.kind != PeerAdmission::Kind::error) return last;
  }
  return last;
}

Result<json> fetch_peer_job_events(HttpClient& client, std::string_view base_url, std::string_view token,
                                   int64_t remote_job, int64_t after_seq, int limit,
                                   std::chrono::milliseconds time_limit) {
  auto reply = client.fetch(peer_request(
      client, base_url, token, "GET",
      fmt::format("/api/swarm/jobs/{}/events?after_seq={}&limit={}", remote_job, std::max<int64_t>(after_seq, 0),
                  limit),
      time_limit));
  if (!reply) return fail(fmt::format("could not be reached ({})", reply.error().message));
  if (reply->head.status < 200 || reply->head.status > 299)
    return fail(fmt::format("answered {}", reply->head.status));
  auto page = parse_json(reply->body);
  if (!page) return fail(fmt::format("sent something that was not an answer ({})", page.error().message));
  return std::move(*page);
}

HandoffOutcome post_handoff_request(HttpClient& client, std::string_view base_url, std::string_view token,
                                    const HandoffRequest& request, std::chrono::milliseconds limit) {
  auto reply = post_to_peer(client, base_url, "/api/mesh/handoff/run", token,
                            handoff_request_json(request).dump(-1, ' ', false, json::error_handler_t::replace),
                            limit);
  if (reply) return classify_handoff_answer(reply->head.status, reply->body);
  switch (reply.error().kind) {
    case HttpErrorKind::bad_url:
    case HttpErrorKind::dns:
    case HttpErrorKind::connect_refused:
    case HttpErrorKind::connect_failed:
    case HttpErrorKind::connect_timeout:
    case HttpErrorKind::blocked:
      return failed(HandoffOutcome::Kind::unreachable,
                    fmt::format("could not be reached ({})", reply.error().message));
    default:
      return failed(HandoffOutcome::Kind::unresolved, fmt::format("did not answer ({})", reply.error().message));
  }
}

std::optional<ChildHandoff> fanout_child_handoff(HttpClient& client, const std::vector<PairedPeer>& peers,
                                                 std::string_view device_id, std::string_view task,
                                                 bool agentic, std::string_view own_device_id,
                                                 std::string_view own_device_name,
                                                 std::string_view request_id,
                                                 std::chrono::milliseconds limit) {
  if (device_id.empty()) return std::nullopt;
  const auto peer = std::ranges::find(peers, device_id, &PairedPeer::device_id);
  if (peer == peers.end()) return std::nullopt;
  ChildHandoff child;
  child.request_id = std::string(request_id);
  const HandoffRequest request{std::string(task),
                               agentic ? "agentic" : "light",
                               std::string(own_device_id),
                               std::string(own_device_name),
                               0,
                               child.request_id};
  child.outcome = post_handoff_request(client, peer->base_url, peer->token, request, limit);
  json answer;
  answer["device"] = peer->device_id;
  switch (child.outcome.kind) {
    case HandoffOutcome::Kind::accepted:
      answer["accepted"] = true;
      answer["remote_job_id"] = child.outcome.job_id;
      break;
    case HandoffOutcome::Kind::refused:
      answer["accepted"] = false;
      answer["refused"] = child.outcome.text;
      break;
    default: {
      const std::string word(handoff_outcome_word(child.outcome.kind));
      answer["accepted"] = false;
      answer["not_taken"] = word;
      std::string kind = word;
      kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
      answer["detail"] = kind + "(" + text::quoted_escaped(child.outcome.text) + ")";
    }
  }
  child.answer = std::move(answer);
  return child;
}

}  // namespace sivo::mesh
