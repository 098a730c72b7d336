#include "screens/shell_parse.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/text.h"
#include "screens/protected_paths.h"

namespace sivo::screens {
namespace {

constexpr int kMaxInlineDepth = 4;

constexpr std::string_view kKeywords[] = {"if",   "then", "else", "elif", "fi",     "while",    "until", "do",
                                          "done", "for",  "case", "esac", "select", "function", "coproc"};
constexpr std::string_view kWrappers[] = {"nohup", "setsid",  "command",  "builtin", "exec",
                                          "time",  "nice",    "ionice",   "stdbuf",  "env",
                                          "xargs", "timeout", "unbuffer", "script"};
constexpr std::string_view kInlineShells[] = {"sh", "bash", "zsh", "dash", "ksh", "ash", "busybox"};

template <size_t N>
bool in_list(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Opener {
  char kind;  // '(' or '`'
  bool in_double;
};

class Splitter {
 public:
  explicit Splitter(std::string_view text) : t_(text) {}

  std::vector<ShellSegment> run() {
    size_t i = 0;
    while (i < t_.size()) i = step(i);
    finish_word();
    finish_segment(t_.size());
    return std::move(out_);
  }

 private:
  void finish_word() {
    if (started_) {
      tokens_.push_back({word_, false});
      if (heredoc_marker_) {
        pending_heredocs_.push_back({std::string(text::trim(word_)), *heredoc_marker_});
        heredoc_marker_.reset();
      }
    }
    word_.clear();
    started_ = false;
  }
  void finish_segment(size_t p) {
    if (!tokens_.empty()) {
      std::string raw;
      if (seg_start_ <= p && p <= t_.size())
        raw = std::string(text::trim(t_.substr(seg_start_, p - seg_start_)));
      out_.push_back({std::move(raw), std::move(tokens_)});
      tokens_.clear();
    }
  }
  void boundary(size_t at, size_t next) {
    finish_word();
    finish_segment(at);
    seg_start_ = next;
  }
  bool at_word_start() const { return !started_ && word_.empty(); }

  size_t skip_heredocs(size_t i) {
    for (const auto& [delimiter, strip_tabs] : pending_heredocs_) {
      while (i < t_.size()) {
        size_t end = t_.find('\n', i);
        const bool last = end == std::string_view::npos;
        if (last) end = t_.size();
        std::string_view line = t_.substr(i, end - i);
        i = last ? t_.size() : end + 1;
        while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
        if (strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        if (line == delimiter) break;
      }
    }
    pending_heredocs_.clear();
    return i;
  }

  size_t step(size_t i) {
    const char c = t_[i];
    const char next = i + 1 < t_.size() ? t_[i + 1] : '\0';
    if (c == '\\') {
      if (i + 1 < t_.size()) {
        word_ += next;
        started_ = true;
        return i + 2;
      }
      word_ += c;
      started_ = true;
      return i + 1;
    }
    if (in_double_) {
      if (c == '"') {
        in_double_ = false;
        started_ = true;
        return i + 1;
      }
      if ((c == '$' && next == '(') || c == '`') {
        const size_t len = c == '`' ? 1 : 2;
        boundary(i, i + len);
        stack_.push_back({c == '`' ? '`' : '(', true});
        in_double_ = false;
        return i + len;
      }
      word_ += c;
      return i + 1;
    }
    if (c == '"') {
      in_double_ = true;
      started_ = true;
      return i + 1;
    }
    if (c == '\'' || (c == '$' && next == '\'')) {
      size_t j = i + (c == '$' ? 2 : 1);
      const size_t end = t_.find('\'', j);
      const size_t stop = end == std::string_view::npos ? t_.size() : end;
      word_.append(t_.substr(j, stop - j));
      started_ = true;
      return end == std::string_view::npos ? t_.size() : end + 1;
    }
    if (c == '$' && next == '(') {
      boundary(i, i + 2);
      stack_.push_back({'(', false});
      return i + 2;
    }
    if (c == '(' && at_word_start()) {
      boundary(i, i + 1);
      stack_.push_back({'(', false});
      return i + 1;
    }
    if (c == '`') {
      boundary(i, i + 1);
      if (!stack_.empty() && stack_.back().kind == '`') {
        in_double_ = stack_.back().in_double;
        stack_.pop_back();
      } else {
        stack_.push_back({'`', false});
      }
      return i + 1;
    }
    if (c == ')' && at_word_start()) {
      boundary(i, i + 1);
      if (!stack_.empty() && stack_.back().kind == '(') {
        in_double_ = stack_.back().in_double;
        stack_.pop_back();
      } else {
        in_double_ = false;
      }
      return i + 1;
    }
    if (c == '{' && at_word_start() && (next == '\0' || is_space(next) || next == '\n')) {
      boundary(i, i + 1);
      return i + 1;
    }
    if (c == '}' && at_word_start()) {
      boundary(i, i + 1);
      return i + 1;
    }
    if (c == '\n') {
      finish_word();
      finish_segment(i);
      const size_t after = skip_heredocs(i + 1);
      seg_start_ = after;
      return after;
    }
    if (c == ';' || c == '|' || (c == '&' && next != '>')) {
      size_t len = 1;
      if ((c == ';' && next == ';') || (c == '|' && (next == '|' || next == '&')) ||
          (c == '&' && next == '&'))
        len = 2;
      boundary(i, i + len);
      return i + len;
    }
    if (c == '<' || c == '>' || (c == '&' && next == '>')) {
      std::string op;
      if (all_digits(word_) || word_ == "&") {
        op = word_;
        word_.clear();
        started_ = false;
      } else {
        finish_word();
      }
      size_t j = i;
      if (c == '&') op += t_[j++];
      while (j < t_.size() && (t_[j] == '<' || t_[j] == '>')) op += t_[j++];
      if (j < t_.size() && (t_[j] == '&' || t_[j] == '-' || t_[j] == '|')) op += t_[j++];
      if (op.find("<<") != std::string::npos && op.find("<<<") == std::string::npos) {
        heredoc_marker_ = op.back() == '-';
      }
      tokens_.push_back({op, true});
      return j;
    }
    if (is_space(c)) {
      finish_word();
      return i + 1;
    }
    word_ += c;
    started_ = true;
    return i + 1;
  }

  std::string_view t_;
  std::vector<ShellSegment> out_;
  std::vector<ShellToken> tokens_;
  std::string word_;
  bool started_ = false;
  bool in_double_ = false;
  size_t seg_start_ = 0;
  std::vector<Opener> stack_;
  std::vector<std::pair<std::string, bool>> pending_heredocs_;
  std::optional<bool> heredoc_marker_;
};

void split_at_depth(std::string_view command, int depth, std::vector<ShellSegment>& out) {
  if (depth > kMaxInlineDepth) return;
  for (auto& segment : Splitter(command).run()) {
    std::optional<std::string> script;
    if (const auto program = segment_program_name(segment.tokens);
        program && in_list(kInlineShells, *program)) {
      const auto args = segment_args(segment.tokens);
      for (size_t k = 0; k < args.size(); ++k) {
        const auto& a = args[k];
        if (a == "--command" ||
            (a.starts_with("-") && !a.starts_with("--") && a.find('c') != std::string::npos)) {
          if (k + 1 < args.size()) script = args[k + 1];
          break;
        }
      }
    }
    out.push_back(std::move(segment));
    if (script) split_at_depth(*script, depth + 1, out);
  }
}

bool wrapper_option_takes_value(std::string_view wrapper, std::string_view option) {
  if (wrapper == "nice") return option == "-n" || option == "--adjustment";
  if (wrapper == "timeout")
    return option == "-s" || option == "-k" || option == "--signal" || option == "--kill-after";
  if (wrapper == "ionice") return option == "-c" || option == "-n" || option == "-p" || option == "--class";
  if (wrapper == "stdbuf") return option == "-i" || option == "-o" || option == "-e";
  if (wrapper == "env") return option == "-u" || option == "-C" || option == "--unset" || option == "--chdir";
  return false;
}

}  // namespace

std::vector<ShellSegment> split_shell_segments(std::string_view command) {
  std::vector<ShellSegment> out;
  split_at_depth(command, 0, out);
  return out;
}

std::string command_basename(std::string_view word) {
  const size_t cut = word.find_last_of("/\\");
  return text::ascii_lower(cut == std::string_view::npos ? word : word.substr(cut + 1));
}

bool is_env_assignment(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view name = word.substr(0, eq);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

bool is_shell_keyword(std::string_view base_name) { return in_list(kKeywords, base_name); }

std::optional<std::string> segment_program(const std::vector<ShellToken>& tokens) {
  int wrappers = 0;
  size_t i = 0;
  while (i < tokens.size()) {
    const auto& tok = tokens[i];
    if (tok.is_operator) {
      i += 2;
      continue;
    }
    const std::string& w = tok.text;
    if (w.empty() || w == "!" || w == "-" || is_env_assignment(w)) {
      ++i;
      continue;
    }
    const std::string base = command_basename(w);
    if (is_shell_keyword(base)) {
      ++i;
      continue;
    }
    if (wrappers >= 4) return base;
    if (in_list(kWrappers, base)) {
      ++wrappers;
      ++i;
      while (i < tokens.size()) {
        if (tokens[i].is_operator) {
          i += 2;
        } else if (tokens[i].text.starts_with("-") || is_env_assignment(tokens[i].text)) {
          // An option whose value is the next word ("nice -n 5", "timeout -s KILL") skips it too.
          i += wrapper_option_takes_value(base, tokens[i].text) ? 2 : 1;
        } else {
          break;
        }
      }
      // "timeout 10 make": the duration is the wrapper's, the program comes after it.
      if (base == "timeout" && i < tokens.size() && !tokens[i].is_operator && !tokens[i].text.empty() &&
          tokens[i].text[0] >= '0' && tokens[i].text[0] <= '9') {
        ++i;
      }
      continue;
    }
    return base;
  }
  return std::nullopt;
}

std::optional<std::string> segment_program_name(const std::vector<ShellToken>& tokens) {
  auto program = segment_program(tokens);
  if (program && program->ends_with(".exe")) program->resize(program->size() - 4);
  return program;
}

std::vector<std::string> segment_args(const std::vector<ShellToken>& tokens) {
  std::vector<std::string> args;
  bool seen_command = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].is_operator) {
      ++i;
      continue;
    }
    const std::string& w = tokens[i].text;
    if (!seen_command) {
      if (!is_env_assignment(w) && w != "!") seen_command = true;
      continue;
    }
    args.push_back(w);
  }
  return args;
}

bool has_option(const std::vector<std::string>& args, std::initializer_list<std::string_view> options) {
  for (const auto& a : args) {
    for (const auto o : options) {
      if (a == o || (a.size() > o.size() && a.starts_with(o) && a[o.size()] == '=')) return true;
    }
  }
  return false;
}

std::string normalize_root_path(std::string_view path) {
  std::string p = text::ascii_lower(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.empty() ? "/" : p;
}

std::vector<std::string> redirection_paths(const std::vector<ShellToken>& tokens) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto& op = tokens[i];
    if (!op.is_operator || op.text.find('>') == std::string::npos || op.text.ends_with(">&")) continue;
    if (tokens[i + 1].is_operator) continue;
    const std::string target(text::trim(tokens[i + 1].text));
    if (!target.empty() && target != "-" && !all_digits(target)) out.push_back(target);
  }
  return out;
}

std::vector<std::string> option_values(const std::vector<std::string>& args, std::string_view a,
                                       std::string_view b) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    for (const auto o : {a, b}) {
      if (args[i] == o) {
        if (i + 1 < args.size()) out.push_back(args[i + 1]);
      } else if (args[i].size() > o.size() && args[i].starts_with(o) && args[i][o.size()] == '=') {
        out.push_back(args[i].substr(o.size() + 1));
      }
    }
  }
  return out;
}

namespace {

void add_once(std::vector<std::string>& list, std::string_view raw) {
  const std::string p(text::trim(raw));
  if (!p.empty() && std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

std::vector<std::string> positional(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (!a.starts_with("-")) out.push_back(a);
  }
  return out;
}

}  // namespace

std::vector<std::string> guarded_write_paths(std::string_view command) {
  std::vector<std::string> written;
  for (const auto& segment : split_shell_segments(command)) {
    for (const auto& p : redirection_paths(segment.tokens)) add_once(written, p);
    const std::string program = segment_program_name(segment.tokens).value_or("");
    const auto args = segment_args(segment.tokens);
    const auto pos = positional(args);
    if (program == "tee" || program == "truncate") {
      for (const auto& p : pos) add_once(written, p);
    } else if (program == "cp" || program == "mv" || program == "install" || program == "rsync" ||
               program == "ln") {
      if (!pos.empty()) add_once(written, pos.back());
    } else if (program == "dd") {
      for (const auto& a : args) {
        if (a.starts_with("of=")) add_once(written, a.substr(3));
      }
    } else if (program == "sed" || program == "perl" || program == "ruby") {
      const bool in_place = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "-i" || a == "--in-place" || a.starts_with("-i.");
      });
      if (in_place) {
        for (size_t k = 1; k < pos.size(); ++k) add_once(written, pos[k]);
      }
    } else if (program == "curl") {
      for (const auto& p : option_values(args, "-o", "--output")) add_once(written, p);
    } else if (program == "wget") {
      for (const auto& p : option_values(args, "-O", "--output-document")) add_once(written, p);
    }
  }
  return written;
}

namespace {

constexpr size_t kMostForms = 64;
constexpr size_t kMostEntriesLooked = 4096;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool has_glob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The values the command gives its variables (NAME=value words anywhere, the last one winning).
std::map<std::string, std::string> assigned_variables(std::string_view command) {
  std::map<std::string, std::string> out;
  for (const auto& segment : split_shell_segments(command)) {
    for (const auto& token : segment.tokens) {
      if (token.is_operator || !is_env_assignment(token.text)) continue;
      const size_t eq = token.text.find('=');
      out[token.text.substr(0, eq)] = token.text.substr(eq + 1);
    }
  }
  return out;
}

// $NAME and ${NAME} replaced: HOME by the home, an assigned one by its value, any other by "*"
// ("/*" at the start of the word).
std::string with_variables(std::string_view word, const std::map<std::string, std::string>& vars,
                           std::string_view home) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '$' || i + 1 >= word.size()) {
      out += word[i];
      continue;
    }
    size_t start = i + 1;
    size_t end = start;
    const bool braced = word[start] == '{';
    if (braced) {
      end = word.find('}', start);
      if (end == std::string_view::npos) {
        out += word[i];
        continue;
      }
      ++start;
    } else {
      while (end < word.size() && is_name_char(word[end])) ++end;
      if (end == start) {
        out += word[i];
        continue;
      }
    }
    const std::string name(word.substr(start, end - start));
    if (name == "HOME" && !home.empty()) {
      out += home;
    } else if (const auto it = vars.find(name); it != vars.end()) {
      out += it->second;
    } else {
      // Unknown: any one folder name; at the word's start it may be a folder at the root too.
      out += i == 0 ? "/*" : "*";
    }
    i = braced ? end : end - 1;
  }
  return out;
}

// Brace alternatives ("/etc/{shadow,hosts}" gives both), at most kMostForms.
void add_brace_forms(const std::string& word, std::vector<std::string>& out, int depth = 0) {
  if (out.size() >= kMostForms) return;
  const size_t open = word.find('{');
  const size_t close = open == std::string::npos ? std::string::npos : word.find('}', open);
  if (depth > 4 || close == std::string::npos || word.find(',', open) > close) {
    out.push_back(word);
    return;
  }
  const std::string head = word.substr(0, open);
  const std::string tail = word.substr(close + 1);
  size_t from = open + 1;
  while (from <= close) {
    size_t comma = word.find(',', from);
    if (comma == std::string::npos || comma > close) comma = close;
    add_brace_forms(head + word.substr(from, comma - from) + tail, out, depth + 1);
    from = comma + 1;
  }
}

// The existing paths an absolute pattern matches, folder by folder, as the shell's globbing does
// (a leading dot only by a pattern that spells it); at most kMostEntriesLooked entries are read.
void add_glob_matches(const std::string& pattern, std::vector<std::string>& out) {
  namespace fs = std::filesystem;
  std::vector<std::string> parts;
  for (size_t from = 0; from <= pattern.size();) {
    size_t slash = pattern.find('/', from);
    if (slash == std::string::npos) slash = pattern.size();
    if (slash > from) parts.push_back(pattern.substr(from, slash - from));
    from = slash + 1;
  }
  std::vector<fs::path> current = {fs::path("/")};
  size_t looked = 0;
  for (const auto& part : parts) {
    std::vector<fs::path> next;
    for (const auto& folder : current) {
      if (!has_glob(part)) {
        next.push_back(folder / part);
        continue;
      }
      std::error_code ec;
      for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (++looked > kMostEntriesLooked) break;
        const std::string name = it->path().filename().string();
        if (::fnmatch(part.c_str(), name.c_str(), FNM_PERIOD) == 0) next.push_back(it->path());
      }
    }
    current = std::move(next);
    if (current.empty() || current.size() > kMostForms) break;
  }
  for (const auto& path : current) {
    std::error_code ec;
    if (out.size() < kMostForms && fs::exists(fs::symlink_status(path, ec))) out.push_back(path.string());
  }
}

}  // namespace

std::vector<std::string> expanded_path_forms(std::string_view word, std::string_view command,
                                             std::string_view home) {
  std::vector<std::string> out = {std::string(word)};
  std::string spelled = with_variables(word, assigned_variables(command), home);
  if (!home.empty() && (spelled == "~" || spelled.starts_with("~/")))
    spelled = std::string(home) + spelled.substr(1);
  std::vector<std::string> braced;
  add_brace_forms(spelled, braced);
  for (const auto& form : braced) {
    if (out.size() >= kMostForms) break;
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(form);
    if (has_glob(form) && form.starts_with('/')) add_glob_matches(form, out);
  }
  return out;
}

std::optional<std::string> check_shell_write_paths(std::string_view command, std::string_view home) {
  for (const auto& path : guarded_write_paths(command)) {
    if (auto reason = write_target_reason(path)) {
      return "BLOCKED by Sivo security guard: the command writes to " + path + " and " + *reason +
             ". Nothing ran.";
    }
  }
  std::vector<std::string> named;
  for (const auto& segment : split_shell_segments(command)) {
    for (const auto& token : segment.tokens) {
      if (token.is_operator) continue;
      std::string candidate = token.text;
      const size_t eq = candidate.find('=');
      if (eq != std::string::npos && (is_env_assignment(candidate) || candidate.starts_with("of="))) {
        candidate = candidate.substr(eq + 1);
      }
      if (candidate.empty() || candidate.starts_with("-")) continue;
      const bool homeish = candidate == "~" || candidate.starts_with("~/");
      const bool dotted =
          candidate.starts_with(".") && candidate != "." && candidate != ".." && !candidate.starts_with("./");
      if (!homeish && !dotted) {
        const std::string lower = text::ascii_lower(candidate);
        if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("ftp://") ||
            lower.starts_with("git@")) {
          continue;
        }
        if (candidate.find_first_of("/\\") == std::string::npos) continue;
      }
      add_once(named, candidate);
    }
    for (const auto& p : redirection_paths(segment.tokens)) add_once(named, p);
  }
  for (const auto& path : named) {
    std::optional<std::string> reason;
    for (const auto& form : expanded_path_forms(path, command, home)) {
      if ((reason = check_protected_write_path(form))) break;
    }
    if (reason) {
      return "BLOCKED by Sivo security guard: the command names " + path + ", which is a " + *reason +
             ". Nothing ran. The same path is refused to read_file, and going through the shell does not "
             "make it "
             "a different file.";
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> rough_command_words(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace sivo::screens
