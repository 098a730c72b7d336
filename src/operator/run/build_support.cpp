#include "operator/run/build_support.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/quick_questions.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_ {

namespace {

constexpr std::array<std::string_view, 10> kRenameFirst = {"rename ",
                                                           "renamed ",
                                                           "remove public",
                                                           "delete public",
                                                           "remove the exported",
                                                           "delete the exported",
                                                           "change the function name",
                                                           "change the class name",
                                                           "change the method name",
                                                           "change the symbol name"};
constexpr std::array<std::string_view, 19> kRenameSecond = {"all import",
                                                            "every import",
                                                            "all reference",
                                                            "every reference",
                                                            "all call site",
                                                            "every call site",
                                                            "callsites",
                                                            "call sites",
                                                            "update consumers",
                                                            "all consumers",
                                                            "every consumer",
                                                            "all usages",
                                                            "every usage",
                                                            "across files",
                                                            "across the repo",
                                                            "across the repository",
                                                            "throughout the codebase",
                                                            "throughout the repository",
                                                            "everywhere"};

enum class Family { rust, python, javascript, go, cpp };

std::vector<Family> families_of_path(const std::string& raw) {
  const std::string path = text::ascii_lower(raw);
  const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto ends = [&](std::initializer_list<std::string_view> suffixes) {
    for (auto s : suffixes) {
      if (path.ends_with(s)) return true;
    }
    return false;
  };
  auto named = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (name == n) return true;
    }
    return false;
  };
  std::vector<Family> out;
  if (ends({".rs"}) || named({"cargo.toml", "cargo.lock"})) out.push_back(Family::rust);
  if (ends({".py"}) ||
      named({"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt", "tox.ini", "pipfile"}))
    out.push_back(Family::python);
  if (ends({".js", ".mjs", ".cjs", ".ts", ".tsx", ".jsx"}) ||
      named({"package.json", "package-lock.json", "yarn.lock", "pnpm-lock.yaml"}))
    out.push_back(Family::javascript);
  if (ends({".go"}) || named({"go.mod", "go.sum"})) out.push_back(Family::go);
  if (ends({".c", ".cc", ".cpp", ".h", ".hpp"}) || named({"cmakelists.txt"})) out.push_back(Family::cpp);
  return out;
}

std::optional<Family> family_of_command(std::string_view command) {
  const std::string_view trimmed = text::trim(command);
  const std::string_view first = trimmed.substr(0, trimmed.find_first_of(" \t\n"));
  const std::string_view program =
      first.substr(first.rfind('/') == std::string_view::npos ? 0 : first.rfind('/') + 1);
  if (program == "cargo") return Family::rust;
  if (program == "python" || program == "python3" || program == "pytest" || program == "tox")
    return Family::python;
  if (program == "npm" || program == "yarn" || program == "pnpm" || program == "node")
    return Family::javascript;
  if (program == "go") return Family::go;
  if (program == "ctest") return Family::cpp;
  return std::nullopt;
}

int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::max<int64_t>(0, ms);
}

void bind_optional(db::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value)
    stmt.bind(index, std::string_view(*value));
  else
    stmt.bind(index, nullptr);
}

}  // namespace

bool is_code_task(std::string_view core_request, const RequestRead& read) {
  if (request_names_source_file(core_request)) return true;
  if (request_names_file_path(core_request) && read.changes_files != Tristate::no) return true;
  return read.makes == "program" || read.makes == "service";
}

RunNotesDigest read_run_notes_summary(const std::filesystem::path& path) {
  RunNotesDigest d;
  std::ifstream in(path, std::ios::binary);
  if (!in) return d;
  std::stringstream content;
  content << in.rdbuf();
  const std::string all = content.str();
  bool last_finished = false;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string_view line = std::string_view(all).substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of("\t\n\f\r ") == std::string_view::npos) {
      if (end == all.size()) break;
      continue;
    }
    auto parsed = text::is_valid_utf8(line) ? parse_json(line) : Result<nlohmann::json>(fail("not text"));
    if (!parsed) {
      ++d.skipped;
      continue;
    }
    if (!parsed->is_object()) continue;
    auto kind_it = parsed->find("kind");
    if (kind_it == parsed->end() || !kind_it->is_string()) continue;
    const std::string kind = kind_it->get<std::string>();
    auto text_it = parsed->find("text");
    const std::string note = text_it != parsed->end() && text_it->is_string()
                                 ? std::string(text::trim(text_it->get_ref<const std::string&>()))
                                 : "";
    ++d.facts;
    d.sessions = std::max<size_t>(d.sessions, 1);
    if (last_finished && kind != "finished") {
      ++d.sessions;
      d.finished = false;
    }
    if (kind == "goal")
      d.goal = note;
    else if (kind == "plan")
      d.plan.push_back(note);
    else if (kind == "done")
      d.done.push_back(note);
    else if (kind == "blocked")
      d.blocked.push_back(note);
    else if (kind == "unblocked") {
      std::erase(d.blocked, note);
      d.unblocked.push_back(note);
    } else if (kind == "handle")
      d.handles.push_back(note);
    else if (kind == "next")
      d.next = note.empty() ? std::nullopt : std::optional<std::string>(note);
    else if (kind == "finished")
      d.finished = true;
    last_finished = kind == "finished";
  }
  return d;
}

bool notes_resumable(const RunNotesDigest& d) {
  if (d.finished) return false;
  return !d.plan.empty() || !d.done.empty() || !d.blocked.empty() || !d.unblocked.empty() ||
         !d.handles.empty() || d.next.has_value();
}

bool request_asks_cross_file_rename(std::string_view core_request) {
  const std::string lower = text::ascii_lower(core_request);
  auto any = [&](const auto& phrases) {
    for (std::string_view p : phrases) {
      if (lower.find(p) != std::string::npos) return true;
    }
    return false;
  };
  return any(kRenameFirst) && any(kRenameSecond);
}

bool next_round(RoundCounter& counter) {
  if (counter.used >= counter.limit) return false;
  ++counter.used;
  return true;
}

std::vector<std::string> project_verification_commands(const std::vector<std::string>& commands,
                                                       const std::vector<std::string>& changed_files) {
  std::vector<Family> project;
  for (const auto& path : changed_files) {
    for (Family f : families_of_path(path)) {
      if (std::find(project.begin(), project.end(), f) == project.end()) project.push_back(f);
    }
  }
  std::vector<std::string> out;
  for (const auto& command : commands) {
    const auto family = family_of_command(command);
    const bool keep =
        !family || project.empty() || std::find(project.begin(), project.end(), *family) != project.end();
    if (keep && std::find(out.begin(), out.end(), command) == out.end()) out.push_back(command);
  }
  return out;
}

std::optional<std::string> operator_agent_model(db::Database& db, int64_t account) {
  const auto stored = db::get_setting(db, nullptr, account, "agents");
  if (!stored) return std::nullopt;
  auto agents = parse_json(*stored);
  if (!agents || !agents->is_array()) return std::nullopt;
  for (const auto& agent : *agents) {
    if (!agent.is_object() || agent.value("id", nlohmann::json()) != "operator") continue;
    for (const char* field : {"online_model", "cloud_model", "model"}) {
      auto it = agent.find(field);
      if (it == agent.end() || !it->is_string()) continue;
      const std::string value(text::trim(it->get_ref<const std::string&>()));
      const std::string lower = text::ascii_lower(value);
      if (!value.empty() && lower != "local" && lower != "auto") return value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void ensure_goal_root(db::Database& db, std::string_view raw_hash, std::string_view task) {
  const std::string hash(text::trim(raw_hash));
  if (hash.empty()) return;
  const std::string title = text::utf8_prefix_chars(text::trim(task), 400);
  auto writer = db.lock_database_connection();
  auto stmt =
      db::Statement::prepare_cached(writer,
                                    "INSERT OR IGNORE INTO goal_nodes (id, task_hash, parent_id, kind, "
                                    "title, status, objective, created_at, "
                                    "updated_at) VALUES (?1, ?2, NULL, 'objective', ?3, 'open', ?3, ?4, ?4)");
  if (!stmt) {
    log::out(fmt::format("[ledger] ensure_root failed for {}: {}", hash, stmt.error().message));
    return;
  }
  stmt->bind_in_order(std::string_view(server::auth::uuid_v4()), std::string_view(hash),
                      std::string_view(title), now_ms());
  if (auto ran = stmt->run(); !ran)
    log::out(fmt::format("[ledger] ensure_root failed for {}: {}", hash, ran.error().message));
}

void record_ledger_entry(db::Database& db, std::string_view raw_hash, std::string_view entry_type,
                         std::string_view raw_summary, const std::optional<std::string>& file_path,
                         const std::optional<std::string>& check_command,
                         const std::optional<std::string>& check_result) {
  const std::string hash(text::trim(raw_hash));
  const std::string summary = text::utf8_prefix_chars(text::trim(raw_summary), 500);
  if (hash.empty() || summary.empty()) return;
  const int64_t now = now_ms();
  // The writer is held from the count through the insert or refresh.
  auto writer = db.lock_database_connection();
  int64_t count = 0;
  if (auto stmt = db::Statement::prepare_cached(
          writer,
          "SELECT COUNT(*) FROM task_ledger WHERE task_hash=?1 AND entry_type=?2 AND summary=?3 AND "
          "IFNULL(file_path,'')=IFNULL(?4,'') AND status='active'")) {
    stmt->bind_in_order(std::string_view(hash), entry_type, std::string_view(summary));
    bind_optional(*stmt, 4, file_path);
    if (auto row = stmt->step(); row && *row) count = stmt->column_int64(0);
  }
  if (count < 1) {
    auto stmt = db::Statement::prepare_cached(writer,
                                              "INSERT OR IGNORE INTO task_ledger (id, task_hash, node_id, "
                                              "entry_type, summary, details, status, file_path, "
                                              "check_command, check_result, created_at, updated_at) VALUES "
                                              "(?1, ?2, NULL, ?3, ?4, ?5, 'active', ?6, ?7, ?8, "
                                              "?9, ?9)");
    if (!stmt) {
      log::out("[ledger] record-insert failed: " + stmt.error().message);
      return;
    }
    stmt->bind_in_order(std::string_view(server::auth::uuid_v4()), std::string_view(hash), entry_type,
                        std::string_view(summary));
    stmt->bind(5, nullptr);
    bind_optional(*stmt, 6, file_path);
    bind_optional(*stmt, 7, check_command);
    bind_optional(*stmt, 8, check_result);
    stmt->bind(9, now);
    if (auto ran = stmt->run(); !ran) log::out("[ledger] record-insert failed: " + ran.error().message);
    return;
  }
  auto stmt = db::Statement::prepare_cached(
      writer,
      "UPDATE task_ledger SET updated_at=?5, check_result=COALESCE(?6, check_result), details=COALESCE(?7, "
      "details), "
      "check_command=COALESCE(?8, check_command) WHERE task_hash=?1 AND entry_type=?2 AND summary=?3 AND "
      "IFNULL(file_path,'')=IFNULL(?4,'') AND status='active'");
  if (!stmt) {
    log::out("[ledger] record-refresh failed: " + stmt.error().message);
    return;
  }
  stmt->bind_in_order(std::string_view(hash), entry_type, std::string_view(summary));
  bind_optional(*stmt, 4, file_path);
  stmt->bind(5, now);
  bind_optional(*stmt, 6, check_result);
  stmt->bind(7, nullptr);
  bind_optional(*stmt, 8, check_command);
  if (auto ran = stmt->run(); !ran) log::out("[ledger] record-refresh failed: " + ran.error().message);
}

}  // namespace sivo::operator_
