#include "operator/contracts/incremental_feature.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/env_table.h"
#include "core/finish_within.h"
#include "core/json.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "db/settings_store.h"
#include "gitops/changed_files.h"
#include "gitops/gitops.h"
#include "lanes/engine_body.h"
#include "operator/code_checks/script_checks.h"
#include "operator/pipeline_steps/worktree_isolation.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_events.h"
#include "operator/tools/edit_text.h"
#include "operator/verify/script_syntax.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kFence = "```";

const std::string& target() {
  static const std::string t(kFeatureTarget);
  return t;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Nothing when git ran and succeeded; else the failure as the mode reports it.
std::optional<std::string> run_git(const fs::path& dir, const std::vector<std::string>& args,
                                   const gitops::GitCallOptions& options = {}) {
  const gitops::GitResult ran = gitops::run_git_command(dir, args, options);
  if (!ran) return "git " + joined(args) + ": " + ran.error().message;
  if (!ran->success) {
    std::string_view why = text::trim(ran->stderr_text);
    if (why.empty()) why = text::trim(ran->stdout_text);
    return "git " + joined(args) + " failed: " + std::string(why);
  }
  return std::nullopt;
}

// A list of paths as the failure texts show it: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? ", \"" : "\"") + paths[i] + "\"";
  return out + "]";
}

bool is_script(std::string_view path) {
  const std::string lower = text::ascii_lower(path);
  for (std::string_view ext : {".js", ".mjs", ".cjs", ".jsx"})
    if (lower.ends_with(ext)) return true;
  return false;
}

// What the check after an attempt found in the worktree.
struct LeafCheck {
  std::vector<std::string> changed;
  std::vector<std::string> out_of_scope;
  std::string report;  // one line per changed script
  bool syntax_ok = true;
};

// Blocking: git status and the parse of every changed script.
LeafCheck check_leaf(const fs::path& worktree, const FeatureLeaf& leaf) {
  LeafCheck check;
  if (Result<std::vector<std::string>> changed = gitops::list_changed_files(worktree)) {
    check.changed = std::move(*changed);
  } else {
    log::err("[incremental_feature] could not list the worktree's changes: " + changed.error().message);
  }
  for (const std::string& path : check.changed) {
    if (std::ranges::find(leaf.files, path) == leaf.files.end()) check.out_of_scope.push_back(path);
    std::error_code ec;
    const fs::path file = worktree / path;
    if (!is_script(path) || !fs::is_regular_file(file, ec)) continue;
    std::string errors;
    if (auto source = read_file_or_reason(file); !source) {
      errors = "could not read " + file.string() + ": " + source.error();
    } else if (auto found = verify::first_script_syntax_error(*source, path)) {
      errors = code_checks::describe_script_finding(
          code_checks::ScriptSyntaxFinding{found->message, found->line, found->line_text});
    }
    if (errors.empty()) {
      check.report += path + ": OK\n";
    } else {
      check.syntax_ok = false;
      check.report += path + ": " + errors + "\n";
    }
  }
  return check;
}

// The new text of the target for one attempt, or why the attempt made none: the file read, the
// model asked, its reply read and its edits applied. The write is left to the caller, so an
// attempt that runs out of time never writes late.
struct ProposedEdit {
  std::optional<std::string> text;
  std::string failure;
};

boost::asio::awaitable<ProposedEdit> propose_leaf_edit(std::shared_ptr<IncrementalFeaturePorts> ports,
                                                       fs::path file, std::string model, std::string prompt) {
  std::expected<std::string, std::string> current = std::unexpected(std::string());
  auto reading = ports->blocking([&current, &file] { current = read_file_or_reason(file); });
  co_await std::move(reading);
  if (!current) co_return ProposedEdit{.failure = "read " + target() + ": " + current.error()};
  json body = lanes::engine_chat_body(
      {.model = model,
       .messages = json::array({{{"role", "user"}, {"content", leaf_edit_message(*current, prompt)}}}),
       .max_tokens = kLeafReplyTokens});
  body["_telemetry_phase"] = "minimal_leaf_edit";
  auto calling = ports->call_model(std::move(body));
  Result<json> reply = co_await std::move(calling);
  if (!reply) co_return ProposedEdit{.failure = reply.error().message};
  Result<std::vector<FindReplaceEdit>> edits = parse_leaf_edits(*reply);
  if (!edits) co_return ProposedEdit{.failure = edits.error().message};
  Result<std::string> edited = apply_leaf_edits(std::move(*current), *edits);
  if (!edited) co_return ProposedEdit{.failure = edited.error().message};
  co_return ProposedEdit{.text = std::move(*edited)};
}

std::optional<std::string> write_target(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::string(std::strerror(errno));
  out << text;
  out.close();
  if (!out) return std::string(std::strerror(errno));
  return std::nullopt;
}

// Keeps the worktree among the live ones while the mode works in it, so the stale-worktree
// collection of another run leaves it alone.
struct LiveWorktree {
  fs::path path;
  explicit LiveWorktree(fs::path p) : path(std::move(p)) {
    pipeline_steps::ActiveWorktrees::instance().add(path);
  }
  ~LiveWorktree() { pipeline_steps::ActiveWorktrees::instance().remove(path); }
  LiveWorktree(const LiveWorktree&) = delete;
  LiveWorktree& operator=(const LiveWorktree&) = delete;
};

OperatorResult closed(IncrementalFeaturePorts& ports, OperatorResult result) {
  ports.emit(json{{"type", "op_thinking"}, {"label", "Incremental feature mode: " + result.status}});
  return result;
}

// The node's side of the mode: the run's model call, the node's blocking pool, the run's panel
// and its cancel.
class NodeIncrementalFeaturePorts final : public IncrementalFeaturePorts {
 public:
  NodeIncrementalFeaturePorts(server::AppState& state, std::shared_ptr<RunContext> run)
      : state_(state), run_(std::move(run)) {}

  boost::asio::awaitable<Result<json>> call_model(json body) override {
    auto calling = call_run_model(operator_services(state_)->calls, run_, std::move(body));
    Result<json> reply = co_await std::move(calling);
    co_return reply;
  }
  boost::asio::awaitable<void> blocking(std::function<void()> work) override {
    auto running = server::run_blocking_work(state_, [work = std::move(work)] {
      work();
      return true;
    });
    (void)co_await std::move(running);
  }
  void emit(json event) override { emit_operator_event(run_->events.get(), std::move(event)); }
  bool cancelled() override { return run_->is_cancelled(); }

 private:
  server::AppState& state_;
  std::shared_ptr<RunContext> run_;
};

}  // namespace

const std::vector<FeatureLeaf>& first_person_leaves() {
  static const std::vector<FeatureLeaf> leaves = [] {
    const std::string in = "In " + target();
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"fp-state",
         " add module-level first-person state right before `function startPlay`: `let firstPerson=true;` "
         "and "
         "`let fpYaw=0, fpPitch=0;`. Insert only these lines."},
        {"fp-camera",
         ", inside `function playTick(dt)`, when `firstPerson` is true position the camera at the player's "
         "eye "
         "(player position + ~1.6 on Y) and aim it using fpYaw (and fpPitch). Add ONE localized branch; keep "
         "third-person working when firstPerson is false."},
        {"fp-mouselook",
         ", where startPlay sets up pointer lock, add a mousemove listener (active during play) that updates "
         "fpYaw from event.movementX and fpPitch from event.movementY (clamp pitch). ONE localized edit."},
        {"fp-wasd",
         ", inside playTick, when firstPerson is true move the player with WASD along the fpYaw direction (W "
         "forward, S back, A/D strafe) using the existing key state and dt. ONE localized edit; reuse "
         "existing "
         "key tracking if present."},
        {"fp-shoot",
         ", add a click handler active during first-person play that casts a ray from the camera straight "
         "ahead "
         "(THREE.Raycaster from camera) against the scene's enemy/target meshes; on hit, remove or mark the "
         "hit "
         "enemy as dead. ONE localized edit; reuse the existing enemy list if there is one."},
        {"fp-crosshair",
         ", show a small fixed centered crosshair (a '+' element) while first-person play is active, and "
         "hide it "
         "when play stops. ONE localized edit (DOM element + toggle)."},
    };
    std::vector<FeatureLeaf> out;
    for (const auto& [id, task] : rows) out.push_back({id, in + task, {target()}});
    return out;
  }();
  return leaves;
}

bool incremental_feature_requested(const Env& env, std::string_view core_request) {
  return env::on(env, "SIVO_INCREMENTAL_FEATURE_FPS") &&
         core_request.find(kIncrementalFeatureMarker) != std::string_view::npos;
}

bool incremental_feature_root_ready(const fs::path& root) {
  std::error_code ec;
  return !text::trim(root.string()).empty() && fs::exists(root / ".git", ec) &&
         fs::is_regular_file(root / kFeatureTarget, ec);
}

std::string leaf_prompt(const FeatureLeaf& leaf, const std::optional<std::string>& previous_failure) {
  std::string files;
  for (const std::string& f : leaf.files) files += (files.empty() ? "" : ", ") + f;
  std::string prompt =
      "You are editing inside an existing feature worktree. Make ONE small localized edit only.\n\nLEAF [" +
      leaf.id + "]: " + leaf.task +
      "\n\nConstraints: make the SMALLEST possible edit; prefer ONE localized str_replace; use "
      "search_content to "
      "find the spot and offset reads for nearby context; only edit " +
      files +
      "; do NOT modify unrelated files; do NOT run git; do NOT commit; do NOT rebuild; STOP after the "
      "requested "
      "edit.";
  if (previous_failure)
    prompt +=
        "\n\nPREVIOUS ATTEMPT FAILED verification (your changes were already restored). Verifier output:\n" +
        *previous_failure + "\nRe-attempt the SAME leaf with a smaller, correct edit.";
  return prompt;
}

std::string leaf_edit_message(std::string_view file_text, std::string_view prompt) {
  std::string message =
      "You make the FEWEST possible find-and-replace edits to ONE JavaScript file.\n\nFILE (";
  message += target();
  message += "):\n";
  message += kFence;
  message += "js\n";
  message += file_text;
  message += "\n";
  message += kFence;
  message += "\n\nTASK: ";
  message += prompt;
  message +=
      "\n\nOutput ONLY JSON (no prose): "
      "{\"edits\":[{\"old_string\":\"<verbatim unique snippet copied from "
      "FILE>\",\"new_string\":\"<replacement>\"}]}"
      ". Each old_string MUST be copied VERBATIM from FILE (preserve whitespace exactly) and occur EXACTLY "
      "ONCE. Use "
      "the fewest edits (max 5); prefer ONE larger contiguous replacement. Keep every existing feature "
      "working.";
  return message;
}

Result<std::vector<FindReplaceEdit>> parse_leaf_edits(const json& reply) {
  const json::json_pointer at("/message/content");
  const std::string content =
      reply.contains(at) && reply.at(at).is_string() ? reply.at(at).get<std::string>() : std::string();
  if (text::trim(content).empty()) return std::unexpected(Error{"empty model response"});
  std::string_view body = content;
  if (const size_t fence = body.find(kFence); fence != std::string_view::npos) {
    body.remove_prefix(fence + kFence.size());
    if (body.starts_with("json")) body.remove_prefix(4);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
    if (const size_t close = body.find(kFence); close != std::string_view::npos) body = body.substr(0, close);
  }
  const size_t open = body.find('{');
  const size_t last = body.rfind('}');
  body = open != std::string_view::npos && last != std::string_view::npos && open < last
             ? body.substr(open, last - open + 1)
             : text::trim(body);
  Result<json> parsed = parse_json(body);
  if (!parsed)
    return std::unexpected(Error{"model did not return valid JSON edits: " + parsed.error().message +
                                 "; got: " + text::utf8_prefix_chars(content, 180)});
  std::vector<json> candidates;
  if (parsed->is_object() && parsed->contains("edits") && (*parsed)["edits"].is_array()) {
    for (const json& e : (*parsed)["edits"]) {
      if (candidates.size() == kLeafEditsMax) break;
      candidates.push_back(e);
    }
  } else {
    candidates.push_back(*parsed);
  }
  std::vector<FindReplaceEdit> edits;
  for (const json& e : candidates) {
    if (!e.is_object() || !e.contains("old_string") || !e["old_string"].is_string() ||
        e["old_string"].get<std::string>().empty())
      continue;
    const std::string replacement =
        e.contains("new_string") && e["new_string"].is_string() ? e["new_string"].get<std::string>() : "";
    edits.push_back({e["old_string"].get<std::string>(), replacement});
  }
  if (edits.empty()) return std::unexpected(Error{"no edits parsed from model output"});
  return edits;
}

Result<std::string> apply_leaf_edits(std::string text, const std::vector<FindReplaceEdit>& edits) {
  for (const FindReplaceEdit& edit : edits) {
    StrReplaceOutcome applied = apply_str_replace(text, edit.old_string, edit.new_string, target());
    if (!applied.text) return std::unexpected(Error{applied.error});
    text = std::move(*applied.text);
  }
  return text;
}

namespace {

// How many leaves landed: the records whose status is "green".
size_t green_records(const std::vector<LeafOutcome>& outcomes) {
  std::vector<std::string> statuses;
  statuses.reserve(outcomes.size());
  for (const LeafOutcome& o : outcomes) statuses.push_back(o.status);
  return count_green_lights(statuses);
}

}  // namespace

OperatorResult incremental_feature_result(const std::vector<LeafOutcome>& outcomes,
                                          const fs::path& worktree) {
  const size_t green = green_records(outcomes);
  OperatorResult result;
  result.summary = fmt::format("Incremental FPS feature: {}/{} leaves landed (worktree {}).\n", green,
                               outcomes.size(), worktree.string());
  for (size_t i = 0; i < outcomes.size(); ++i)
    result.summary += (i ? "\n- " : "- ") + outcomes[i].id + " [" + outcomes[i].status + "]";
  result.files_changed = {worktree.string() + "/" + target()};
  result.status = green > 0 && green == outcomes.size() ? "done" : green > 0 ? "partial" : "blocked";
  result.iterations = static_cast<uint32_t>(outcomes.size());
  return result;
}

OperatorResult incremental_feature_start_failure(std::string_view error) {
  OperatorResult result;
  result.summary = "Incremental FPS feature failed to start: " + std::string(error);
  result.status = "error";
  return result;
}

boost::asio::awaitable<OperatorResult> run_incremental_feature(
    IncrementalFeatureRun in, std::shared_ptr<IncrementalFeaturePorts> ports) {
  const std::vector<FeatureLeaf>& leaves = first_person_leaves();
  log::out(fmt::format("[incremental_feature] FPS run: base={} target={} leaves={} model={}",
                       in.root.string(), target(), leaves.size(), in.model));
  const fs::path worktree = in.worktree_base / ("feature-" + server::auth::uuid_v4());
  // The worktree's commits carry the operator's own identity, given to each commit: a linked
  // worktree shares its repository's configuration, so setting an identity there would rewrite
  // the person's own repository settings.
  const gitops::GitCallOptions identity{
      .identity = gitops::GitIdentity{std::string(pipeline_steps::kOperatorCommitterName),
                                      std::string(pipeline_steps::kOperatorCommitterEmail)}};
  std::optional<std::string> start_error;
  auto starting = ports->blocking([&] {
    // The node's worktrees are private to it, as every folder of its temporary root.
    if (Status made = create_private_folders(in.worktree_base); !made) {
      start_error = in.worktree_base.string() + ": " + made.error().message;
      return;
    }
    if (auto failed = run_git(in.root, {"worktree", "add", "--detach", worktree.string(), "HEAD"}))
      start_error = "worktree add: " + *failed;
  });
  co_await std::move(starting);
  if (start_error) co_return closed(*ports, incremental_feature_start_failure(*start_error));
  LiveWorktree live(worktree);

  std::vector<LeafOutcome> outcomes;
  for (const FeatureLeaf& leaf : leaves) {
    std::optional<std::string> failure;
    bool landed = false;
    for (int attempt = 1; attempt <= kLeafAttempts && !landed; ++attempt) {
      if (ports->cancelled()) break;
      const std::string prompt = leaf_prompt(leaf, attempt > 1 ? failure : std::nullopt);
      std::function<boost::asio::awaitable<ProposedEdit>()> propose = [ports, file = worktree / target(),
                                                                       model = in.model, prompt] {
        return propose_leaf_edit(ports, file, model, prompt);
      };
      auto racing = finish_within<ProposedEdit>(std::move(propose), in.leaf_limit, LateWork::cancel);
      std::optional<ProposedEdit> proposed = co_await std::move(racing);

      std::optional<std::string> note;
      if (!proposed) {
        note = fmt::format("leaf stopped after {}s (executor still looping; checking for a landed edit)",
                           std::chrono::duration_cast<std::chrono::seconds>(in.leaf_limit).count());
      } else if (!proposed->text) {
        note = "executor error: " + proposed->failure;
      } else {
        std::optional<std::string> write_error;
        auto writing =
            ports->blocking([&] { write_error = write_target(worktree / target(), *proposed->text); });
        co_await std::move(writing);
        if (write_error) note = "executor error: write " + target() + ": " + *write_error;
      }

      LeafCheck check;
      std::optional<std::string> commit_error;
      auto checking = ports->blocking([&] {
        check = check_leaf(worktree, leaf);
        if (!check.syntax_ok || check.changed.empty() || !check.out_of_scope.empty()) return;
        commit_error = run_git(worktree, {"add", "-A"});
        if (!commit_error)
          commit_error = run_git(worktree, {"commit", "-m", "feature leaf: " + leaf.id}, identity);
      });
      co_await std::move(checking);

      const bool passes = check.syntax_ok && !check.changed.empty() && check.out_of_scope.empty();
      if (passes && !commit_error) {
        const std::string detail = note ? *note + "; committed landed edit" : check.report;
        log::out("[incremental_feature] leaf " + leaf.id + " GREEN (" + detail + ")");
        outcomes.push_back({leaf.id, "green", detail});
        landed = true;
        break;
      }
      // A change that passed its checks but could not be committed is not landed either: the
      // next leaf would start from a worktree without it.
      if (note)
        failure = *note;
      else if (commit_error)
        failure = *commit_error;
      else if (!check.changed.empty())
        failure = check.syntax_ok ? "edit touched out-of-scope files: " + quoted_list(check.out_of_scope)
                                  : "node --check failed:\n" + check.report;
      else
        failure = "no edit was made";
      log::out(
          fmt::format("[incremental_feature] leaf {} attempt {} not landed: {}", leaf.id, attempt, *failure));
      auto undoing = ports->blocking([&] {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"restore", "--worktree", "--staged", "."},
              std::vector<std::string>{"clean", "-fd"}})
          if (auto failed = run_git(worktree, args)) log::err("[incremental_feature] " + *failed);
      });
      co_await std::move(undoing);
    }
    if (landed) continue;
    // A cancel ends the mode between attempts; a leaf it cut short is not recorded.
    if (!failure || ports->cancelled()) break;
    outcomes.push_back({leaf.id, "failed", *failure});
    const size_t green = green_records(outcomes);
    log::out(
        fmt::format("[incremental_feature] leaf {} could not be landed after {} attempt(s); shipping "
                    "last-good ({} green)",
                    leaf.id, kLeafAttempts, green));
    break;
  }
  co_return closed(*ports, incremental_feature_result(outcomes, worktree));
}

std::string incremental_feature_model(const std::optional<std::string>& model_override,
                                      const std::optional<std::string>& operator_model_setting) {
  for (const std::optional<std::string>* named : {&model_override, &operator_model_setting})
    if (*named && !text::trim(**named).empty()) return std::string(text::trim(**named));
  return std::string(kIncrementalFeatureDefaultModel);
}

boost::asio::awaitable<std::optional<OperatorResult>> run_incremental_feature_mode(
    server::AppState& state, std::shared_ptr<RunContext> run, fs::path root,
    std::optional<std::string> model_override) {
  const Env& env = operator_env(state);
  if (!run || !incremental_feature_requested(env, run->core_request)) co_return std::nullopt;
  if (root.empty() && state.database)
    root = db::get_setting(*state.database, nullptr, kOwnerAccountId, "project_dir").value_or("");
  root = fs::path(std::string(text::trim(root.string())));
  if (!incremental_feature_root_ready(root)) co_return std::nullopt;
  std::optional<std::string> setting;
  if (state.database) setting = db::get_setting(*state.database, nullptr, kOwnerAccountId, "operator_model");
  const std::string model = incremental_feature_model(model_override, setting);

  auto ports = std::make_shared<NodeIncrementalFeaturePorts>(state, run);
  Result<fs::path> temp = ensure_private_temp_root(operator_services(state)->data_dir);
  if (!temp) co_return closed(*ports, incremental_feature_start_failure(temp.error().message));
  IncrementalFeatureRun in{.root = root,
                           .model = model,
                           .worktree_base = pipeline_steps::operator_code_worktrees_dir(*temp),
                           .leaf_limit = env::seconds(env, "SIVO_INCREMENTAL_FEATURE_LEAF_SECS")};
  auto featuring = run_incremental_feature(std::move(in), std::move(ports));
  OperatorResult result = co_await std::move(featuring);
  co_return result;
}

}  // namespace sivo::operator_::contracts
