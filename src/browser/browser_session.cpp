#include "browser/browser_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/user_folders.h"
#include "server/auth/crypto_kit.h"
#include "sivo_browser_embedded.h"

namespace sivo::browser {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kOwnBrowserNote =
    " (this is Sivo' own signed-in browser, not the person's Chrome profile - none of their windows were "
    "touched)";

Result<json> failed(std::string message) { return fail(message + std::string(kOwnBrowserNote)); }

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct BrowserSession::Helper {
  std::unique_ptr<ChildProcess> child;
  UniqueFd in, out;
  std::string buffered;  // read from stdout past the last full line
  fs::path script;
  fs::path profile_dir;
  bool throwaway = false;
  // The helper's stderr (which the browser it starts shares) is read all the time, so a chatty
  // browser never blocks on a full pipe; the last bytes are kept for failure messages.
  std::mutex err_mutex;
  std::condition_variable err_closed;
  bool err_done = false;
  bool err_taken = false;
  std::string err_tail;
  std::thread err_reader;

  void drain_stderr(UniqueFd err) {
    err_reader = std::thread([this, fd = std::move(err)] {
      char buf[4096];
      while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(err_mutex);
        err_tail.append(buf, static_cast<size_t>(n));
        if (err_tail.size() > 16384) err_tail.erase(0, err_tail.size() - 8192);
      }
      std::lock_guard lock(err_mutex);
      err_done = true;
      err_closed.notify_all();
    });
  }
  ~Helper() {
    if (child) child->kill_and_wait(std::chrono::milliseconds(500));
    if (err_reader.joinable()) err_reader.join();
    std::error_code ec;
    if (!script.empty()) fs::remove(script, ec);
  }
  // What the helper wrote on stderr, once it ended (waiting at most two seconds for that), its
  // last 300 characters; empty the second time.
  std::string stderr_tail() {
    std::unique_lock lock(err_mutex);
    err_closed.wait_for(lock, std::chrono::seconds(2), [this] { return err_done; });
    if (err_taken) return {};
    err_taken = true;
    const std::string clean(text::trim(text::lossy_utf8(err_tail)));
    // The last 300 characters: start at a character boundary 300 characters from the end.
    size_t chars = 0, at = clean.size();
    while (at > 0 && chars < 300) {
      --at;
      if ((static_cast<unsigned char>(clean[at]) & 0xC0) != 0x80) ++chars;
    }
    return clean.substr(at);
  }
};

BrowserSessionSettings browser_session_settings(const Env& env, const fs::path& temp_root,
                                                const fs::path& modules_dir) {
  BrowserSessionSettings s;
  s.node = find_program("node", env).value_or("node");
  s.modules_dir = modules_dir;
  s.chromium = env::non_blank(env, "SIVO_CHROMIUM_PATH").value_or("/usr/bin/chromium");
  s.temp_root = temp_root;
  const auto truth = [&env](std::string_view name) {
    const auto v = env::trimmed(env, name);
    return v && (*v == "1" || *v == "true" || *v == "yes" || *v == "on");
  };
  s.throwaway_profile = truth("SIVO_BROWSER_DISPOSABLE_PROFILE");
  s.headless = truth("SIVO_BROWSER_HEADLESS");
  if (auto dir = env::non_blank(env, "SIVO_BROWSER_PROFILE_DIR")) {
    s.profile_dir = std::string(text::trim(*dir));
  } else {
    const auto roots = media_folder_roots(env);
    s.profile_dir = roots.base / "sivora" / "browser-profile";
  }
  s.ready_limit = std::chrono::seconds(env::clamped_int(env, "SIVO_BROWSER_READY_TIMEOUT_SECS", 120, 1, 600));
  s.reply_limit = std::chrono::seconds(env::clamped_int(env, "SIVO_BROWSER_REPLY_TIMEOUT_SECS", 90, 1, 600));
  s.claim_window = std::chrono::seconds(env::clamped_int(env, "SIVO_BROWSER_CLAIM_SECS", 120, 1, 3600));
  return s;
}

bool is_acting_browser_op(std::string_view op) {
  return op == "click" || op == "type" || op == "select" || op == "upload" || op == "press_key";
}

bool is_looking_browser_op(std::string_view op) {
  return op == "read" || op == "goto" || op == "locate" || op == "wait_for" || op == "status";
}

BrowserSession::BrowserSession(BrowserSessionSettings settings, const Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {}

BrowserSession::~BrowserSession() { close(); }

bool BrowserSession::running() const {
  std::lock_guard lock(mutex_);
  return helper_ != nullptr;
}

std::optional<int> BrowserSession::helper_pid() const {
  std::lock_guard lock(mutex_);
  if (!helper_) return std::nullopt;
  return static_cast<int>(helper_->child->pid());
}

void BrowserSession::close() {
  std::unique_ptr<Helper> helper;
  {
    std::lock_guard lock(mutex_);
    helper = std::move(helper_);
    claim_.reset();
  }
  if (helper) close_helper(std::move(helper));
}

void BrowserSession::close_helper(std::unique_ptr<Helper> helper) {
  if (helper->in.valid()) write_all(helper->in.get(), "{\"op\":\"close\"}\n");
  helper->in.reset();
  // A real process ending: up to 120 looks 50 ms apart (6 s), whatever the node's clock says.
  for (int look = 0; look < 120 && !helper->child->try_wait(); ++look)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The browser the helper started is in its process group and ends with it.
  helper->child->kill_and_wait(std::chrono::milliseconds(500));
  if (helper->throwaway && !helper->profile_dir.empty()) {
    std::error_code ec;
    fs::remove_all(helper->profile_dir, ec);
  }
}

Result<std::unique_ptr<BrowserSession::Helper>> BrowserSession::start() {
  auto helper = std::make_unique<Helper>();
  const std::string_view script_text = browser_resources::browser_session_mjs();
  for (int attempt = 0; attempt < 8 && helper->script.empty(); ++attempt) {
    const fs::path path = settings_.temp_root / ("sivo-browser-session-" + std::to_string(::getpid()) + "-" +
                                                 server::auth::uuid_v4() + ".mjs");
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return fail(std::string("could not stage the browser-session script: ") + std::strerror(errno));
    }
    helper->script = path;
    if (!write_all(fd.get(), script_text))
      return fail(std::string("could not stage the browser-session script: ") + std::strerror(errno));
  }
  if (helper->script.empty()) return fail("could not reserve a unique browser-session script path");
  helper->profile_dir = settings_.profile_dir;
  if (settings_.throwaway_profile) {
    helper->profile_dir = settings_.temp_root / ("sivo-browser-throwaway-" + server::auth::uuid_v4());
    helper->throwaway = true;
  }
  if (auto made = create_private_folders(helper->profile_dir); !made)
    return fail("could not create the browser profile directory: " + made.error().message);
  ChildSpec spec;
  spec.program = settings_.node;
  spec.args = {helper->script.string(), helper->profile_dir.string(),
               settings_.headless ? "headless" : "headed"};
  spec.allow_listed_env = true;
  spec.env = {{"SIVO_BROWSER_MODULES", settings_.modules_dir.string()},
              {"SIVO_CHROMIUM_PATH", settings_.chromium.string()},
              {"TMPDIR", settings_.temp_root.string()}};
  // A visible browser needs the desktop's display; the sandbox is dropped only for root, where
  // Chromium refuses to start with it.
  if (const auto display = ProcessEnv::instance().get("DISPLAY")) spec.env["DISPLAY"] = *display;
  if (::geteuid() == 0) spec.env["SIVO_BROWSER_NO_SANDBOX"] = "1";
  spec.pipe_stdio = true;
  spec.file_mode_mask = 077;
  auto child = ChildProcess::spawn(spec);
  if (!child)
    return fail("the browser session did not start with interpreter " + settings_.node.string() + ": " +
                child.error().message);
  helper->child = std::move(*child);
  helper->in = helper->child->take_stdin();
  helper->out = helper->child->take_stdout();
  helper->drain_stderr(helper->child->take_stderr());
  if (!helper->in.valid()) return fail("the browser session has no stdin");
  if (!helper->out.valid()) return fail("the browser session has no stdout");
  auto ready = read_reply(*helper, settings_.ready_limit);
  if (!ready) return fail(ready.error().message);
  if (ready->value("ready", false) != true) {
    std::string message = ready->contains("fatal") && (*ready)["fatal"].is_string()
                              ? (*ready)["fatal"].get<std::string>()
                          : ready->contains("error") && (*ready)["error"].is_string()
                              ? (*ready)["error"].get<std::string>()
                              : "the browser session reported no reason";
    if (const auto tail = helper->stderr_tail(); !tail.empty()) message += " (stderr: " + tail + ")";
    return fail(message);
  }
  const std::string engine = ready->contains("engine") && (*ready)["engine"].is_string()
                                 ? (*ready)["engine"].get<std::string>()
                                 : "";
  log::out("[Browser] session up: " + engine + " (" + (settings_.headless ? "hidden" : "visible") + "), " +
           (helper->throwaway ? "throwaway" : "signed-in") + " profile " + helper->profile_dir.string());
  return helper;
}

Result<json> BrowserSession::read_reply(Helper& helper, std::chrono::seconds limit) {
  const auto until = clock_.steady_now() + limit;
  char buf[65536];
  while (true) {
    if (const size_t nl = helper.buffered.find('\n'); nl != std::string::npos) {
      const std::string line = helper.buffered.substr(0, nl);
      helper.buffered.erase(0, nl + 1);
      if (text::trim(line).empty()) continue;
      auto parsed = parse_json(text::trim(line));
      if (!parsed)
        return fail("the browser session answered with something that is not JSON (" +
                    parsed.error().message + "): " + text::utf8_prefix_chars(line, 200));
      return std::move(*parsed);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_.steady_now());
    if (left.count() <= 0)
      return fail("the browser did not answer within " + std::to_string(limit.count()) +
                  "s, so the session was closed. Nothing can be assumed about whether the last step took "
                  "effect - open "
                  "the page again and read it.");
    pollfd p{helper.out.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 500)));
    if (ready < 0 && errno != EINTR)
      return fail(std::string("the browser session could not be read: ") + std::strerror(errno));
    if (ready <= 0) continue;
    const ssize_t n = ::read(helper.out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("the browser session could not be read: ") + std::strerror(errno));
    if (n == 0) {
      const std::string tail = helper.stderr_tail();
      return fail(tail.empty() ? "the browser session ended before it answered"
                               : "the browser session ended before it answered (stderr: " + tail + ")");
    }
    helper.buffered.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> BrowserSession::busy_refusal(const std::string& owner) const {
  if (!claim_ || claim_->owner == owner) return std::nullopt;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - claim_->last_used);
  if (idle >= settings_.claim_window) return std::nullopt;
  const int64_t wait = std::max<int64_t>(0, (settings_.claim_window - idle).count());
  return "the browser is being used by another job right now, and is free again in " + std::to_string(wait) +
         "s (or as soon as that job stops). Nothing was done here.";
}

std::optional<std::string> BrowserSession::unread_refusal() const {
  if (claim_ && claim_->pending_step)
    return "the last step (" + *claim_->pending_step +
           ") never answered, so whether it took effect is unknown - it may already have happened. Nothing "
           "was done "
           "here. Read the page (browser_page) and see what is true before acting again.";
  if (!claim_ || text::trim(claim_->page_id).empty())
    return "this run has not read the page yet, and whatever is on screen was left there by something else. "
           "Nothing "
           "was done. Call browser_page (or browser_goto) first, then act on what it shows.";
  return std::nullopt;
}

std::optional<std::string> BrowserSession::acting_refusal(const std::string& owner) const {
  std::lock_guard lock(mutex_);
  if (auto busy = busy_refusal(owner)) return *busy + std::string(kOwnBrowserNote);
  // A lapsed claim of another job, or none: this job starts with nothing read.
  if (!claim_ || claim_->owner != owner) return *unread_refusal_for_fresh() + std::string(kOwnBrowserNote);
  if (auto refused = unread_refusal()) return *refused + std::string(kOwnBrowserNote);
  return std::nullopt;
}

std::optional<std::string> BrowserSession::unread_refusal_for_fresh() {
  return std::string(
      "this run has not read the page yet, and whatever is on screen was left there by something else. "
      "Nothing was "
      "done. Call browser_page (or browser_goto) first, then act on what it shows.");
}

Result<json> BrowserSession::call(const std::string& owner, json command) {
  const std::string op = command.contains("op") && command["op"].is_string()
                             ? std::string(text::trim(command["op"].get<std::string>()))
                             : "";
  std::unique_lock lock(mutex_);
  if (auto busy = busy_refusal(owner)) return failed(*busy);
  const auto now = clock_.steady_now();
  if (!claim_ || claim_->owner != owner) claim_ = Claim{owner, "", std::nullopt, now};
  // The locate that precedes an action is part of that action: it is held to the page this job
  // read, and what it sees does not count as a new read.
  const bool for_action = command.value("for_action", false) == true;
  command.erase("for_action");
  if (is_acting_browser_op(op) || for_action) {
    if (auto refused = unread_refusal()) return failed(*refused);
    command["expect_page"] = claim_->page_id;
  }
  if (!helper_) {
    auto started = start();
    if (!started) {
      claim_.reset();
      return failed(started.error().message);
    }
    helper_ = std::move(*started);
  }
  if (!write_all(helper_->in.get(), dump_json(command) + "\n")) {
    const std::string why = std::strerror(errno);
    claim_.reset();
    auto gone = std::move(helper_);
    lock.unlock();
    close_helper(std::move(gone));
    return failed("the browser session could not be reached: " + why);
  }
  auto reply = read_reply(*helper_, settings_.reply_limit);
  if (!reply) {
    std::string step = op.empty() ? "that step" : op;
    for (const char* key : {"target", "selector", "key", "url"}) {
      const auto it = command.find(key);
      if (it == command.end() || !it->is_string() || text::trim(it->get<std::string>()).empty()) continue;
      step += " on \"" + text::utf8_prefix_chars(text::trim(it->get<std::string>()), 60) + "\"";
      break;
    }
    claim_->page_id.clear();
    claim_->pending_step = step;
    claim_->last_used = clock_.steady_now();
    auto gone = std::move(helper_);
    lock.unlock();
    close_helper(std::move(gone));
    return json{
        {"ok", false},
        {"step", op},
        {"effect_unknown", true},
        {"error", reply.error().message},
        {"note",
         "Whether " + step +
             " took effect is not known: the browser was asked and never answered. Do not assume it did "
             "nothing and do not simply do it again. Read the page (browser_page) and decide from what "
             "it shows."}};
  }
  claim_->last_used = clock_.steady_now();
  const bool looking = is_looking_browser_op(op) && !for_action;
  const auto pid = reply->find("page_id");
  if (!for_action && (looking || reply->value("ok", false) == true) && pid != reply->end() &&
      pid->is_string() && !text::trim(pid->get<std::string>()).empty())
    claim_->page_id = std::string(text::trim(pid->get<std::string>()));
  if (looking) claim_->pending_step.reset();
  return reply;
}

}  // namespace sivo::browser
