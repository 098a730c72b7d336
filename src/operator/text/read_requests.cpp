#include "operator/text/read_requests.h"

#include <algorithm>

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/request/quick_questions.h"
#include "operator/text/requested_files.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace {

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// The first `chars` characters of the text (never inside a UTF-8 sequence), and whether more follow.
std::pair<std::string, bool> first_chars(std::string_view content, size_t chars) {
  std::string head = text::utf8_prefix_chars(content, chars);
  const bool cut = head.size() < content.size();
  return {std::move(head), cut};
}

}  // namespace

std::vector<std::string> request_path_mentions(std::string_view request) {
  std::vector<std::string> out;
  // Every candidate is trimmed of its edge punctuation and kept once; a lone character (a "/" or a
  // stray letter) is no path.
  auto add = [&out](std::string_view word) {
    word = text::trim(word);
    while (!word.empty() && std::string_view("\"'(`").find(word.front()) != std::string_view::npos)
      word.remove_prefix(1);
    while (!word.empty() && std::string_view("!\"')`,.:;?").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (word.size() >= 2) add_once(out, std::string(word));
  };
  // A library the page pulls in (three.min.js) is not a file the person asks about.
  for (const std::string& file : requested_files_excluding_libraries(request)) add(file);
  // Words are split at any Unicode white space: a no-break space pasted between two words
  // separates them as a blank does.
  for (std::string_view word : text::split_whitespace(request))
    if (word.find('/') != std::string_view::npos) add(word);
  return out;
}

std::optional<std::string> first_url_in_text(std::string_view text) {
  for (std::string_view word : text::split_whitespace(text)) {
    while (!word.empty() && (is_url_edge_punctuation(word.front()) || word.front() == '`'))
      word.remove_prefix(1);
    while (!word.empty() && (is_url_edge_punctuation(word.back()) || word.back() == '`'))
      word.remove_suffix(1);
    if (word.empty() || !looks_like_url_or_domain(word)) continue;
    if (starts_with_web_scheme(text::ascii_lower(word))) return std::string(word);
    return "https://" + std::string(word);
  }
  return std::nullopt;
}

bool names_code_to_review(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (lower.find('/') != std::string::npos) return true;
  if (contains_any(lower, {".rs", ".py", ".go", ".ts", ".tsx", ".js", ".jsx", ".rb", ".java", ".c", ".cpp"}))
    return true;
  return lower.find(" fn ") != std::string::npos || lower.find("struct ") != std::string::npos;
}

std::string local_read_file_block(std::string_view path, std::string_view content) {
  auto [head, cut] = first_chars(content, kLocalReadFileChars);
  std::string out = "\n\n--- Contents of " + std::string(path) + " ---\n" + head;
  if (cut) out += "\n... (truncated)";
  return out;
}

std::string local_read_folder_block(std::string_view path, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  const bool cut = names.size() > kLocalReadFolderNames;
  if (cut) names.resize(kLocalReadFolderNames);
  std::string out = "\n\n--- Files in " + std::string(path) +
                    " (one per line; count/filter these yourself for the answer) ---\n" + join_texts(names, "\n");
  if (cut) out += "\n... (listing truncated)";
  return out;
}

std::string local_read_prompt(std::string_view request, std::string_view material) {
  if (material.empty())
    return std::string(request) +
           "\n\n(The referenced file or directory could not be found or read. Tell the user plainly that you "
           "could not find it and ask for the correct path. Do not invent contents.)";
  return std::string(request) +
         "\n\nThe information you need is already gathered below - answer the user's question directly and "
         "concisely using ONLY this. Answer EXACTLY what was asked: if asked \"how many X\", count the items "
         "that actually match X yourself (do not report an unrelated total). Do not ask to run tools; nothing "
         "should be modified." +
         std::string(material);
}

std::string review_file_block(std::string_view path, std::string_view content) {
  auto [head, cut] = first_chars(content, kReviewFileChars);
  const size_t lines = text::split_lines(content).size();
  std::string out = "\n\n--- " + std::string(path) + " (" + std::to_string(lines) + " lines) ---\n";
  const std::vector<std::string_view> shown = text::split_lines(head);
  for (size_t i = 0; i < shown.size(); ++i) {
    std::string number = std::to_string(i + 1);
    if (number.size() < 5) number.insert(0, 5 - number.size(), ' ');
    if (i > 0) out += '\n';
    out += number + "  " + std::string(shown[i]);
  }
  if (cut) out += "\n... (file truncated at 40000 chars)";
  return out;
}

std::optional<std::string> page_heading_answer(std::string_view request, std::string_view page) {
  const std::string asked = text::ascii_lower(request);
  if (!contains_any(asked, {"<h1>", " h1", "h1 "})) return std::nullopt;
  const std::string lower = text::ascii_lower(page);
  if (const size_t open = lower.find("<h1"); open != std::string::npos) {
    const size_t gt = lower.find('>', open);
    const size_t close = gt == std::string::npos ? std::string::npos : lower.find("</h1>", gt);
    if (close != std::string::npos) {
      std::string inner;
      bool in_tag = false;
      for (char c : page.substr(gt + 1, close - gt - 1)) {
        if (c == '<') in_tag = true;
        if (!in_tag) inner += c;
        if (c == '>') in_tag = false;
      }
      const std::string_view trimmed = text::trim(inner);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  for (std::string_view line : text::split_lines(page)) {
    const std::string_view t = text::trim(line);
    if (!t.starts_with("# ")) continue;
    const std::string_view rest = text::trim(t.substr(2));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

bool fetch_result_failed(std::string_view result) {
  const std::string_view t = text::trim(result);
  return t.empty() || t.starts_with("Fetch error") || t.starts_with("Fetch blocked") ||
         t.starts_with("Error reading response");
}

std::string web_read_prompt(std::string_view request, std::string_view url, std::string_view page) {
  return std::string(request) + "\n\nThe page below WAS fetched successfully from " + std::string(url) +
         ". Answer the user's question directly and concisely using ONLY this content. Never claim the fetch "
         "failed \u2014 it did not \u2014 and never invent details that are not in the content. Do not ask to "
         "run more tools, do not create artifacts, and do not modify files.\n\n--- Page content from " +
         std::string(url) + " ---\n" + std::string(page);
}

bool answer_claims_failed_fetch(std::string_view answer) {
  if (text::char_count(answer) > 200) return false;
  return contains_any(text::ascii_lower(answer),
                      {"the fetch failed", "fetch failed", "could not fetch", "couldn't fetch", "unable to fetch",
                       "failed to fetch", "the page could not be loaded", "i could not access",
                       "i couldn't access"});
}

}  // namespace sivo::operator_
