#include "api/knowledge/routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/query_count.h"
#include "api/common/route_deps.h"
#include "api/knowledge/brain_store.h"
#include "api/knowledge/kb_text.h"
#include "core/charset_decode.h"
#include "core/json.h"
#include "core/match_snippet.h"
#include "core/text.h"
#include "http/multipart_reader.h"
#include "http/query_params.h"
#include "server/blocking_work.h"

namespace sivo::api::knowledge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Deps = KnowledgeDeps;
using boost::asio::awaitable;

constexpr std::string_view kShortSchema =
    "# Sivo Second Brain Default Schema\n\nPages should stay concise, grounded, and connected with [[wiki "
    "links]].\n";

using common::json_answer;

fs::path brain_of(const Deps& deps, const http::Request& request) {
  return account_brain_dir(deps.brain_dir(), request.context.account_id);
}

// The whole ingestion, on the blocking pool, with the account's wiki held so that two ingestions
// of one account never interleave their page updates; its answer, a 413 when it would grow the
// document list past its caps.
awaitable<http::Response> ingest_and_answer(const Deps& deps, const http::Request& request, json input) {
  const int64_t account = request.context.account_id;
  const fs::path brain = brain_of(deps, request);
  auto work = [&deps, account, brain, input = std::move(input)] {
    const auto held = deps.locks->lock({account, "kb_wiki"});
    return ingest_kb_text({*deps.database, *deps.locks, account, brain, deps.save_fact}, input);
  };
  auto blocking = server::run_blocking_work(*deps.blocking_pool, work);
  const json answer = co_await std::move(blocking);
  co_return json_answer(answer.value("status", "") == "too_large" ? 413 : 200, answer);
}

awaitable<http::Response> post_ingest_text(http::Request& request, const Deps& deps) {
  auto body = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  json input = std::get<json>(std::move(body));
  auto ingestion = ingest_and_answer(deps, request, std::move(input));
  co_return co_await std::move(ingestion);
}

awaitable<http::Response> post_ingest_file(http::Request& request, const Deps& deps) {
  const auto content_type = request.headers.get("content-type");
  const auto boundary = http::multipart_boundary(content_type.value_or(""));
  if (!boundary) {
    co_return http::Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
  }
  // A form that breaks off is used as far as it was read.
  const http::MultipartForm form = http::read_multipart_form(request.body, *boundary);
  std::string title;
  std::string file_name;
  std::string text;
  for (const auto& field : form.fields) {
    if (field.head.name == "title") {
      title = decode_charset_text(field.data, charset_parameter(field.head.content_type));
    } else if (field.head.name == "file") {
      file_name = field.head.filename.value_or("upload.txt");
      text = text::lossy_utf8(field.data);
    }
  }
  if (text::trim(text).empty()) {
    co_return json_answer(json{{"status", "error"}, {"message", "file upload is required"}});
  }
  json input = {{"text", text},
                {"source", "file:" + file_name},
                {"title", text::trim(title).empty() ? file_name : title}};
  auto ingestion = ingest_and_answer(deps, request, std::move(input));
  co_return co_await std::move(ingestion);
}

awaitable<http::Response> post_ingest_url(http::Request& request, const Deps& deps) {
  auto body = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const json input = std::get<json>(std::move(body));
  std::string url;
  if (input.is_object() && input.contains("url") && input["url"].is_string()) {
    url = std::string(text::trim(input["url"].get<std::string>()));
  }
  if (url.empty()) co_return json_answer(json{{"status", "error"}, {"message", "url is required"}});
  const std::string title =
      input.contains("title") && input["title"].is_string() ? input["title"].get<std::string>() : url;

  // Only http(s) addresses of the outside world, screened after every lookup and redirect, at
  // most 2 MiB in 20 seconds.
  PublicFetchRequest fetch;
  fetch.url = url;
  fetch.total_timeout = std::chrono::seconds(20);
  fetch.max_bytes = kPublicFetchMaxBytes;
  fetch.max_redirects = 5;
  auto pending = deps.fetch_url(std::move(fetch));
  PublicFetchOutcome outcome = co_await std::move(pending);
  if (!outcome) co_return json_answer(json{{"status", "error"}, {"message", outcome.error().message}});
  const auto& response = outcome->response;
  const std::string charset = charset_parameter(response.head.header("content-type").value_or(""));
  const std::string page_text = strip_html_tags(decode_charset_text(response.body, charset));
  json fetched = {{"text", page_text}, {"source", url}, {"title", title}};
  auto ingestion = ingest_and_answer(deps, request, std::move(fetched));
  co_return co_await std::move(ingestion);
}

awaitable<http::Response> post_kb_query(http::Request& request, const Deps& deps) {
  auto body = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const json query = std::get<json>(std::move(body));
  const json documents = load_kb_documents(*deps.database, request.context.account_id);
  co_return json_answer(answer_kb_query(brain_of(deps, request), documents, query));
}

SearchMemory memory_search_for(const Deps& deps, int64_t account) {
  if (!deps.search_memory) return {};
  return [&deps, account](const std::string& text) { return deps.search_memory(account, text); };
}

awaitable<http::Response> post_knowledge_query(http::Request& request, const Deps& deps) {
  auto body = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const json query = std::get<json>(std::move(body));
  co_return json_answer(answer_knowledge_query(brain_of(deps, request),
                                               memory_search_for(deps, request.context.account_id), query));
}

// The first of `names` present in the query, trimmed (present but empty wins), and the limit
// clamped to 1..12 (5 when missing or not an unsigned number).
std::pair<std::string, size_t> related_params(const http::Request& request,
                                              std::initializer_list<const char*> names) {
  const http::QueryParams params(request.query);
  std::string text;
  for (const char* name : names) {
    if (auto value = params.get(name)) {
      text = std::string(text::trim(*value));
      break;
    }
  }
  const size_t limit = common::bounded_query_count(params.get("limit"), 5, 1, 12);
  return {text, limit};
}

awaitable<http::Response> get_related_pages(http::Request& request, const Deps& deps) {
  const auto [text, limit] = related_params(request, {"q", "text", "key"});
  json results = json::array();
  if (!text.empty()) {
    for (const auto& page : structured_brain_results(brain_of(deps, request), text, limit)) {
      results.push_back(json{{"title", page.value("title", json("Brain page"))},
                             {"path", page.value("path", json())},
                             {"kind", page.value("kind", json("wiki"))},
                             {"summary", page.value("summary", json())},
                             {"score", page.value("score", json())}});
    }
  }
  co_return json_answer(json{{"results", results}});
}

awaitable<http::Response> get_related_facts(http::Request& request, const Deps& deps) {
  const auto [text, limit] = related_params(request, {"q", "title", "path"});
  json results = json::array();
  if (!text.empty())
    results = related_memory_facts(memory_search_for(deps, request.context.account_id), text, limit);
  co_return json_answer(json{{"results", results}});
}

awaitable<http::Response> get_documents(http::Request& request, const Deps& deps) {
  json summaries = json::array();
  for (const auto& record : load_kb_documents(*deps.database, request.context.account_id)) {
    const std::string body = record.is_object() && record.contains("text") && record["text"].is_string()
                                 ? record["text"].get<std::string>()
                                 : std::string();
    json word_count = record.is_object() && record.contains("word_count") ? record["word_count"]
                                                                          : json(tokenize_terms(body).size());
    summaries.push_back(json{{"id", record.value("id", json())},
                             {"title", record.value("title", json("Untitled"))},
                             {"source", record.value("source", json())},
                             {"created_at", record.value("created_at", json())},
                             {"preview", text::match_snippet(body, "", 180)},
                             {"word_count", std::move(word_count)}});
  }
  const size_t count = summaries.size();
  co_return json_answer(json{{"documents", std::move(summaries)}, {"count", count}});
}

awaitable<http::Response> delete_document(http::Request& request, const Deps& deps) {
  const std::string id(request.param("id").value_or(""));
  const int64_t account = request.context.account_id;
  const fs::path brain = brain_of(deps, request);
  auto work = [&deps, account, brain, id] {
    const auto wiki_held = deps.locks->lock({account, "kb_wiki"});
    json removed = json::array();
    json remaining;
    (void)update_kb_documents(*deps.database, *deps.locks, account, [&](json& documents) {
      json kept = json::array();
      for (auto& record : documents) {
        const bool match = record.is_object() && record.contains("id") && record["id"] == json(id);
        (match ? removed : kept).push_back(std::move(record));
      }
      documents = std::move(kept);
      remaining = documents;
    });
    // A removed document's raw copy goes with it, unless a record left holds the same text from
    // the same source.
    auto hash_of = [](const json& record) -> std::optional<std::string> {
      if (!record.contains("text") || !record["text"].is_string()) return std::nullopt;
      const json source = record.value("source", json());
      if (!source.is_string()) return std::nullopt;
      return kb_document_hash(source.get<std::string>(), record["text"].get<std::string>());
    };
    std::set<std::string> kept_hashes;
    for (const auto& record : remaining) {
      if (auto hash = hash_of(record)) kept_hashes.insert(*hash);
    }
    for (const auto& record : removed) {
      auto hash = hash_of(record);
      if (!hash || kept_hashes.contains(*hash)) continue;
      std::error_code ec;
      fs::remove(brain / "raw" / (*hash + ".md"), ec);
    }
    return !removed.empty();
  };
  auto blocking = server::run_blocking_work(*deps.blocking_pool, work);
  const bool deleted = co_await std::move(blocking);
  if (!deleted) co_return json_answer(json{{"status", "error"}, {"message", "document not found"}});
  co_return json_answer(json{{"status", "ok"}, {"deleted", id}});
}

awaitable<http::Response> get_stats(http::Request& request, const Deps& deps) {
  const json documents = load_kb_documents(*deps.database, request.context.account_id);
  size_t words = 0;
  size_t characters = 0;
  std::set<std::string> sources;
  for (const auto& record : documents) {
    if (!record.is_object()) continue;
    if (record.contains("text") && record["text"].is_string()) {
      const auto& body = record["text"].get_ref<const std::string&>();
      words += tokenize_terms(body).size();
      characters += body.size();
    }
    if (record.contains("source") && record["source"].is_string())
      sources.insert(record["source"].get<std::string>());
  }
  const fs::path brain = brain_of(deps, request);
  const json listing = list_wiki_pages(brain);
  co_return json_answer(json{{"documents", documents.size()},
                             {"sources", sources.size()},
                             {"total_words", words},
                             {"total_characters", characters},
                             {"mode", "markdown_second_brain"},
                             {"local_private", true},
                             {"storage_dir", text::lossy_utf8(brain.string())},
                             {"page_count", listing["count"]}});
}

awaitable<http::Response> get_pages(http::Request& request, const Deps& deps) {
  co_return json_answer(list_wiki_pages(brain_of(deps, request)));
}

awaitable<http::Response> get_page(http::Request& request, const Deps& deps) {
  const std::string page_path(request.param("page_path").value_or(""));
  const fs::path as_path(page_path);
  if (page_path.find("..") != std::string::npos || page_path.starts_with("/") ||
      !page_path.ends_with(".md") || as_path.is_absolute() || as_path.has_root_name() ||
      as_path.has_root_directory() || (page_path.size() >= 2 && page_path[1] == ':') ||
      page_path.find('\\') != std::string::npos || page_path.find('\0') != std::string::npos) {
    co_return json_answer(400, json{{"detail", "Invalid page path"}});
  }
  const fs::path brain = ensure_brain_layout(brain_of(deps, request));
  const auto markdown = read_brain_text(brain, "wiki/" + page_path);
  if (!markdown) co_return json_answer(404, json{{"detail", "Page not found"}});
  const size_t slash = page_path.find('/');
  co_return json_answer(json{{"kind", slash == std::string::npos ? page_path : page_path.substr(0, slash)},
                             {"title", wiki_page_title(*markdown, as_path.stem().string())},
                             {"path", page_path},
                             {"markdown", *markdown},
                             {"links", extract_wiki_links(*markdown)}});
}

awaitable<http::Response> get_schema(http::Request& request, const Deps& deps) {
  const fs::path brain = ensure_brain_layout(brain_of(deps, request));
  co_return json_answer(json{{"schema", read_brain_text(brain, "schema.md").value_or("")}});
}

awaitable<http::Response> put_schema(http::Request& request, const Deps& deps) {
  auto body = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const json input = std::get<json>(std::move(body));
  std::string schema;
  if (input.is_object() && input.contains("schema") && input["schema"].is_string()) {
    schema = std::string(text::trim(input["schema"].get<std::string>()));
  }
  // The schema file is rewritten through a temporary file beside it: one writer per wiki at a time.
  const auto held = deps.locks->lock({request.context.account_id, "kb_wiki"});
  const fs::path brain = ensure_brain_layout(brain_of(deps, request));
  const fs::path file = brain / "schema.md";
  (void)write_brain_text(brain, "schema.md", schema.empty() ? std::string(kShortSchema) : schema);
  co_return json_answer(json{{"status", "ok"}, {"path", text::lossy_utf8(file.string())}});
}

}  // namespace

server::RouteTable routes(KnowledgeDeps deps) {
  using server::RouteRuns;
  const auto shared = std::make_shared<const KnowledgeDeps>(std::move(deps));
  auto row = [&](const char* method, const char* path, common::DepsHandler<Deps> handler, RouteRuns runs) {
    return server::RouteRow{
        .method = method, .path = path, .handler = common::with_deps(shared, handler), .runs = runs};
  };
  // Ingestion and deletion hand their file and database work to the pool themselves; the address
  // ingestion waits on the network. The readers are bounded local work.
  return {
      row("POST", "/kb/ingest/text", post_ingest_text, RouteRuns::inline_),
      row("POST", "/kb/ingest/file", post_ingest_file, RouteRuns::inline_),
      row("POST", "/kb/ingest/url", post_ingest_url, RouteRuns::inline_),
      row("POST", "/kb/query", post_kb_query, RouteRuns::blocking),
      row("GET", "/kb/documents", get_documents, RouteRuns::blocking),
      row("DELETE", "/kb/documents/{id}", delete_document, RouteRuns::inline_),
      row("GET", "/kb/stats", get_stats, RouteRuns::blocking),
      row("GET", "/kb/pages", get_pages, RouteRuns::blocking),
      row("GET", "/kb/pages/{*page_path}", get_page, RouteRuns::blocking),
      row("GET", "/kb/schema", get_schema, RouteRuns::blocking),
      row("PUT", "/kb/schema", put_schema, RouteRuns::blocking),
      row("POST", "/api/knowledge/query", post_knowledge_query, RouteRuns::blocking),
      row("GET", "/api/knowledge/related-pages", get_related_pages, RouteRuns::blocking),
      row("GET", "/api/knowledge/related-facts", get_related_facts, RouteRuns::blocking),
  };
}

}  // namespace sivo::api::knowledge
