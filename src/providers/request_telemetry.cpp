#include "providers/request_telemetry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/env_table.h"
#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "providers/json_size.h"
#include "providers/thinking.h"

namespace sivo::providers {
namespace {

using nlohmann::json;

struct ErrorClass {
  std::initializer_list<std::string_view> words;
  std::string_view name;
};

// Order matters: a time-out "after 429 ms" is a time-out, an idle stream "after the first byte" a
// first-byte time-out.
const std::array<ErrorClass, 8> kErrorClasses = {{
    {{"529", "overloaded"}, "overloaded_529"},
    {{"first-byte", "first byte"}, "first_byte_timeout"},
    {{"inter-byte", "idle"}, "inter_byte_idle"},
    {{"timeout", "timed out"}, "timeout"},
    {{"429"}, "rate_limit_429"},
    {{"400"}, "bad_request_400"},
    {{"500", "502", "503"}, "server_5xx"},
    {{"connection", "connect ", "refused"}, "connection"},
}};

std::optional<uint64_t> unsigned_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::string dash_if_empty(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

std::string classify_request_error(std::string_view error) {
  const std::string lower = text::ascii_lower(error);
  for (const auto& c : kErrorClasses) {
    for (auto word : c.words) {
      if (lower.find(word) != std::string::npos) return std::string(c.name);
    }
  }
  return "other";
}

bool is_ollama_style_model(std::string_view model) {
  auto [provider, name] = split_provider_model(model);
  if (provider == "ollama") return true;
  return name.find(':') != std::string::npos && !name.ends_with(".gguf");
}

RequestLogRecord measure_request(const json& request, std::string_view model, const Env& env) {
  RequestLogRecord r;
  r.model = std::string(model);
  r.total_bytes = json_byte_size(request);
  if (!request.is_object()) return r;

  if (auto tools = request.find("tools"); tools != request.end() && tools->is_array()) {
    r.tool_count = tools->size();
    for (const auto& t : *tools) r.tool_schema_bytes += json_byte_size(t);
  }
  const json* messages = nullptr;
  if (auto m = request.find("messages"); m != request.end() && m->is_array()) messages = &*m;
  if (messages) {
    for (const auto& m : *messages) r.messages_bytes += json_byte_size(m);
  }
  if (auto system = request.find("system"); system != request.end()) {
    r.system_bytes = json_byte_size(*system);
  } else if (messages && !messages->empty()) {
    const json& first = messages->front();
    if (first.is_object() && first.value("role", json()) == "system") {
      auto content = first.find("content");
      r.system_bytes = content == first.end() ? json_byte_size(json()) : json_byte_size(*content);
    }
  }

  if (auto v = unsigned_at(request, "max_tokens")) {
    r.max_tokens = *v;
  } else if (auto o = request.find("options"); o != request.end() && unsigned_at(*o, "num_predict")) {
    r.max_tokens = *unsigned_at(*o, "num_predict");
  } else if (is_ollama_style_model(model)) {
    r.max_tokens = ollama_num_predict_override(env).value_or(0);
  }
  if (auto phase = request.find("_telemetry_phase"); phase != request.end() && phase->is_string()) {
    r.phase = phase->get<std::string>();
  }
  return r;
}

json request_log_json(const RequestLogRecord& r) {
  return json{{"err_class", r.err_class},
              {"latency_ms", r.latency_ms},
              {"max_tokens", r.max_tokens},
              {"messages_bytes", r.messages_bytes},
              {"model", r.model},
              {"out_bytes", r.out_bytes},
              {"phase", r.phase},
              {"status", r.status},
              {"system_bytes", r.system_bytes},
              {"tool_count", r.tool_count},
              {"tool_schema_bytes", r.tool_schema_bytes},
              {"total_bytes", r.total_bytes}};
}

std::string request_telemetry_line(const RequestLogRecord& r) {
  return fmt::format(
      "[ReqTelemetry] model={} phase={} tools={} tool_kb={} sys_kb={} msg_kb={} total_kb={} max_tok={} "
      "latency_ms={} status={} err={} out_kb={}",
      r.model, dash_if_empty(r.phase), r.tool_count, r.tool_schema_bytes / 1024, r.system_bytes / 1024,
      r.messages_bytes / 1024, r.total_bytes / 1024, r.max_tokens, r.latency_ms, r.status,
      dash_if_empty(r.err_class), r.out_bytes / 1024);
}

bool request_log_file_enabled(const Env& env) { return env::on(env, "SIVO_REQUEST_TELEMETRY_FILE"); }

void RequestLog::append(const RequestLogRecord& record) {
  std::string line;
  try {
    line = dump_json(request_log_json(record)) + "\n";
  } catch (...) {
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return;
  std::lock_guard lock(mutex_);
  const auto path = file();
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kRotateAboveBytes) {
    std::filesystem::rename(path, folder_ / "request_log.jsonl.1", ec);
  }
  // The node's own file, private, and never a link planted at its name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace sivo::providers
