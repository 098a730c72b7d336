#include "operator/pipeline_steps/project_context.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/text.h"
#include "operator/pipeline_steps/project_tests.h"

namespace sivo::operator_::pipeline_steps {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNamedFiles[] = {"SIVO.md", "CLAUDE.md", "AGENTS.md", ".cursorrules"};

// A folder whose files may instruct the run: the person's own, and not writable by everyone.
bool trusted_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0;
}

// The task's words longer than three bytes, lower-cased (ASCII letters and digits).
std::set<std::string> task_words(std::string_view task) {
  std::set<std::string> words;
  std::string word;
  for (char c : text::ascii_lower(task) + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word.push_back(c);
    } else {
      if (word.size() > 3) words.insert(word);
      word.clear();
    }
  }
  return words;
}

}  // namespace

std::string truncate_middle(std::string_view text, size_t limit) {
  const size_t total = text::char_count(text);
  if (total <= limit) return std::string(text);
  const size_t head = 2 * limit / 3;
  const size_t tail = limit - head;
  const std::string first = text::utf8_prefix_chars(text, head);
  // The last `tail` characters: skip total - tail from the front.
  size_t skip = total - tail, i = 0;
  while (skip > 0 && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return fmt::format(
      "{}\n\n[{} characters from the middle of this file are not shown; the beginning and the end "
      "are]\n\n{}",
      first, total - head - tail, text.substr(i));
}

std::optional<std::string> load_project_context_files(const fs::path& project_dir, std::string_view task,
                                                      const std::optional<fs::path>& stop_at) {
  std::error_code ec;
  fs::path start = fs::canonical(project_dir, ec);
  if (ec) start = project_dir;
  std::optional<fs::path> stop;
  if (stop_at) {
    fs::path s = fs::canonical(*stop_at, ec);
    stop = ec ? *stop_at : s;
  }
  std::vector<fs::path> folders;
  for (fs::path f = start; folders.size() < 4 && !f.empty();) {
    if (!fs::is_directory(f, ec)) break;
    folders.push_back(f);
    const bool root = fs::exists(f / ".git", ec) || (stop && f == *stop);
    if (root || f == f.parent_path()) break;
    f = f.parent_path();
  }
  std::vector<std::string> sections;
  for (const auto& folder : folders) {
    if (!trusted_folder(folder)) continue;
    size_t allowance = 32000;
    for (std::string_view name : kNamedFiles) {
      if (allowance == 0) break;
      const fs::path path = folder / name;
      auto text = read_text_file(path);
      if (!text || text::trim(*text).empty()) continue;
      const std::string body = truncate_middle(text::trim(*text), std::min<size_t>(allowance, 24000));
      std::string section = "## Project Instructions (from " + path.string() + ")\n\n" + body;
      const size_t used = text::char_count(section);
      allowance = used >= allowance ? 0 : allowance - used;
      sections.push_back(std::move(section));
    }
  }
  const std::set<std::string> words = task_words(task);
  std::vector<std::string> rules;
  size_t used = 0;
  for (const auto& folder : folders) {
    if (!trusted_folder(folder)) continue;
    for (std::string_view rule_folder : {".sivora/rules", ".cursor/rules"}) {
      const fs::path dir = folder / rule_folder;
      if (!fs::is_directory(dir, ec) || !trusted_folder(dir)) continue;
      std::vector<fs::path> entries;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
      std::ranges::sort(entries, [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
      });
      for (const auto& entry : entries) {
        if (rules.size() >= 8 || used >= 12000) break;
        const std::string ext = text::ascii_lower(entry.extension().string());
        if (ext != ".md" && ext != ".mdc" && ext != ".txt") continue;
        auto text = read_text_file(entry);
        if (!text) continue;
        if (rule_folder == ".cursor/rules") {
          const std::string lower = text::ascii_lower(*text);
          const std::string stem = text::ascii_lower(entry.stem().string());
          const bool applies = lower.find("alwaysapply: true") != std::string::npos ||
                               std::ranges::any_of(words, [&](const std::string& w) {
                                 return stem.find(w) != std::string::npos;
                               });
          if (!applies) continue;
        }
        const std::string body = truncate_middle(text::trim(*text), std::min<size_t>(12000 - used, 3000));
        used += text::char_count(body);
        rules.push_back("- Rule from " + entry.string() + ":\n" + body);
      }
    }
  }
  if (!rules.empty()) {
    std::string joined;
    for (size_t i = 0; i < rules.size(); ++i) joined += (i ? "\n\n" : "") + rules[i];
    sections.push_back(
        "## Project Rules\n\n" + joined +
        "\n\nUse these as project-scoped operating rules. Prefer them over generic defaults when they "
        "match the current repo.");
  }
  if (sections.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) out += (i ? "\n\n---\n\n" : "") + sections[i];
  return out;
}

}  // namespace sivo::operator_::pipeline_steps
