#include "chat/turn/chat_capture.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <functional>

#include "chat/web/web_answer_helpers.h"
#include "core/env.h"
#include "core/log.h"
#include "core/public_fetch.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "desktop/node_desktop.h"
#include "desktop/picture_output.h"
#include "desktop/screen_capture.h"
#include "operator/door/desktop.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"
#include "server/outbound_fetch.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kCapturePhrases = {"screenshot of ", "capture ", "picture of ",
                                                             "screenshot the "};
constexpr std::array<std::string_view, 9> kLeadingWords = {"the ",    "my ",      "current ", "active ", "entire ",
                                                           "whole ",  "full ",    "primary ", "main "};
constexpr std::array<std::string_view, 8> kWholeScreenWords = {"screen", "desktop", "page",    "website",
                                                               "site",   "monitor", "display", "window"};
constexpr std::array<std::string_view, 10> kTails = {" and describe", " then describe", " and tell",
                                                     " then tell",    " and explain",   " then explain",
                                                     " and report",   " then report",   " and summarize",
                                                     " then summarize"};
constexpr std::array<std::string_view, 16> kApplications = {
    "firefox", "chrome", "chromium", "terminal", "vscode", "code",  "spotify",    "discord",
    "slack",   "gimp",   "blender",  "obs",      "nautilus", "files", "calculator", "settings"};
constexpr size_t kQuestionChars = 400;

bool strip_prefix(std::string& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.erase(0, prefix.size());
  return true;
}

void cut_at(std::string& s, std::string_view marker) {
  if (const size_t at = s.find(marker); at != std::string::npos) s.resize(at);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

bool names_whole_screen(std::string_view name) {
  for (std::string_view word : kWholeScreenWords)
    if (name == word || (name.starts_with(word) && name.size() > word.size() && name[word.size()] == ' '))
      return true;
  return false;
}

// The scheme, host and port of an address ("http://localhost:3000"), as the loopback admission
// compares them.
std::string origin_of(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

// The picture into `target`: the page through the outbound screen (the owner's own loopback
// pages admitted, never the node's ports), else the whole screen. The error says what failed.
// Blocking.
Status capture_into(server::AppState& state, bool owner, const CaptureRequest& request, const fs::path& target) {
  desktop::DesktopControl& desk = desktop::node_desktop(state);
  const fs::path raw = desktop::private_picture_path(desk, "chat-shot");
  if (request.url) {
    OutboundPolicy policy = server::outbound_policy(state);
    if (owner) policy.loopback_origins.push_back(origin_of(*request.url));
    const auto screened = validate_public_http_url(*request.url, policy);
    if (!screened) return std::unexpected(Error{"the page address was refused: " + screened.error()});
    const std::string pin = screened->host_is_literal ? "" : screened->host + " " + screened->address.text();
    if (auto done = desktop::capture_web_page(desk, screened->url, pin, raw, request.width, request.height); !done)
      return done;
  } else if (auto captured = desktop::capture_desktop_screenshot(desk, raw); !captured) {
    return std::unexpected(captured.error());
  }
  const std::optional<std::string> bytes = read_whole_file(raw);
  std::error_code ec;
  fs::remove(raw, ec);
  if (!bytes) return std::unexpected(Error{"the capture left no file"});
  fs::create_directories(target.parent_path(), ec);
  return desktop::write_new_private_file(target, *bytes);
}

}  // namespace

std::optional<std::string> capture_window_name(std::string_view message) {
  const std::string lower = text::ascii_lower(message);
  for (std::string_view phrase : kCapturePhrases) {
    const size_t at = lower.find(phrase);
    if (at == std::string::npos) continue;
    std::string name = lower.substr(at + phrase.size());
    if (const size_t stop = name.find_first_of("\n!,;?"); stop != std::string::npos) name.resize(stop);
    name = trimmed(name);
    strip_prefix(name, "the ");
    strip_prefix(name, "my ");
    strip_prefix(name, "app ");
    for (bool again = true; again;) {
      again = false;
      for (std::string_view word : kLeadingWords) again = strip_prefix(name, word) || again;
    }
    cut_at(name, " window");
    name = trimmed(name);
    if (names_whole_screen(name)) return std::nullopt;
    size_t earliest = name.size();
    for (std::string_view tail : kTails)
      if (const size_t at = name.find(tail); at != std::string::npos) earliest = std::min(earliest, at);
    name.resize(earliest);
    if (name.ends_with('.')) name.pop_back();
    cut_at(name, " window");
    name = trimmed(name);
    if (!name.empty()) return name;
  }
  if (lower.find("screenshot") == std::string::npos) return std::nullopt;
  for (std::string_view app : kApplications)
    if (lower.find(app) != std::string::npos && lower.find(std::string(app) + ".com") == std::string::npos)
      return std::string(app);
  return std::nullopt;
}

bool may_ask_for_a_look(std::string_view message) {
  const std::string lower = text::ascii_lower(message);
  // The person's own screen, a capture, a look or an address: a message that only names a screen
  // (a laptop's screen size) never waits, and a small model's reads are not asked to tell the two.
  for (std::string_view cue : {"my screen", "on screen", "on the screen", "the desktop", "my desktop", "screenshot",
                               "capture", "picture of", "window", "look at", "http://", "https://"})
    if (lower.find(cue) != std::string::npos) return true;
  return false;
}

CaptureRequest read_capture_request(std::string_view message) {
  CaptureRequest request;
  request.url = web::screenshot_target_url(message);
  const std::string lower = text::ascii_lower(message);
  struct Viewport {
    std::string_view word;
    uint32_t width, height;
  };
  for (const Viewport& v : {Viewport{"mobile", 390, 844}, Viewport{"phone", 390, 844},
                            Viewport{"tablet", 768, 1024}, Viewport{"ipad", 768, 1024}})
    if (lower.find(v.word) != std::string::npos) {
      request.width = v.width;
      request.height = v.height;
      break;
    }
  if (!request.url) request.window = capture_window_name(message);
  return request;
}

asio::awaitable<std::string> answer_with_capture(server::AppState& state, bool owner, std::string message,
                                                 ImageDescriptionServices describe) {
  const CaptureRequest request = read_capture_request(message);
  if (request.window) co_return std::string(kWindowCaptureRefusal);
  if (!request.url && !owner) co_return fmt::format("Could not capture screen: {}.", kScreenForOwnerOnly);
  const std::string name = "chat-screenshot_" + server::auth::uuid_v4() + ".png";
  const fs::path target = uploads_dir(media_folder_roots(ProcessEnv::instance())) / name;
  server::AppState* app = &state;
  std::function<Status()> capture = [app, owner, &request, &target] {
    return capture_into(*app, owner, request, target);
  };
  const Status captured = co_await server::run_blocking_work(state, std::move(capture));
  if (!captured) {
    log::out("[Capture] chat capture failed: " + captured.error().message);
    co_return "Could not capture screen: " + captured.error().message;
  }
  const std::string address = std::string(kUploadsUrlPrefix) + name;
  std::string prompt = fmt::format("{} The person asked: \"{}\"", operator_::kDescribeCapture,
                                   text::utf8_prefix_chars(text::trim(message), kQuestionChars));
  auto describing = describe_picture(target.string(), std::move(prompt), describe);
  const std::optional<std::string> description = co_await std::move(describing);
  if (description && !text::trim(*description).empty())
    co_return fmt::format("{}\n\n![Screenshot]({})", text::trim(*description), address);
  co_return fmt::format("Here's a screenshot of the {}:\n\n![Screenshot]({})", request.subject(), address);
}

}  // namespace sivo::chat
