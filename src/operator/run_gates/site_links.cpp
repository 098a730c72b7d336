#include "operator/run_gates/site_links.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/text/path_forms.h"

namespace sivo::operator_::run_gates {

namespace fs = std::filesystem;

namespace {

// The visible text of an anchor's inner markup as its words: tags removed, only ASCII letters,
// digits and white space kept ("About us &rarr;" reads "about us rarr"; "Contact!" reads
// "contact"), blanks collapsed, lower-cased.
std::string anchor_label(std::string_view inner) {
  std::string out;
  bool in_tag = false, blank = false;
  for (const char c : inner) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '<')
      in_tag = true;
    else if (c == '>')
      in_tag = false;
    else if (!in_tag) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        blank = !out.empty();
      } else if (b < 0x80 && std::isalnum(b) != 0) {
        if (blank) out += ' ';
        blank = false;
        out += c;
      }
    }
  }
  return text::ascii_lower(out);
}

std::string page_key(const fs::path& page) {
  std::string key = text::ascii_lower(page.stem().string());
  std::ranges::replace(key, '-', ' ');
  std::ranges::replace(key, '_', ' ');
  return key;
}

// Whether a menu label names the page of this key: its stem's words, "home" for the index, or one of
// the phrases sites use for their usual pages ("our story" for about, "get in touch" for contact).
bool label_names_page(std::string_view label, std::string_view key) {
  if (label == key || (label == "home" && key == "index")) return true;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kPhrases = {{
      {"about", "about us"},        {"about", "our story"},      {"about", "the roastery"},
      {"contact", "contact us"},    {"contact", "get in touch"}, {"contact", "find us"},
      {"menu", "our coffees"},      {"menu", "the menu"},        {"menu", "our range"},
      {"menu", "shop"},             {"services", "what we do"},  {"prices", "our prices"},
      {"pricing", "our prices"},    {"gallery", "gallery"},      {"gallery", "my work"},
      {"work", "gallery"},          {"work", "my work"},         {"portfolio", "gallery"},
      {"portfolio", "my work"},     {"news", "latest news"},     {"news", "updates"}}};
  return std::ranges::any_of(kPhrases, [&](const auto& row) { return row.first == key && row.second == label; });
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return a.parent_path().lexically_normal() == b.parent_path().lexically_normal();
}

}  // namespace

std::string point_dead_menu_links(std::string_view page_text, const std::vector<std::string>& pages,
                                  size_t& pointed) {
  const std::string lower = text::ascii_lower(page_text);
  std::string out;
  size_t copied = 0;
  for (size_t at = lower.find("<a"); at != std::string::npos; at = lower.find("<a", at + 2)) {
    if (at + 2 >= lower.size() || (lower[at + 2] != ' ' && lower[at + 2] != '\t' && lower[at + 2] != '\n'))
      continue;
    const size_t tag_end = lower.find('>', at);
    if (tag_end == std::string::npos) break;
    const size_t close = lower.find("</a>", tag_end);
    if (close == std::string::npos) break;
    size_t href = std::string::npos;
    size_t href_len = 0;
    for (std::string_view dead : {"href=\"#\"", "href='#'"}) {
      const size_t found = lower.find(dead, at);
      if (found != std::string::npos && found < tag_end) {
        href = found;
        href_len = dead.size();
      }
    }
    if (href == std::string::npos) continue;
    const std::string label = anchor_label(page_text.substr(tag_end + 1, close - tag_end - 1));
    if (label.empty()) continue;
    const auto target = std::ranges::find_if(pages, [&](const std::string& p) {
      return label_names_page(label, page_key(p));
    });
    if (target == pages.end()) continue;
    out.append(page_text.substr(copied, href - copied));
    out += "href=\"" + fs::path(*target).filename().string() + "\"";
    copied = href + href_len;
    ++pointed;
  }
  if (copied == 0) return std::string(page_text);
  out.append(page_text.substr(copied));
  return out;
}

SiteLinksOutcome finalize_site_links(const std::vector<std::string>& touched_files,
                                     const std::optional<fs::path>& primary_artifact) {
  SiteLinksOutcome outcome;
  std::vector<fs::path> pages;
  for (const auto& f : touched_files) {
    std::error_code ec;
    if (has_html_or_htm_extension(f) && fs::is_regular_file(f, ec)) pages.emplace_back(f);
  }
  for (const auto& page : pages) {
    std::vector<std::string> others;
    for (const auto& other : pages)
      if (other != page && same_folder(other, page)) others.push_back(other.string());
    if (others.empty()) continue;
    const std::optional<std::string> text = read_whole_file(page);
    if (!text) continue;
    size_t pointed = 0;
    const std::string rewritten = point_dead_menu_links(*text, others, pointed);
    if (pointed == 0) continue;
    std::ofstream out(page, std::ios::binary | std::ios::trunc);
    out << rewritten;
    out.flush();
    if (out) outcome.links_pointed += pointed;
  }
  // The drafts are judged against the primary page itself: without that page, or a folder it
  // stands in, no page beside it is known to be abandoned.
  std::error_code ec;
  if (!primary_artifact || primary_artifact->parent_path().empty() ||
      !fs::is_regular_file(*primary_artifact, ec))
    return outcome;
  const std::string primary_text = text::ascii_lower(read_whole_file(*primary_artifact).value_or(""));
  for (const auto& f : touched_files) {
    const fs::path p(f);
    if (p.lexically_normal() == primary_artifact->lexically_normal() || !has_html_or_htm_extension(p))
      continue;
    if (!same_folder(p, *primary_artifact)) continue;
    const std::string name = text::ascii_lower(p.filename().string());
    if (name.empty() || !text::is_valid_utf8(name)) continue;
    if (primary_text.find(name) == std::string::npos) outcome.dropped_drafts.push_back(f);
  }
  return outcome;
}

}  // namespace sivo::operator_::run_gates
