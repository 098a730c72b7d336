#include "operator/run_gates/site_links.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/confined_path.h"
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

// The words a menu link names the page of this key by: the key itself, and the phrases sites use
// for their usual pages ("our story" for about, "get in touch" for contact).
std::vector<std::string_view> page_words(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kPhrases = {{
      {"about", "about us"},        {"about", "our story"},      {"about", "the roastery"},
      {"contact", "contact us"},    {"contact", "get in touch"}, {"contact", "find us"},
      {"menu", "our coffees"},      {"menu", "the menu"},        {"menu", "our range"},
      {"menu", "shop"},             {"services", "what we do"},  {"prices", "our prices"},
      {"pricing", "our prices"},    {"gallery", "gallery"},      {"gallery", "my work"},
      {"work", "gallery"},          {"work", "my work"},         {"portfolio", "gallery"},
      {"portfolio", "my work"},     {"news", "latest news"},     {"news", "updates"}}};
  std::vector<std::string_view> words = {key};
  for (const auto& [stem, phrase] : kPhrases)
    if (stem == key) words.push_back(phrase);
  return words;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return a.parent_path().lexically_normal() == b.parent_path().lexically_normal();
}

// The other pages (html/htm) in the primary page's folder, by name.
std::vector<std::string> sibling_pages(const fs::path& primary) {
  const fs::path folder = primary.has_parent_path() ? primary.parent_path() : fs::path(".");
  const std::string own = text::ascii_lower(primary.has_filename() ? primary.filename().string() : "index.html");
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    const std::string name = it->path().filename().string();
    const std::string lower = text::ascii_lower(name);
    if ((lower.ends_with(".html") || lower.ends_with(".htm")) && lower != own) out.push_back(name);
  }
  // The listing's own order is the file system's; a sorted one is the same on every run.
  std::ranges::sort(out);
  return out;
}

}  // namespace

std::string point_dead_menu_links(std::string_view page_text, const std::vector<std::string>& pages,
                                  size_t& pointed) {
  constexpr std::string_view kPlaceholder = "href=\"#\"";
  std::string working(page_text);
  for (const auto& page : pages) {
    const std::string key = page_key(page);
    if (key.empty()) continue;
    const std::vector<std::string_view> words = page_words(key);
    const std::string target = "href=\"" + fs::path(page).filename().string() + "\"";
    size_t from = 0;
    for (;;) {
      const std::string lower = text::ascii_lower(working);
      const size_t open = lower.find("<a ", from);
      if (open == std::string::npos) break;
      const size_t close = lower.find("</a>", open);
      if (close == std::string::npos) break;
      const std::string_view anchor = std::string_view(lower).substr(open, close - open);
      const size_t placeholder = anchor.find(kPlaceholder);
      if (placeholder != std::string_view::npos) {
        const size_t inner = anchor.find('>');
        const std::string label =
            anchor_label(inner == std::string_view::npos ? anchor : anchor.substr(inner + 1));
        if (std::ranges::find(words, std::string_view(label)) != words.end()) {
          working.replace(open + placeholder, kPlaceholder.size(), target);
          ++pointed;
          // Each rewrite starts the page's scan again, up to 25 rewrites in all.
          if (pointed <= 24) {
            from = 0;
            continue;
          }
          break;
        }
      }
      from = close + 4;
    }
  }
  return working;
}

SiteLinksOutcome finalize_site_links(const std::vector<std::string>& touched_files,
                                     const std::optional<fs::path>& primary_artifact) {
  SiteLinksOutcome outcome;
  std::error_code ec;
  if (!primary_artifact || !fs::is_regular_file(*primary_artifact, ec)) return outcome;
  const fs::path& primary = *primary_artifact;
  if (const std::optional<std::string> text = read_whole_file(primary)) {
    const std::vector<std::string> siblings = sibling_pages(primary);
    size_t pointed = 0;
    const std::string rewritten = siblings.empty() ? *text : point_dead_menu_links(*text, siblings, pointed);
    if (pointed > 0) {
      // Written beside the page and renamed over it: a failed write leaves the page as it was.
      const fs::path folder = primary.has_parent_path() ? primary.parent_path() : fs::path(".");
      if (write_confined_file(folder, primary.filename().string(), rewritten)) outcome.links_pointed = pointed;
    }
  }
  // The drafts are judged against the primary page itself: without a folder it stands in, no page
  // beside it is known to be abandoned.
  if (primary.parent_path().empty()) return outcome;
  const std::string primary_text = text::ascii_lower(read_whole_file(primary).value_or(""));
  for (const auto& f : touched_files) {
    const fs::path p(f);
    if (p.lexically_normal() == primary.lexically_normal() || !has_html_or_htm_extension(p)) continue;
    if (!same_folder(p, primary)) continue;
    const std::string name = text::ascii_lower(p.filename().string());
    if (name.empty() || !text::is_valid_utf8(name)) continue;
    if (primary_text.find(name) == std::string::npos) outcome.dropped_drafts.push_back(f);
  }
  return outcome;
}

}  // namespace sivo::operator_::run_gates
