#include "operator/verify/page_fixes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "core/html_text.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/whole_file.h"
#include "operator/text/request/words.h"
#include "operator/verify/page_text.h"

namespace sivo::operator_::verify {
namespace {

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

std::vector<std::string> class_names(std::string_view value) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : value) {
    if (is_space(c) || c == '\f') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string insert_at(std::string_view text_value, size_t at, std::string_view piece) {
  std::string out(text_value.substr(0, at));
  out += piece;
  out += text_value.substr(at);
  return out;
}

// The end of the head tag, when the page has one.
std::optional<size_t> after_head_tag(std::string_view lower) {
  const auto head = find_tag(lower, "head", 0);
  return head ? std::optional<size_t>(head->second) : std::nullopt;
}

bool fix_lang(std::string& page) {
  const std::string lower = text::ascii_lower(page);
  const auto html = find_tag(lower, "html", 0);
  if (!html ||
      has_attribute(std::string_view(lower).substr(html->first, html->second - html->first), "lang")) {
    return false;
  }
  page = insert_at(page, html->first + 5, " lang=\"en\"");
  return true;
}

std::optional<std::string> fix_title(std::string& page, std::string_view request_text) {
  const std::string lower = text::ascii_lower(page);
  if (const auto existing = element_text(page, lower, "title"); existing && !text::trim(*existing).empty()) {
    return std::nullopt;
  }
  std::string title;
  if (const auto h1 = element_text(page, lower, "h1")) title = summarize_text(*h1, 70);
  if (title.empty()) title = title_from_request(request_text);
  if (title.empty()) return std::nullopt;
  const std::string escaped = escape_html_text(title);
  if (const auto tag = find_tag(lower, "title", 0)) {
    const size_t close = lower.find("</title", tag->second);
    if (close != std::string::npos) {
      page = page.substr(0, tag->second) + escaped + page.substr(close);
      return "title \"" + title + "\"";
    }
  }
  const auto head = after_head_tag(lower);
  if (!head) return std::nullopt;
  page = insert_at(page, *head, "\n    <title>" + escaped + "</title>");
  return "title \"" + title + "\"";
}

// True when a meta tag names `name` and its content passes `content_ok`.
template <class F>
bool has_meta(std::string_view page, std::string_view lower, std::string_view name, F content_ok) {
  const std::string forms[] = {"name=\"" + std::string(name) + "\"", "name='" + std::string(name) + "'",
                               "name=" + std::string(name)};
  for (size_t from = 0;;) {
    auto tag = find_tag(lower, "meta", from);
    if (!tag) break;
    from = tag->second;
    const std::string_view tag_lower = lower.substr(tag->first, tag->second - tag->first);
    bool named = false;
    for (const auto& form : forms) named = named || tag_lower.find(form) != std::string_view::npos;
    if (!named) continue;
    const auto content = attribute_value(page.substr(tag->first, tag->second - tag->first), "content");
    if (content && content_ok(*content)) return true;
  }
  return false;
}

bool is_sentence_end(char c) { return c == '.' || c == '!' || c == '?'; }

// The content of each `name` element in order: from the end of its opening tag to its closing tag,
// or to the end of the page when it is never closed.
std::vector<std::pair<size_t, size_t>> element_contents(std::string_view lower, std::string_view name) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t from = 0;;) {
    auto tag = find_tag(lower, name, from);
    if (!tag) break;
    from = tag->second;
    const size_t close = lower.find("</" + std::string(name), tag->second);
    out.emplace_back(tag->second, close == std::string_view::npos ? lower.size() : close);
  }
  return out;
}

bool fix_description(std::string& page) {
  const std::string lower = text::ascii_lower(page);
  if (has_meta(page, lower, "description", [](const std::string& c) { return !text::trim(c).empty(); }))
    return false;
  std::string paragraph;
  for (const auto& [start, end] : element_contents(lower, "p")) {
    const std::string_view inner = std::string_view(page).substr(start, end - start);
    std::string candidate = text::collapse_white_space(strip_tags_and_unescape(inner));
    if (text::char_count(candidate) >= 40) {
      paragraph = std::move(candidate);
      break;
    }
  }
  if (paragraph.empty()) return false;
  const std::string para_lower = text::ascii_lower(paragraph);
  for (const char* filler : {"lorem", "ipsum", "welcome to our website", "your company", "your name here"}) {
    if (para_lower.find(filler) != std::string::npos) return false;
  }
  if (text::char_count(paragraph) > 155) {
    std::string kept = text::utf8_prefix_chars(paragraph, 155);
    size_t end_at = std::string::npos;
    for (size_t i = kept.size(); i-- > 0;) {
      if (is_sentence_end(kept[i])) {
        end_at = i;
        break;
      }
    }
    if (end_at != std::string::npos && end_at > 77) {
      kept.resize(end_at + 1);
    } else if (const size_t blank = kept.rfind(' '); blank != std::string::npos && blank > 77) {
      kept.resize(blank);
    }
    while (!kept.empty() && is_space(kept.back())) kept.pop_back();
    paragraph = std::move(kept);
  }
  if (text::char_count(paragraph) < 40) return false;
  const std::string value = html::escape_html_attribute(paragraph);
  const std::string meta = "\n    <meta name=\"description\" content=\"" + value + "\">";
  if (const size_t title_end = lower.find("</title>"); title_end != std::string::npos) {
    page = insert_at(page, title_end + 8, meta);
    return true;
  }
  const auto head = after_head_tag(lower);
  if (!head) return false;
  page = insert_at(page, *head, meta);
  return true;
}

bool fix_viewport(std::string& page) {
  const std::string lower = text::ascii_lower(page);
  if (has_meta(page, lower, "viewport",
               [](const std::string& c) { return c.find("width") != std::string::npos; })) {
    return false;
  }
  const auto head = after_head_tag(lower);
  if (!head) return false;
  page = insert_at(page, *head,
                   "\n    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
  return true;
}

// The attributes of an opening tag as written, each (name, the "=value" part or "").
std::vector<std::pair<std::string, std::string>> tag_attributes(std::string_view tag) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 1;
  while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;  // the tag name
  size_t end = tag.size();
  if (end > 0 && tag[end - 1] == '>') --end;
  while (end > i && is_space(tag[end - 1])) --end;
  if (end > i && tag[end - 1] == '/') --end;
  while (i < end) {
    while (i < end && (is_space(tag[i]) || tag[i] == '/')) ++i;
    if (i >= end) break;
    const size_t name_start = i;
    while (i < end && !is_space(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
    std::string name(tag.substr(name_start, i - name_start));
    size_t j = i;
    while (j < end && is_space(tag[j])) ++j;
    std::string value;
    if (j < end && tag[j] == '=') {
      ++j;
      while (j < end && is_space(tag[j])) ++j;
      const size_t value_start = j;
      if (j < end && (tag[j] == '"' || tag[j] == '\'')) {
        const size_t close = tag.find(tag[j], j + 1);
        j = close == std::string_view::npos || close >= end ? end : close + 1;
      } else {
        while (j < end && !is_space(tag[j])) ++j;
      }
      value = "=" + std::string(tag.substr(value_start, j - value_start));
      i = j;
    }
    if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::optional<std::string> fix_dead_links(std::string& page) {
  const std::string lower = text::ascii_lower(page);
  std::string scripts;
  for (const auto& [start, end] : element_contents(lower, "script")) {
    scripts += std::string_view(lower).substr(start, end - start);
    scripts += '\n';
  }
  const auto mentioned = [&scripts](std::string_view word) {
    return !scripts.empty() && scripts.find(text::ascii_lower(word)) != std::string::npos;
  };
  std::string out;
  size_t copied = 0, replaced = 0;
  for (size_t from = 0;;) {
    auto tag = find_tag(lower, "a", from);
    if (!tag) break;
    from = tag->second;
    const std::string_view tag_text = std::string_view(page).substr(tag->first, tag->second - tag->first);
    const auto href = attribute_value(tag_text, "href");
    if (!href) continue;
    const auto href_value = text::trim(*href);
    if (!(href_value.empty() || href_value == "#") || has_attribute(tag_text, "onclick")) continue;
    const size_t close = lower.find("</a", tag->second);
    if (close == std::string::npos) continue;
    const size_t close_end = lower.find('>', close);
    if (close_end == std::string::npos) continue;
    const std::string_view inner = std::string_view(page).substr(tag->second, close - tag->second);
    // Script may handle the link: its id, a class of it or its own words in a script keep it.
    bool handled = false;
    if (const auto id = attribute_value(tag_text, "id"); id && !text::trim(*id).empty()) {
      handled = mentioned(text::trim(*id));
    }
    if (const auto classes = attribute_value(tag_text, "class"); classes && !handled) {
      for (const auto& word : class_names(*classes)) {
        if (text::char_count(word) >= 3 && mentioned(word)) handled = true;
      }
    }
    const std::string words(text::trim(text::ascii_lower(strip_tags_and_unescape(inner))));
    // Lengths count characters: a two-character word in another script is too short to tell a
    // handler apart, however many bytes it takes.
    if (!handled && text::char_count(words) >= 3) handled = mentioned(words);
    if (handled) continue;
    std::string span = "<span";
    for (const auto& [name, value] : tag_attributes(tag_text)) {
      const std::string lname = text::ascii_lower(name);
      if (lname == "href" || lname == "target" || lname == "rel") continue;
      span += " " + name + value;
    }
    span += ">";
    span += inner;
    span += "</span>";
    out.append(page, copied, tag->first - copied);
    out += span;
    copied = close_end + 1;
    ++replaced;
    from = close_end + 1;
  }
  if (replaced == 0) return std::nullopt;
  out.append(page, copied, std::string::npos);
  page = std::move(out);
  return std::to_string(replaced) + " dead href=\"#\" link(s) turned into plain text";
}

}  // namespace

std::string title_from_request(std::string_view request_text) {
  const std::string body = strip_operator_request_heading(request_text);
  std::string line;
  for (const auto l : text::split_lines(body)) {
    if (!text::trim(l).empty()) {
      line = std::string(text::trim(l));
      break;
    }
  }
  static constexpr std::array<std::string_view, 27> kPrefixes = {
      "please ",     "can you ",     "could you ", "build me ", "build a ",  "build an ",  "build the ",
      "build ",      "make me ",     "make a ",    "make an ",  "make ",     "create a ",  "create an ",
      "create ",     "write a ",     "write an ",  "write ",    "design a ", "design an ", "design ",
      "generate a ", "generate an ", "generate ",  "a ",        "an ",       "the "};
  for (const auto prefix : kPrefixes) {
    if (text::ascii_lower(line).starts_with(prefix))
      line = std::string(text::trim(std::string_view(line).substr(prefix.size())));
  }
  const size_t stop = line.find_first_of(",.;:");
  if (stop != std::string::npos) line.resize(stop);
  std::string title = summarize_text(text::trim(line), 60);
  if (text::char_count(title) <= 2) return "";
  if (title[0] >= 'a' && title[0] <= 'z') title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

PageFixes deterministic_page_fixes(std::string_view page, std::string_view request_text) {
  PageFixes fixes{std::string(page), {}};
  if (fix_lang(fixes.text)) fixes.labels.emplace_back("html lang");
  if (auto title = fix_title(fixes.text, request_text)) fixes.labels.push_back(std::move(*title));
  if (fix_description(fixes.text))
    fixes.labels.emplace_back("meta description from the page's own first paragraph");
  if (fix_viewport(fixes.text))
    fixes.labels.emplace_back("viewport meta so the page lays out at the phone's own width");
  if (auto links = fix_dead_links(fixes.text)) fixes.labels.push_back(std::move(*links));
  return fixes;
}

PageFixResult fix_page_file(const std::filesystem::path& page_path, std::string_view request_text) {
  const auto page = read_whole_file(page_path);
  if (!page) return {};
  auto fixes = deterministic_page_fixes(*page, request_text);
  if (fixes.labels.empty()) return {};
  // Written beside the page and renamed over it: a failed write leaves the page as it was.
  const auto temp = page_path.parent_path() / ("." + page_path.filename().string() + ".sivo-fix");
  struct stat st {};
  const mode_t mode = ::stat(page_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() || ::fchmod(fd.get(), mode) != 0) {
      ::unlink(temp.c_str());
      return {};
    }
    std::string_view rest = fixes.text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n <= 0) {
        ::unlink(temp.c_str());
        return {};
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd.get()) != 0) {
      ::unlink(temp.c_str());
      return {};
    }
  }
  if (std::rename(temp.c_str(), page_path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return {};
  }
  return {std::move(fixes.labels)};
}

}  // namespace sivo::operator_::verify
