#include "operator/text/requested_files.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/file_intent.h"
#include "operator/text/internal_systems.h"
#include "operator/text/path_forms.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/request/shapes.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {

namespace {

constexpr std::array<std::string_view, 25> kLibraryStems = {
    "three",  "react",  "vue",       "d3",       "p5",    "phaser", "jquery", "angular", "svelte",
    "next",   "node",   "express",   "babylon",  "pixi",  "gsap",   "anime",  "chart",   "axios",
    "lodash", "moment", "bootstrap", "tailwind", "webgl", "matter", "cannon"};
constexpr std::array<std::string_view, 9> kNamingWords = {"named", "called",   "file", "script", "create",
                                                          "write", "generate", "make", "author"};
constexpr std::array<std::string_view, 18> kListCues = {
    "create",   "creates", "write",    "writes",    "generate", "generates", "add",    "adds",  "produce",
    "produces", "include", "includes", "including", "finish",   "finishing", "ending", "files", "file"};

bool is_stem_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A word of at least three characters that opens and closes with a quote character, typographic
// quotes included (phone keyboards put them in for the person).
bool is_quote_start_end(const std::string& w) {
  if (w.empty() || text::char_count(w) < 3) return false;
  size_t last = w.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(w[last]) & 0xC0) == 0x80) --last;
  return is_quote_character(decode_code_point(w, 0).first) &&
         is_quote_character(decode_code_point(w, last).first);
}

std::string candidate_name(const std::string& word) {
  std::string c = trim_word_punctuation(word);
  if (c.ends_with('.') && c.substr(0, c.size() - 1).find('.') != std::string::npos) c.pop_back();
  return c;
}

bool shaped_like_file(const std::string& c, size_t min_len, size_t max_ext) {
  if (c.size() < min_len || c.size() > 64 || c.find_first_of("/\\") != std::string::npos) return false;
  const size_t dot = c.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view stem = std::string_view(c).substr(0, dot), ext = std::string_view(c).substr(dot + 1);
  if (!std::all_of(stem.begin(), stem.end(), is_stem_char)) return false;
  return !ext.empty() && ext.size() <= max_ext && std::all_of(ext.begin(), ext.end(), is_ascii_alnum);
}

std::string letters_only_lower(std::string_view w) {
  size_t b = 0, e = w.size();
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (b < e && !letter(w[b])) ++b;
  while (e > b && !letter(w[e - 1])) --e;
  return text::ascii_lower(w.substr(b, e - b));
}

void add_unique(std::vector<std::string>& out, std::string value) {
  if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
}

}  // namespace

namespace {

// "~/" put in only when the home folder is known.
std::string expand_if_home(std::string_view path, std::string_view home) {
  return home.empty() ? std::string(path) : expand_home_path(path, home);
}

std::string join_to(std::string_view folder, std::string_view name) {
  std::string out(folder);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/" + std::string(name);
}

bool letter_in(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string trim_chars(std::string_view w, std::string_view chars) {
  while (!w.empty() && chars.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && chars.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return std::string(w);
}

// The position of the word a naming word names: the next word, past an article and the kind of
// thing named ("make a page index.html", "write the web page site.html"); none past the end.
std::optional<size_t> words_after_kind(const std::vector<std::string>& words, size_t at) {
  static constexpr std::array<std::string_view, 6> kKinds = {"a", "an", "the", "web", "page", "program"};
  for (size_t skipped = 0; at < words.size() && skipped < 3; ++at, ++skipped)
    if (std::find(kKinds.begin(), kKinds.end(), text::ascii_lower(words[at])) == kKinds.end()) break;
  return at < words.size() ? std::optional<size_t>(at) : std::nullopt;
}

// The named file, the listed files: the reading of a request that gives no path.
// Where the request counts the files it wants ("three Python files", "4 files"): the position of
// the word "files" and the count, 2 to 30, given in digits or words, at most two words before it.
std::optional<std::pair<size_t, size_t>> announced_file_count(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 11> kCounts = {
      "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"};
  for (size_t i = 1; i < words.size(); ++i) {
    if (letters_only_lower(words[i]) != "files") continue;
    for (size_t k = i - 1, seen = 0; seen < 3; --k, ++seen) {
      const std::string word = text::ascii_lower(trim_chars(words[k], "\"'`,;:?!()[]."));
      size_t count = 0;
      if (const auto* hit = std::find(kCounts.begin(), kCounts.end(), word); hit != kCounts.end())
        count = static_cast<size_t>(hit - kCounts.begin()) + 2;
      else if (!word.empty() && word.size() <= 2 && std::all_of(word.begin(), word.end(), [](char c) {
                 return c >= '0' && c <= '9';
               }))
        count = std::stoul(word);
      if (count >= 2 && count <= 30) return std::pair{i, count};
      if (k == 0) break;
    }
  }
  return std::nullopt;
}

std::vector<std::string> named_file_reading(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  // The named file: after a naming word or in quotes, else the first known file name.
  std::optional<std::string> named;
  for (size_t i = 0; i < words.size() && !named; ++i) {
    std::optional<size_t> c;
    const std::string lower = text::ascii_lower(words[i]);
    if (is_quote_start_end(words[i]))
      c = i;
    else if (std::find(kNamingWords.begin(), kNamingWords.end(), lower) != kNamingWords.end() ||
             lower == "edit" || lower == "update")
      c = words_after_kind(words, i + 1);
    if (!c) continue;
    const std::string candidate = candidate_name(words[*c]);
    if (shaped_like_file(candidate, 3, 6)) named = candidate;
  }
  for (size_t i = 0; i < words.size() && !named; ++i) {
    const std::string candidate = candidate_name(words[i]);
    if (!shaped_like_file(candidate, 5, 64)) continue;
    const size_t dot = candidate.rfind('.');
    const std::string ext = text::ascii_lower(candidate.substr(dot + 1));
    if (!is_known_file_extension(ext)) continue;
    if (ext == "js") {
      const std::string stem = candidate.substr(0, dot);
      if (stem[0] >= 'A' && stem[0] <= 'Z') continue;
      if (std::find(kLibraryStems.begin(), kLibraryStems.end(), text::ascii_lower(stem)) !=
          kLibraryStems.end())
        continue;
    }
    named = candidate;
  }
  if (named) out.push_back(*named);

  // Files a request counts out ("three Python files: shapes.py with …, geometry.py with …") are each
  // asked for, however much each one's description keeps them apart: the first that many file
  // names after the count.
  if (std::optional<std::pair<size_t, size_t>> counted = announced_file_count(words)) {
    size_t taken = 0;
    for (size_t j = counted->first + 1; j < words.size() && taken < counted->second; ++j)
      if (auto name = bare_file_name_of_word(words[j])) {
        add_unique(out, *name);
        ++taken;
      }
  }

  // Listed files: beside another file name, across a connector, or after a word that lists files.
  const auto n = static_cast<int64_t>(words.size());
  for (int64_t j = 0; j < n; ++j) {
    bool list_position =
        (j > 0 && neighbour_is_file_name(words, j - 1)) || neighbour_is_file_name(words, j + 1) ||
        (j > 1 && is_list_connector_word(words, j - 1) && neighbour_is_file_name(words, j - 2)) ||
        (is_list_connector_word(words, j + 1) && neighbour_is_file_name(words, j + 2));
    for (int64_t k = std::max<int64_t>(0, j - 4); k < j && !list_position; ++k) {
      const std::string cue = letters_only_lower(words[k]);
      list_position = std::find(kListCues.begin(), kListCues.end(), cue) != kListCues.end();
    }
    if (!list_position) continue;
    if (auto name = bare_file_name_of_word(words[j])) add_unique(out, *name);
  }

  return out;
}

// Absolute paths with a file name, each once.
void add_absolute_paths(const std::vector<std::string>& words, std::vector<std::string>& out,
                        std::string_view home) {
  for (const auto& word : words) {
    std::string w = trim_word_punctuation(word);
    while (!w.empty() && w.back() == '.') w.pop_back();
    if (w.size() < 4 || !(w.starts_with("/") || w.starts_with("~/")) ||
        w.find_first_of("<>") != std::string::npos)
      continue;
    const size_t slash = w.rfind('/');
    const std::string name = w.substr(slash + 1);
    const size_t first = name.find('.'), last = name.rfind('.');
    if (first == std::string::npos) continue;
    const std::string_view ext = std::string_view(name).substr(last + 1);
    const bool letter = std::any_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(first),
                                    [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    if (!letter || ext.empty() || ext.size() > 5 || !std::all_of(ext.begin(), ext.end(), is_ascii_alnum))
      continue;
    add_unique(out, expand_if_home(w, home));
  }
}

// Between two numbered names of the same folder, prefix and extension (at most 50 apart), the
// names of the numbers in between.
void add_numbered_ranges(std::vector<std::string>& out) {
  std::vector<std::string> produced;
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = 0; j < out.size(); ++j) {
      if (i == j) continue;
      const auto a = parse_numbered_file_name(out[i]);
      const auto b = parse_numbered_file_name(out[j]);
      if (!a || !b || a->dir != b->dir || a->prefix != b->prefix || a->ext != b->ext) continue;
      if (b->number <= a->number || b->number - a->number > 50) continue;
      for (uint32_t n = a->number + 1; n < b->number; ++n) {
        const std::string name = a->prefix + std::to_string(n) + "." + a->ext;
        produced.push_back(a->dir.empty() ? name : a->dir + "/" + name);
      }
    }
  }
  out.insert(out.end(), produced.begin(), produced.end());
}

}  // namespace

std::vector<std::string> requested_files(std::string_view request, std::string_view home) {
  const std::string core = strip_traceback_lines(strip_operator_request_heading(request));
  const std::string lower = text::ascii_lower(core);
  const std::vector<std::string> words = split_request_words(core);
  const std::optional<std::string> anchor_word = first_path_mention(core, "");
  // A file the request forbids creating is never one it asks for.
  auto forbidden = [&core](const std::string& f) { return file_creation_forbidden(core, f); };
  if (!anchor_word) {
    std::vector<std::string> named = named_file_reading(words);
    std::erase_if(named, forbidden);
    return named;
  }

  // Anchored reading: names beside a file the request gives, or inside a folder it gives.
  const std::string anchor = expand_if_home(*anchor_word, home);
  const std::string anchor_name(last_path_component(anchor));
  const bool file_anchor = anchor_name.find('.') != std::string::npos;
  std::vector<std::string> out;
  if (file_anchor) {
    const std::string anchor_ext = lower_file_extension(anchor);
    const size_t slash = anchor.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "" : anchor.substr(0, slash);
    if ((text::contains(lower, "create ") || text::contains(lower, "write a ") ||
         text::contains(lower, "generate ")) &&
        !is_coding_benchmark_request(core) && !anchor_ext.empty() && !parent.empty()) {
      add_unique(out, anchor);
      for (const auto& raw : words) {
        const std::string w = trim_chars(raw, "\"'`,;:?!()[].");
        if (w.empty() || w.find_first_of("<>/\\") != std::string::npos || w.find('.') == std::string::npos)
          continue;
        if (lower_file_extension(w) != anchor_ext) continue;
        if (!letter_in(w.substr(0, w.find('.'))) || !letter_in(w.substr(w.rfind('.') + 1))) continue;
        if (w.find_first_of(" ()*+,={|}") != std::string::npos) continue;
        add_unique(out, join_to(parent, w));
      }
    }
  } else {
    for (const auto& raw : words) {
      const std::string w = trim_chars(raw, "!'(),.:;?[]\"`");
      if (w.empty() || w.find_first_of("<>") != std::string::npos) continue;
      if (w.starts_with("/") || w.starts_with("~/") || text::contains(w, ":\\") || text::contains(w, ":/")) {
        if (w == *anchor_word || is_http_route_mention(w, "")) continue;
        const std::string expanded = expand_if_home(w, home);
        if (last_path_component(expanded).find('.') != std::string::npos) out.push_back(expanded);
        continue;
      }
      if (w.find('\\') != std::string::npos) continue;
      const std::string name(last_path_component(w));
      const size_t dot = name.find('.');
      if (dot == std::string::npos || !letter_in(name.substr(0, dot))) continue;
      if (name.find_first_of(" ()*+,<=>{|}") != std::string::npos) continue;
      if (!is_known_file_extension(lower_file_extension(name))) continue;
      out.push_back(join_to(anchor, w));
    }
  }
  if (text::contains(lower, "index.html") || (!file_anchor && mentions_web_page(core))) {
    if (text::ascii_lower(anchor).ends_with("index.html"))
      out.push_back(anchor);
    else if (!file_anchor)
      out.push_back(join_to(anchor, "index.html"));
  }
  if (!file_anchor) {
    static constexpr std::string_view kServerWords[] = {
        "full-stack", "fullstack", "backend", "local json", "json persistence", "server", "api"};
    auto any = [&](std::initializer_list<std::string_view> cues) {
      for (auto c : cues) {
        if (text::contains(lower, c)) return true;
      }
      return false;
    };
    auto any_server = [&](bool with_persistence) {
      for (auto c : kServerWords) {
        if (text::contains(lower, c)) return true;
      }
      return with_persistence && text::contains(lower, "persistence");
    };
    auto add_set = [&](std::initializer_list<std::string_view> names) {
      for (auto n : names) out.push_back(join_to(anchor, n));
    };
    if (is_fullstack_site_request(core))
      add_set({"package.json", "server.js", "data/contact_submissions.json", "public/index.html",
               "public/styles.css", "public/app.js"});
    if (any({"notes app", "note-taking app", "notes workspace"}) && any_server(false))
      add_set({"package.json", "server.js", "data/notes.json", "public/index.html", "public/styles.css",
               "public/app.js"});
    if ((any({"study timer", "timer app", "focus timer", "pomodoro"}) ||
         (text::contains(lower, "timer") && text::contains(lower, "/tmp/"))) &&
        any_server(true))
      add_set({"package.json", "server.js", "data/timer_sessions.json", "public/index.html",
               "public/styles.css", "public/app.js"});
    if (is_task_board_request(core)) add_set({"package.json", "index.html", "styles.css", "app.js"});
  }
  if (file_anchor && out.empty() &&
      (is_short_file_creation_request(core) || is_coding_benchmark_request(core)))
    out.push_back(anchor);
  for (const auto& path : requested_write_paths(core, home)) add_unique(out, path);
  add_absolute_paths(words, out, home);
  if (text::contains(lower, " through ") || text::contains(lower, " thru ") ||
      text::contains(lower, " to ") || text::contains(lower, ".."))
    add_numbered_ranges(out);
  std::erase_if(out, [&](const std::string& f) { return is_unrequested_test_file(core, f) || forbidden(f); });
  if (text::contains(lower, "fix") || text::contains(lower, "resolve")) {
    if (text::contains(lower, " bug") || text::contains(lower, "issue") ||
        text::contains(lower, "repository") || text::contains(lower, "repo ")) {
      std::erase_if(out, [](const std::string& p) {
        std::error_code ec;
        return !std::filesystem::exists(p, ec);
      });
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int output_file_order_key(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  const std::string name = text::ascii_lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  if (name == "package.json" || ext == "toml" || ext == "cfg" || ext == "ini") return 0;
  if (ext == "js" || ext == "mjs" || ext == "cjs" || ext == "ts" || ext == "py" || ext == "rs" || ext == "go")
    return name.starts_with("server.") || name.starts_with("main.") || name.starts_with("app.") ? 2 : 1;
  if (ext == "html" || ext == "htm") return 4;
  return 3;
}

bool is_not_library_file(std::string_view path) {
  static constexpr std::string_view kLibraries[] = {
      "three.js",  "react.js",   "react-dom.js", "vue.js",        "jquery.js",    "d3.js",
      "p5.js",     "babylon.js", "gsap.js",      "anime.js",      "axios.js",     "lodash.js",
      "moment.js", "chart.js",   "bootstrap.js", "bootstrap.css", "tailwind.css", "tailwind.js"};
  const size_t cut = path.find_last_of("/\\");
  const std::string name = text::ascii_lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.ends_with(".min.js") || name.ends_with(".min.css")) return false;
  return std::find(std::begin(kLibraries), std::end(kLibraries), name) == std::end(kLibraries);
}

bool is_plain_file_name(std::string_view t) {
  return t.find_first_of("\"<>") == std::string_view::npos && t.find("://") == std::string_view::npos;
}

std::vector<std::string> requested_files_excluding_libraries(std::string_view request,
                                                             std::string_view home) {
  std::vector<std::string> out;
  for (auto& f : requested_files(request, home)) {
    if (is_not_library_file(f) && is_plain_file_name(f)) out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return output_file_order_key(a) < output_file_order_key(b);
  });
  return out;
}

}  // namespace sivo::operator_
