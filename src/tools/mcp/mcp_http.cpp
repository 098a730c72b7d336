// The MCP client over HTTP and the choice between the two transports.
#include "tools/mcp/mcp_http.h"

#include <chrono>

#include "core/http_reason.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "tools/mcp/mcp_stdio.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

constexpr auto kMessageLimit = std::chrono::seconds(20);

struct PostAnswer {
  int status = 0;
  std::string body;
  std::optional<std::string> session_id;
};

std::string status_text(int status) {
  const auto phrase = http_reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string head_chars(std::string_view text, size_t n) {
  return std::string(text::utf8_prefix_chars(text, n));
}

Result<PostAnswer> post_mcp_message(const McpServer& server, const std::string& url, const json& message,
                                    const McpHttpSession* session, McpTransport& t) {
  HttpHeaders headers = {{"Accept", "application/json, text/event-stream"},
                         {"Content-Type", "application/json"}};
  for (const auto& h : server.headers) headers.push_back(h);
  if (session != nullptr && !session->protocol_version.empty()) {
    headers.emplace_back("MCP-Protocol-Version", session->protocol_version);
  }
  if (session != nullptr && session->session_id) headers.emplace_back("Mcp-Session-Id", *session->session_id);
  const std::string body = dump_json(message);
  const std::string unreachable = "MCP `" + server.name + "` could not be reached: ";

  HttpResponse response;
  if (server.from_project) {
    if (t.project_policy == nullptr)
      return fail(unreachable + "no outbound screen is set up for project servers");
    PublicFetchRequest request;
    request.url = url;
    request.method = "POST";
    request.headers = std::move(headers);
    request.body = body;
    request.total_timeout = kMessageLimit;
    request.max_redirects = 0;
    auto fetched = fetch_public_url(t.http, std::move(request), *t.project_policy);
    if (!fetched) return fail(unreachable + fetched.error().message);
    response = std::move(fetched->response);
  } else {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = std::move(headers);
    request.body = body;
    request.total_timeout = kMessageLimit;
    request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMessageLimit);
    auto fetched = t.http.fetch(std::move(request));
    if (!fetched) {
      if (fetched.error().kind == HttpErrorKind::stream_dropped) {
        return fail("MCP `" + server.name + "` gave an unreadable answer: " + fetched.error().message);
      }
      return fail(unreachable + fetched.error().message);
    }
    response = std::move(*fetched);
  }
  PostAnswer answer{response.head.status, std::move(response.body), response.head.header("mcp-session-id")};
  return answer;
}

json request_message(std::string_view method, const json& params, const Clock& clock) {
  const auto ms = unix_millis(clock.system_now());
  return {{"jsonrpc", "2.0"},
          {"id", "sivo-" + std::to_string(ms < 0 ? 0 : ms)},
          {"method", std::string(method)},
          {"params", params}};
}

Result<McpHttpSession> mcp_http_initialize(const McpServer& server, const std::string& url, McpTransport& t) {
  const json handshake = {{"jsonrpc", "2.0"},
                          {"id", "sivo-initialize"},
                          {"method", "initialize"},
                          {"params",
                           {{"protocolVersion", kMcpProtocolVersion},
                            {"capabilities", json::object()},
                            {"clientInfo", {{"name", "sivo"}, {"version", kMcpClientVersion}}}}}};
  auto answer = post_mcp_message(server, url, handshake, nullptr, t);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 401 || answer->status == 403) {
    return fail("MCP server `" + server.name + "` refused the connection (" + status_text(answer->status) +
                "). It needs credentials: add a `headers` block to its config, for example {\"headers\": "
                "{\"Authorization\": \"Bearer ${MY_TOKEN}\"}}.");
  }
  if (answer->status < 200 || answer->status > 299) {
    return fail("MCP server `" + server.name + "` returned HTTP " + status_text(answer->status) +
                " to the opening handshake: " + head_chars(answer->body, 400));
  }
  auto value = parse_mcp_response_body(answer->body);
  if (!value) return std::unexpected(value.error());
  if (value->is_object() && value->contains("error")) {
    return fail("MCP server `" + server.name +
                "` refused the opening handshake: " + dump_json((*value)["error"]));
  }
  McpHttpSession session{std::string(kMcpProtocolVersion), answer->session_id};
  const json* version = nullptr;
  if (value->is_object()) {
    if (const auto r = value->find("result"); r != value->end() && r->is_object()) {
      if (const auto v = r->find("protocolVersion"); v != r->end() && v->is_string()) version = &*v;
    }
    if (version == nullptr) {
      if (const auto v = value->find("protocolVersion"); v != value->end() && v->is_string()) version = &*v;
    }
  }
  if (version != nullptr) session.protocol_version = version->get<std::string>();
  // The server learns the handshake is over; its answer does not matter.
  const json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  (void)post_mcp_message(server, url, initialized, &session, t);
  return session;
}

// The scheme of an absolute url, or an error text.
Result<std::string> url_scheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base");
  std::string scheme = text::ascii_lower(url.substr(0, colon));
  for (const char c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return fail("relative URL without a base");
    }
  }
  return scheme;
}

bool url_has_credentials(std::string_view url) {
  const size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = url.substr(start + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

bool lost_session(const PostAnswer& a) {
  return a.status == 400 || a.status == 404 || a.body.find("Session not found") != std::string::npos ||
         a.body.find("session has expired") != std::string::npos;
}

}  // namespace

std::optional<McpHttpSession> McpHttpSessions::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void McpHttpSessions::store(const std::string& key, McpHttpSession session) {
  std::lock_guard lock(mutex_);
  sessions_[key] = std::move(session);
}

void McpHttpSessions::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  sessions_.erase(key);
}

Result<json> parse_mcp_response_body(std::string_view body) {
  if (auto whole = parse_json(body)) return *whole;
  size_t pos = 0;
  while (pos <= body.size()) {
    const size_t end = body.find('\n', pos);
    const std::string_view line =
        text::trim(body.substr(pos, end == std::string_view::npos ? body.npos : end - pos));
    pos = end == std::string_view::npos ? body.size() + 1 : end + 1;
    if (!line.starts_with("data:")) continue;
    const std::string_view data = text::trim(line.substr(5));
    if (data.empty() || data == "[DONE]") continue;
    if (auto value = parse_json(data)) return *value;
  }
  return fail("MCP server did not return JSON or SSE JSON data.");
}

Result<json> mcp_request(const McpServer& server, std::string_view method, const json& params,
                         McpTransport& t) {
  if (mcp_server_runs_here(server))
    return run_mcp_stdio_exchange(server, method, params, t.env, t.http.clock());
  const std::string url(text::trim(server.url.value_or("")));
  if (url.empty()) {
    return fail("MCP server `" + server.name +
                "` has neither a `url` to call nor a `command` to run, so there is no way to reach it.");
  }
  auto scheme = url_scheme(url);
  if (!scheme) return fail("Invalid MCP url for `" + server.name + "`: " + scheme.error().message);
  if (*scheme != "http" && *scheme != "https") {
    return fail("MCP server `" + server.name + "` uses unsupported scheme `" + *scheme +
                "`. Use http or https.");
  }
  if (url_has_credentials(url))
    return fail("MCP server `" + server.name + "` url must not contain embedded credentials.");

  // Keyed by the url as configured, so two names on one url keep their own sessions.
  const std::string key = server.name + "|" + server.url.value_or("");
  auto session = t.sessions.find(key);
  if (!session) {
    auto opened = mcp_http_initialize(server, url, t);
    if (!opened) return std::unexpected(opened.error());
    session = *opened;
    t.sessions.store(key, *session);
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const json message = request_message(method, params, t.http.clock());
    auto answer = post_mcp_message(server, url, message, &*session, t);
    if (!answer) return std::unexpected(answer.error());
    if (attempt == 1 && lost_session(*answer)) {
      t.sessions.forget(key);
      auto reopened = mcp_http_initialize(server, url, t);
      if (!reopened) return std::unexpected(reopened.error());
      session = *reopened;
      t.sessions.store(key, *session);
      continue;
    }
    const std::string m(method);
    if (answer->status == 401 || answer->status == 403) {
      t.sessions.forget(key);
      return fail("MCP server `" + server.name + "` refused `" + m + "` (" + status_text(answer->status) +
                  "). Check the credentials in its `headers` config.");
    }
    if (answer->status < 200 || answer->status > 299) {
      return fail("MCP server `" + server.name + "` returned HTTP " + status_text(answer->status) + " for `" +
                  m + "`: " + head_chars(answer->body, 800));
    }
    auto value = parse_mcp_response_body(answer->body);
    if (!value) return std::unexpected(value.error());
    if (value->is_object() && value->contains("error")) {
      return fail("MCP server `" + server.name + "` refused `" + m + "`: " + dump_json((*value)["error"]));
    }
    json result = *value;
    if (value->is_object()) {
      if (const auto r = value->find("result"); r != value->end()) result = *r;
    }
    if (result.is_object()) result["protocol_version"] = session->protocol_version;
    return result;
  }
  return fail("MCP server `" + server.name + "` did not answer.");
}

}  // namespace sivo::tools
