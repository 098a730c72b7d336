#include "operator/entry/site_finalize_phase.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
#include "operator/text/request/aims.h"
#include "operator/verify/site_text.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxWorkingFiles = 40;
constexpr std::string_view kScratch = "_scratch";
constexpr uint8_t kRepairPasses = 2;
constexpr size_t kMaxPageNames = 24;
constexpr size_t kListedItems = 6;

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

std::vector<std::string> move_working_files(const fs::path& page, std::string_view core_request,
                                            std::chrono::system_clock::time_point run_started) {
  const auto started_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(run_started.time_since_epoch()).count();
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
    // Only what this run left: a file written before it started is the person's.
    const std::optional<verify::FileStamp> stamp = verify::file_stamp(it->path());
    if (work_file && stamp && started_nanos >= 0 &&
        stamp->modified_nanos >= static_cast<verify::StampNanos>(started_nanos))
      working.push_back(it->path());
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

SitePlan site_plan(const std::vector<std::string>& plan_steps, const std::vector<std::string>& features,
                   const std::vector<std::string>& pages) {
  SitePlan plan;
  using verify::PromiseKind;
  auto add = [&plan](PromiseKind kind, std::string_view text) {
    if (std::ranges::none_of(plan.promises, [kind](const verify::PagePromise& p) { return p.kind == kind; }))
      plan.promises.push_back({std::string(text::trim(text)), kind});
  };
  auto has = [](std::string_view lower, std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [lower](std::string_view w) { return contains(lower, w); });
  };
  std::vector<std::string> said = plan_steps;
  said.insert(said.end(), features.begin(), features.end());
  for (const std::string& text : said) {
    const std::string lower = text::ascii_lower(text);
    if (has(lower, {"imagery", "image", "photo", "photograph", "picture"})) add(PromiseKind::images, text);
    if (has(lower, {"social"})) add(PromiseKind::social_links, text);
    if (has(lower, {"palette", "colour scheme", "color scheme"}) && !verify::colour_families_named(lower).empty())
      add(PromiseKind::colour_scheme, text);
    if (has(lower, {"download", "pdf"})) add(PromiseKind::downloads, text);
  }
  for (const std::string& entry : pages) {
    std::string_view name = text::trim(entry);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (const size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
    const std::string lower = text::ascii_lower(name);
    if (lower.empty() || !(lower.ends_with(".html") || lower.ends_with(".htm")) || contains(lower, " ") ||
        lower.starts_with('.') || std::ranges::find(plan.page_names, lower) != plan.page_names.end())
      continue;
    plan.page_names.push_back(lower);
    if (plan.page_names.size() == kMaxPageNames) break;
  }
  return plan;
}

namespace {

// The files of the page's folder, lower-cased names; none when it cannot be listed.
std::optional<std::vector<std::string>> folder_file_names(const fs::path& page) {
  const fs::path folder = page.parent_path();
  std::error_code ec;
  if (folder.empty()) return std::nullopt;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (it->is_regular_file(ec)) names.push_back(text::ascii_lower(it->path().filename().string()));
  }
  return names;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [name](std::string_view s) { return name.ends_with(s); });
}

}  // namespace

size_t count_html_files(const fs::path& page) {
  const auto names = folder_file_names(page);
  if (!names) return 1;
  return static_cast<size_t>(
      std::ranges::count_if(*names, [](const std::string& n) { return ends_with_any(n, {".html", ".htm"}); }));
}

size_t count_downloadable_files(const fs::path& page) {
  const auto names = folder_file_names(page);
  if (!names) return 0;
  return static_cast<size_t>(std::ranges::count_if(*names, [](const std::string& n) {
    return !ends_with_any(n, {".html", ".htm", ".css", ".js", ".png", ".jpg"});
  }));
}

std::vector<std::string> site_repair_items(const std::vector<verify::SiteFinding>& gaps, bool one_file,
                                           const std::vector<std::string>& page_names,
                                           const std::vector<verify::SiteFinding>& lint) {
  std::vector<std::string> items;
  for (const auto& gap : gaps) {
    std::string_view promise = gap.key;
    while (!promise.empty() && promise.back() == '.') promise.remove_suffix(1);
    items.push_back(fmt::format("Your own plan said \"{}\" - but {}. Fix: {}.", promise, gap.problem, gap.fix));
  }
  if (one_file)
    items.push_back(fmt::format(
        "At the start of this run you said this site would be {} - and there is only one HTML file on disk. "
        "Write every one of those files beside the entry page, each with the same navigation using plain "
        "relative hrefs so every link resolves. Move the existing sections into those files rather than "
        "writing new copy.",
        join_texts(page_names, ", ")));
  // The other codes (more than one h1, the language, the focus outline, the copyright year) the
  // finishing fixes in the page itself.
  static constexpr std::string_view kForTheModel[] = {"title_missing", "meta_description", "skip_link",
                                                      "h1_missing",    "date_weekday",     "date_stale",
                                                      "date_impossible", "school_year_age"};
  for (const auto& finding : lint)
    if (std::ranges::find(kForTheModel, finding.key) != std::end(kForTheModel))
      items.push_back(fmt::format("{} - {}.", finding.problem, finding.fix));
  return items;
}

std::string numbered_site_items(const std::vector<std::string>& items) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < items.size() && i < kListedItems; ++i) lines.push_back(fmt::format("{}. {}", i + 1, items[i]));
  if (items.size() > kListedItems)
    lines.push_back(fmt::format("{}. ...and {} more of the same kind.", kListedItems + 1, items.size() - kListedItems));
  return join_texts(lines, "\n");
}

namespace {

// The local calendar date and year of a time.
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}
int local_year(std::chrono::system_clock::time_point at) { return static_cast<int>(local_date(at).year()); }

}  // namespace

SiteCheck check_site(const fs::path& page, std::string_view text, const SitePlan& plan,
                     std::chrono::system_clock::time_point now) {
  SiteCheck check;
  const std::chrono::year_month_day today = local_date(now);
  check.lint = verify::site_lint(text, static_cast<int>(today.year()), today);
  check.gaps = verify::check_page_promises(plan.promises, verify::collect_page_facts(text),
                                           count_downloadable_files(page) > 0);
  check.on_disk = count_html_files(page);
  check.one_file = plan.page_names.size() >= 2 && check.on_disk < 2;
  check.items = site_repair_items(check.gaps, check.one_file, plan.page_names, check.lint);
  return check;
}

namespace {

std::string site_check_line(std::string_view file, const SitePlan& plan, const SiteCheck& check) {
  std::vector<std::string> codes;
  for (const auto& f : check.lint) codes.push_back(f.key);
  return fmt::format(
      "[SiteFinal] {}: {} lint finding(s) ({}); this run said it would write {} page file(s) ({}) / {} html "
      "file(s) on disk; {} thing(s) for repair",
      file, check.lint.size(), join_texts(codes, ", "), plan.page_names.size(),
      plan.page_names.empty() ? std::string("none named") : join_texts(plan.page_names, ", "), check.on_disk,
      check.items.size());
}

// The render probe of the page as it stands, for the run; a node without a browser check has one
// that did not run.
verify::RenderProbeOutcome render_page_now(PageVerifier* verifier, const fs::path& page, bool expect_canvas,
                                           std::string_view run_id) {
  if (!verifier) return verify::render_probe_unavailable("no browser check is installed");
  return verifier->render_page(page, expect_canvas, run_id);
}

// "a", "a and b", "a, b, and c".
std::string spoken_list(const std::vector<std::string>& items) {
  if (items.size() <= 1) return items.empty() ? std::string() : items[0];
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return join_texts(head, ", ") + ", and " + items.back();
}

}  // namespace

SiteStart start_site_finalize(const RunContext& run, const fs::path& page, OperatorResult& result) {
  const std::string file(last_path_component(page.string()));
  SiteStart start{.text = read_whole_file(page), .verdict_corrected = false};
  if (!start.text) {
    log::out(fmt::format("[SiteFinal] {}: could not read the finished page - UNCHECKED, not clean", file));
    return start;
  }
  const RequestRead read = run.request_read();
  if (!page_uses_canvas_or_3d(*start.text) && !read.makes.empty() && read.makes != "game" &&
      mentions_game_verdict(result.summary)) {
    log::out(fmt::format(
        "[SiteFinal] {}: a game verdict was reported for a document (no drawing surface, and this "
        "run's read named something other than a game) - removed",
        file));
    result.summary = remove_game_verdicts(result.summary);
    start.verdict_corrected = true;
  }
  return start;
}

namespace {

// Writes the page's new text in place; the system's reason when it could not.
std::optional<std::string> write_page_text(const fs::path& page, std::string_view text) {
  const int fd = ::open(page.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "nothing more could be written";
      ::close(fd);
      return why;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

std::optional<std::string> finish_site(const RunContext& run, const fs::path& page, OperatorResult& result,
                                       const SiteStart& start, const SiteFinalizeInputs& in) {
  const std::string file(last_path_component(page.string()));
  if (!start.text) return unchecked_note(file, "the finished page could not be read back");
  const bool verdict_corrected = start.verdict_corrected;
  const int year = local_year(in.now);
  // The page as the repair builds left it (the text read at the start when it cannot be read now).
  std::string current = read_whole_file(page).value_or(*start.text);
  const PageFixes fixes = fix_page_in_place(current, year);
  if (!fixes.made.empty()) {
    if (const std::optional<std::string> failed = write_page_text(page, fixes.text)) {
      log::out(fmt::format("[SiteFinal] {}: could not write the in-place fixes ({})", file, *failed));
    } else {
      current = fixes.text;
      const std::string made = join_texts(fixes.made, ", ");
      log::out(fmt::format("[SiteFinal] {}: fixed in place: {}", file, made));
      emit_operator_event(run.events.get(),
                          {{"type", "op_thinking"}, {"label", "Site check: fixed " + made + " myself."}});
    }
  }
  // What is still wrong once the page has been fixed in place.
  const SiteCheck after = check_site(page, current, in.plan, in.now);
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
    if (checked_kinds(in.records).empty()) {
      log::out(
          fmt::format("[SiteFinal] {}: nothing has checked the page as it stands - checking it now", file));
      const verify::RenderProbeOutcome now =
          render_page_now(in.verifier, page, page_uses_canvas_or_3d(current), run.run_id);
      // The probe keeps its own record in the run's store; a node without one keeps it here.
      std::vector<verify::SiteFinalizeRecord> seen = in.records;
      verify::SiteFinalizeStore* store = in.verifier ? in.verifier->finalize_store() : nullptr;
      if (store)
        seen = store->records_for_task(verify::site_finalize_task_key(run.run_id));
      else if (!now.probe_error)
        seen.push_back({.stamp = verify::file_stamp(page),
                        .kind = std::string(verify::kBrowserCheck),
                        .path_key = key,
                        .ran = true});
      const std::vector<std::string> kinds = checked_kinds(seen);
      if (!kinds.empty()) {
        log::out(fmt::format("[SiteFinal] {}: verified now by {}", file, join_texts(kinds, ", ")));
        if (verdict_corrected && !now.failure && !now.probe_error && result.status != "done") {
          log::out(
              fmt::format("[SiteFinal] {}: it is a document and it renders cleanly - the wrong verifier's "
                          "partial does not stand",
                          file));
          result.status = "done";
        }
      } else {
        const std::string reason = now.probe_error.value_or("the browser check returned no result");
        log::out(fmt::format("[SiteFinal] {}: the page is UNCHECKED ({}) - not reporting a clean done", file,
                             reason));
        unchecked = unchecked_note(file, reason);
      }
    }
  }
  const std::vector<std::string> moved = move_working_files(page, run.core_request, in.run_started);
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
    // The first three lint findings, two promise gaps and the one-file flag of the page as it
    // stands. Every text here is the checks' own wording; a date is rebuilt from its numbers.
    std::vector<std::string> items;
    for (size_t i = 0; i < after.lint.size() && i < 3; ++i) items.push_back(after.lint[i].problem);
    for (size_t i = 0; i < after.gaps.size() && i < 2; ++i) items.push_back(after.gaps[i].problem);
    if (after.one_file) items.emplace_back("the pages you named are sections of one file, not their own pages");
    if (items.empty()) return std::nullopt;
    return "Still not right on the finished page: " + spoken_list(items) + ".";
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

std::optional<std::string> finish_site_finalize(const RunContext& run, const fs::path& page, OperatorResult& result,
                                                const SiteStart& start, const SiteFinalizeInputs& in) {
  std::optional<std::string> note = finish_site(run, page, result, start, in);
  // The names the finished site goes by, for the next run of the conversation to leave behind.
  if (in.build_names)
    if (const std::optional<std::string> text = read_whole_file(page))
      in.build_names->add(run.conversation_id, site_names(*text, page));
  return note;
}

boost::asio::awaitable<std::optional<std::string>> run_site_finalize(server::AppState& state,
                                                                     const PlayTestRedrive& how, fs::path page,
                                                                     SiteFinalizeInputs in, uint8_t& repair_passes,
                                                                     OperatorResult& result) {
  const RunContext& run = *how.run;
  const std::string file(last_path_component(page.string()));
  auto starting = [&run, &page, &result] { return start_site_finalize(run, page, result); };
  auto started = server::run_blocking_work(state, starting);
  const SiteStart start = co_await std::move(started);
  if (start.text) {
    auto checking = [&page, &start, &in] { return check_site(page, *start.text, in.plan, in.now); };
    auto checked = server::run_blocking_work(state, checking);
    SiteCheck check = co_await std::move(checked);
    log::out(site_check_line(file, in.plan, check));
    const bool deliverable = request_makes_deliverable(run.core_request, run.request_read());
    while (repair_passes < kRepairPasses && deliverable && !check.items.empty() && !run_interrupt_requested(&run)) {
      const unsigned pass = ++repair_passes;
      const std::string list = numbered_site_items(check.items);
      log::out(fmt::format("[SiteFinal] repair pass {}/2 on {} item(s) in {}", pass, check.items.size(), file));
      emit_operator_event(
          run.events.get(),
          {{"type", "op_thinking"},
           {"label", fmt::format("Checking the finished site against my own plan ({} thing(s) to fix).",
                                 check.items.size())},
           {"trace_detail", list}});
      const std::string task = fmt::format(
          "\n\nRepair: I checked the finished site against the plan I wrote for it. Fix exactly these in {} "
          "and change nothing else (do not add self-test or verification code, and do not invent photographs or "
          "testimonials):\n{}\n\nThen call task_complete.",
          page.string(), list);
      // Named awaitable: g++ 12 may destroy a temporary of a co_await expression twice.
      auto repairing = run_page_repair_pass(state, how, task, page, "[SiteFinal]", pass);
      const std::optional<OperatorResult> repaired = co_await std::move(repairing);
      if (!repaired) break;
      auto rechecking = [&page, &in]() -> std::optional<SiteCheck> {
        const std::optional<std::string> now = read_whole_file(page);
        if (!now) return std::nullopt;
        return check_site(page, *now, in.plan, in.now);
      };
      auto rechecked = server::run_blocking_work(state, rechecking);
      std::optional<SiteCheck> again = co_await std::move(rechecked);
      if (!again) break;
      check = std::move(*again);
    }
  }
  auto finishing = [&run, &page, &result, &start, &in] { return finish_site_finalize(run, page, result, start, in); };
  auto finished = server::run_blocking_work(state, finishing);
  std::optional<std::string> note = co_await std::move(finished);
  co_return note;
}

}  // namespace sivo::operator_
