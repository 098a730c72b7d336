// RunContext: everything one operator run carries, shared by pointer and passed explicitly (never
// thread-local: the run's coroutines move between threads). It holds the run's identity and
// account, its cancel flag, its optional event sender, the request it answers and the readings
// made of it, the folders it works in, and the per-run registries (written files, repeat counts,
// asked questions, journal), each behind its own mutex. A nested run gets a child context: a new
// run id, one level deeper, the same account, and a flag of its own that also goes up when an
// ancestor's goes up; a child never raises or clears its parent's flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/request_context.h"
#include "operator/run/prior_resume_state.h"
#include "operator/text/request/read.h"

namespace sivo::operator_ {

// What the agent kernel recorded about the run's task when it finished: its status word, its
// message and the verdict's detail record.
struct KernelVerdict {
  std::string status;
  std::string message;
  nlohmann::json detail;
};

// Where a run's request came from: the owner at this device, or someone else (another account of
// the device, a remote peer, an incoming message). Only the owner's runs get the shell and desktop
// tools without asking.
enum class RunOrigin { owner, account, remote, message };

// The run's isolated git worktree, when it has one.
struct WorktreeIsolation {
  std::filesystem::path folder;
  std::string branch;
  std::filesystem::path source_folder;  // the project the worktree mirrors; empty: not known
};

// The run's bounded event channel (128 events). Offers never wait: a full channel takes a short
// notice in place of the event, and a repeated thinking label is dropped.
class RunEventSender {
 public:
  static constexpr size_t kCapacity = 128;
  explicit RunEventSender(size_t capacity = kCapacity) : capacity_(capacity) {}

  // Sends by the run-event rules; never blocks, never fails. Nothing is taken once closed.
  void emit(nlohmann::json event);
  // A run's closing event: stored even when the channel is full (it is never the one dropped),
  // unless the channel is closed.
  void emit_terminal(nlohmann::json event);
  // The run is over: later events are dropped; what is queued stays for the reader.
  void close();
  bool closed() const;
  // Takes every queued event in order (the transport's side).
  std::vector<nlohmann::json> drain();
  size_t size() const;

 private:
  bool offer_locked(nlohmann::json event);
  size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> queue_;
  std::string last_thinking_label_;
  bool closed_ = false;
};

// The notice offered in place of an event that found the channel full.
inline constexpr std::string_view kCompactingNotice =
    "Operator is still working; compacting verbose updates to keep the app responsive.";

// A list of values behind its own mutex.
template <class T>
class RunList {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
  }
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // The values, removed from the list.
  std::vector<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

// Counts per key behind their own mutex (how often a run repeated the same call).
class RepeatCounts {
 public:
  // Adds one and returns the new count.
  uint32_t bump(const std::string& key);
  uint32_t count(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint32_t> counts_;
};

// The verification commands (tests, checks, builds) that succeeded in this run: at most 4
// distinct texts, oldest first.
class VerifiedCommands {
 public:
  static constexpr size_t kKept = 4;
  // Moves a known text to the end; drops the oldest past four. Blank texts are ignored.
  void record(std::string_view command);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

// The commands the lessons given to this run recommend (they completed green in earlier attempts
// at the task class): at most 6 distinct trimmed texts, first come first kept. The shell names
// them when a command of the run fails.
class RecipeHints {
 public:
  static constexpr size_t kKept = 6;
  void remember(const std::vector<std::string>& commands);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> hints_;
};

// The web addresses a run opened: trimmed texts that begin with "http", at most 600 bytes, each
// once (a repeat keeps its first place), the last 8 kept, oldest first. The run's hand-over points
// the person at the most recent one.
class VisitedAddresses {
 public:
  static constexpr size_t kKept = 8;
  static constexpr size_t kMaxBytes = 600;
  void remember(std::string_view url);
  std::vector<std::string> snapshot() const;
  // The addresses, removed from the list.
  std::vector<std::string> take();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// The vision reviews of the pictures a run delivered: each picture (by its absolute, normal path)
// is looked at once, and at most `kReviews` are looked at in the run. It lives on the run the entry
// started, so it ends with that run and a later run that writes the same path is reviewed afresh.
class ImageReviewBudget {
 public:
  static constexpr uint32_t kReviews = 3;
  enum class Turn { review, already_reviewed, exhausted };
  // What to do for the picture at `path`: review it (counted), nothing (seen before in this run),
  // or say the run's reviews are used up.
  Turn take(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::set<std::string> reviewed_;
  uint32_t started_ = 0;
};

// How the person's answer stopped a call made in a context: refused, unanswered in time, or taken
// over ("I'll do it myself"), and the action the call was asked about.
struct CallConsentStop {
  enum class Kind { denied, timed_out, taken_over };
  Kind kind = Kind::denied;
  std::string action;
};

struct RunContext {
  std::string run_id;
  std::string session_key;
  int64_t account_id = kOwnerAccountId;
  RunOrigin origin = RunOrigin::owner;
  // The person behind a run of another origin asked for the shell and desktop tools and agreed.
  bool powers_consented = false;
  // The person agreed that this run drives the desktop (asked at its first input).
  bool desktop_control_granted = false;
  int64_t conversation_id = 0;
  std::string request;       // the operator request as the person wrote it
  std::string core_request;  // the request without pasted context: what consent wording reads
  // The person's own words: the request after its heading, cut before the recent-chat and
  // path-hint blocks the chat adds. Taken once where the run starts; readers never cut again.
  std::string bare_request;
  // The key of a sentence that adds a model provider, taken out of the run's text when the run
  // starts (the text reads kStoredKeyPlaceholder in its place, so no model request, event or
  // record of the run holds it): kept here only, in memory, for the provider route, which stores it
  // sealed. A nested run never copies it.
  std::string provider_key;
  std::filesystem::path project_folder;
  // A run held to one folder (a self-fix fixer in its worktree): every tool works there, and no
  // place the request names reaches past it. Empty: not confined.
  std::filesystem::path confined_root;
  std::optional<WorktreeIsolation> worktree;
  std::string model_override;
  // The GPU lane the person chose for this run's model calls ("gpu1", "cpu", ...); none: the
  // automatic choice. Its tool calls and nested runs see the same.
  std::optional<std::string> gpu_preference;
  // The chat tab that shows this run, when its id is a positive number: the parallel pieces it
  // hands out show their start and end in that tab. Kept on the run the entry started (read it
  // through `owning_run`); scopes and nested runs do not copy it.
  std::optional<uint64_t> operator_tab_id;
  uint32_t depth = 0;
  std::shared_ptr<const RunContext> parent;
  // Set on the runs the operator entry starts; a context without it is a scope inside one (a
  // single tool call of the kernel), which delegates as its run.
  bool started_by_entry = false;
  std::shared_ptr<RunEventSender> events;  // none: events are dropped
  // Raised when the run's job ran past its time limit and was stopped for it: the run then ended
  // as timed out, whatever its last status word, and its lesson is a failure's.
  std::atomic<bool> timed_out{false};
  // Raised once the run's closing account (its run card) has gone out: a code run's pipeline
  // closes with its own, and the end of the run then sends none again.
  std::atomic<bool> run_card_sent{false};
  // While set (the research phase), the run's shell commands see its working root read-only.
  std::atomic<bool> read_only_tools{false};
  // While the run's loop awaits one of its model turns: when the run's own time limits fall due
  // (steady-clock nanoseconds; 0: no limit is set), so the call's watch cuts a generation still
  // running then instead of letting one long turn carry the run past them. Set through
  // ModelTurnDeadline, which the loop holds around the call.
  std::atomic<int64_t> model_turn_due_ns{0};
  // When the person asked for this run (given where the entry starts it, before its request is
  // read; a child's is its owning run's): a limit on the run's whole time counts from here. The
  // epoch: not set.
  std::chrono::steady_clock::time_point asked_at{};
  // While set, the moment the run's no-progress limit falls due (steady-clock nanoseconds; 0:
  // none): every model turn of the run and its scopes is cut then, as at its own limits. Moved on
  // by the watch that keeps it each time the run changes a file.
  std::atomic<int64_t> progress_due_ns{0};
  // When the person is owed the run's verdict (steady-clock nanoseconds; 0: no bound), set on the
  // run the entry started, through a const view of it, by a loop whose total limit counts from the
  // ask: the closing steps after the loop ended (repairs, looks, the answer) are not waited for
  // past it.
  mutable std::atomic<int64_t> verdict_due_ns{0};
  // When the run's total limit, counted from the ask, falls due (steady-clock nanoseconds; 0: none),
  // set by a loop or a build whose total limit counts from the ask: no model turn of the run or of a
  // run below it starts after it, and one still being written then is cut.
  mutable std::atomic<int64_t> total_due_ns{0};

  // The studio the run-start read gave the request (an index of `studio_route_name`: world lab,
  // 3D studio, image studio, video studio); none: an ordinary build. Set before the run starts.
  std::optional<int> studio_route;

  // Written files, repeat counts, asked questions and the run's journal.
  RunList<std::string> written_files;
  RepeatCounts repeat_counts;
  RunList<std::string> asked_questions;
  // The consent stops of the calls made in this context, as the tool executor met them: a caller
  // that words the refusal itself (the kernel, for each call's own scope) takes them after a call.
  RunList<CallConsentStop> consent_stops;
  // The questions the run put to the person that no message of theirs has followed yet: at the
  // run's end they are the ones it answered with its own best call, and its final reply names
  // them. Kept on the run the entry started (`owning_run`), whatever scope asked or read the
  // inbox, so they are written through a const view of that run.
  mutable RunList<std::string> unanswered_questions;
  // Files the run wrote that its result does not count as changed (drafts its finished page never
  // mentions), kept on the run the entry started like the questions above.
  mutable RunList<std::string> uncounted_files;
  // The tools the run called, by name in call order (repeats kept), and for each call that failed
  // its tool and the class of its error ("bash: not found"): the run's lesson is made of them. The
  // error's own words are never kept, as they may carry a secret or outside text. Kept on the run
  // the entry started, whatever scope made the call.
  mutable RunList<std::string> called_tools;
  mutable RunList<std::string> tool_errors;
  RunList<std::string> journal;
  // Shared with the contexts of the run's tool calls (and its nested runs), whose commands are the
  // run's own.
  std::shared_ptr<VerifiedCommands> verified_commands = std::make_shared<VerifiedCommands>();
  // The ids of the learning-store lessons put into this run's prompts; the run's end takes them
  // to credit them with its outcome.
  RunList<std::string> injected_lessons;
  // Shared with the contexts of the run's tool calls and its nested runs.
  std::shared_ptr<RecipeHints> recipe_hints = std::make_shared<RecipeHints>();
  // The transcript size the run's last context compaction left (0: none yet); the kernel and the
  // execute phase share it, so a compaction is not repeated until the transcript has grown again.
  std::atomic<uint64_t> last_compacted_chars{0};
  // Raised before the run executes a tool that brings in outside content, never lowered: from
  // then on calls that could carry data out ask the person first. It is raised on the runs this
  // one is part of too (a kernel call runs in a child context that ends with the call), hence
  // mutable through their const parent links.
  mutable std::atomic<bool> read_untrusted{false};
  // The web addresses the run's tools opened; kept on the run the entry started (tools record
  // through `remember_visited_url`, whose contexts are often scopes inside it), hence mutable.
  mutable VisitedAddresses visited_addresses;
  // The vision reviews of the pictures the run's tools delivered; kept on the run the entry
  // started (the tools' contexts are scopes inside it), hence mutable.
  mutable ImageReviewBudget image_reviews;
  // The run's ticket with the work broker (0: none) and the time it spent waiting for the person
  // (an approval) or for a chat reply: the no-progress clocks leave that time out.
  std::atomic<uint64_t> broker_ticket{0};
  std::atomic<uint64_t> paused_ms{0};
  // What the pieces of the run's fan-out found (empty: no fan-out), the main run's established
  // facts; written before the run's work starts and only read after.
  std::string fan_out_findings;
  // Whether the run must drive the computer, as the entry's desktop-route read decided it (none:
  // undecided, and the routes fall back on the request read); set before the run's work starts and
  // only read after.
  std::optional<bool> desktop_route;
  // The task's resume state as an earlier run left it, read before this run saved its own first
  // checkpoint over it; set before the run's work starts and only read after.
  std::optional<PriorResumeState> prior_resume_state;
  // The long-horizon project the run scoped its request into and saved (empty: none): what the
  // run made in place of files, written by the scoping route and read when the run's status is
  // decided.
  std::string scoped_project_id;

  RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // The run's own token: it goes up with this run's cancel or any ancestor's. Lane requests and
  // child processes of the run watch it.
  const std::shared_ptr<CancelToken>& cancel_token() const { return cancel_; }
  bool is_cancelled() const;
  // Raises this run's flag and every descendant's; never an ancestor's.
  void cancel();

  RequestRead request_read() const;
  void set_request_read(RequestRead read);

  // The kernel's verdict for the run; a later one replaces an earlier one.
  std::optional<KernelVerdict> kernel_verdict() const;
  void set_kernel_verdict(KernelVerdict verdict);

  // Why the run stalled: the first reason recorded wins (trimmed; a blank one is ignored). The
  // run's driver takes it back out when the run ends.
  void record_stall_reason(std::string_view reason);
  std::optional<std::string> take_stall_reason();
  std::optional<std::string> stall_reason() const;

 private:
  friend std::shared_ptr<RunContext> child_context(const std::shared_ptr<RunContext>& parent,
                                                   std::string run_id);
  std::shared_ptr<CancelToken> cancel_;
  mutable std::mutex children_mutex_;
  std::vector<std::weak_ptr<RunContext>> children_;
  mutable std::mutex read_mutex_;
  RequestRead request_read_;
  std::optional<KernelVerdict> kernel_verdict_;
  std::optional<std::string> stall_reason_;
};

// A new run id: "run_" followed by the time in milliseconds and 8 random hex digits.
std::string new_run_id();

// A fresh top-level run for an account.
std::shared_ptr<RunContext> make_run_context(int64_t account_id, std::string request,
                                             std::chrono::steady_clock::time_point asked_at = {});

// The nested run's context: a new run id (generated when empty), depth + 1, the same account,
// session, conversation, request and folders; its own flag, raised with any ancestor's.
std::shared_ptr<RunContext> child_context(const std::shared_ptr<RunContext>& parent, std::string run_id = {});

// The run a context belongs to: itself when the entry started it, else the nearest ancestor the
// entry started (the context itself when there is none). Delegation counts and nests per run.
const RunContext& owning_run(const RunContext& ctx);

// The "current run" reads; without a context they give the value outside a run.
bool run_interrupt_requested(const RunContext* run);
// The run's GPU preference from the choice a client gave: trimmed; none when absent, empty, "auto"
// or "all" (exact words). Any other text is kept as given, for the model-call layer to map.
std::optional<std::string> operator_gpu_preference(const std::optional<std::string>& chosen);
// A chat tab id that is a positive whole number (digits only, blanks around it trimmed); none for
// any other text ("op-tab-default", "0", "-3", a number too large).
std::optional<uint64_t> operator_tab_number(const std::optional<std::string>& tab);
void request_run_stop(RunContext* run);
RequestRead current_request_read(const RunContext* run);
std::optional<std::string> not_run_if_cancelled(const RunContext* run, std::string_view tool);

// A watch that reads the run's flag (for calls that poll a "cancel requested" function).
std::function<bool()> run_cancel_watch(std::shared_ptr<const RunContext> run);

// When the run's time limits fall due during the model turn it awaits now, or its no-progress
// limit (kept on the run the entry started) or the total limit of the run or a run above it
// (run_total_due) when that comes first; none outside a turn that has limits and without those
// limits, or without a run.
std::optional<std::chrono::steady_clock::time_point> model_turn_due(const RunContext* run);

// The earliest total limit counted from the ask set on the run or on any run above it; none when
// none is set.
std::optional<std::chrono::steady_clock::time_point> run_total_due(const RunContext* run);

// Sets the run's total limit (RunContext::total_due_ns); an earlier one already set stays.
void set_run_total_due(const RunContext& run, std::chrono::steady_clock::time_point due);

// Holds the moment the run's limits fall due on the run for the guard's life (the model turn's
// call); none leaves the turn without a cut.
class ModelTurnDeadline {
 public:
  ModelTurnDeadline(RunContext& run, std::optional<std::chrono::steady_clock::time_point> due);
  ~ModelTurnDeadline();
  ModelTurnDeadline(const ModelTurnDeadline&) = delete;
  ModelTurnDeadline& operator=(const ModelTurnDeadline&) = delete;

 private:
  RunContext& run_;
};

// Records a web address a tool of the run opened on the run the entry started (outside a run it
// does nothing).
void remember_visited_url(const RunContext* run, std::string_view url);

// Sends an event through the run's sender; dropped without one.
void emit_operator_event(const RunContext* run, nlohmann::json event);

// The kernel records its verdict for the run; the closing steps read it.
void publish_ship_verdict(RunContext* run, KernelVerdict verdict);
std::optional<KernelVerdict> kernel_verdict_lookup(const RunContext* run);
void emit_operator_event(RunEventSender* sender, nlohmann::json event);

}  // namespace sivo::operator_
