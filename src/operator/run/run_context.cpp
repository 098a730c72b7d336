#include "operator/run/run_context.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "core/text.h"
#include "core/time.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/words.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_ {

namespace {

std::string trimmed_label(const nlohmann::json& event) {
  const auto it = event.find("label");
  if (it == event.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

}  // namespace

bool RunEventSender::offer_locked(nlohmann::json event) {
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(event));
  return true;
}

void RunEventSender::emit(nlohmann::json event) {
  if (!event.is_object()) return;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (event.value("type", std::string()) == "op_thinking") {
    std::string label = trimmed_label(event);
    if (!label.empty() && label == last_thinking_label_) return;
    last_thinking_label_ = std::move(label);
  }
  if (offer_locked(std::move(event))) return;
  // Full: the short notice is offered in the event's place, without waiting either.
  offer_locked(nlohmann::json{{"type", "op_thinking"}, {"label", kCompactingNotice}});
}

void RunEventSender::emit_terminal(nlohmann::json event) {
  if (!event.is_object()) return;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  queue_.push_back(std::move(event));
}

void RunEventSender::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool RunEventSender::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<nlohmann::json> RunEventSender::drain() {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out(std::make_move_iterator(queue_.begin()),
                                  std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

size_t RunEventSender::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

ImageReviewBudget::Turn ImageReviewBudget::take(const std::filesystem::path& path) {
  const std::string absolute = normalize_absolute_path(path.string());
  std::lock_guard lock(mutex_);
  if (!reviewed_.insert(absolute).second) return Turn::already_reviewed;
  if (started_ >= kReviews) return Turn::exhausted;
  ++started_;
  return Turn::review;
}

uint32_t RepeatCounts::bump(const std::string& key) {
  std::lock_guard lock(mutex_);
  return ++counts_[key];
}

uint32_t RepeatCounts::count(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

RunContext::RunContext() : cancel_(std::make_shared<CancelToken>()) {}

bool RunContext::is_cancelled() const {
  // The own token is raised with every ancestor's (cancel walks down); the parent chain is read
  // as well so a raise racing a child's creation is never missed.
  for (const RunContext* run = this; run != nullptr; run = run->parent.get()) {
    if (run->cancel_->is_cancelled()) return true;
  }
  return false;
}

void RunContext::cancel() {
  cancel_->cancel();
  std::vector<std::shared_ptr<RunContext>> live;
  {
    std::lock_guard lock(children_mutex_);
    for (const auto& weak : children_) {
      if (auto child = weak.lock()) live.push_back(std::move(child));
    }
  }
  for (const auto& child : live) child->cancel();
}

RequestRead RunContext::request_read() const {
  std::lock_guard lock(read_mutex_);
  return request_read_;
}

std::optional<KernelVerdict> RunContext::kernel_verdict() const {
  std::lock_guard lock(read_mutex_);
  return kernel_verdict_;
}

void RunContext::set_kernel_verdict(KernelVerdict verdict) {
  std::lock_guard lock(read_mutex_);
  kernel_verdict_ = std::move(verdict);
}

void RunContext::record_stall_reason(std::string_view reason) {
  const std::string_view trimmed = text::trim(reason);
  if (trimmed.empty()) return;
  std::lock_guard lock(read_mutex_);
  if (!stall_reason_) stall_reason_ = std::string(trimmed);
}

std::optional<std::string> RunContext::take_stall_reason() {
  std::lock_guard lock(read_mutex_);
  return std::exchange(stall_reason_, std::nullopt);
}

std::optional<std::string> RunContext::stall_reason() const {
  std::lock_guard lock(read_mutex_);
  return stall_reason_;
}

void publish_ship_verdict(RunContext* run, KernelVerdict verdict) {
  if (run) run->set_kernel_verdict(std::move(verdict));
}

std::optional<KernelVerdict> kernel_verdict_lookup(const RunContext* run) {
  return run ? run->kernel_verdict() : std::nullopt;
}

void RunContext::set_request_read(RequestRead read) {
  std::lock_guard lock(read_mutex_);
  request_read_ = std::move(read);
}

std::string new_run_id() {
  return "run_" + std::to_string(unix_millis(std::chrono::system_clock::now())) + "_" +
         server::auth::random_hex(4);
}

std::shared_ptr<RunContext> make_run_context(int64_t account_id, std::string request,
                                             std::chrono::steady_clock::time_point asked_at) {
  auto run = std::make_shared<RunContext>();
  run->asked_at = asked_at;
  run->run_id = new_run_id();
  run->account_id = account_id;
  run->core_request = request;
  run->bare_request = extract_core_request(request);
  run->request = std::move(request);
  return run;
}

const RunContext& owning_run(const RunContext& ctx) {
  for (const RunContext* at = &ctx; at; at = at->parent.get())
    if (at->started_by_entry) return *at;
  return ctx;
}

std::shared_ptr<RunContext> child_context(const std::shared_ptr<RunContext>& parent, std::string run_id) {
  auto child = std::make_shared<RunContext>();
  child->run_id = run_id.empty() ? new_run_id() : std::move(run_id);
  child->parent = parent;
  if (!parent) return child;
  child->session_key = parent->session_key;
  child->account_id = parent->account_id;
  child->origin = parent->origin;
  child->powers_consented = parent->powers_consented;
  child->conversation_id = parent->conversation_id;
  child->request = parent->request;
  child->core_request = parent->core_request;
  child->bare_request = parent->bare_request;
  child->project_folder = parent->project_folder;
  child->worktree = parent->worktree;
  child->confined_root = parent->confined_root;
  child->model_override = parent->model_override;
  child->gpu_preference = parent->gpu_preference;
  child->depth = parent->depth + 1;
  // A run started for another (one file of a build made file by file) was asked for with it.
  child->asked_at = owning_run(*parent).asked_at;
  child->events = parent->events;
  child->verified_commands = parent->verified_commands;
  child->recipe_hints = parent->recipe_hints;
  child->set_request_read(parent->request_read());
  child->desktop_route = parent->desktop_route;
  {
    std::lock_guard lock(parent->children_mutex_);
    std::erase_if(parent->children_, [](const auto& weak) { return weak.expired(); });
    parent->children_.push_back(child);
  }
  if (parent->is_cancelled()) child->cancel_->cancel();
  return child;
}

bool run_interrupt_requested(const RunContext* run) { return run != nullptr && run->is_cancelled(); }

void request_run_stop(RunContext* run) {
  if (run != nullptr) run->cancel();
}

RequestRead current_request_read(const RunContext* run) { return run ? run->request_read() : RequestRead{}; }

std::optional<std::string> not_run_if_cancelled(const RunContext* run, std::string_view tool) {
  if (!run_interrupt_requested(run)) return std::nullopt;
  return "[" + std::string(tool) + "] NOT RUN: this run was cancelled before the tool was dispatched.";
}

std::function<bool()> run_cancel_watch(std::shared_ptr<const RunContext> run) {
  return [run = std::move(run)] { return run_interrupt_requested(run.get()); };
}

namespace {

int64_t earliest_set(int64_t a, int64_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

std::optional<std::chrono::steady_clock::time_point> as_due(int64_t ns) {
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

int64_t total_due_ns_of(const RunContext* run) {
  int64_t due = 0;
  for (const RunContext* at = run; at; at = at->parent.get())
    due = earliest_set(due, at->total_due_ns.load());
  return due;
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> model_turn_due(const RunContext* run) {
  int64_t due = run ? run->model_turn_due_ns.load() : 0;
  if (run) due = earliest_set(due, owning_run(*run).progress_due_ns.load());
  return as_due(earliest_set(due, total_due_ns_of(run)));
}

std::optional<std::chrono::steady_clock::time_point> run_total_due(const RunContext* run) {
  return as_due(total_due_ns_of(run));
}

void set_run_total_due(const RunContext& run, std::chrono::steady_clock::time_point due) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  if (ns == 0) ns = 1;
  int64_t held = run.total_due_ns.load();
  while ((held == 0 || ns < held) && !run.total_due_ns.compare_exchange_weak(held, ns)) {
  }
}

ModelTurnDeadline::ModelTurnDeadline(RunContext& run,
                                     std::optional<std::chrono::steady_clock::time_point> due)
    : run_(run) {
  // 0 stands for none, so a limit that falls due at the clock's epoch itself is taken a tick later.
  const int64_t ns =
      due ? std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count() : 0;
  run_.model_turn_due_ns.store(due && ns == 0 ? 1 : ns);
}

ModelTurnDeadline::~ModelTurnDeadline() { run_.model_turn_due_ns.store(0); }

void emit_operator_event(RunEventSender* sender, nlohmann::json event) {
  if (sender != nullptr) sender->emit(std::move(event));
}

void emit_operator_event(const RunContext* run, nlohmann::json event) {
  if (run != nullptr) emit_operator_event(run->events.get(), std::move(event));
}

void VerifiedCommands::record(std::string_view command) {
  const std::string text(text::trim(command));
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  std::erase(commands_, text);
  commands_.push_back(text);
  if (commands_.size() > kKept) commands_.erase(commands_.begin(), commands_.end() - kKept);
}

std::vector<std::string> VerifiedCommands::snapshot() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void VisitedAddresses::remember(std::string_view url) {
  const std::string text(text::trim(url));
  if (!text.starts_with("http") || text.size() > kMaxBytes) return;
  std::lock_guard lock(mutex_);
  if (std::ranges::find(urls_, text) != urls_.end()) return;
  urls_.push_back(text);
  if (urls_.size() > kKept) urls_.erase(urls_.begin(), urls_.end() - kKept);
}

std::vector<std::string> VisitedAddresses::snapshot() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::vector<std::string> VisitedAddresses::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(urls_, {});
}

void remember_visited_url(const RunContext* run, std::string_view url) {
  if (run) owning_run(*run).visited_addresses.remember(url);
}

void RecipeHints::remember(const std::vector<std::string>& commands) {
  std::lock_guard lock(mutex_);
  for (const auto& command : commands) {
    if (hints_.size() >= kKept) break;
    std::string text(text::trim(command));
    if (!text.empty() && std::ranges::find(hints_, text) == hints_.end()) hints_.push_back(std::move(text));
  }
}

std::vector<std::string> RecipeHints::snapshot() const {
  std::lock_guard lock(mutex_);
  return hints_;
}

std::optional<std::string> operator_gpu_preference(const std::optional<std::string>& chosen) {
  if (!chosen) return std::nullopt;
  std::string choice(text::trim(*chosen));
  if (choice.empty() || choice == "auto" || choice == "all") return std::nullopt;
  return choice;
}

std::optional<uint64_t> operator_tab_number(const std::optional<std::string>& tab) {
  if (!tab) return std::nullopt;
  const std::string_view digits = text::trim(*tab);
  // from_chars takes no sign or blank, and refuses a number past 64 bits.
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value == 0)
    return std::nullopt;
  return value;
}

}  // namespace sivo::operator_
