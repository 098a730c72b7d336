#include "api/notes/routes.h"

#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/common/stored_size.h"
#include "api/notes/note_records.h"
#include "core/json.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "lanes/engine_body.h"
#include "server/blocking_work.h"

namespace sivo::api::notes {
namespace {

using nlohmann::json;
using Deps = NotesDeps;
using boost::asio::awaitable;

constexpr std::string_view kAskSystemPrompt =
    "You answer ONLY from the user's notes provided below. Never use the web. If the answer is not in the "
    "notes, say "
    "you couldn't find it in the notes. Refer to a note by its number like [2]. Be concise.";

json load_list(db::Database& db, int64_t account, std::string_view key) {
  json list = db::read_setting_document(db, account, key);
  return list.is_array() ? list : json::array();
}

struct BothLists {
  json notes;
  json reminders;
  bool saved = true;
  std::optional<std::string> too_large;  // why the changed lists were not stored
};

// Each list holds at most 2,000 records of at most 64 KB each and 4 MB in all: the page shows them
// all, and every request reads and writes both lists whole.
constexpr common::StoredListCaps kListCaps{
    .max_entries = 2000, .max_entry_bytes = 64 * 1024, .max_total_bytes = 4 * 1024 * 1024};

// Which of the two lists a change stores.
struct StoredLists {
  bool notes = true;
  bool reminders = true;
};

// Reads both lists, lets `change` edit them and stores back the ones it names, holding the locks
// of both (account, key) pairs (always notes first) so that concurrent writers follow each other.
// Lists grown past their caps are not stored.
BothLists change_lists(const Deps& deps, int64_t account,
                       const std::function<StoredLists(json&, json&)>& change) {
  const auto notes_held = deps.locks->lock({account, std::string(kNotesKey)});
  const auto reminders_held = deps.locks->lock({account, std::string(kRemindersKey)});
  BothLists lists{load_list(*deps.database, account, kNotesKey),
                  load_list(*deps.database, account, kRemindersKey)};
  const StoredLists stored = change(lists.notes, lists.reminders);
  if (stored.notes) lists.too_large = common::stored_list_refusal(lists.notes, kListCaps, "notes");
  if (!lists.too_large && stored.reminders)
    lists.too_large = common::stored_list_refusal(lists.reminders, kListCaps, "reminders");
  if (lists.too_large) return lists;
  for (const auto& [store, key, list] : {std::tuple{stored.notes, kNotesKey, &lists.notes},
                                         std::tuple{stored.reminders, kRemindersKey, &lists.reminders}})
    if (store && !db::upsert_setting(*deps.database, nullptr, account, key, dump_json(*list)).has_value())
      lists.saved = false;
  return lists;
}

http::Response lists_answer(bool ok, const BothLists& lists) {
  return http::Response::json(
      200, dump_json(json{{"ok", ok}, {"notes", lists.notes}, {"reminders", lists.reminders}}));
}

NoteIdSource ids_of(const Deps& deps) { return NoteIdSource{deps.clock->system_now(), *deps.id_counter}; }

awaitable<http::Response> get_lists(http::Request& request, const Deps& deps) {
  const int64_t account = request.context.account_id;
  auto load = [&deps, account] {
    return BothLists{load_list(*deps.database, account, kNotesKey),
                     load_list(*deps.database, account, kRemindersKey)};
  };
  auto blocking = server::run_blocking_work(*deps.blocking_pool, load);
  const BothLists lists = co_await std::move(blocking);
  co_return lists_answer(true, lists);
}

// The change a writing request makes to both lists, given its body and the id source.
using ListsChange = StoredLists (*)(const json& body, const NoteIdSource& ids, json& notes, json& reminders);

// POST: each record sent is normalised and upserted, in the order note, reminder, notes,
// reminders, then the whole body as a note when it carries a `text` and neither record field.
// Both lists are stored, changed or not.
StoredLists add_or_update(const json& body, const NoteIdSource& ids, json& notes, json& reminders) {
  if (!body.is_object()) return {};
  if (body.contains("note")) upsert_json_item_by_id(notes, normalize_note_record(body["note"], "n", ids));
  if (body.contains("reminder"))
    upsert_json_item_by_id(reminders, normalize_note_record(body["reminder"], "r", ids));
  for (const auto& [field, prefix, list] :
       {std::tuple{"notes", "n", &notes}, std::tuple{"reminders", "r", &reminders}}) {
    if (!body.contains(field) || !body[field].is_array()) continue;
    for (const auto& element : body[field])
      upsert_json_item_by_id(*list, normalize_note_record(element, prefix, ids));
  }
  if (!body.contains("note") && !body.contains("reminder") && body.contains("text") &&
      body["text"].is_string() && !body["text"].get_ref<const std::string&>().empty()) {
    upsert_json_item_by_id(notes, normalize_note_record(body, "n", ids));
  }
  return {};
}

// PUT: a list sent as an array replaces the stored one, each element normalised; only the lists
// sent are stored, so a list the body leaves out stays exactly as it is stored.
StoredLists replace_lists(const json& body, const NoteIdSource& ids, json& notes, json& reminders) {
  StoredLists sent{false, false};
  if (!body.is_object()) return sent;
  for (const auto& [field, prefix, list, store] :
       {std::tuple{"notes", "n", &notes, &sent.notes},
        std::tuple{"reminders", "r", &reminders, &sent.reminders}}) {
    if (!body.contains(field) || !body[field].is_array()) continue;
    *list = json::array();
    for (const auto& element : body[field]) list->push_back(normalize_note_record(element, prefix, ids));
    *store = true;
  }
  return sent;
}

// A writing request: the change under both locks on the blocking pool, then both lists; `ok`
// reports failed saves only where `report_saved` says so.
awaitable<http::Response> write_lists(http::Request& request, const Deps& deps, ListsChange change,
                                      bool report_saved) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const int64_t account = request.context.account_id;
  auto work = [&deps, &body, account, change] {
    const NoteIdSource ids = ids_of(deps);
    return change_lists(deps, account,
                        [&](json& notes, json& reminders) { return change(body, ids, notes, reminders); });
  };
  auto blocking = server::run_blocking_work(*deps.blocking_pool, work);
  const BothLists lists = co_await std::move(blocking);
  if (lists.too_large) co_return common::stored_size_refusal(*lists.too_large);
  co_return lists_answer(!report_saved || lists.saved, lists);
}

awaitable<http::Response> post_lists(http::Request& request, const Deps& deps) {
  co_return co_await write_lists(request, deps, add_or_update, true);
}

awaitable<http::Response> put_lists(http::Request& request, const Deps& deps) {
  co_return co_await write_lists(request, deps, replace_lists, false);
}

awaitable<http::Response> post_ask(http::Request& request, const Deps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  std::string question;
  if (body.is_object() && body.contains("question") && body["question"].is_string()) {
    question = std::string(text::trim(body["question"].get<std::string>()));
  }
  if (question.empty()) {
    co_return http::Response::json(
        200, dump_json(json{{"ok", false}, {"answer", "Ask a question about your notes."}}));
  }
  const int64_t account = request.context.account_id;
  auto load = [&deps, account] { return load_list(*deps.database, account, kNotesKey); };
  auto blocking = server::run_blocking_work(*deps.blocking_pool, load);
  const json notes = co_await std::move(blocking);
  json chat = lanes::engine_chat_body(
      {.messages = json::array({json{{"role", "system"}, {"content", kAskSystemPrompt}},
                                json{{"role", "user"},
                                     {"content", "MY NOTES:\n" + notes_prompt_block(notes) + "\n\nQUESTION: " +
                                                     question}}}),
       .stream = false,
       .temperature = 0.2,
       .max_tokens = 400,
       .cache_prompt = true});
  std::string answer = "Couldn't reach the local model \xE2\x80\x94 try again in a moment.";
  if (deps.ask_local_model) {
    auto asked = deps.ask_local_model(std::move(chat));
    Result<std::string> reply = co_await std::move(asked);
    if (reply) answer = std::move(*reply);
  }
  co_return http::Response::json(200, dump_json(json{{"ok", true}, {"answer", answer}}));
}

}  // namespace

server::RouteTable routes(NotesDeps deps) {
  const auto shared = std::make_shared<const NotesDeps>(std::move(deps));
  auto row = [&](const char* method, const char* path, std::vector<std::string> aliases,
                 common::DepsHandler<Deps> handler) {
    return server::RouteRow{.method = method,
                            .path = path,
                            .aliases = std::move(aliases),
                            .handler = common::with_deps(shared, handler)};
  };
  return {
      row("GET", "/api/notes", {"/api/reminders"}, get_lists),
      row("POST", "/api/notes", {"/api/reminders"}, post_lists),
      row("PUT", "/api/notes", {"/api/reminders"}, put_lists),
      row("POST", "/api/notes/ask", {}, post_ask),
  };
}

}  // namespace sivo::api::notes
