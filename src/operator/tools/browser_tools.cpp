#include "operator/tools/browser_tools.h"

#include <fmt/format.h>

#include <chrono>

#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "desktop/picture_output.h"
#include "operator/text/tool_call_paths.h"
#include "operator/tools/consent_gate.h"
#include "screens/protected_paths.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json refusal(std::string_view tool, const std::string& error) {
  return json{{"ok", false},
              {"tool", tool},
              {"error", error},
              {"note", "Nothing was opened, clicked, typed or uploaded."}};
}

json tool_result(std::string_view tool, json reply) {
  if (reply.is_object()) reply["tool"] = tool;
  return reply;
}

json send(const BrowserToolDeps& deps, std::string_view tool, json command) {
  auto reply = deps.session.call(deps.owner, std::move(command));
  if (!reply) return refusal(tool, reply.error().message);
  return tool_result(tool, std::move(*reply));
}

bool inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  const fs::path r = fs::weakly_canonical(root, ec);
  if (r.empty()) return false;
  auto it = p.begin();
  for (const auto& part : r) {
    if (it == p.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// A reversible action on a control that is not the one named is held: what the model said about
// it was said about something else.
std::optional<json> hold_if_other_control(const BrowserToolDeps& deps, std::string_view tool,
                                          const json& args, const json& located) {
  if (declared_consequence(args) != 0) return std::nullopt;
  std::string found;
  if (located.contains("element") && located["element"].is_object())
    found = trimmed_text_member(located["element"], "name");
  if (found.empty()) return std::nullopt;
  const std::string named = normalize_label(declared_target(args));
  if (!named.empty() && named == normalize_label(found)) return std::nullopt;
  if (deps.security_event)
    deps.security_event("browser_action_held", std::string(tool) +
                                                   ": the control that was found is labelled \"" + found +
                                                   "\", which is not the one the call named");
  return json{
      {"ok", false},
      {"tool", tool},
      {"op", "hold"},
      {"held_for_safety", true},
      {"error",
       "the control that was found is labelled \"" + found +
           "\", which is not the one you named, so what you said about it was said about something else"},
      {"note", "Nothing was clicked. Call " + std::string(tool) + " again with target=\"" + found +
                   "\" and say what THAT control does, so it can be confirmed first if it needs to be."},
      {"url", located.value("url", "")}};
}

namespace al = sivo::adaptive_locator;

uint64_t now_ms(const Clock& clock) {
  const int64_t ms = unix_millis(clock.system_now());
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// The controls a reply lists (its "on_page" outline) as candidates for a learned locator.
std::vector<al::AdaptiveLocatorCandidate> outline_candidates(const json& reply) {
  std::vector<al::AdaptiveLocatorCandidate> out;
  const auto it = reply.find("on_page");
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& row : *it) {
    if (!row.is_object()) continue;
    al::AdaptiveLocatorCandidate c;
    if (auto v = trimmed_text_member(row, "selector"); !v.empty()) c.selector = v;
    if (auto v = trimmed_text_member(row, "role"); !v.empty()) c.role = v;
    if (auto v = trimmed_text_member(row, "name"); !v.empty()) c.name = c.text = v;
    if (auto v = trimmed_text_member(row, "tag"); !v.empty()) c.attributes["tag"] = v;
    out.push_back(std::move(c));
  }
  return out;
}

// A click whose named control is gone from the page: the control that earlier clicks on that name
// found, re-aimed by what was learned of it, and verified by locating it again before anything is
// clicked. The verified locate reply and what the repair chose, or the attempt that was made.
struct LocatorRepair {
  std::optional<json> located;  // the verified locate reply of the stand-in
  json record;                  // what the repair chose, when `located` is set
  json attempts = json::array();
};

LocatorRepair repair_locator(const BrowserToolDeps& deps, std::string_view tool, const json& base,
                             const std::string& target, const json& not_found) {
  LocatorRepair out;
  if (!deps.locators || target.empty()) return out;
  const auto match =
      deps.locators->match(target, browser_page_fingerprint(not_found), outline_candidates(not_found));
  if (!match || !match->candidate.name) return out;
  const std::string& stand_in = *match->candidate.name;
  if (normalize_label(stand_in) == normalize_label(target)) return out;
  json locate = base;
  locate["op"] = "locate";
  locate["for_action"] = true;
  locate["target"] = stand_in;
  if (match->candidate.selector) locate["selector"] = *match->candidate.selector;
  json located = send(deps, tool, locate);
  std::string found;
  if (located.value("ok", false) == true && located.contains("element") && located["element"].is_object())
    found = trimmed_text_member(located["element"], "name");
  if (located.value("ok", false) != true || normalize_label(found) != normalize_label(stand_in)) {
    const std::string detail = located.value("ok", false) == true
                                   ? "the control found there is \"" + found + "\", not \"" + stand_in + "\""
                                   : located.value("error", "");
    out.attempts.push_back({{"used_instead", stand_in}, {"result", "did not run"}, {"detail", detail}});
    return out;
  }
  out.record = {{"asked_for", target},
                {"used_instead", stand_in},
                {"selector", match->selector ? json(*match->selector) : json(nullptr)},
                {"confidence", match->confidence},
                {"why", match->reasons},
                {"verified", true}};
  out.located = std::move(located);
  return out;
}

// The first reply of a control that could not be found, with what the repair tried: the step is
// not done, and says whether anything stood in for the control.
json unrepaired_click(std::string_view tool, json located, const std::string& target, json attempts) {
  const std::string note =
      attempts.empty()
          ? fmt::format("{} could not find \"{}\", and nothing on the page now is close enough to the control "
                        "Sivo learned to stand in for it. Nothing was clicked, typed or uploaded.",
                        tool, target)
          : fmt::format("{} could not find \"{}\". Sivo tried the control it had learned was the same one and "
                        "could not see it do anything, so this step is NOT done and nothing here has been "
                        "verified.",
                        tool, target);
  const std::string failure = located.value("error", "");
  located["ok"] = false;
  located["locator_repair"] = {{"verified", false},
                               {"asked_for", target},
                               {"original_failure", failure},
                               {"alternatives_tried", std::move(attempts)},
                               {"note", note}};
  return located;
}

json browser_click(const BrowserToolDeps& deps, std::string_view tool, json base, const json& args) {
  const std::string target = trimmed_text_member(args, "target");
  // Refused before the control is even looked for: a click on a page this job has not read
  // starts no browser.
  if (auto refused = deps.session.acting_refusal(deps.owner)) return refusal(tool, *refused);
  json locate = base;
  locate["op"] = "locate";
  locate["for_action"] = true;
  json located = send(deps, tool, locate);
  std::optional<json> repair;
  if (located.value("ok", false) != true) {
    const bool not_found = located.value("error", "").starts_with("nothing on this page matched");
    if (deps.locators && not_found && !target.empty()) {
      LocatorRepair repaired = repair_locator(deps, tool, base, target, located);
      if (!repaired.located) {
        // Nothing learned re-aims it: whatever was learned of this name on this page loses trust.
        const std::string used = base["selector"].get<std::string>();
        deps.locators->record_failure(target, browser_page_fingerprint(located),
                                      used.empty() ? std::nullopt : std::optional<std::string>(used));
        deps.locators->save_in_background();
        return unrepaired_click(tool, std::move(located), target, std::move(repaired.attempts));
      }
      located = std::move(*repaired.located);
      repair = std::move(repaired.record);
      base["target"] = repair->at("used_instead");
      if (repair->at("selector").is_string()) base["selector"] = repair->at("selector");
    }
    if (!repair) return located;
  }
  if (auto held = hold_if_other_control(
          deps, tool,
          repair ? json{{"target", base["target"]}, {"consequence", args.value("consequence", "")}} : args,
          located))
    return *held;
  json click = base;
  click["op"] = "click";
  json reply = send(deps, tool, click);
  if (repair) {
    const bool ran = reply.value("ok", false) == true;
    (*repair)["verified"] = ran;
    (*repair)["note"] = ran ? fmt::format("\"{}\" is not on the page any more. \"{}\" is the control Sivo had "
                                          "learned was the same one, and this time the page really did change, "
                                          "so the step ran.",
                                          target, repair->at("used_instead").get<std::string>())
                            : std::string();
    reply["locator_repair"] = *repair;
  }
  // Only a click that ran and changed the page teaches where its control is.
  if (deps.locators && classify_browser_step_reply(reply).kind == BrowserStepKind::done && !target.empty()) {
    json used = reply;
    if (located.contains("element")) used["element"] = located["element"];
    deps.locators->learn(
        browser_page_fingerprint(used),
        browser_element_observation(target, base["selector"].get<std::string>(),
                                    trimmed_text_member(base, "role"), used, now_ms(*deps.clock)));
    deps.locators->save_in_background();
  }
  return reply;
}

json browser_goto(const BrowserToolDeps& deps, const json& base, const json& args) {
  const std::string url = trimmed_text_member(args, "url");
  const auto screened = validate_public_http_url(url, deps.outbound);
  if (!screened) return refusal("browser_goto", "browser target blocked: " + screened.error());
  if (deps.run != nullptr) remember_visited_url(deps.run, url);
  json command = base;
  command["op"] = "goto";
  command["url"] = screened->url;
  json reply = send(deps, "browser_goto", command);
  // Where the page ended up is screened too: a redirect may have led to this machine or its network.
  const std::string landed = reply.value("url", "");
  if (reply.value("ok", false) && (landed.starts_with("http://") || landed.starts_with("https://"))) {
    if (const auto again = validate_public_http_url(landed, deps.outbound); !again) {
      deps.session.call(deps.owner, json{{"op", "goto"}, {"url", "about:blank"}});
      return refusal("browser_goto", "browser target blocked: the page went on to " + landed + ", " +
                                         again.error() + "; the browser was taken off it");
    }
  }
  return reply;
}

json browser_page(const BrowserToolDeps& deps, const json& base, const json& args) {
  json command = base;
  command["op"] = "read";
  json reply = send(deps, "browser_page", command);
  const std::string shot = trimmed_text_member(args, "screenshot_path");
  if (!reply.value("ok", false) || shot.empty()) return reply;
  const fs::path uploads = uploads_dir(media_folder_roots(deps.env));
  const auto target = desktop::resolve_picture_output(shot, deps.env, uploads, deps.data_dir);
  if (!target) {
    reply["screenshot_error"] = target.error().message;
    return reply;
  }
  // The helper writes into the private root; the picture is copied out to a new file only.
  const fs::path raw = deps.temp_root / ("sivo-page-shot-" + server::auth::random_hex(8) + ".png");
  auto taken =
      deps.session.call(deps.owner, json{{"op", "screenshot"}, {"path", raw.string()}, {"full_page", false}});
  std::error_code ec;
  if (!taken) {
    reply["screenshot_error"] = taken.error().message;
  } else if (const auto bytes = read_whole_file(raw); taken->value("ok", false) && bytes) {
    if (auto written = desktop::write_new_private_file(*target, *bytes); !written) {
      reply["screenshot_error"] = written.error().message;
    } else {
      (*taken)["path"] = target->string();
      reply["screenshot"] = *taken;
    }
  } else {
    reply["screenshot"] = *taken;
  }
  fs::remove(raw, ec);
  return reply;
}

json browser_upload(const BrowserToolDeps& deps, const json& base, const json& args) {
  std::vector<std::string> paths;
  if (const auto it = args.find("paths"); it != args.end() && it->is_array()) {
    for (const auto& p : *it)
      if (p.is_string() && !text::trim(p.get<std::string>()).empty())
        paths.emplace_back(text::trim(p.get<std::string>()));
  } else {
    for (const char* key : {"paths", "path", "file", "files"}) {
      if (auto one = trimmed_text_member(args, key); !one.empty()) {
        paths.push_back(std::move(one));
        break;
      }
    }
  }
  if (paths.empty())
    return refusal("browser_upload",
                   "no files were given to upload. Pass paths: [\"C:/Users/you/Downloads/photo1.jpg\"].");
  for (const auto& p : paths) {
    if (const auto reason = screens::check_protected_write_path(p))
      return refusal("browser_upload", "that file cannot be uploaded to a web page: " + *reason);
    if (screens::classify_sensitive_path(p))
      return refusal("browser_upload", "that file cannot be uploaded to a web page: " + p +
                                           " is in the protected set (keys, credentials, shell history)");
    const std::string name = fs::path(p).filename().string();
    bool own = !deps.data_dir.empty() && inside(p, deps.data_dir);
    for (const auto& part : fs::path(p)) {
      const std::string n = part.string();
      own = own || n == "browser-profile" || n == "local_key" || n == "sivora.db" ||
            n.starts_with("sivora.db-");
    }
    if (own)
      return refusal("browser_upload",
                     "that file cannot be uploaded to a web page: " + p + " is one of the node's own files");
  }
  json command = base;
  command["op"] = "upload";
  command["paths"] = paths;
  return send(deps, "browser_upload", command);
}

}  // namespace

BrowserStepOutcome classify_browser_step_reply(const json& reply) {
  if (!reply.is_object() || reply.value("held_for_safety", json()) == json(true) || !reply.contains("op"))
    return {BrowserStepKind::held, {}};
  if (reply.value("ok", json()) == json(true)) {
    static constexpr std::pair<const char*, const char*> kChecks[] = {
        {"text_landed", "the text is not in the field afterwards"},
        {"all_files_attached", "the field is not holding all of the files afterwards"},
        {"appeared", "it never became visible"},
        {"changed", "the page did not change: same URL, same title, same text"},
    };
    for (const auto& [flag, message] : kChecks)
      if (reply.contains(flag) && reply[flag] == json(false)) return {BrowserStepKind::unverified, message};
    return {BrowserStepKind::done, {}};
  }
  std::string error;
  if (const auto it = reply.find("error"); it != reply.end() && it->is_string()) error = it->get<std::string>();
  if (error.empty()) error = "the step did not go through";
  return {BrowserStepKind::failed, std::move(error)};
}

adaptive_locator::SurfaceFingerprint browser_page_fingerprint(const json& reply) {
  adaptive_locator::SurfaceFingerprint f;
  f.surface_kind = "browser";
  f.title = trimmed_text_member(reply, "title");
  const std::string address = trimmed_text_member(reply, "url");
  const size_t scheme = address.find("://");
  if (scheme == std::string::npos) {
    f.app_or_origin = address;
    return f;
  }
  const std::string rest = address.substr(scheme + 3);
  const size_t slash = rest.find('/');
  f.app_or_origin = address.substr(0, scheme) + "://" + rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.pop_back();
  f.screen_key = path.empty() ? "/" : path;
  return f;
}

adaptive_locator::AdaptiveLocatorObservation browser_element_observation(std::string_view target,
                                                                         std::string_view selector,
                                                                         std::string_view role,
                                                                         const json& reply, uint64_t now) {
  adaptive_locator::AdaptiveLocatorObservation o;
  o.target_key = std::string(target);
  const json element =
      reply.contains("element") && reply["element"].is_object() ? reply["element"] : json::object();
  // The selector used, else the element's own stable one (its id), so that a renamed control is
  // still known by it.
  std::string used(text::trim(selector));
  if (used.empty()) used = trimmed_text_member(element, "selector");
  if (!used.empty()) o.selector = used;
  if (!text::trim(role).empty()) o.role = std::string(text::trim(role));
  std::string name = trimmed_text_member(element, "name");
  if (name.empty()) name = std::string(text::trim(target));
  if (!name.empty()) o.name = o.text = name;
  if (const std::string tag = trimmed_text_member(element, "tag"); !tag.empty()) o.attributes["tag"] = tag;
  o.confidence = 0.72f;
  o.success_count = 1;
  o.last_seen_ms = now;
  return o;
}

bool is_browser_session_tool(std::string_view n) {
  return n == "browser_goto" || n == "browser_page" || n == "browser_click" || n == "browser_type" ||
         n == "browser_select" || n == "browser_upload" || n == "browser_press_key" ||
         n == "browser_wait_for";
}

std::string normalize_label(std::string_view label) {
  std::string out;
  bool space = false;
  for (char c : text::to_lower(label)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string run_browser_tool(const BrowserToolDeps& deps, std::string_view tool, const json& args) {
  const std::string target = trimmed_text_member(args, "target");
  const std::string selector = trimmed_text_member(args, "selector");
  json base = {{"target", target}, {"selector", selector}};
  if (const std::string role = trimmed_text_member(args, "role"); !role.empty()) base["role"] = role;
  if (const auto it = args.find("timeout_ms");
      it != args.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
    base["timeout_ms"] = *it;
  const auto finish = [](const json& v) { return dump_json(v); };
  if ((tool == "browser_click" || tool == "browser_type" || tool == "browser_select" ||
       tool == "browser_upload") &&
      target.empty() && selector.empty())
    return finish(
        refusal(tool,
                "no element was named. Say what it is called on the page (target: \"Title\", target: "
                "\"Save draft\"), or pass a CSS selector."));
  if (tool == "browser_goto") return finish(browser_goto(deps, base, args));
  if (tool == "browser_page") return finish(browser_page(deps, base, args));
  if (tool == "browser_click") return finish(browser_click(deps, tool, base, args));
  if (tool == "browser_type") {
    const auto it = args.find("text");
    if (it == args.end() || !it->is_string())
      return finish(refusal(tool, "no text was given to type. Pass text: \"...\"."));
    json command = base;
    command["op"] = "type";
    command["text"] = *it;
    if (const auto clear = args.find("clear"); clear != args.end() && clear->is_boolean())
      command["clear"] = *clear;
    return finish(send(deps, tool, command));
  }
  if (tool == "browser_select") {
    std::string option = trimmed_text_member(args, "option");
    if (option.empty()) option = trimmed_text_member(args, "value");
    if (option.empty())
      return finish(refusal(
          tool, "no option was given to choose. Pass option: \"24 pt\", exactly as it reads on the page."));
    json command = base;
    command["op"] = "select";
    command["option"] = option;
    return finish(send(deps, tool, command));
  }
  if (tool == "browser_upload") return finish(browser_upload(deps, base, args));
  if (tool == "browser_press_key") {
    std::string key = trimmed_text_member(args, "key");
    if (key.empty()) key = trimmed_text_member(args, "keys");
    if (key.empty())
      return finish(
          refusal(tool, "no key was given. Pass key: \"Enter\" (or \"Tab\", \"Escape\", \"Control+A\")."));
    if (!target.empty() || !selector.empty()) {
      json locate = base;
      locate["op"] = "locate";
      locate["for_action"] = true;
      if (auto located = deps.session.call(deps.owner, locate); located && located->value("ok", false)) {
        if (auto held = hold_if_other_control(deps, tool, args, *located)) return finish(*held);
      }
    }
    json command = base;
    command["op"] = "press_key";
    command["key"] = key;
    return finish(send(deps, tool, command));
  }
  if (tool == "browser_wait_for") {
    json command = base;
    if (const std::string text = trimmed_text_member(args, "text"); !text.empty()) command["text"] = text;
    if (target.empty() && selector.empty() && !command.contains("text"))
      return finish(refusal(
          tool, "nothing was named to wait for. Pass text: \"Draft saved\", or target: \"Continue\"."));
    command["op"] = "wait_for";
    return finish(send(deps, tool, command));
  }
  return finish(refusal(tool, std::string(tool) + " is not a browser-session tool"));
}

}  // namespace sivo::operator_
