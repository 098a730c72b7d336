#include "operator/code_search/repo_map.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFiles = 40000;
constexpr size_t kMaxSymbols = 6000;
constexpr uintmax_t kMaxFileBytes = 64000000;

constexpr std::string_view kSkippedDirs[] = {
    ".git", "node_modules", "target",  ".venv",   "venv", "__pycache__", "dist",           "build", ".cache",
    "out",  "logs",         "reports", ".claude", "tmp",  "corpora",     "sivo-artifacts", "vendor"};
constexpr std::string_view kSkippedExtensions[] = {
    "gguf",  "bin", "safetensors", "png", "jpg", "jpeg", "gif",    "ico",  "woff",
    "woff2", "ttf", "zip",         "gz",  "tar", "pdf",  "jsonl",  "lock", "pt",
    "onnx",  "glb", "gltf",        "stl", "mp4", "wav",  "sqlite", "db"};

bool one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The name after leading white space.
std::string name_after(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  size_t end = i;
  while (end < rest.size() && is_name_char(rest[end])) ++end;
  return std::string(rest.substr(i, end - i));
}

std::string_view drop(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// The declared name a line begins with, or empty.
std::string declared_name(std::string_view line) {
  struct Keyword {
    std::string_view word;
    bool first_pub;  // whether the first optional "pub " is dropped before this keyword
  };
  constexpr Keyword kKeywords[] = {{"fn ", true},   {"struct ", true}, {"impl ", false},
                                   {"def ", false}, {"class ", false}, {"function ", false}};
  for (const auto& k : kKeywords) {
    std::string_view rest = line;
    if (k.first_pub) rest = drop(rest, "pub ");
    rest = drop(drop(drop(rest, "async "), "pub "), "async ");
    if (rest.starts_with(k.word)) return name_after(rest.substr(k.word.size()));
  }
  if (line.starts_with("export ")) {
    const std::string_view rest = drop(line.substr(7), "async ");
    if (rest.starts_with("function ")) return name_after(rest.substr(9));
  }
  return {};
}

std::string head_summary(const std::vector<std::string_view>& lines) {
  for (size_t i = 0; i < lines.size() && i < 30; ++i) {
    const std::string_view t = text::trim(lines[i]);
    if (t.size() < 9) continue;
    bool qualifies = false;
    for (std::string_view opener : {"//!", "///", "# ", "\"\"\"", "/*", "* "})
      qualifies = qualifies || t.starts_with(opener);
    if (!qualifies) continue;
    const size_t start = t.find_first_not_of("/!#*\" ");
    if (start == std::string_view::npos) continue;
    const std::string summary = text::utf8_prefix_chars(t.substr(start), 160);
    if (!summary.empty()) return summary;
  }
  return {};
}

std::optional<IndexedFile> index_file(const fs::path& path, const fs::path& root) {
  std::string ext = text::ascii_lower(path.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  if (one_of(ext, kSkippedExtensions)) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  if (!text::is_valid_utf8(content)) return std::nullopt;
  IndexedFile file;
  file.rel_path = path.lexically_relative(root).string();
  const auto lines = text::split_lines(content);
  for (size_t i = 0; i < lines.size() && file.symbols.size() < kMaxSymbols; ++i) {
    const std::string name = declared_name(text::trim_start(lines[i]));
    if (!name.empty()) file.symbols.push_back(name + ":" + std::to_string(i + 1));
  }
  file.summary = head_summary(lines);
  return file;
}

// The words of a task: runs of letters, digits and "_" of at least two characters, lower-cased.
std::vector<std::string> task_words(std::string_view task) {
  const std::string lowered = text::to_lower(task);
  std::vector<std::string> words;
  std::string current;
  size_t chars = 0;
  auto flush = [&] {
    if (chars >= 2) words.push_back(current);
    current.clear();
    chars = 0;
  };
  for (const auto& c : text::decode_chars(lowered)) {
    if (c.cp == U'_' || u_isalnum(static_cast<UChar32>(c.cp))) {
      current.append(lowered, c.offset, c.size);
      ++chars;
    } else {
      flush();
    }
  }
  flush();
  return words;
}

}  // namespace

RepositoryIndex build_repository_index(const fs::path& root) {
  RepositoryIndex index;
  std::vector<fs::path> stack = {root};
  while (!stack.empty() && index.files.size() < kMaxFiles) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator() && index.files.size() < kMaxFiles; it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      const std::string name = entry.path().filename().string();
      std::error_code kind_ec;
      // A link is never followed into a folder: a link cycle would never end.
      if (entry.is_symlink(kind_ec)) {
        if (!entry.is_regular_file(kind_ec)) continue;
      } else if (entry.is_directory(kind_ec)) {
        if (!name.starts_with('.') && !one_of(name, kSkippedDirs)) stack.push_back(entry.path());
        continue;
      }
      if (!entry.is_regular_file(kind_ec)) continue;
      if (auto file = index_file(entry.path(), root)) index.files.push_back(std::move(*file));
    }
  }
  return index;
}

std::shared_ptr<const RepositoryIndex> RepositoryIndexCache::index(const fs::path& root) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec || !fs::is_directory(canonical, ec)) return nullptr;
  std::lock_guard lock(mutex_);
  const auto now = clock_.steady_now();
  if (const auto it = built_.find(canonical); it != built_.end() && now - it->second.first < kFreshFor) {
    return it->second.second;
  }
  auto built = std::make_shared<const RepositoryIndex>(build_repository_index(canonical));
  built_[canonical] = {now, built};
  return built;
}

std::string render_repo_map(const RepositoryIndex& index, std::string_view task, size_t limit) {
  const auto words = task_words(task);
  if (words.empty()) return {};
  struct Candidate {
    const IndexedFile* file;
    std::vector<double> weights;
    std::vector<std::string> matched;
    double score = 0;
  };
  std::vector<Candidate> candidates;
  std::vector<size_t> df(words.size(), 0);
  for (const auto& file : index.files) {
    const std::string path = text::to_lower(file.rel_path);
    const std::string summary = text::to_lower(file.summary);
    std::string joined;
    for (const auto& s : file.symbols) joined += (joined.empty() ? "" : " ") + s;
    joined = text::to_lower(joined);
    Candidate c{&file, std::vector<double>(words.size(), 0.0), {}, 0};
    bool positive = false;
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      double weight = 0;
      if (path.find(w) != std::string::npos) weight += 3;
      if (summary.find(w) != std::string::npos) weight += 1.5;
      const size_t n = text::count_occurrences(joined, w);
      weight += 2.0 * static_cast<double>(std::min<size_t>(n, 4));
      if (n > 0) {
        size_t taken = 0;
        for (const auto& s : file.symbols) {
          if (taken == 3) break;
          if (text::to_lower(s).find(w) == std::string::npos) continue;
          ++taken;
          if (std::find(c.matched.begin(), c.matched.end(), s) == c.matched.end()) c.matched.push_back(s);
        }
      }
      c.weights[i] = weight;
      if (weight > 0) {
        ++df[i];
        positive = true;
      }
    }
    if (!positive) continue;
    if (c.matched.size() > 5) c.matched.resize(5);
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return {};
  const double n_files = index.files.empty() ? 1.0 : static_cast<double>(index.files.size());
  for (auto& c : candidates) {
    double sum = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      const double idf =
          df[i] > 0 ? std::max(std::log(n_files / static_cast<double>(df[i])) + 1.0, 0.1) : 0.0;
      sum += c.weights[i] * idf;
    }
    c.score = sum / std::log2(static_cast<double>(c.file->symbols.size()) + 10.0);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::string out = "REPO MAP (likely-relevant files for this task):\n";
  for (size_t i = 0; i < candidates.size() && i < limit; ++i) {
    const auto& c = candidates[i];
    if (c.matched.empty()) {
      out += "- " + c.file->rel_path + "\n";
    } else {
      std::string symbols;
      for (const auto& s : c.matched) symbols += (symbols.empty() ? "" : ", ") + s;
      out += "- " + c.file->rel_path + " (" + symbols + ")\n";
    }
  }
  return out;
}

std::string build_repo_map(RepositoryIndexCache& cache, const fs::path& root, std::string_view task,
                           size_t limit) {
  const auto index = cache.index(root);
  if (!index) return {};
  return render_repo_map(*index, task, limit);
}

std::vector<std::string> extract_declaration_anchors(std::string_view source) {
  constexpr std::string_view kPrefixes[] = {"export default ", "export ",       "pub ",
                                            "async ",          "export async ", "pub async "};
  constexpr std::string_view kKeywords[] = {"function ",  "class ",  "const ", "let ",   "var ",
                                            "def ",       "struct ", "enum ",  "trait ", "type ",
                                            "interface ", "fn ",     "static "};
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= source.size()) {
    const size_t end = std::min(source.find('\n', start), source.size());
    const std::string_view line = text::trim(source.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with("//") || line.starts_with("#")) continue;
    std::vector<std::string_view> candidates{line};
    for (const std::string_view prefix : kPrefixes) {
      if (line.starts_with(prefix))
        candidates.push_back(text::trim(line.substr(prefix.size())));  // the line ends trimmed already
    }
    for (const std::string_view candidate : candidates) {
      for (const std::string_view keyword : kKeywords) {
        if (!candidate.starts_with(keyword)) continue;
        if (std::string name = name_after(candidate.substr(keyword.size())); !name.empty())
          names.push_back(std::move(name));
      }
    }
    if (line.starts_with("export {")) {
      const size_t close = line.find('}');
      if (close == std::string_view::npos) continue;
      std::string_view list = line.substr(8, close - 8);
      while (true) {
        const size_t comma = list.find(',');
        const std::string_view piece = text::trim(list.substr(0, comma));
        std::string_view word = piece.substr(0, std::min(piece.find_first_of(" \t\r\n\f\v"), piece.size()));
        while (!word.empty() && !is_name_char(word.front())) word.remove_prefix(1);
        while (!word.empty() && !is_name_char(word.back())) word.remove_suffix(1);
        if (!word.empty()) names.emplace_back(word);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace sivo::operator_
