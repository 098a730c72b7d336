#include "operator/entry/site_finalize_phase.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "core/word_count.h"
#include "operator/entry/page_check_phase.h"
#include "operator/run/build_names.h"
#include "operator/run/run_events.h"
#include "operator/text/path_forms.h"
#include "operator/text/small_text.h"
#include "operator/verify/site_text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxWorkingFiles = 40;
constexpr std::string_view kScratch = "_scratch";

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The extra h1 headings demoted to h2; how many were.
size_t demote_extra_h1(std::string& text) {
  size_t real = 0, demoted = 0, from = 0;
  while (true) {
    const std::string lower = text::ascii_lower(text);
    const size_t at = lower.find("<h1", from);
    if (at == std::string::npos) break;
    from = at + 3;
    if (at + 3 < lower.size() && is_word_char(lower[at + 3])) continue;
    if (++real == 1) continue;
    text.replace(at, 3, "<h2");
    const size_t close = lower.find("</h1", at + 3);
    if (close == std::string::npos) continue;
    const size_t end = lower.find('>', close);
    if (end == std::string::npos) continue;
    text.replace(close, end + 1 - close, "</h2>");
    ++demoted;
  }
  return demoted;
}

}  // namespace

bool mentions_game_verdict(std::string_view text) {
  const std::string lower = text::to_lower(text);
  for (std::string_view phrase : {"no live drawing surface", "scene/game never initialized",
                                  "scene/game never initialised", "game not playable"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool page_uses_canvas_or_3d(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view mark : {"<canvas", "getcontext(", "webgl", "three.js", "three.min", "three.module",
                                "threejs", "babylon", "pixi.js"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

std::string remove_game_verdicts(std::string_view summary) {
  std::vector<std::string> sentences;
  std::string current;
  for (size_t i = 0; i < summary.size(); ++i) {
    const char c = summary[i];
    if (c == '\n') {
      sentences.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
    if (c == '.' && (i + 1 == summary.size() || std::isspace(static_cast<unsigned char>(summary[i + 1])))) {
      sentences.push_back(std::move(current));
      current.clear();
    }
  }
  if (!text::trim(current).empty()) sentences.push_back(std::move(current));
  std::vector<std::string> kept;
  for (const auto& raw : sentences) {
    std::string_view s = text::trim(raw);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    s = text::trim(s);
    if (s.empty()) continue;
    if (!mentions_game_verdict(s)) {
      kept.emplace_back(s);
      continue;
    }
    for (std::string_view sep : {", but ", "; ", " - ", " \u2014 "}) {
      const size_t at = s.find(sep);
      if (at == std::string_view::npos) continue;
      const std::string_view left = text::trim(s.substr(0, at));
      if (!mentions_game_verdict(left) && text::count_words(left) > 2) {
        kept.emplace_back(left);
        break;
      }
    }
  }
  std::string out = join_texts(kept, ". ");
  if (!out.empty() && !out.ends_with('.')) out += '.';
  return out;
}

PageFixes fix_page_in_place(std::string_view page, int year) {
  PageFixes fixes{.text = std::string(page), .made = {}};
  {
    // Opening tags without a closing one do not count: with none demoted, nothing changes.
    std::string demoting = fixes.text;
    if (const size_t demoted = demote_extra_h1(demoting); demoted > 0) {
      fixes.text = std::move(demoting);
      fixes.made.push_back(fmt::format("{} extra h1 heading(s) demoted to h2", demoted));
    }
  }
  {
    const std::string lower = text::ascii_lower(fixes.text);
    const size_t html = lower.find("<html");
    if (html != std::string::npos) {
      const size_t end = lower.find('>', html);
      const std::string_view tag =
          std::string_view(lower).substr(html, end == std::string::npos ? std::string::npos : end - html);
      if (tag.find("lang=") == std::string_view::npos) {
        fixes.text.insert(html + 5, " lang=\"en\"");
        fixes.made.emplace_back("a language on the html tag");
      }
    }
  }
  {
    const std::string lower = text::ascii_lower(fixes.text);
    const bool removed =
        lower.find("outline:none") != std::string::npos || lower.find("outline: none") != std::string::npos ||
        lower.find("outline:0") != std::string::npos || lower.find("outline: 0") != std::string::npos;
    const size_t style_end = lower.rfind("</style>");
    if (removed && lower.find("focus-visible") == std::string::npos && style_end != std::string::npos) {
      fixes.text.insert(style_end, "\n:focus-visible{outline:2px solid currentColor;outline-offset:2px}\n");
      fixes.made.emplace_back("a visible focus outline to replace outline:none");
    }
  }
  if (const std::optional<verify::CopyrightYear> found = verify::find_copyright_year(fixes.text);
      found && found->year != year) {
    fixes.text.replace(found->offset, 4, std::to_string(year));
    fixes.made.push_back(fmt::format("the copyright year set to {}", year));
  }
  return fixes;
}

std::vector<std::string> referred_file_names(std::string_view page) {
  const std::string lower = text::ascii_lower(page);
  std::vector<std::string> names;
  struct Prefix {
    std::string_view text;
    char end;
  };
  for (const Prefix& p :
       {Prefix{"href=\"", '"'}, Prefix{"href='", '\''}, Prefix{"src=\"", '"'}, Prefix{"src='", '\''},
        Prefix{"url(\"", '"'}, Prefix{"url('", '\''}, Prefix{"url(", ')'}}) {
    size_t from = 0;
    while (true) {
      const size_t at = lower.find(p.text, from);
      if (at == std::string::npos) break;
      const size_t start = at + p.text.size();
      const size_t end = lower.find(p.end, start);
      if (end == std::string::npos) break;
      from = end + 1;
      std::string_view value = text::trim(std::string_view(page).substr(start, end - start));
      const std::string v = text::ascii_lower(value);
      if (value.empty() || v.starts_with('#') || v.starts_with("http") || v.starts_with("data:") ||
          v.starts_with("mailto:") || v.starts_with("tel:") || v.starts_with("//"))
        continue;
      value = value.substr(0, value.find_first_of("#?"));
      const std::string name(last_path_component(value));
      if (!name.empty() && std::ranges::find(names, name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> move_working_files(const fs::path& page, std::string_view core_request) {
  const fs::path folder = page.parent_path();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  const std::vector<std::string> referred = referred_file_names(read_whole_file(page).value_or(""));
  const std::string request = text::ascii_lower(core_request);
  std::vector<fs::path> working;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && working.size() < kMaxWorkingFiles;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = text::ascii_lower(it->path().filename().string());
    if (name.ends_with(".html") || name.ends_with(".htm")) continue;
    if (std::ranges::any_of(referred, [&name](const std::string& r) { return text::ascii_iequals(r, name); }))
      continue;
    if (request.find(name) != std::string::npos) continue;
    bool work_file = name.ends_with('~');
    for (std::string_view suffix :
         {".py", ".sh", ".ps1", ".bat", ".cmd", ".bak", ".orig", ".tmp", ".swp", ".old", ".log"})
      work_file = work_file || name.ends_with(suffix);
    for (std::string_view part : {".shot.", ".gameplay-", "screenshot", "verify-"})
      work_file = work_file || name.find(part) != std::string::npos;
    if (work_file) working.push_back(it->path());
  }
  if (working.empty()) return {};
  const fs::path scratch = folder / kScratch;
  fs::create_directories(scratch, ec);
  if (ec || !fs::is_directory(scratch, ec)) return {};
  std::vector<std::string> moved;
  for (const auto& file : working) {
    const fs::path to = scratch / file.filename();
    fs::remove(to, ec);
    fs::rename(file, to, ec);
    if (!ec) moved.push_back(file.filename().string());
  }
  return moved;
}

std::string unchecked_note(std::string_view file, std::string_view reason) {
  return fmt::format(
      "I have not checked the finished {} myself - my browser check could not run here ({}), so I have not "
      "seen it "
      "load, have not seen its links resolve and have not seen it at phone width. Open it and tell me what "
      "is wrong "
      "and I will fix it.",
      file, reason);
}

namespace {

// A browser check of the page as it stands: why it could not run, or none when it ran, with
// whether it found the page clean.
struct PageCheckedNow {
  std::optional<std::string> error;
  bool clean = false;
};

PageCheckedNow check_page_now(PageVerifier* verifier, const fs::path& page) {
  if (!verifier) return PageCheckedNow{.error = "no browser check is installed"};
  const verify::PageQualityReport report = verifier->probe_page_quality(page);
  return PageCheckedNow{.error = report.unavailable, .clean = !report.unavailable && report.defects.empty()};
}

std::optional<std::string> finish_site(const RunContext& run, const fs::path& page, OperatorResult& result,
                                       const std::vector<verify::SiteFinalizeRecord>& records,
                                       PageVerifier* verifier, std::chrono::system_clock::time_point at) {
  const std::string file(last_path_component(page.string()));
  const std::optional<std::string> text = read_whole_file(page);
  if (!text) {
    log::out(fmt::format("[SiteFinal] {}: could not read the finished page - UNCHECKED, not clean", file));
    return std::nullopt;
  }
  const RequestRead read = run.request_read();
  bool verdict_corrected = false;
  if (!page_uses_canvas_or_3d(*text) && !read.makes.empty() && read.makes != "game" &&
      mentions_game_verdict(result.summary)) {
    log::out(fmt::format(
        "[SiteFinal] {}: a game verdict was reported for a document (no drawing surface, and this "
        "run's read named something other than a game) - removed",
        file));
    result.summary = remove_game_verdicts(result.summary);
    verdict_corrected = true;
  }
  const std::time_t now = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&now, &local);
  const PageFixes fixes = fix_page_in_place(read_whole_file(page).value_or(*text), local.tm_year + 1900);
  if (!fixes.made.empty()) {
    std::ofstream out(page, std::ios::binary | std::ios::trunc);
    out << fixes.text;
    out.close();
    if (!out) {
      log::out(fmt::format(
          "[SiteFinal] {}: could not write the in-place fixes (the file could not be written)", file));
    } else {
      const std::string made = join_texts(fixes.made, ", ");
      log::out(fmt::format("[SiteFinal] {}: fixed in place: {}", file, made));
      emit_operator_event(run.events.get(),
                          {{"type", "op_thinking"}, {"label", "Site check: fixed " + made + " myself."}});
    }
  }
  std::optional<std::string> unchecked;
  if (result.status == "done" || verdict_corrected) {
    const std::string key = verify::normalized_path_key(page.string());
    auto checked_kinds = [&key, &page](const std::vector<verify::SiteFinalizeRecord>& seen) {
      const std::optional<verify::FileStamp> now = verify::file_stamp(page);
      std::vector<std::string> kinds;
      for (const auto& r : seen) {
        if (r.ran && r.path_key == key && r.stamp && r.stamp == now &&
            std::ranges::find(kinds, r.kind) == kinds.end())
          kinds.push_back(r.kind);
      }
      return kinds;
    };
    if (checked_kinds(records).empty()) {
      log::out(
          fmt::format("[SiteFinal] {}: nothing has checked the page as it stands - checking it now", file));
      const PageCheckedNow now = check_page_now(verifier, page);
      std::vector<verify::SiteFinalizeRecord> seen = records;
      if (!now.error)
        seen.push_back({.stamp = verify::file_stamp(page),
                        .kind = std::string(verify::kPageCheck),
                        .path_key = key,
                        .ran = true});
      const std::vector<std::string> kinds = checked_kinds(seen);
      if (!kinds.empty()) {
        log::out(fmt::format("[SiteFinal] {}: verified now by {}", file, join_texts(kinds, ", ")));
        if (verdict_corrected && now.clean && result.status != "done") {
          log::out(
              fmt::format("[SiteFinal] {}: it is a document and it renders cleanly - the wrong verifier's "
                          "partial does not stand",
                          file));
          result.status = "done";
        }
      } else {
        const std::string reason = now.error.value_or("the browser check returned no result");
        log::out(fmt::format("[SiteFinal] {}: the page is UNCHECKED ({}) - not reporting a clean done", file,
                             reason));
        unchecked = unchecked_note(file, reason);
      }
    }
  }
  const std::vector<std::string> moved = move_working_files(page, run.core_request);
  if (!moved.empty()) {
    log::out(fmt::format("[SiteFinal] {}: moved {} of my own working file(s) into {}/: {}", file,
                         moved.size(), kScratch, join_texts(moved, ", ")));
    std::erase_if(result.files_changed, [&moved](const std::string& path) {
      const std::string lower = text::ascii_lower(path);
      return std::ranges::any_of(
          moved, [&lower](const std::string& m) { return lower.ends_with(text::ascii_lower(m)); });
    });
  }
  if (!unchecked) {
    // What is still wrong after the fixes: the first three lint findings of the page as it stands.
    const std::vector<verify::SiteFinding> findings =
        verify::audit_page_markup(read_whole_file(page).value_or(fixes.text), local.tm_year + 1900);
    std::vector<std::string> items;
    for (size_t i = 0; i < findings.size() && i < 3; ++i) items.push_back(findings[i].problem);
    if (items.empty()) return std::nullopt;
    std::string list = items[0];
    if (items.size() == 2) list = items[0] + " and " + items[1];
    if (items.size() > 2) list = items[0] + ", " + items[1] + ", and " + items[2];
    return "Still not right on the finished page: " + list + ".";
  }
  result.status = "partial";
  const std::string lower = text::to_lower(result.summary);
  const bool claims_checked = lower.find("i re-checked the finished version") != std::string::npos ||
                              lower.find("i rechecked the finished version") != std::string::npos ||
                              lower.find("it's done and working") != std::string::npos ||
                              lower.find("it is done and working") != std::string::npos ||
                              (lower.find("verified") != std::string::npos &&
                               lower.find("opens without errors") != std::string::npos);
  if (claims_checked) result.summary = "Partly done - I built " + file + ".";
  return unchecked;
}

}  // namespace

std::optional<std::string> run_site_finalize(const RunContext& run, const fs::path& page,
                                             OperatorResult& result,
                                             const std::vector<verify::SiteFinalizeRecord>& records,
                                             PageVerifier* verifier, BuildNames& build_names,
                                             std::chrono::system_clock::time_point now) {
  std::optional<std::string> note = finish_site(run, page, result, records, verifier, now);
  // The names the finished site goes by, for the next run of the conversation to leave behind.
  if (const std::optional<std::string> text = read_whole_file(page))
    build_names.add(run.conversation_id, site_names(*text, page));
  return note;
}

}  // namespace sivo::operator_
