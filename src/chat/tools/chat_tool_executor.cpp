#include "chat/tools/chat_tool_executor.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>

#include "chat/prompt/self_model.h"
#include "chat/tools/calculate.h"
#include "chat/tools/capability_gap.h"
#include "chat/tools/live_ui_audit.h"
#include "chat/tools/model_status.h"
#include "chat/tools/self_source_read.h"
#include "chat/web/web_lookup_block.h"
#include "core/log.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_search.h"
#include "db/stores/due_time.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/scheduled_tasks.h"
#include "media/image/image_job.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat::tools {

namespace {

ChatToolResult tool_ok(std::string text, std::optional<std::string> display = std::nullopt) {
  return {.text = std::move(text), .display = std::move(display), .ok = true};
}
ChatToolResult tool_failed(std::string text) {
  return {.text = std::move(text), .display = std::nullopt, .ok = false};
}

// A text argument: the member's string value trimmed; missing or not a string reads as "".
std::string text_arg(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return {};
  const auto it = args.find(std::string(name));
  if (it == args.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

const nlohmann::json* member(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(name));
  return it == args.end() ? nullptr : &*it;
}

std::optional<int64_t> parse_decimal(std::string_view s) {
  const std::string t(text::trim(s));
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<int64_t> json_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

int64_t rounded_clamped(double d) {
  if (std::isnan(d)) return 0;
  const double r = std::round(d);  // half away from zero
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

std::optional<std::tm> local_tm(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Uniform in [low, high] from the kernel's random source; rejection keeps every value equally likely.
int64_t draw_uniform(int64_t low, int64_t high) {
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  auto next = [] {
    uint64_t v = 0;
    while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    }
    return v;
  };
  if (span == std::numeric_limits<uint64_t>::max()) return static_cast<int64_t>(next());
  const uint64_t range = span + 1;
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % range);
  uint64_t v = next();
  while (v >= limit) v = next();
  return static_cast<int64_t>(static_cast<uint64_t>(low) + v % range);
}

std::filesystem::path self_source_root(const ChatToolContext& context) {
  if (context.source_root) return *context.source_root;
  std::optional<std::filesystem::path> working;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) working = cwd;
  std::optional<std::filesystem::path> executable;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) executable = exe.parent_path();
  if (auto found = find_source_root(source_root_candidates(context.env, working, executable))) return *found;
  return working.value_or(std::filesystem::path("."));
}

ChatToolResult system_status(const std::vector<std::string>& model_lines) {
  std::string out;
  for (const auto& line : model_lines) out += line + "\n";
  out += fmt::format("platform {}, {} cpu core(s)", "linux", std::thread::hardware_concurrency());
  return tool_ok(std::move(out));
}

ChatToolResult calculate(const nlohmann::json& args) {
  const std::string expression = text_arg(args, "expression");
  if (expression.empty()) return tool_failed("calculate needs an `expression`, e.g. \"48.50*0.20\".");
  auto value = evaluate_expression(expression);
  if (!value) {
    return tool_failed(fmt::format("calculate could not evaluate {}: {}", text::quoted_escaped(expression),
                                   value.error().message));
  }
  return tool_ok(fmt::format("{} = {}", expression, format_calculated_value(*value)));
}

ChatToolResult random_number(const nlohmann::json& args) {
  const int64_t a = read_int_arg(member(args, "min"), 1);
  const int64_t b = read_int_arg(member(args, "max"), 100);
  const int64_t low = std::min(a, b);
  const int64_t high = std::max(a, b);
  return tool_ok(fmt::format("random number between {} and {}: {}", low, high, draw_uniform(low, high)));
}

constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

ChatToolResult date_offset(const nlohmann::json& args, const Clock& clock) {
  const nlohmann::json* days_arg = member(args, "days");
  std::optional<int64_t> days;
  if (days_arg != nullptr) {
    if (auto i = json_integer(*days_arg)) {
      days = i;
    } else if (days_arg->is_number_float()) {
      days = rounded_clamped(days_arg->get<double>());
    } else if (days_arg->is_string()) {
      days = parse_decimal(days_arg->get_ref<const std::string&>());
    }
  }
  if (!days) return tool_failed("date_offset needs `days`, a whole number (0 is today).");
  const auto now = local_tm(unix_seconds(clock.system_now()));
  if (!now) return tool_failed(fmt::format("{} days is out of range", *days));
  using namespace std::chrono;
  const year_month_day today{year{now->tm_year + 1900}, month{static_cast<unsigned>(now->tm_mon + 1)},
                             day{static_cast<unsigned>(now->tm_mday)}};
  // The calendar's range is years -32767 to 32767: about 24 million days end to end.
  constexpr int64_t kMaxSpan = 24'000'000;
  if (*days > kMaxSpan || *days < -kMaxSpan)
    return tool_failed(fmt::format("{} days is out of range", *days));
  const sys_days target_days = sys_days{today} + std::chrono::days{*days};
  const year_month_day target{target_days};
  if (!target.ok() || static_cast<int>(target.year()) < -32767 || static_cast<int>(target.year()) > 32767) {
    return tool_failed(fmt::format("{} days is out of range", *days));
  }
  auto ymd_text = [](const year_month_day& d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
  };
  auto weekday_name = [](const year_month_day& d) { return kWeekdays[weekday{sys_days{d}}.c_encoding()]; };
  return tool_ok(fmt::format("today is {} ({}); {} days from today is {} ({})", ymd_text(today),
                             weekday_name(today), *days, ymd_text(target), weekday_name(target)));
}

// The picture for the person: the prompt as its alternative text, with the characters that would
// end the text or start another element escaped.
std::string image_markdown(std::string_view prompt, std::string_view url) {
  std::string alt;
  for (char c : prompt) {
    if (c == '[' || c == ']' || c == '\\') alt += '\\';
    alt += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return fmt::format("![{}]({})", alt, url);
}

ChatToolResult escalate_to_operator(const ChatToolCall& call, ChatToolContext& context) {
  const std::string args = call.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  context.operator_work.push_back(fmt::format("{}({})", call.name, args));
  return tool_ok("recorded as work for the operator",
                 "That needs the Operator \u2014 say the word and I'll start it.");
}

boost::asio::awaitable<ChatToolResult> set_timer(const nlohmann::json& args, ChatToolContext& context) {
  std::optional<int64_t> due_in;
  if (const nlohmann::json* v = member(args, "due_in_secs")) {
    if (auto i = json_integer(*v)) {
      due_in = i;
    } else if (v->is_string()) {
      due_in = parse_decimal(v->get_ref<const std::string&>());
    }
  }
  const std::string at = text_arg(args, "at");
  if (!due_in && at.empty()) {
    co_return tool_failed("set_timer needs `due_in_secs` (a number of seconds) or `at` (YYYY-MM-DD HH:MM).");
  }
  const std::string label = text_arg(args, "label");
  if (label.empty()) co_return tool_failed("a timer needs a label");
  const auto now = context.clock.system_now();
  std::optional<int64_t> fire;
  if (due_in && *due_in > 0) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(unix_seconds(now), *due_in, &sum)) fire = sum;
  } else if (!at.empty()) {
    fire = db::parse_due_timestamp(at, now);
  }
  if (!fire) {
    co_return tool_failed(
        "set_timer needs due_in_secs > 0 or at as YYYY-MM-DD HH:MM - work the moment out from the message "
        "and "
        "the current time");
  }
  auto& app = context.app;
  const int64_t user = context.user_id;
  const Clock& clock = context.clock;
  const int64_t due = *fire;
  auto store = [&app, user, &clock, label, due] {
    return db::insert_reminder(*app.database, nullptr, clock, user, label, due, "chat");
  };
  auto stored = co_await server::run_blocking_work(app, store);
  if (!stored) co_return tool_failed(fmt::format("could not set that timer: {}", stored.error().message));
  const auto tm = local_tm(due);
  const std::string when = tm ? strftime_text(*tm, "%Y-%m-%d %H:%M") : std::to_string(due);
  co_return tool_ok(fmt::format("timer set: {} at unix {}", label, due), fmt::format("{} - {}", label, when));
}

boost::asio::awaitable<ChatToolResult> operator_status(ChatToolContext& context) {
  auto& app = context.app;
  const int64_t user = context.user_id;
  auto read_newest = [&app, user] { return db::newest_unfinished_operator_session(*app.database, user); };
  auto newest = co_await server::run_blocking_work(app, read_newest);
  if (!newest)
    co_return tool_failed(fmt::format("operator status could not be read: {}", newest.error().message));
  if (!*newest) co_return tool_ok("no operator run is active");
  const auto& run = **newest;
  co_return tool_ok(
      fmt::format("an operator run is in progress: {} (run {}, status {})", run.title, run.id, run.status));
}

boost::asio::awaitable<ChatToolResult> web_search(const nlohmann::json& args, ChatToolContext& context) {
  const std::string query = text_arg(args, "query");
  if (query.empty()) co_return tool_failed("web_search needs a non-empty `query`.");
  std::string search = query;
  std::string block = co_await web::build_web_lookup_block(context.app, std::move(search));
  if (text::trim(block).empty()) {
    co_return tool_failed(fmt::format("search for {} returned nothing", text::quoted_escaped(query)));
  }
  co_return tool_ok(std::move(block));
}

boost::asio::awaitable<ChatToolResult> read_self_source(const nlohmann::json& args,
                                                        ChatToolContext& context) {
  const std::string path = text_arg(args, "path");
  if (path.empty()) co_return tool_failed("read_self_source needs a `path` or topic.");
  if (path.find("..") != std::string::npos) co_return tool_failed("path traversal is not allowed");
  const auto root = self_source_root(context);
  auto read_file = [root, path] { return read_self_source_file(root, path); };
  auto content = co_await server::run_blocking_work(context.app, read_file);
  if (!content) co_return tool_failed(content.error().message);
  co_return tool_ok(std::move(*content));
}

boost::asio::awaitable<ChatToolResult> audit_live_ui(const nlohmann::json& args, ChatToolContext& context) {
  std::string url = text_arg(args, "url");
  if (url.empty()) url = fmt::format("http://127.0.0.1:{}", context.app.port ? context.app.port : 18000);
  if (!is_local_audit_url(url)) {
    co_return tool_failed("audit_live_ui only opens local surfaces (127.0.0.1, localhost or file://).");
  }
  auto report = co_await run_live_ui_audit(context.app, self_source_root(context), url, std::nullopt,
                                           live_ui_settle(context.env));
  if (!report) co_return tool_failed(fmt::format("could not audit {}: {}", url, report.error().message));
  // Named before the co_await: g++ 12 mishandles a temporary path held across one.
  auto copy = [report_copy = *report, uploads = uploads_dir(media_folder_roots(context.env)),
               now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            context.clock.system_now().time_since_epoch())
                            .count()] { return copy_screenshot_to_uploads(report_copy, uploads, now_ms); };
  std::optional<std::string> panel = co_await server::run_blocking_work(context.app, std::move(copy));
  co_return tool_ok(describe_live_ui_report(url, *report, panel));
}

// The account's trusted memories in the chat's scopes, as "key: value" lines.
boost::asio::awaitable<ChatToolResult> recall_memory(const nlohmann::json& args, ChatToolContext& context) {
  auto& app = context.app;
  if (!app.database)
    co_return tool_failed("memory search failed: the memory store is not available on this node");
  const int64_t user = context.user_id;
  std::function<Result<std::vector<std::string>>()> search = [&app, user, query = text_arg(args, "query")] {
    RequestContext ctx;
    ctx.account_id = user;
    auto hits = db::recall_memories_for_chat(
        db::MemoryAccess{.db = *app.database, .ctx = &ctx, .clock = app.auth.clock}, user, query,
        db::memory_scopes_with_general("sivo"));
    if (!hits) return Result<std::vector<std::string>>(std::unexpected(hits.error()));
    return Result<std::vector<std::string>>(db::memory_hit_tool_lines(*hits, 6));
  };
  auto lines = co_await server::run_blocking_work(app, search);
  if (!lines) co_return tool_failed("memory search failed: " + lines.error().message);
  if (lines->empty()) co_return tool_ok("nothing remembered about that");
  std::string text;
  for (const auto& line : *lines) text += (text.empty() ? "" : "\n") + line;
  co_return tool_ok(std::move(text));
}

// Saves the fact as the person's own global memory. Each fact gets a key derived from its text, so
// a second fact is kept beside the first instead of replacing it.
boost::asio::awaitable<ChatToolResult> remember_fact(const nlohmann::json& args, ChatToolContext& context) {
  const std::string fact = text_arg(args, "fact");
  if (fact.empty()) co_return tool_failed("remember_fact needs a non-empty `fact`.");
  auto& app = context.app;
  if (!app.database)
    co_return tool_failed("could not remember that: the memory store is not available on this node");
  const int64_t user = context.user_id;
  std::function<Result<int64_t>()> save = [&app, user, fact] {
    RequestContext ctx;
    ctx.account_id = user;
    return db::remember_global_fact(
        db::MemoryAccess{.db = *app.database, .ctx = &ctx, .clock = app.auth.clock}, user, std::nullopt, fact,
        "fact", db::MemorySaveOrigin::User);
  };
  auto saved = co_await server::run_blocking_work(app, save);
  if (!saved) co_return tool_failed("could not remember that: " + saved.error().message);
  co_return tool_ok("remembered: " + fact, "Remembered — " + fact);
}

}  // namespace

int64_t read_int_arg(const nlohmann::json* value, int64_t fallback) {
  if (value == nullptr) return fallback;
  if (auto i = json_integer(*value)) return *i;
  if (value->is_number_float()) return rounded_clamped(value->get<double>());
  if (value->is_string()) return parse_decimal(value->get_ref<const std::string&>()).value_or(fallback);
  return fallback;
}

boost::asio::awaitable<ChatToolResult> run_chat_tool(ChatToolCall call, ChatToolContext& context) {
  const std::string& name = call.name;
  const nlohmann::json& args = call.arguments;
  if (name == "system_status") {
    auto& app = context.app;
    const int64_t user = context.user_id;
    auto read_lines = [&app, user] { return describe_model_status(*app.database, user); };
    auto lines = co_await server::run_blocking_work(app, read_lines);
    co_return system_status(lines);
  }
  if (name == "record_capability_gap") {
    if (text_arg(args, "app").empty() || text_arg(args, "missing_capability").empty()) {
      co_return tool_failed(std::string(kCapabilityGapArgsFailure));
    }
    auto& app = context.app;
    if (!app.database) co_return tool_failed(std::string(kCapabilityGapArgsFailure));
    const Env* env = &context.env;
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(context.clock.system_now().time_since_epoch())
            .count();
    auto record = [&app, env, now_ms, gap_app = text_arg(args, "app"),
                   missing = text_arg(args, "missing_capability"), goal = text_arg(args, "goal"),
                   evidence = text_arg(args, "evidence")] {
      return record_capability_gap(*app.database, *env, now_ms, gap_app, missing, goal, evidence);
    };
    co_return co_await server::run_blocking_work(app, record);
  }
  if (name == "recall_memory") co_return co_await recall_memory(args, context);
  if (name == "remember_fact") co_return co_await remember_fact(args, context);
  if (name == "set_timer") co_return co_await set_timer(args, context);
  if (name == "web_search") co_return co_await web_search(args, context);
  if (name == "generate_image") {
    if (text_arg(args, "prompt").empty()) {
      co_return tool_failed("generate_image needs a non-empty `prompt` you compose from the request.");
    }
    // The image takes the road every image takes: admitted as a job, rendered under the render
    // lock and the VRAM swap, its file bound to the job before the URL is handed back.
    std::string prompt = text_arg(args, "prompt");
    auto image = co_await media::generate_image_for_chat(context.app, context.user_id, prompt);
    if (!image) co_return tool_failed("image generation failed: " + image.error().message);
    co_return tool_ok("image generated at " + *image, image_markdown(prompt, *image));
  }
  if (name == "read_self_source") co_return co_await read_self_source(args, context);
  if (name == "audit_live_ui") co_return co_await audit_live_ui(args, context);
  if (name == "watch_video") {
    media::WatchRequest watch = media::watch_request_from_args(args);
    if (watch.source.empty())
      co_return tool_failed("watch_video needs a `source`: a video link, or the title to search for.");
    if (!context.watch.describe_frames && !context.watch.transcribe)
      co_return tool_failed("watching video is unavailable in this context");
    const std::string source = watch.source;
    auto report = co_await media::watch_video(context.app, std::move(watch), context.watch);
    if (!report) {
      std::string failed =
          fmt::format("could not watch {}: {}", text::quoted_escaped(source), report.error().message);
      log::out("[ChatTools] watch_video: " + failed);
      co_return tool_failed(std::move(failed));
    }
    std::string text = media::format_video_watch_report(*report, 4000);
    log::out(fmt::format("[ChatTools] watch_video: {} (heard {} characters, {} stills kept)",
                         text.substr(0, text.find('\n')), text::char_count(report->transcript),
                         report->still_urls.size()));
    co_return tool_ok(std::move(text), std::nullopt);
  }
  if (name == "operator_status") co_return co_await operator_status(context);
  if (name == "calculate") co_return calculate(args);
  if (name == "random_number") co_return random_number(args);
  if (name == "date_offset") co_return date_offset(args, context.clock);
  co_return escalate_to_operator(call, context);
}

}  // namespace sivo::chat::tools
