#include "operator/entry/page_check_phase.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "core/confined_path.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/run/run_context.h"
#include "operator/run/run_events.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/aims.h"
#include "operator/text/small_text.h"
#include "operator/verify/page_text.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kRepairPasses = 2;
constexpr size_t kMaxFixes = 12;
constexpr size_t kMaxBackgrounds = 24;
constexpr size_t kMaxStyleBlocks = 20;
constexpr size_t kMaxRules = 4000;
constexpr size_t kListedDefects = 6;

struct DefectKind {
  std::string_view code, label;
  uint8_t rank;
};

constexpr DefectKind kDefectKinds[] = {
    {"page_error", "a page that does not load", 0},
    {"phone_overflow", "a phone layout that scrolls sideways", 1},
    {"viewport_meta", "no viewport meta, so a phone lays the page out at 980px", 1},
    {"phone_text_clipped", "text cut off at phone width", 2},
    {"hidden_visible", "something meant to be hidden showing on the page", 2},
    {"contrast", "text too faint to read against its background", 3},
    {"placeholder_text", "leftover placeholder text", 4},
    {"fake_testimonial", "a testimonial from a made-up person", 5},
    {"image_broken", "an image that does not load", 6},
    {"failed_request", "a file the page asks for that does not load", 6},
    {"asset_failed", "a stylesheet or script that does not load", 6},
    {"dead_link", "a link that goes nowhere", 7},
    {"dead_button", "a button that does nothing", 7},
    {"remote_asset", "a picture borrowed from another server instead of saved beside the page", 7},
    {"onerror_remote_fallback", "a broken-image fallback that is itself a web address", 7},
    {"phone_cta_below_fold", "nothing to act on in the first screen at phone width", 7},
    {"phone_no_cta", "no link or button anywhere on the page", 7},
    {"tap_target", "a control too small to tap on a phone", 8},
    {"input_no_label", "a form field with no label", 8},
    {"input_placeholder_only", "a form field labelled only by its placeholder", 8},
    {"button_no_name", "a button a screen reader cannot name", 9},
    {"link_no_name", "a link a screen reader cannot name", 9},
    {"image_alt", "an image with no alt text", 10},
    {"console_error", "a JavaScript error in the console", 11},
    {"title_missing", "no title", 12},
    {"title_duplicate", "the same title on more than one page", 12},
    {"meta_description", "no meta description", 12},
    {"html_lang", "no language on the html tag", 12},
};

const DefectKind* defect_kind(std::string_view code) {
  for (const auto& k : kDefectKinds) {
    if (k.code == code) return &k;
  }
  return nullptr;
}

// Defect codes with their counts, alphabetical.
std::vector<std::pair<std::string, size_t>> code_counts(const std::vector<PageDefect>& defects) {
  std::map<std::string, size_t> counts;
  for (const auto& d : defects) ++counts[d.code];
  return {counts.begin(), counts.end()};
}

struct Hsl {
  double h = 0, s = 0, l = 0;
};

Hsl to_hsl(Rgb c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  Hsl out;
  out.l = (mx + mn) / 2;
  const double d = mx - mn;
  if (d < 2.220446049250313e-16) return out;
  out.s = out.l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
  double h = 0;
  if (mx == r)
    h = (g - b) / d + (g < b ? 6 : 0);
  else if (mx == g)
    h = (b - r) / d + 2;
  else
    h = (r - g) / d + 4;
  out.h = h * 60;
  return out;
}

double hue_channel(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

Rgb from_hsl(Hsl c) {
  auto channel = [](double v) { return static_cast<uint8_t>(std::clamp(std::round(v * 255), 0.0, 255.0)); };
  if (c.s == 0) return {channel(c.l), channel(c.l), channel(c.l)};
  const double q = c.l < 0.5 ? c.l * (1 + c.s) : c.l + c.s - c.l * c.s;
  const double p = 2 * c.l - q;
  const double h = c.h / 360;
  return {channel(hue_channel(p, q, h + 1.0 / 3)), channel(hue_channel(p, q, h)),
          channel(hue_channel(p, q, h - 1.0 / 3))};
}

// The first colour, stepping the lightness by two points at a time, that reads on every
// background; none when neither direction finds one.
std::optional<Rgb> readable_color(Rgb text, const std::vector<std::pair<Rgb, double>>& backgrounds) {
  const Hsl hsl = to_hsl(text);
  double brightest = 0;
  for (const auto& [bg, _] : backgrounds) brightest = std::max(brightest, relative_luminance(bg));
  const int first = brightest > 0.18 ? -1 : 1;
  for (int d : {first, -first}) {
    for (int k = 1; k <= 50; ++k) {
      const double lightness = std::clamp(hsl.l * 100 + 2.0 * k * d, 0.0, 100.0);
      const Rgb candidate = from_hsl({hsl.h, hsl.s, lightness / 100});
      if (passes_contrast(backgrounds, candidate)) return candidate;
      if (lightness <= 0 || lightness >= 100) break;
    }
  }
  return std::nullopt;
}

// The page's style blocks (content ranges), found in the lower-cased text.
std::vector<std::pair<size_t, size_t>> style_blocks(std::string_view page) {
  const std::string lower = text::ascii_lower(page);
  std::vector<std::pair<size_t, size_t>> blocks;
  size_t from = 0;
  while (blocks.size() < kMaxStyleBlocks) {
    const size_t open = lower.find("<style", from);
    if (open == std::string::npos) break;
    const size_t after = open + 6;
    if (after >= lower.size() || std::string_view(" \t\n\r/>").find(lower[after]) == std::string_view::npos) {
      from = after;
      continue;
    }
    const std::optional<size_t> end = verify::find_tag_end(lower, after - 1);
    if (!end) break;
    const size_t start = *end + 1;
    size_t close = lower.find("</style", start);
    if (close == std::string::npos) close = lower.size();
    blocks.emplace_back(start, close);
    from = close;
  }
  return blocks;
}

bool is_name_char(char c) {
  return c == '-' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The block with the custom property's first declaration rewritten.
std::optional<std::string> rewrite_var(std::string_view block, std::string_view name,
                                       std::string_view color) {
  size_t from = 0;
  while (true) {
    const size_t at = block.find(name, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    size_t after = at + name.size();
    if (after < block.size() && is_name_char(block[after])) continue;
    while (after < block.size() && std::isspace(static_cast<unsigned char>(block[after]))) ++after;
    if (after >= block.size() || block[after] != ':') continue;
    const size_t value = after + 1;
    size_t end = block.find_first_of(";}", value);
    if (end == std::string_view::npos) end = block.size();
    return std::string(block.substr(0, value)) + " " + std::string(color) + std::string(block.substr(end));
  }
}

// The value range of a body's first `color` declaration.
std::optional<std::pair<size_t, size_t>> color_value_range(std::string_view body) {
  size_t begin = 0;
  while (begin < body.size()) {
    size_t end = body.find(';', begin);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view decl = body.substr(begin, end - begin);
    const size_t colon = decl.find(':');
    if (colon != std::string_view::npos && text::ascii_iequals(text::trim(decl.substr(0, colon)), "color")) {
      size_t v0 = begin + colon + 1, v1 = end;
      while (v0 < v1 && std::isspace(static_cast<unsigned char>(body[v0]))) ++v0;
      while (v1 > v0 && std::isspace(static_cast<unsigned char>(body[v1 - 1]))) --v1;
      return std::pair{v0, v1};
    }
    begin = end + 1;
  }
  return std::nullopt;
}

// The block with the colour of the last matching rule that declares one rewritten.
std::optional<std::string> rewrite_rule(std::string_view block, std::string_view name,
                                        std::string_view color) {
  const std::string wanted = normalize_selector(name);
  std::optional<std::pair<size_t, size_t>> target;
  size_t pos = 0, selector_start = 0, rules = 0;
  while (pos < block.size() && rules < kMaxRules) {
    if (block.compare(pos, 2, "/*") == 0) {
      const size_t end = block.find("*/", pos + 2);
      pos = end == std::string_view::npos ? block.size() : end + 2;
      selector_start = pos;
      continue;
    }
    const char c = block[pos];
    if (c == '}') {
      selector_start = ++pos;
      continue;
    }
    if (c != '{') {
      ++pos;
      continue;
    }
    const std::string_view selector = text::trim(block.substr(selector_start, pos - selector_start));
    if (selector.starts_with('@')) {
      selector_start = ++pos;
      continue;
    }
    const size_t body_start = pos + 1;
    const size_t close = block.find('}', body_start);
    if (close == std::string_view::npos) break;
    if (!selector.empty()) {
      ++rules;
      if (normalize_selector(selector) == wanted) {
        if (auto range = color_value_range(block.substr(body_start, close - body_start)))
          target = std::pair{body_start + range->first, body_start + range->second};
      }
    }
    pos = close + 1;
    selector_start = pos;
  }
  if (!target) return std::nullopt;
  return std::string(block.substr(0, target->first)) + std::string(color) +
         std::string(block.substr(target->second));
}

// A new file renamed over the page, so a link at the page's name is replaced, never written through.
bool write_file_text(const fs::path& path, std::string_view text) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  return static_cast<bool>(write_confined_file(folder, path.filename().string(), text));
}

PageCheckFindings findings_of(PageQualityLook look) {
  PageCheckFindings f;
  f.error = std::move(look.report.unavailable);
  if (!f.error) {
    f.defects = std::move(look.report.defects);
    f.pages = look.report.pages;
    f.fixed_in_place = std::move(look.fixed);
  }
  return f;
}

// The contrast repair in place: the colours written, the page re-measured, and the change kept
// only when fewer pairs fail and none that read fine before fails now.
void repair_contrast_in_place(const OperatorServices& services, const fs::path& page, std::string_view file,
                              PageCheckFindings& report) {
  const std::vector<ContrastFix> fixes = plan_contrast_fixes(report.defects);
  if (fixes.empty()) return;
  const std::optional<std::string> original = read_whole_file(page);
  if (!original) return;
  std::string text = *original;
  std::vector<std::string> described;
  for (const auto& fix : fixes) {
    std::optional<std::string> changed = apply_contrast_fix(text, fix);
    if (!changed) continue;
    text = std::move(*changed);
    described.push_back(fmt::format("{} {} -> {} ({} text {})", fix.name, hex_color(fix.old_color),
                                    hex_color(fix.new_color), fix.members,
                                    fix.members == 1 ? "run" : "runs"));
  }
  if (described.empty() || text == *original) return;
  if (!write_file_text(page, text)) return;
  std::optional<verify::PageQualityReport> again;
  if (services.page_verifier) {
    verify::PageQualityReport probed = services.page_verifier->probe_page_quality(page);
    if (!probed.unavailable) again = std::move(probed);
  }
  const auto before = collect_contrast_pairs(report.defects);
  const auto after = again ? collect_contrast_pairs(again->defects) : decltype(before){};
  const bool new_failure = again && std::ranges::any_of(after, [&before](const auto& p) {
                             return std::ranges::find(before, p) == before.end();
                           });
  if (!again || new_failure || after.size() >= before.size()) {
    (void)write_file_text(page, *original);
    const std::string why = !again        ? "; the re-measure could not run"
                            : new_failure ? "; it made text that used to read fine fail instead"
                                          : "";
    log::out(
        fmt::format("[PageCheck] contrast repair on {} did not measure better ({} -> {}{}), the page was put "
                    "back unchanged",
                    file, before.size(), after.size(), why));
    return;
  }
  const std::string list = join_texts(described, ", ");
  log::out(fmt::format("[PageCheck] contrast repaired in place on {}: {} failing pair(s) -> {} ({})", file,
                       before.size(), after.size(), list));
  report.fixed_in_place.push_back(
      fmt::format("contrast: {} ({} failing pair(s) -> {}, re-measured)", list, before.size(), after.size()));
}

}  // namespace

std::string hex_color(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

double relative_luminance(Rgb c) {
  auto linear = [](uint8_t v) {
    const double x = v / 255.0;
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

bool passes_contrast(const std::vector<std::pair<Rgb, double>>& backgrounds, Rgb color) {
  const double fg = relative_luminance(color);
  for (const auto& [bg, ratio] : backgrounds) {
    const double b = relative_luminance(bg);
    if ((std::max(fg, b) + 0.05) / (std::min(fg, b) + 0.05) < ratio) return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> collect_contrast_pairs(
    const std::vector<PageDefect>& defects) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& d : defects) {
    if (d.code == "contrast") pairs.emplace_back(d.path, d.element);
  }
  return pairs;
}

uint8_t defect_rank(std::string_view code) {
  const DefectKind* k = defect_kind(code);
  return k ? k->rank : 13;
}

std::string_view defect_label(std::string_view code) {
  const DefectKind* k = defect_kind(code);
  return k ? k->label : "a page defect";
}

bool has_repairable_defect(const std::vector<PageDefect>& defects) {
  return std::ranges::any_of(defects, [](const PageDefect& d) { return defect_rank(d.code) <= 11; });
}

std::string normalize_selector(std::string_view selector) {
  const std::string_view s = text::trim(selector);
  std::string out;
  bool pending_space = false;
  for (const char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty() && c != ',' && out.back() != ',') out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

std::vector<ContrastFix> plan_contrast_fixes(const std::vector<PageDefect>& defects) {
  struct Group {
    std::string kind, name;
    std::vector<std::pair<Rgb, double>> backgrounds;
    Rgb text;
    size_t members = 0;
    bool conflict = false;
  };
  std::vector<Group> groups;
  for (const auto& d : defects) {
    if (d.code != "contrast" || !d.contrast) continue;
    const verify::ColourSource& src = d.contrast->source;
    const std::string name(text::trim(src.name));
    if (!src.safe || !src.in_html || (src.kind != "var" && src.kind != "rule") || name.empty()) continue;
    auto it =
        std::ranges::find_if(groups, [&](const Group& g) { return g.kind == src.kind && g.name == name; });
    if (it == groups.end()) {
      groups.push_back({.kind = src.kind, .name = name, .backgrounds = {}, .text = d.contrast->fg});
      it = groups.end() - 1;
    }
    if (it->text != d.contrast->fg) {
      it->conflict = true;
      continue;
    }
    if (it->backgrounds.size() < kMaxBackgrounds)
      it->backgrounds.emplace_back(d.contrast->bg, d.contrast->need / 10.0);
    ++it->members;
  }
  std::vector<ContrastFix> fixes;
  for (const auto& g : groups) {
    if (fixes.size() == kMaxFixes) break;
    if (g.conflict || g.members == 0 || g.backgrounds.empty() || passes_contrast(g.backgrounds, g.text))
      continue;
    const std::optional<Rgb> color = readable_color(g.text, g.backgrounds);
    if (!color) continue;
    fixes.push_back(
        {.kind = g.kind, .name = g.name, .members = g.members, .old_color = g.text, .new_color = *color});
  }
  return fixes;
}

std::optional<std::string> apply_contrast_fix(std::string_view page, const ContrastFix& fix) {
  const auto blocks = style_blocks(page);
  const std::string color = hex_color(fix.new_color);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const std::string_view block = page.substr(it->first, it->second - it->first);
    std::optional<std::string> changed =
        fix.kind == "var" ? rewrite_var(block, fix.name, color) : rewrite_rule(block, fix.name, color);
    if (!changed) continue;
    return std::string(page.substr(0, it->first)) + *changed + std::string(page.substr(it->second));
  }
  return std::nullopt;
}

std::string page_check_log_line(const PageCheckFindings& report, std::string_view file, size_t handed) {
  if (report.error)
    return fmt::format("[PageCheck] {}: could not run ({}) - the page is UNCHECKED, not clean", file,
                       *report.error);
  std::vector<std::string> codes;
  for (const auto& [code, count] : code_counts(report.defects))
    codes.push_back(fmt::format("{} {}", code, count));
  return fmt::format(
      "[PageCheck] {}: {} page(s), {} defect(s) ({}); {}; {} handed to repair", file, report.pages,
      report.defects.size(), codes.empty() ? std::string("none") : join_texts(codes, ", "),
      report.fixed_in_place.empty() ? std::string("nothing fixable in place")
                                    : "fixed in place: " + join_texts(report.fixed_in_place, ", "),
      handed);
}

std::optional<std::string> page_check_note(const PageCheckFindings& report) {
  if (report.error)
    return fmt::format(
        "I could not run my page check here ({}), so I have not looked at the finished page myself.",
        *report.error);
  if (report.defects.empty()) return std::nullopt;
  auto counts = code_counts(report.defects);
  std::ranges::stable_sort(counts, [](const auto& a, const auto& b) {
    const uint8_t ra = defect_rank(a.first), rb = defect_rank(b.first);
    if (ra != rb) return ra < rb;
    return a.second > b.second;
  });
  std::vector<std::string> named;
  for (size_t i = 0; i < counts.size() && i < 3; ++i) {
    const std::string label(defect_label(counts[i].first));
    named.push_back(counts[i].second >= 2 ? fmt::format("{} ({})", label, counts[i].second) : label);
  }
  std::string list;
  if (named.size() == 1)
    list = named[0];
  else if (named.size() == 2)
    list = named[0] + " and " + named[1];
  else
    list = named[0] + ", " + named[1] + ", and " + named[2];
  return "The page still has " + list + ".";
}

std::string numbered_defect_list(const PageCheckFindings& report) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < report.defects.size() && i < kListedDefects; ++i) {
    const PageDefect& d = report.defects[i];
    const std::string where = report.pages < 2 ? d.element : d.element + " in " + d.path;
    lines.push_back(fmt::format("{}. {} - {}. Fix: {}", i + 1, where, d.detail, d.fix));
  }
  if (report.defects.size() > kListedDefects)
    lines.push_back(fmt::format("{}. ...and {} more of the same kinds.", kListedDefects + 1,
                                report.defects.size() - kListedDefects));
  return join_texts(lines, "\n");
}

std::optional<std::string> first_page_of(const std::vector<std::string>& files) {
  for (const auto& path : files) {
    const std::string lower = text::ascii_lower(path);
    if (lower.ends_with(".html") || lower.ends_with(".htm")) return path;
  }
  return std::nullopt;
}

void append_closing_notes(OperatorResult& result, const std::optional<std::string>& page_note,
                          const std::optional<std::string>& site_note) {
  for (const auto* note : {&page_note, &site_note}) {
    if (!*note) continue;
    std::string_view bare = **note;
    while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    if (result.summary.find(bare) != std::string::npos) continue;
    std::string_view kept = result.summary;
    while (!kept.empty() && std::isspace(static_cast<unsigned char>(kept.back()))) kept.remove_suffix(1);
    result.summary = std::string(kept) + "\n\n" + **note;
  }
}

boost::asio::awaitable<PageCheckOutcome> run_page_check(server::AppState& state,
                                                        const OperatorServices& services,
                                                        const PlayTestRedrive& how, fs::path page,
                                                        uint8_t& repair_passes) {
  if (!services.page_verifier) co_return PageCheckOutcome{};
  const RunContext* run = how.run.get();
  const std::string file(last_path_component(page.string()));
  const std::string request = run->request;
  auto check = [&services, &page, &request] {
    return findings_of(services.page_verifier->check_page_quality(page, request));
  };
  auto checking = server::run_blocking_work(state, check);
  PageCheckFindings report = co_await std::move(checking);
  if (!report.error) {
    auto repair = [&services, &page, &file, &report] {
      repair_contrast_in_place(services, page, file, report);
      return true;
    };
    auto repairing = server::run_blocking_work(state, repair);
    (void)co_await std::move(repairing);
  }
  const bool repairable = request_makes_deliverable(run->core_request, run->request_read()) &&
                          has_repairable_defect(report.defects);
  const size_t handed =
      repairable && repair_passes < kRepairPasses ? std::min(report.defects.size(), kListedDefects) : 0;
  log::out(page_check_log_line(report, file, handed));
  if (!report.fixed_in_place.empty())
    emit_operator_event(
        run->events.get(),
        {{"type", "op_thinking"},
         {"label", "Page check: fixed " + join_texts(report.fixed_in_place, ", ") + " myself."}});
  while (repair_passes < kRepairPasses && repairable && !report.defects.empty() &&
         has_repairable_defect(report.defects) && !run_interrupt_requested(run)) {
    const std::optional<std::string> kept = read_whole_file(page);
    const unsigned pass = ++repair_passes;
    log::out(
        fmt::format("[PageCheck] repair pass {}/2 on {} defect(s) in {}", pass, report.defects.size(), file));
    emit_operator_event(
        run->events.get(),
        {{"type", "op_thinking"},
         {"label", fmt::format("Fixing what my page check found ({} left).", report.defects.size())},
         {"trace_detail", numbered_defect_list(report)}});
    const std::string note = fmt::format(
        "\n\nRepair: I opened the finished page in a browser and checked it. Fix exactly these "
        "in {} and change nothing else (do not add self-test or verification code):\n{}\n\nThen "
        "call task_complete.",
        page.string(), numbered_defect_list(report));
    // Named awaitable: g++ 12 may destroy a temporary of a co_await expression twice.
    auto repairing = run_page_repair_pass(state, how, note, page, "[PageCheck]", pass);
    const std::optional<OperatorResult> repaired = co_await std::move(repairing);
    if (!repaired) break;
    const std::optional<std::string> now = read_whole_file(page);
    auto again = [&services, &page, &request] {
      return findings_of(services.page_verifier->check_page_quality(page, request));
    };
    auto rechecking = server::run_blocking_work(state, again);
    report = co_await std::move(rechecking);
    log::out(page_check_log_line(report, file, std::min(report.defects.size(), kListedDefects)));
    if (now == kept) {
      log::out(fmt::format(
          "[PageCheck] repair pass {} left {} exactly as it was; stopping rather than asking again", pass,
          file));
      break;
    }
  }
  PageCheckOutcome ended;
  if (!report.error && report.defects.empty())
    log::out(fmt::format("[PageCheck] {} is clean after {} repair pass(es)", file, repair_passes));
  else
    ended.note = page_check_note(report);
  ended.record = verify::SiteFinalizeRecord{
      .stamp = verify::file_stamp(page),
      .kind = std::string(verify::kPageCheck),
      .path_key = verify::normalized_path_key(page.string()),
      .ran = !ended.note || ended.note->find("could not run my page check") == std::string::npos};
  co_return ended;
}

}  // namespace sivo::operator_
