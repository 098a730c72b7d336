#include "chat/turn/continuous_work.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <fstream>

#include "chat/turn/chat_operator_record.h"
#include "chat/turn/off_io.h"
#include "core/env.h"
#include "core/env_table.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/time.h"
#include "core/user_folders.h"
#include "db/settings_store.h"
#include "db/stores/chat_turn_rows.h"
#include "db/stores/messages.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/resume_candidates.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "server/app_state.h"
#include "server/task_runner.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace op = sivo::operator_;
using nlohmann::json;

constexpr std::string_view kFocusMarker = "NEXT_PASS_FOCUS:";
constexpr std::string_view kWaitMarker = "WAIT_BEFORE_NEXT_PASS:";
constexpr std::string_view kNothingLeft = "NOTHING_LEFT_TO_IMPROVE";
constexpr uint64_t kLongestWait = 600;

bool keeps_in_name(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string mandate_key(int64_t conversation_id) {
  return "continuous_mandate_" + std::to_string(conversation_id);
}

std::string message_text(const json& message, const char* key) {
  return message.is_object() && message.value(key, json()).is_string() ? message[key].get<std::string>() : "";
}

struct Tracked {
  std::optional<fs::path> file;
  std::optional<fs::path> folder;
  std::optional<uint64_t> fingerprint;
};

Tracked locate(std::string_view mandate, const std::vector<fs::path>& roots) {
  Tracked t;
  t.folder = find_mandate_artifact_folder(mandate, roots);
  if (t.folder) t.file = tracked_artifact_in(*t.folder);
  if (t.file) t.fingerprint = artifact_fingerprint(*t.file);
  return t;
}

}  // namespace

std::optional<std::string> mandate_file_name(std::string_view mandate) {
  for (std::string_view word : text::split_whitespace(mandate)) {
    while (!word.empty() && !keeps_in_name(word.front())) word.remove_prefix(1);
    while (!word.empty() && !keeps_in_name(word.back())) word.remove_suffix(1);
    for (std::string_view ext : {".html", ".md", ".js", ".py"})
      if (word.ends_with(ext)) return std::string(word);
  }
  return std::nullopt;
}

std::optional<fs::path> find_mandate_artifact_folder(std::string_view mandate,
                                                     const std::vector<fs::path>& roots) {
  const std::optional<std::string> name = mandate_file_name(mandate);
  if (!name) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type newest;
  for (const fs::path& root : roots) {
    // A missing root (the titled builds' folder before the first one) holds nothing.
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (const auto& entry : it) {
      const fs::path candidate = entry.path() / *name;
      std::error_code exists_ec;
      if (!fs::exists(candidate, exists_ec)) continue;
      std::error_code time_ec;
      const fs::file_time_type when = fs::last_write_time(candidate, time_ec);
      if (time_ec) return std::nullopt;
      if (!best || when > newest) {
        best = entry.path();
        newest = when;
      }
    }
  }
  return best;
}

std::optional<fs::path> tracked_artifact_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".html") && name.find(".shot") == std::string::npos &&
        name.find("sivo_best") == std::string::npos)
      return entry.path();
  }
  return std::nullopt;
}

std::optional<uint64_t> artifact_fingerprint(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  uint64_t hash = 0;
  uint64_t length = 0;
  char buffer[8192];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    const std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i) hash = hash * 31 + static_cast<unsigned char>(buffer[i]);
    length += static_cast<uint64_t>(got);
    if (!in) break;
  }
  if (in.bad()) return std::nullopt;
  return length ^ hash;
}

std::string improvement_pass_prompt(std::string_view mandate, uint32_t pass,
                                    const std::optional<std::string>& focus, bool unchanged_note) {
  const std::string focus_line =
      focus ? fmt::format("\nThe previous pass asked this one to focus on: {}\n", *focus) : std::string();
  const std::string note = unchanged_note
                               ? " NOTE: your LAST pass changed nothing - no file moved. Make a real, "
                                 "verifiable edit this time or say NOTHING_LEFT_TO_IMPROVE."
                               : "";
  return fmt::format(
      "{}\n\nThis is improvement pass {} of that standing mandate.{}{} READ the existing file first and make "
      "TARGETED EDITS with edit_file/str_replace - do not rewrite the page from scratch, a rewrite loses "
      "earlier "
      "passes' work and usually reproduces the same bytes. Your pass must add or fix something concrete that "
      "was "
      "not there before, and your summary must name in one line what is new. Test the artifact honestly, fix "
      "the "
      "most important problems you find, and verify the fixes.\n\nYou can steer this loop from your summary: "
      "include 'NEXT_PASS_FOCUS: <one line>' to direct the next pass; include 'WAIT_BEFORE_NEXT_PASS: "
      "<seconds>' "
      "ONLY if something external genuinely needs time to finish first (never as a rest); include the exact "
      "token "
      "NOTHING_LEFT_TO_IMPROVE only when honest testing finds nothing left worth improving.",
      mandate, pass, focus_line, note);
}

std::optional<std::string> next_pass_focus(std::string_view summary) {
  const size_t at = summary.find(kFocusMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = summary.substr(at + kFocusMarker.size());
  if (const size_t again = rest.find(kFocusMarker); again != std::string_view::npos)
    rest = rest.substr(0, again);
  if (const size_t line = rest.find('\n'); line != std::string_view::npos) rest = rest.substr(0, line);
  const std::string focus = text::utf8_prefix_chars(text::trim(rest), 200);
  if (focus.empty()) return std::nullopt;
  return focus;
}

std::optional<uint64_t> requested_wait_secs(std::string_view summary) {
  const size_t at = summary.find(kWaitMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> words = text::split_whitespace(summary.substr(at + kWaitMarker.size()));
  if (words.empty()) return std::nullopt;
  std::string_view word = words.front();
  const size_t first = word.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  word = word.substr(first, word.find_last_of("0123456789") - first + 1);
  uint64_t secs = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), secs);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return std::min(secs, kLongestWait);
}

bool says_nothing_left(std::string_view summary) {
  return summary.find(kNothingLeft) != std::string_view::npos;
}

std::string failure_signature(std::string_view summary) {
  std::string kept;
  for (char c : summary)
    if (c < '0' || c > '9') kept += c;
  return text::utf8_prefix_chars(kept, 300);
}

bool pass_one_replied(const std::vector<json>& newest) {
  for (const auto& message : newest) {
    if (message_text(message, "role") != "assistant") continue;
    const std::string content = message_text(message, "content");
    if (content.starts_with("Queued behind")) continue;
    if (content.starts_with("Done") || content.starts_with("Partly done") ||
        content.find("I built") != std::string::npos || content.find("verified") != std::string::npos)
      return true;
  }
  return false;
}

asio::awaitable<void> run_continuous_work_loop(ContinuousLoop loop, ContinuousServices s) {
  if (!s.work) co_return;
  ContinuousWork& w = *s.work;
  const int64_t cid = loop.conversation_id;
  const auto started = s.clock->steady_now();
  auto blocking = [&s](std::function<void()> job) { return run_step_off_io(s, std::move(job)); };
  auto user_spoke = [&]() -> asio::awaitable<bool> {
    int64_t last = 0;
    asio::awaitable<void> reading = blocking([&] { last = w.last_user_message_id(); });
    co_await std::move(reading);
    co_return last != loop.recorded_user_message_id;
  };
  auto post = [&](std::string text) -> asio::awaitable<void> {
    asio::awaitable<void> posting = blocking([&] { w.post(text); });
    co_await std::move(posting);
  };
  auto end = [&]() -> asio::awaitable<void> {
    asio::awaitable<void> clearing = blocking([&] { w.clear_mandate(); });
    co_await std::move(clearing);
    log::out(fmt::format("[Continuous] conv {} loop ended", cid));
  };
  auto sleep = [&](std::chrono::seconds d) -> asio::awaitable<void> {
    asio::awaitable<void> sleeping = w.sleep(d);
    co_await std::move(sleeping);
  };

  std::string since = "1970-01-01 00:00:00";
  std::vector<fs::path> roots;
  {
    asio::awaitable<void> reading = blocking([&] {
      since = w.database_now();
      roots = w.artifacts_roots();
    });
    co_await std::move(reading);
  }

  // Pass 1 is the chat turn's own run: the loop takes over once it has replied or finished.
  if (!loop.resumed) {
    for (;;) {
      asio::awaitable<bool> checking = user_spoke();
      if (co_await std::move(checking)) {
        log::out(fmt::format("[Continuous] conv {} stopped during pass 1 - user sent a message", cid));
        asio::awaitable<void> clearing = blocking([&] { w.clear_mandate(); });
        co_await std::move(clearing);
        co_return;
      }
      bool replied = false;
      bool finished = false;
      asio::awaitable<void> looking = blocking([&] {
        replied = pass_one_replied(w.recent_messages(3));
        finished = w.finished_session_since(since);
      });
      co_await std::move(looking);
      if (replied || finished) {
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(s.clock->steady_now() - started);
        log::out(fmt::format("[Continuous] conv {} pass 1 concluded after {}s ({}) - loop taking over", cid,
                             secs.count(), finished ? "operator run finished" : "reply posted"));
        break;
      }
      asio::awaitable<void> waiting = sleep(s.pass_one_poll);
      co_await std::move(waiting);
    }
  }

  uint32_t pass = 2;
  std::optional<std::string> focus;
  bool note = false;
  uint32_t unchanged = 0;
  uint32_t nothing_left = 0;
  std::optional<std::string> last_failure;
  for (;;) {
    asio::awaitable<bool> checking = user_spoke();
    if (co_await std::move(checking)) {
      asio::awaitable<void> pausing = post(
          "Pausing the continuous work - you've sent a new message, so you're in charge again. Say 'keep "
          "going' to "
          "resume the loop.");
      co_await std::move(pausing);
      break;
    }
    const std::optional<std::string> this_focus = std::exchange(focus, std::nullopt);
    const std::string prompt = improvement_pass_prompt(loop.mandate, pass, this_focus, note);
    Tracked before;
    asio::awaitable<void> locating = blocking([&] { before = locate(loop.mandate, roots); });
    co_await std::move(locating);
    std::string display = mandate_file_name(loop.mandate).value_or("the file");
    if (before.file) display = before.file->filename().string();
    std::optional<std::string> folder;
    if (before.folder) {
      folder = before.folder->string();
      log::out(fmt::format("[Continuous] conv {} pass {} continues in {}", cid, pass, *folder));
    }
    asio::awaitable<ContinuousPassOutcome> running =
        w.run_pass(fmt::format("continuous_{}_{}", cid, pass), prompt, folder);
    const ContinuousPassOutcome outcome = co_await std::move(running);

    // Progress: the tracked file's fingerprint decides when both ends have one.
    Tracked after;
    asio::awaitable<void> relocating = blocking([&] {
      after = locate(loop.mandate, roots);
      if (!after.file && before.file) after.fingerprint = artifact_fingerprint(*before.file);
    });
    co_await std::move(relocating);
    const bool changed = before.fingerprint && after.fingerprint ? *before.fingerprint != *after.fingerprint
                                                                 : outcome.files_written != 0;
    if (changed) {
      asio::awaitable<void> telling = post(fmt::format("Pass {}: moved {} forward.", pass, display));
      co_await std::move(telling);
    }
    log::out(fmt::format("[Continuous] conv {} pass {}: status={} files={}", cid, pass, outcome.status,
                         outcome.files_written));
    if (changed) {
      unchanged = 0;
      note = false;
    } else if (unchanged == 0) {
      unchanged = 1;
      note = true;
      asio::awaitable<void> resting = sleep(s.unchanged_pause);
      co_await std::move(resting);
    } else {
      asio::awaitable<void> stopping = post(
          "Stopping the loop honestly: the last two passes did not change anything - more passes of the same "
          "would "
          "just burn the machine. Say the word if you want me back on it.");
      co_await std::move(stopping);
      break;
    }

    if (std::optional<std::string> asked = next_pass_focus(outcome.summary)) {
      log::out(fmt::format("[Continuous] conv {} next focus: {}", cid, *asked));
      focus = std::move(asked);
    }
    if (std::optional<uint64_t> wait = requested_wait_secs(outcome.summary)) {
      log::out(
          fmt::format("[Continuous] conv {} model requested a {}s wait before the next pass", cid, *wait));
      if (*wait >= 60) {
        asio::awaitable<void> telling = post(
            fmt::format("Waiting {}s before the next pass - the work needs it, then I continue.", *wait));
        co_await std::move(telling);
      }
      asio::awaitable<void> waiting = sleep(std::chrono::seconds(*wait));
      co_await std::move(waiting);
    }
    if (says_nothing_left(outcome.summary)) {
      if (nothing_left == 0) {
        nothing_left = 1;
      } else {
        asio::awaitable<void> stopping = post(
            "Two honest passes in a row found nothing left to improve, so I'm stopping the loop here. Say "
            "the word "
            "if you want me back on it.");
        co_await std::move(stopping);
        break;
      }
    } else {
      nothing_left = 0;
    }
    const bool failed = outcome.status != "success" && outcome.files_written == 0;
    if (failed) {
      const std::string signature = failure_signature(outcome.summary);
      if (last_failure && *last_failure == signature) {
        asio::awaitable<void> stopping = post(
            "Stopping the loop honestly: two passes failed the same way, so repeating won't help. The "
            "failure is "
            "above.");
        co_await std::move(stopping);
        break;
      }
      last_failure = signature;
    } else {
      last_failure.reset();
    }
    ++pass;
  }
  asio::awaitable<void> ending = end();
  co_await std::move(ending);
}

namespace {

// The node's conversation rows, mandate record, artifacts folders, operator and timer.
class NodeContinuousWork final : public ContinuousWork {
 public:
  NodeContinuousWork(server::AppState* app, int64_t account_id, int64_t conversation_id,
                     std::filesystem::path data_dir, std::filesystem::path profile)
      : app_(app),
        account_id_(account_id),
        conversation_id_(conversation_id),
        data_dir_(std::move(data_dir)),
        profile_(std::move(profile)) {}

  int64_t last_user_message_id() override {
    return app_->database ? read_last_user_message_id(*app_->database, conversation_id_) : int64_t{0};
  }

  std::vector<json> recent_messages(int64_t count) override {
    std::vector<json> out;
    if (!app_->database) return out;
    Result<json> rows = db::recent_messages(*app_->database, conversation_id_, count);
    if (rows && rows->is_array())
      for (const auto& row : *rows) out.push_back(row);
    return out;
  }

  bool finished_session_since(const std::string& since) override {
    if (!app_->database) return false;
    const Result<json> sessions = db::get_operator_sessions(*app_->database, conversation_id_);
    if (!sessions || !sessions->is_array()) return false;
    for (const json& row : *sessions) {
      const std::string status = message_text(row, "status");
      const bool ended = status == "done" || status == "partial" || status == "incomplete" ||
                         status == "error" || status == "failed";
      if (ended && message_text(row, "updated_at") >= since) return true;
    }
    return false;
  }

  // The database's clock is UTC in SQLite's own text form; so is this.
  std::string database_now() override { return utc_sql_datetime(app_->auth.clock->system_now()); }

  void post(const std::string& text) override {
    if (app_->database)
      (void)db::append_chat_message_row(*app_->database, conversation_id_, "assistant", text, std::nullopt);
  }

  // The record is the account's own: the chat turn wrote it under the account the loop runs for.
  void clear_mandate() override {
    if (app_->database)
      (void)db::upsert_setting(*app_->database, nullptr, account_id_, mandate_key(conversation_id_), "");
  }

  std::vector<fs::path> artifacts_roots() override {
    std::vector<fs::path> roots;
    if (Result<fs::path> root = ensure_private_temp_root(data_dir_))
      roots.push_back(*root / "sivo-artifacts");
    if (!profile_.empty()) roots.push_back(titled_builds_folder(profile_));
    return roots;
  }

  // A pass holds the operator as a run that a new message may take over.
  asio::awaitable<ContinuousPassOutcome> run_pass(std::string session, std::string prompt,
                                                  std::optional<std::string> folder) override {
    server::AppState* app = app_;
    if (std::optional<std::string> holder =
            claim_chat_run_record(*app, session, prompt, conversation_id_, account_id_, true))
      co_return ContinuousPassOutcome{"The operator was busy with run " + *holder + ".", 0, "busy"};
    op::ObservedRun run{.account_id = account_id_,
                        .task = prompt,
                        .session_id = session,
                        .conversation_id = conversation_id_,
                        .job_id = std::nullopt,
                        .model = std::nullopt,
                        .project_dir = folder,
                        .time_limit = std::chrono::seconds(0),
                        .cancel = std::make_shared<CancelToken>()};
    // Named before it is awaited: g++ 12 destroys the temporaries of a co_await expression twice.
    asio::awaitable<op::ObservedOutcome> observing = op::run_observed_operator(*app, run);
    op::ObservedOutcome observed = co_await std::move(observing);
    close_chat_run_record(*app, session, observed.result);
    co_return ContinuousPassOutcome{observed.result.summary, observed.result.files_changed.size(),
                                    observed.result.status};
  }

  asio::awaitable<void> sleep(std::chrono::seconds d) override {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  server::AppState* app_;
  int64_t account_id_;
  int64_t conversation_id_;
  fs::path data_dir_;
  fs::path profile_;
};

}  // namespace

ContinuousServices node_continuous_services(server::AppState& state, int64_t account_id,
                                            int64_t conversation_id) {
  ContinuousServices s;
  server::AppState* app = &state;
  std::shared_ptr<op::OperatorServices> services = op::operator_services(state);
  const Env& env = services->environment();
  s.pass_one_poll = env::seconds(env, "SIVO_CONTINUOUS_POLL_SECS");
  s.unchanged_pause = env::seconds(env, "SIVO_CONTINUOUS_PAUSE_SECS");
  s.clock = state.auth.clock;
  s.work = std::make_shared<NodeContinuousWork>(app, account_id, conversation_id, services->data_dir,
                                                services->profile_dir);
  s.off_io = off_io_runner(app);
  return s;
}

namespace {

asio::awaitable<void> continuous_task(std::shared_ptr<server::AppState> state, ContinuousLoop loop,
                                      int64_t account_id) {
  ContinuousServices services = node_continuous_services(*state, account_id, loop.conversation_id);
  asio::awaitable<void> looping = run_continuous_work_loop(std::move(loop), std::move(services));
  co_await std::move(looping);
}

constexpr std::string_view kResumedMessage =
    "The app restarted, so I'm picking your continuous job back up where it left off. Send any message here "
    "to stop "
    "the loop.";

// What the start does with one stored mandate (blocking): a mandate the person spoke after is
// dropped with a word, any other is told it resumes; the loop to spawn, when one is.
std::optional<ContinuousLoop> resume_one_mandate(server::AppState& state, const db::StoredMandate& row) {
  db::Database& database = *state.database;
  const std::string_view rest =
      std::string_view(row.key).substr(std::string_view("continuous_mandate_").size());
  int64_t cid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), cid);
  if (error != std::errc() || end != rest.data() + rest.size() || text::trim(row.value).empty())
    return std::nullopt;
  // A row that names a conversation of another account is never resumed into it.
  if (db::conversation_account(database, cid) != row.account_id) return std::nullopt;
  const int64_t last = read_last_user_message_id(database, cid);
  std::string mandate = row.value;
  if (const size_t bar = row.value.find('|'); bar != std::string::npos) {
    const std::string_view id = std::string_view(row.value).substr(0, bar);
    int64_t recorded = 0;
    const auto [id_end, id_error] = std::from_chars(id.data(), id.data() + id.size(), recorded);
    if (id_error == std::errc() && id_end == id.data() + id.size() && recorded != last) {
      log::out(fmt::format("[Continuous] conv {} NOT resumed - the user spoke after the mandate", cid));
      (void)db::upsert_setting(database, nullptr, row.account_id, row.key, "");
      (void)db::append_chat_message_row(database, cid, "assistant",
                                        "The app restarted. I'm not restarting the continuous job because "
                                        "you sent a message after it began - "
                                        "say the mandate again if you want it back.",
                                        std::nullopt);
      return std::nullopt;
    }
    mandate = row.value.substr(bar + 1);
  }
  const Result<json> newest = db::recent_messages(database, cid, 1);
  const bool told = newest && newest->is_array() && !newest->empty() &&
                    message_text(newest->back(), "role") == "assistant" &&
                    text::trim(message_text(newest->back(), "content")) == kResumedMessage;
  if (!told) (void)db::append_chat_message_row(database, cid, "assistant", kResumedMessage, std::nullopt);
  log::out(fmt::format("[Continuous] resuming persisted mandate for conv {} after restart", cid));
  return ContinuousLoop{cid, std::move(mandate), last, true};
}

asio::awaitable<void> resume_mandates_task(std::shared_ptr<server::AppState> state) {
  if (!state->database) co_return;
  server::AppState* app = state.get();
  // Each account's stored mandates are resumed, each loop working for the account whose
  // conversation gave it, never as the owner for another account.
  std::function<std::vector<std::pair<ContinuousLoop, int64_t>>()> read = [app] {
    std::vector<std::pair<ContinuousLoop, int64_t>> loops;
    for (const db::StoredMandate& row : db::list_stored_mandates(*app->database))
      if (std::optional<ContinuousLoop> loop = resume_one_mandate(*app, row))
        loops.emplace_back(std::move(*loop), row.account_id);
    return loops;
  };
  const auto loops = co_await off_io(app, std::move(read));
  for (const auto& [loop, account] : loops)
    spawn_continuous_work_loop(*state, account, loop.conversation_id, loop.mandate, true,
                               loop.recorded_user_message_id);
}

}  // namespace

server::BackgroundTask continuous_mandates_resume_task() {
  return server::BackgroundTask{"resume_continuous_mandates", kOwnerAccountId,
                                server::TaskStage::after_listening,
                                [](std::shared_ptr<server::AppState> held, server::TaskScope&) {
                                  return resume_mandates_task(std::move(held));
                                }};
}

void spawn_continuous_work_loop(server::AppState& state, int64_t account_id, int64_t conversation_id,
                                std::string mandate, bool resumed, int64_t recorded_user_message_id) {
  const std::function<bool(server::BackgroundTask)> start = state.start_task.snapshot();
  if (!start) return;
  ContinuousLoop loop{conversation_id, std::move(mandate), recorded_user_message_id, resumed};
  server::BackgroundTask task{"continuous_work#" + std::to_string(conversation_id), account_id,
                              server::TaskStage::after_listening,
                              [loop, account_id](std::shared_ptr<server::AppState> held, server::TaskScope&) {
                                return continuous_task(std::move(held), loop, account_id);
                              }};
  (void)start(std::move(task));
}

}  // namespace sivo::chat
