#include "operator/shell/image_route_call.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"
#include "screens/shell_parse.h"

namespace sivo::operator_ {
namespace {

constexpr int kMaxDepth = 4;

constexpr std::array<std::string_view, 5> kHttpClients = {"curl", "wget", "http", "https", "xh"};
constexpr std::array<std::string_view, 9> kInterpreters = {"python", "node", "nodejs", "deno", "bun",
                                                           "ruby",   "perl", "php",    "pypy"};
constexpr std::array<std::string_view, 7> kShells = {"sh", "bash", "zsh", "dash", "ksh", "ash", "busybox"};

// The long options of the HTTP clients whose value is a body, a header, a file or a setting, never
// the address called; and per client the short ones (case matters: curl's "-O" takes none).
constexpr std::string_view kLongValueOptions =
    " --data --data-raw --data-binary --data-ascii --data-urlencode --json --form "
    "--form-string --header --user-agent --referer --output --write-out --user --cookie "
    "--cookie-jar --upload-file --request --proxy --config --resolve --connect-to "
    "--max-time --connect-timeout --retry --range --dump-header --trace --trace-ascii "
    "--cacert --cert --key --output-document --output-file --post-data --body-data "
    "--post-file --body-file --method --directory-prefix --execute --oauth2-bearer "
    "--auth --session ";

std::string_view short_value_options(std::string_view client) {
  if (client == "curl") return "dFHAeowubcTXxKmrDEyYztCPQ";
  if (client == "wget") return "OoaPUetTwQlDARIX";
  return "oaA";  // httpie, xh
}

// Words in a script that make an HTTP request (lower case).
constexpr std::array<std::string_view, 21> kScriptHttpCalls = {
    "requests.", "urllib",         "urlopen",      "http.client",   "httpx",      "aiohttp",
    "fetch(",    "axios",          "net::http",    "lwp::",         "http::tiny", "file_get_contents",
    "curl_",     "xmlhttprequest", "http.request", "https.request", "http.get",   "https.get",
    "open-uri",  "faraday",        "httparty"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

bool is_interpreter(std::string_view program) {
  if (listed(kInterpreters, program)) return true;
  // python3, python3.12, node18 ...
  for (std::string_view name : {"python", "node", "ruby", "perl", "php", "pypy"})
    if (program.starts_with(name) &&
        std::all_of(program.begin() + static_cast<std::ptrdiff_t>(name.size()), program.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
      return true;
  return false;
}

// The command without its comments: from a "#" that starts a word outside quotes to the line's end.
std::string without_shell_comments(std::string_view command) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote) {
      if (c == '\\' && quote == '"' && i + 1 < command.size()) {
        out += c;
        out += command[++i];
        continue;
      }
      if (c == quote) quote = 0;
    } else if (c == '\\' && i + 1 < command.size()) {
      out += c;
      out += command[++i];
      continue;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' && (out.empty() || std::isspace(static_cast<unsigned char>(out.back())) ||
                            out.back() == ';' || out.back() == '&' || out.back() == '|')) {
      while (i + 1 < command.size() && command[i + 1] != '\n') ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// The command with each command substitution ("$(...)", backquotes) replaced by "$S": a word the
// substitution is part of stays one word ("http://127.0.0.1:$(cat port)/api/generate/image").
std::string with_substitutions_as_variables(std::string_view command) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote == '\'') {
      out += c;
      if (c == '\'') quote = 0;
      continue;
    }
    if (c == '\\' && i + 1 < command.size()) {
      out += c;
      out += command[++i];
      continue;
    }
    if (c == '"') quote = quote == '"' ? 0 : '"';
    if (c == '\'' && !quote) quote = '\'';
    if ((c == '$' && i + 1 < command.size() && command[i + 1] == '(') || c == '`') {
      size_t j = i + (c == '`' ? 1 : 2);
      int depth = 1;
      for (; j < command.size() && depth > 0; ++j) {
        if (c == '`') {
          if (command[j] == '`') depth = 0;
        } else if (command[j] == '(') {
          ++depth;
        } else if (command[j] == ')') {
          --depth;
        }
      }
      out += "$S";
      i = j - 1;
      continue;
    }
    out += c;
  }
  return out;
}

// A leading "$NAME", "${...}" or "{...}" (a shell variable, a script's template placeholder) stands
// for the start of an address: its length, or 0.
size_t placeholder_length(std::string_view w) {
  if (w.starts_with("${") || w.starts_with("{")) {
    const size_t close = w.find('}');
    return close == std::string_view::npos ? 0 : close + 1;
  }
  if (w.starts_with("$")) {
    size_t n = 1;
    while (n < w.size() && (std::isalnum(static_cast<unsigned char>(w[n])) || w[n] == '_')) ++n;
    return n > 1 ? n : 0;
  }
  return 0;
}

// A word that addresses the image route: an address, a path or a placeholder followed by a path,
// with no blanks, whose path ends at "/generate/image" (a query or fragment may follow).
bool addresses_image_route(std::string_view word) {
  std::string w = text::ascii_lower(word);
  if (w.empty() || w.find_first_of(" \t\r\n") != std::string::npos) return false;
  if (const size_t lead = placeholder_length(w); lead > 0) {
    w.erase(0, lead);
    if (!w.starts_with("/") && !w.starts_with(":")) return false;
  }
  const bool address_like = w.starts_with("http://") || w.starts_with("https://") || w.starts_with("/") ||
                            w.starts_with(":") || w.starts_with("api/") || w.starts_with("localhost") ||
                            w.starts_with("127.0.0.1") || w.starts_with("[::1]");
  if (!address_like) return false;
  std::string path = w.substr(0, w.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == "api/generate/image" || path.ends_with("/generate/image");
}

using Variables = std::map<std::string, std::string>;

// The variables the command assigns ("URL=...", "export BASE=..."), by name.
Variables assigned_variables(const std::vector<screens::ShellSegment>& segments) {
  Variables out;
  for (const screens::ShellSegment& segment : segments)
    for (const screens::ShellToken& token : segment.tokens) {
      if (token.is_operator || !screens::is_env_assignment(token.text)) continue;
      const size_t eq = token.text.find('=');
      out[token.text.substr(0, eq)] = token.text.substr(eq + 1);
    }
  return out;
}

// `word` with the variables the command assigned put in ("$NAME", "${NAME}", "${NAME:-x}").
std::string expanded(std::string word, const Variables& variables) {
  for (int round = 0; round < 4; ++round) {
    bool changed = false;
    for (size_t at = word.find('$'); at != std::string::npos; at = word.find('$', at + 1)) {
      const bool braced = at + 1 < word.size() && word[at + 1] == '{';
      size_t end = at + (braced ? 2 : 1);
      while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) || word[end] == '_'))
        ++end;
      const std::string name = word.substr(at + (braced ? 2 : 1), end - at - (braced ? 2 : 1));
      const auto found = variables.find(name);
      if (name.empty() || found == variables.end()) continue;
      if (braced) {
        const size_t close = word.find('}', end);
        if (close == std::string::npos) continue;
        end = close + 1;
      }
      word.replace(at, end - at, found->second);
      changed = true;
      break;
    }
    if (!changed) break;
  }
  return word;
}

// Whether an HTTP client's arguments address the route; the values of its body, header, output
// and setting options are not addresses.
bool client_addresses_route(std::string_view client, const std::vector<std::string>& args,
                            const Variables& variables) {
  const std::string_view shorts = short_value_options(client);
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a.starts_with("--")) {
      if (a.find('=') == std::string::npos &&
          kLongValueOptions.find(" " + text::ascii_lower(a) + " ") != std::string_view::npos)
        ++k;
      continue;
    }
    if (a.starts_with("-") && a.size() >= 2) {
      // "-sd VALUE": grouped flags whose last one takes the next word; "-dVALUE" carries it.
      if (shorts.find(a.back()) != std::string_view::npos &&
          std::ranges::none_of(a.substr(1, a.size() - 2),
                               [&](char f) { return shorts.find(f) != std::string_view::npos; }))
        ++k;
      continue;
    }
    if (addresses_image_route(expanded(a, variables))) return true;
  }
  return false;
}

// The code an interpreter is handed inline ("python3 -c CODE", "node -e CODE", "php -r CODE").
std::optional<std::string> inline_code(const std::vector<std::string>& args) {
  for (size_t k = 0; k + 1 < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--eval" || a == "--print" || a == "-r" || a == "eval" ||
        (a.starts_with("-") && !a.starts_with("--") && (a.ends_with("c") || a.ends_with("e"))))
      return args[k + 1];
    if (!a.starts_with("-")) return std::nullopt;
  }
  return std::nullopt;
}

// Whether a script makes an HTTP request with the route in one of its string literals; comments
// ("#", "//" after a blank) are skipped.
bool script_calls_image_route(std::string_view code) {
  std::vector<std::string> literals;
  std::string outside;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::string literal;
      size_t j = i + 1;
      for (; j < code.size() && code[j] != c; ++j) {
        if (code[j] == '\\' && j + 1 < code.size()) ++j;
        literal += code[j];
      }
      literals.push_back(std::move(literal));
      outside += ' ';
      i = j;
      continue;
    }
    const bool after_blank =
        outside.empty() || std::isspace(static_cast<unsigned char>(outside.back())) || outside.back() == ';';
    if (c == '#' || (c == '/' && i + 1 < code.size() && code[i + 1] == '/' && after_blank)) {
      while (i + 1 < code.size() && code[i + 1] != '\n') ++i;
      continue;
    }
    outside += c;
  }
  const std::string lowered = text::ascii_lower(outside);
  const bool requests = std::ranges::any_of(
      kScriptHttpCalls, [&](std::string_view call) { return lowered.find(call) != std::string::npos; });
  return requests &&
         std::ranges::any_of(literals, [](const std::string& l) { return addresses_image_route(l); });
}

struct HereDocument {
  std::string opener;  // the line that starts it, without the bodies
  std::string body;
};

// The here-documents of a command, each with the line that opens it.
std::vector<HereDocument> here_documents(std::string_view command) {
  std::vector<HereDocument> out;
  size_t i = 0;
  while (i < command.size()) {
    size_t end = command.find('\n', i);
    if (end == std::string_view::npos) end = command.size();
    const std::string_view line = command.substr(i, end - i);
    i = end + 1;
    std::vector<std::pair<std::string, bool>> delimiters;  // word, tabs stripped
    for (size_t at = line.find("<<"); at != std::string_view::npos; at = line.find("<<", at + 2)) {
      if (at + 2 < line.size() && line[at + 2] == '<') {
        at += 1;
        continue;
      }
      size_t p = at + 2;
      const bool strip_tabs = p < line.size() && line[p] == '-';
      if (strip_tabs) ++p;
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      std::string word;
      while (p < line.size() && std::string_view(" \t;|&<>()").find(line[p]) == std::string_view::npos) {
        if (line[p] != '\'' && line[p] != '"' && line[p] != '\\') word += line[p];
        ++p;
      }
      if (!word.empty()) delimiters.emplace_back(word, strip_tabs);
    }
    for (const auto& [delimiter, strip_tabs] : delimiters) {
      HereDocument doc{std::string(line), {}};
      while (i < command.size()) {
        size_t stop = command.find('\n', i);
        if (stop == std::string_view::npos) stop = command.size();
        std::string_view body_line = command.substr(i, stop - i);
        i = stop + 1;
        std::string_view bare = body_line;
        if (strip_tabs)
          while (!bare.empty() && bare.front() == '\t') bare.remove_prefix(1);
        while (!bare.empty() && std::isspace(static_cast<unsigned char>(bare.back()))) bare.remove_suffix(1);
        if (bare == delimiter) break;
        doc.body.append(body_line).append("\n");
      }
      out.push_back(std::move(doc));
    }
  }
  return out;
}

struct Programs {
  bool interpreter = false;  // runs a script (inline code is judged where it is found)
  bool shell = false;        // runs a shell script
};

Programs programs_of(const std::vector<screens::ShellSegment>& segments) {
  Programs out;
  for (const screens::ShellSegment& segment : segments) {
    const auto program = screens::segment_program_name(segment.tokens);
    if (!program) continue;
    out.interpreter = out.interpreter || is_interpreter(*program);
    out.shell = out.shell || listed(kShells, *program);
  }
  return out;
}

bool calls_at_depth(std::string_view command, int depth);

// A here-document is judged as what reads it: the script of an interpreter or a shell on its
// line, or, written to a file, of one the command runs elsewhere.
bool here_document_calls(const HereDocument& doc, const Programs& whole, int depth) {
  const Programs opener = programs_of(screens::split_shell_segments(doc.opener));
  if ((opener.shell || (!opener.interpreter && whole.shell)) && calls_at_depth(doc.body, depth + 1))
    return true;
  return (opener.interpreter || whole.interpreter) && script_calls_image_route(doc.body);
}

bool segments_call(const std::vector<screens::ShellSegment>& segments, const Variables& variables) {
  for (const screens::ShellSegment& segment : segments) {
    const std::optional<std::string> program = screens::segment_program_name(segment.tokens);
    if (!program) continue;
    const std::vector<std::string> args = screens::segment_args(segment.tokens);
    if (listed(kHttpClients, *program) && client_addresses_route(*program, args, variables)) return true;
    if (is_interpreter(*program))
      if (const auto code = inline_code(args); code && script_calls_image_route(*code)) return true;
  }
  return false;
}

bool calls_at_depth(std::string_view command, int depth) {
  if (depth > kMaxDepth) return false;
  const std::string text = without_shell_comments(command);
  const std::vector<screens::ShellSegment> segments = screens::split_shell_segments(text);
  const Variables variables = assigned_variables(segments);
  if (segments_call(segments, variables) ||
      segments_call(screens::split_shell_segments(with_substitutions_as_variables(text)), variables))
    return true;
  const Programs whole = programs_of(segments);
  return std::ranges::any_of(here_documents(text),
                             [&](const HereDocument& doc) { return here_document_calls(doc, whole, depth); });
}

}  // namespace

bool calls_image_generation(std::string_view command) { return calls_at_depth(command, 0); }

}  // namespace sivo::operator_
