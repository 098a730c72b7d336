#include "api/memory/routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/query_count.h"
#include "api/common/route_deps.h"
#include "core/confined_path.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "db/memory/memory_brain_packet.h"
#include "db/memory/memory_deep_search.h"
#include "db/memory/memory_embedding_status.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_forget.h"
#include "db/memory/memory_graph.h"
#include "db/memory/memory_inbox.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_schema.h"
#include "db/memory/memory_search.h"
#include "db/memory/memory_sections.h"
#include "db/memory/memory_storage.h"
#include "db/statement.h"
#include "db/stores/learning_store.h"
#include "http/query_params.h"
#include "memory/inbox_triage.h"
#include "memory/librarian_refile.h"
#include "server/auth/token_checks.h"

namespace sivo::api::memory {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

using sivo::api::common::json_answer;

// A text member only when it is a string.
std::optional<std::string> text_member(const json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> first_text(const json& body, const char* a, const char* b) {
  if (auto v = text_member(body, a)) return v;
  return text_member(body, b);
}

bool pinned_member(const json& body) {
  return body.is_object() && body.contains("pinned") && body["pinned"].is_boolean() &&
         body["pinned"].get<bool>();
}

db::MemorySelector selector_of(const json& body) {
  return {std::string(text::trim(text_member(body, "key").value_or(""))),
          std::string(text::trim(first_text(body, "value", "text").value_or(""))),
          std::string(text::trim(first_text(body, "type", "area").value_or("")))};
}

// The memory store as the request's account sees it, on the node's clock.
db::MemoryAccess memory_access(const http::Request& request, const MemoryDeps& deps) {
  return {.db = *deps.database, .ctx = &request.context, .clock = deps.clock};
}

asio::awaitable<http::Response> list_memory(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  const auto raw = params.get("limit");
  const std::optional<std::string> trimmed =
      raw ? std::optional<std::string>(text::trim(*raw)) : std::nullopt;
  const uint32_t limit = common::bounded_query_count(trimmed, 1000, 1, 20000);
  const db::MemoryAccess m = memory_access(request, deps);
  auto rows = db::load_memory_wheel_branch(m, m.current_account(), params.get("area"), params.get("agent"),
                                           params.get_int("section"), limit);
  if (!rows) {
    log::err("[Memory] list_memory failed: " + rows.error().message);
    co_return json_answer(json::array());
  }
  co_return json_answer(json(*rows));
}

asio::awaitable<http::Response> save_memory(http::Request& request, const MemoryDeps& deps) {
  const json body = parse_json_or_discarded(request.body);
  const db::MemoryAccess m = memory_access(request, deps);
  const std::string type = first_text(body, "type", "area").value_or("facts");
  if (const auto key = text_member(body, "key");
      key && text::char_count(text::trim(*key)) > db::kMemoryKeyMaxChars)
    co_return http::Response::json(400,
                                   dump_json(json{{"error", "A memory key has at most 256 characters."}}));
  auto id = db::upsert_global_memory(m, m.current_account(), text_member(body, "key"),
                                     first_text(body, "value", "text").value_or(""), type,
                                     pinned_member(body), db::MemorySaveOrigin::User);
  if (!id) co_return json_answer(json{{"error", id.error().message}});
  co_return json_answer(json{{"id", *id}});
}

asio::awaitable<http::Response> pin_memory(http::Request& request, const MemoryDeps& deps) {
  const json body = parse_json_or_discarded(request.body);
  const db::MemoryAccess m = memory_access(request, deps);
  auto updated = db::pin_memory_entries(m, selector_of(body), pinned_member(body));
  if (!updated) co_return json_answer(json{{"error", updated.error().message}});
  co_return json_answer(json{{"updated", *updated}});
}

asio::awaitable<http::Response> forget_memory(http::Request& request, const MemoryDeps& deps) {
  const json body = parse_json_or_discarded(request.body);
  const db::MemoryAccess m = memory_access(request, deps);
  auto outcome = db::forget_memory_entries(m, selector_of(body), deps.device_id, *deps.clock);
  if (!outcome) co_return json_answer(json{{"error", outcome.error().message}});
  co_return json_answer(
      json{{"deleted", outcome->deleted}, {"forgotten_everywhere", outcome->forgotten_everywhere}});
}

asio::awaitable<http::Response> search_memory(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  auto hits = db::search_memories_ranked(memory_access(request, deps), params.get("q").value_or(""));
  if (!hits) co_return json_answer(json{{"error", hits.error().message}});
  co_return json_answer(json(*hits));
}

asio::awaitable<http::Response> search_memory_fts(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  auto hits = db::search_memories_ranked(memory_access(request, deps), params.get("q").value_or(""));
  co_return json_answer(json{{"results", hits ? json(*hits) : json::array()}});
}

asio::awaitable<http::Response> memory_connections(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  const std::optional<int64_t> id = params.get_int("id");
  if (!id) co_return json_answer(json{{"error", "id required"}});
  const int64_t account = request.context.account_id;
  auto writer = deps.database->lock_database_connection();
  auto read = db::Statement::prepare(writer.get(),
                                     "SELECT m.id, e.edge_type, e.weight, e.evidence, m.key, substr(m.value, "
                                     "1, 160), m.type, m.agent_id FROM "
                                     "memory_edges e JOIN memory m ON m.id = CASE WHEN e.source_id = ?1 THEN "
                                     "e.target_id ELSE e.source_id END WHERE "
                                     "(e.source_id = ?1 OR e.target_id = ?1) AND e.user_id = ?2 AND "
                                     "m.user_id = ?2 ORDER BY e.weight DESC LIMIT 16");
  if (!read) co_return json_answer(json{{"error", read.error().message}});
  read->bind(1, *id).bind(2, account);
  json connections = json::array();
  while (true) {
    auto row = read->step();
    if (!row) co_return json_answer(json{{"error", row.error().message}});
    if (!*row) break;
    connections.push_back({{"id", read->column_int64(0)},
                           {"edge_type", read->column_text(1)},
                           {"weight", read->column_double(2)},
                           {"evidence", read->column_text(3)},
                           {"key", read->column_text(4)},
                           {"text", read->column_text(5)},
                           {"area", db::normalize_memory_type(read->column_text(6))},
                           {"agent_id", read->column_text(7)}});
  }
  co_return json_answer(json{{"id", *id}, {"connections", std::move(connections)}});
}

asio::awaitable<http::Response> memory_graph(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  // A 32-bit unsigned number; anything else (negative, too large, not a number) is the default.
  uint32_t limit = 180;
  if (auto raw = params.get_int("limit"); raw && *raw >= 0 && *raw <= int64_t{UINT32_MAX})
    limit = static_cast<uint32_t>(*raw);
  const db::MemoryAccess m = memory_access(request, deps);
  auto graph = db::load_memory_graph(m, m.current_account(), params.get("q"), limit);
  if (!graph)
    co_return json_answer(
        json{{"error", graph.error().message}, {"nodes", json::array()}, {"edges", json::array()}});
  co_return http::Response::json(200, db::memory_graph_text(*graph));
}

asio::awaitable<http::Response> memory_wheel(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  const std::string scope = params.get("scope").value_or("general");
  auto wheel = db::load_memory_wheel(memory_access(request, deps), scope, params.get("agent"));
  if (!wheel) co_return json_answer(json{{"error", wheel.error().message}});
  (*wheel)["scope"] = scope;
  co_return json_answer(*wheel);
}

// The JSON body when one was sent (an empty object when none), or the refusal of one that is not
// JSON.
std::variant<json, http::Response> optional_json_body(const http::Request& request) {
  if (text::trim(request.body).empty()) return json::object();
  return common::required_json_body(request);
}

asio::awaitable<http::Response> memory_stats(http::Request& request, const MemoryDeps& deps) {
  co_return json_answer(db::memory_statistics(memory_access(request, deps)));
}

// 64 unless the body names a whole number; 0 reads as 1, more than 500 as 500.
uint32_t backfill_batch(const json& body) {
  if (!body.is_object()) return 64;
  auto it = body.find("batch");
  if (it == body.end() || !it->is_number_integer()) return 64;
  if (it->is_number_unsigned())
    return static_cast<uint32_t>(std::clamp<uint64_t>(it->get<uint64_t>(), 1, 500));
  const int64_t n = it->get<int64_t>();
  return n < 0 ? 64 : static_cast<uint32_t>(std::clamp<int64_t>(n, 1, 500));
}

asio::awaitable<http::Response> backfill_embeddings(http::Request& request, const MemoryDeps& deps) {
  auto parsed = optional_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  co_return json_answer(db::backfill_memory_embeddings(memory_access(request, deps), backfill_batch(body)));
}

asio::awaitable<http::Response> memory_storage(http::Request& request, const MemoryDeps& deps) {
  co_return json_answer(db::memory_storage_overview(memory_access(request, deps)));
}

// A flag of the query: exactly "1", "true" or "yes" once trimmed.
bool query_flag_is_set(const http::QueryParams& params, const char* name) {
  auto raw = params.get(name);
  if (!raw) return false;
  const std::string v(text::trim(*raw));
  return v == "1" || v == "true" || v == "yes";
}

// A signed 64-bit decimal query value (an optional sign); nothing when it does not parse.
std::optional<int64_t> query_i64(const http::QueryParams& params, const char* name) {
  auto raw = params.get(name);
  if (!raw || raw->empty()) return std::nullopt;
  std::string_view digits = *raw;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 19 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const uint64_t n = std::stoull(std::string(digits));
  if (n > (negative ? 9223372036854775808ULL : 9223372036854775807ULL)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

asio::awaitable<http::Response> storage_review(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  const uint32_t limit = common::bounded_query_count(params.get("limit"), 40, 1, 500);
  co_return json_answer(db::memory_storage_review(memory_access(request, deps), limit));
}

asio::awaitable<http::Response> storage_forget(http::Request& request, const MemoryDeps& deps) {
  auto parsed = optional_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const http::QueryParams params(request.query);
  db::MemoryForgetCut cut;
  if (body.is_object() && body.contains("ids") && body["ids"].is_array())
    for (const auto& id : body["ids"])
      if (id.is_number_integer()) cut.ids.push_back(id.get<int64_t>());
  if (!cut.ids.empty()) {
    cut.kind = db::MemoryForgetCut::Kind::Only;
  } else if (auto days = query_i64(params, "untouched_days")) {
    cut.kind = db::MemoryForgetCut::Kind::Older;
    cut.days = std::max<int64_t>(*days, 1);
  } else if (auto branch = query_i64(params, "branch")) {
    cut.kind = db::MemoryForgetCut::Kind::Branch;
    cut.section_id = *branch;
  } else if (query_flag_is_set(params, "everything")) {
    cut.kind = db::MemoryForgetCut::Kind::Everything;
  } else {
    co_return json_answer(json{{"error", "cut_required"}});
  }
  co_return json_answer(
      db::run_memory_forget(memory_access(request, deps), cut, query_flag_is_set(params, "pinned"),
                            query_flag_is_set(params, "apply"), query_i64(params, "confirm")));
}

asio::awaitable<http::Response> deep_search(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  const std::string store = params.get("store").value_or("episodes_deep");
  const uint32_t limit = common::bounded_query_count(params.get("limit"), 200, 1, 500);
  // The task ledger is the whole device's: the owner's alone.
  const bool owner = deps.keys && server::auth::is_owner_request(*deps.keys, request);
  if (store == "ledger" && !owner) co_return server::auth::auth_required_response();
  auto items =
      db::deep_memory_search(memory_access(request, deps), store, params.get("q").value_or(""), limit, owner);
  if (!items) co_return json_answer(json{{"error", items.error().message}});
  co_return json_answer(json(*items));
}

asio::awaitable<http::Response> brain_packet(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  const uint32_t budget = common::bounded_query_count(params.get("budget"), 4096, 1200, 16000);
  co_return json_answer(db::compile_brain_packet(memory_access(request, deps), params.get("q").value_or(""),
                                                 params.get("device").value_or("phone"), budget));
}

asio::awaitable<http::Response> inbox_list(http::Request&, const MemoryDeps& deps) {
  co_return json_answer(json{{"items", db::list_pending_inbox_items(*deps.database, 60)}});
}

asio::awaitable<http::Response> inbox_add(http::Request& request, const MemoryDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string content(text::trim(text_member(body, "content").value_or("")));
  if (content.empty()) co_return json_answer(json{{"error", "content required"}});
  // A media path is kept only for a file inside the node's media folders (stored canonical).
  std::optional<std::string> media;
  if (auto path = text_member(body, "media_path"))
    if (auto inside = resolve_media_file_path(*path, deps.media_roots)) media = inside->string();
  auto id = db::add_memory_inbox_item(*deps.database, text_member(body, "source").value_or("user"), content,
                                      media, text_member(body, "media_kind"));
  if (!id) co_return json_answer(json{{"error", id.error().message}});
  co_return json_answer(json{{"id", *id}});
}

asio::awaitable<http::Response> inbox_resolve(http::Request& request, const MemoryDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  if (!body.is_object() || !body.contains("id") || !body["id"].is_number_integer())
    co_return json_answer(json{{"error", "id required"}});
  const bool keep = body.contains("keep") && body["keep"].is_boolean() && body["keep"].get<bool>();
  auto resolved = db::resolve_inbox_item(memory_access(request, deps), body["id"].get<int64_t>(), keep);
  if (!resolved) co_return json_answer(json{{"error", resolved.error().message}});
  co_return json_answer(json{{"ok", true}, {"memory_id", *resolved ? json(**resolved) : json(nullptr)}});
}

// An unsigned 32-bit query value; `fallback` when missing or not such a number.
// A 32-bit unsigned decimal (leading zeros allowed); anything else is `fallback`.
uint32_t u32_param(const http::QueryParams& params, const char* name, uint32_t fallback) {
  const auto raw = params.get(name);
  const std::string_view text = common::unsigned_query_digits(raw);
  if (text.empty()) return fallback;
  const std::string digits(text.substr(std::min(text.find_first_not_of('0'), text.size() - 1)));
  if (digits.size() > 10) return fallback;
  const uint64_t n = std::stoull(digits);
  return n > 0xFFFFFFFFULL ? fallback : static_cast<uint32_t>(n);
}

std::string memory_media_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
      {".mp4", "video/mp4"}, {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}};
  for (const auto& [ending, type] : kTypes)
    if (path.ends_with(ending)) return std::string(type);
  return "application/octet-stream";
}

// The stored media path of the account's memory row (`id` wins) or inbox item; none when missing.
std::optional<std::string> stored_media_path(db::Database& database, int64_t account,
                                             std::optional<int64_t> id, std::optional<int64_t> inbox) {
  if (!id && !inbox) return std::nullopt;
  auto writer = database.lock_database_connection();
  db::ensure_memory_inbox_table(writer);
  auto read = db::Statement::prepare(
      writer.get(), id ? "SELECT media_path FROM memory WHERE id = ?1 AND user_id = ?2"
                       : "SELECT media_path FROM memory_inbox WHERE id = ?1 AND user_id = ?2");
  if (!read) return std::nullopt;
  read->bind(1, id ? *id : *inbox).bind(2, account);
  auto row = read->step();
  if (!row || !*row || read->column_is_null(0)) return std::nullopt;
  std::string path = read->column_text(0);
  if (path.empty()) return std::nullopt;
  return path;
}

bool lies_in_media_folders(const std::string& stored, const MediaFolderRoots& roots) {
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::weakly_canonical(std::filesystem::path(stored), ec);
  if (ec || !where.is_absolute()) return false;
  std::vector<std::filesystem::path> folders{uploads_dir(roots), media_outputs_dir(roots)};
  if (auto music = music_video_projects_dir(roots)) folders.push_back(*music);
  for (const auto& folder : folders)
    if (path_is_inside(std::filesystem::weakly_canonical(folder, ec), where)) return true;
  return false;
}

asio::awaitable<http::Response> memory_media(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  const auto stored = stored_media_path(*deps.database, request.context.account_id, query_i64(params, "id"),
                                        query_i64(params, "inbox"));
  if (!stored) co_return http::Response::text(404, "no media");
  // Only files inside the node's media folders are served; a stored path elsewhere counts as no
  // media, one inside them that is gone or not a regular file as unreadable.
  const std::optional<std::filesystem::path> file = resolve_media_file_path(*stored, deps.media_roots);
  if (!file)
    co_return http::Response::text(
        404, lies_in_media_folders(*stored, deps.media_roots) ? "media unreadable" : "no media");
  auto bytes = read_whole_file(*file);
  if (!bytes) co_return http::Response::text(404, "media unreadable");
  co_return http::Response::text(200, std::move(*bytes), memory_media_type(*stored));
}

::sivo::memory::LibrarianServices librarian_for(const http::Request& request, const MemoryDeps& deps) {
  if (deps.librarian) return deps.librarian(&request.context);
  return ::sivo::memory::LibrarianServices{*deps.database, &request.context};
}

asio::awaitable<http::Response> librarian_run(http::Request& request, const MemoryDeps& deps) {
  const auto counts = ::sivo::memory::run_librarian_jobs(librarian_for(request, deps));
  co_return json_answer(json{{"filed", counts.filed},
                             {"split", counts.split},
                             {"inbox_kept", counts.inbox_kept},
                             {"inbox_dropped", counts.inbox_dropped}});
}

asio::awaitable<http::Response> librarian_refile(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  ::sivo::memory::RefileRequest r;
  const auto apply = params.get("apply");
  r.apply = apply && (*apply == "1" || *apply == "true" || *apply == "on");
  r.after = query_i64(params, "after");
  r.limit = std::clamp<uint32_t>(u32_param(params, "limit", ::sivo::memory::kRefileBatch), 1,
                                 ::sivo::memory::kRefileBatch);
  co_return json_answer(::sivo::memory::refile_memories(librarian_for(request, deps), r));
}

asio::awaitable<http::Response> librarian_rescope(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  co_return json_answer(
      ::sivo::memory::rescope_memories(librarian_for(request, deps), query_flag_is_set(params, "apply")));
}

asio::awaitable<http::Response> learning_candidates(http::Request& request, const MemoryDeps& deps) {
  const http::QueryParams params(request.query);
  const uint32_t min_wins = u32_param(params, "min_wins", 2);
  const uint32_t max_losses = u32_param(params, "max_losses", 0);
  const uint32_t max_guard_kills = u32_param(params, "max_guard_kills", 0);
  const std::vector<db::SessionLearning> store = db::load_learning_store(*deps.database);
  std::vector<const db::SessionLearning*> kept;
  db::LearningCandidates candidates_of(store, min_wins, max_losses, max_guard_kills);
  while (const db::SessionLearning* e = candidates_of.next()) kept.push_back(e);
  std::stable_sort(kept.begin(), kept.end(), [](const db::SessionLearning* a, const db::SessionLearning* b) {
    if (a->wins != b->wins) return a->wins > b->wins;
    return a->last_outcome_at > b->last_outcome_at;
  });
  json candidates = json::array();
  for (const auto* e : kept)
    candidates.push_back({{"id", e->id},
                          {"task", text::utf8_prefix_chars(e->task_description, 200)},
                          {"learned_pattern", text::utf8_prefix_chars(e->learned_pattern, 400)},
                          {"wins", e->wins},
                          {"losses", e->losses},
                          {"guard_kills", e->guard_kills},
                          {"status", e->status},
                          {"last_outcome_at", e->last_outcome_at}});
  co_return json_answer(json{{"candidates", std::move(candidates)},
                             {"min_wins", min_wins},
                             {"max_losses", max_losses},
                             {"max_guard_kills", max_guard_kills},
                             {"total_entries", store.size()}});
}

}  // namespace

server::RouteTable routes(MemoryDeps deps) {
  using server::RouteAccess;
  using server::RouteRuns;
  auto shared = std::make_shared<const MemoryDeps>(std::move(deps));
  return {
      {.method = "GET",
       .path = "/api/memory",
       .handler = common::with_deps(shared, list_memory),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "POST",
       .path = "/api/memory",
       .handler = common::with_deps(shared, save_memory),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "PUT",
       .path = "/api/memory/pin",
       .handler = common::with_deps(shared, pin_memory),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "DELETE",
       .path = "/api/memory",
       .handler = common::with_deps(shared, forget_memory),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/memory/search",
       .handler = common::with_deps(shared, search_memory),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/memory/fts",
       .handler = common::with_deps(shared, search_memory_fts),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/memory/connections",
       .handler = common::with_deps(shared, memory_connections),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/memory/graph",
       .handler = common::with_deps(shared, memory_graph),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/memory/wheel",
       .handler = common::with_deps(shared, memory_wheel),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/memory/stats",
       .handler = common::with_deps(shared, memory_stats),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "POST",
       .path = "/api/memory/embeddings/backfill",
       .handler = common::with_deps(shared, backfill_embeddings),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/api/memory/storage",
       .handler = common::with_deps(shared, memory_storage),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/memory/storage/review",
       .handler = common::with_deps(shared, storage_review),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/memory/storage/forget",
       .handler = common::with_deps(shared, storage_forget),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/api/memory/deep",
       .handler = common::with_deps(shared, deep_search),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/memory/brain-packet",
       .handler = common::with_deps(shared, brain_packet),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/memory/inbox",
       .handler = common::with_deps(shared, inbox_list),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/memory/inbox",
       .handler = common::with_deps(shared, inbox_add),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/memory/inbox/resolve",
       .handler = common::with_deps(shared, inbox_resolve),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/api/memory/media",
       .handler = common::with_deps(shared, memory_media),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
      {.method = "POST",
       .path = "/api/memory/librarian/run",
       .handler = common::with_deps(shared, librarian_run),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/memory/librarian/refile",
       .handler = common::with_deps(shared, librarian_refile),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/memory/librarian/rescope",
       .handler = common::with_deps(shared, librarian_rescope),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/api/learning/candidates",
       .handler = common::with_deps(shared, learning_candidates),
       .runs = RouteRuns::blocking,
       .access = RouteAccess::token},
  };
}

}  // namespace sivo::api::memory
