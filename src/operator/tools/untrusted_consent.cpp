#include "operator/tools/untrusted_consent.h"

#include <array>
#include <vector>

#include "core/text.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 7> kOutward = {"send_email",
                                                      "telegram_send",
                                                      "whatsapp_send",
                                                      "computer_clipboard_set",
                                                      "mcp_call_tool",
                                                      "integration_telegram_send",
                                                      "integration_whatsapp_send"};

// Programs that open network connections of their own.
constexpr std::array<std::string_view, 24> kNetworkPrograms = {
    "curl", "wget",  "nc",       "ncat",   "netcat", "socat", "ssh",      "scp",
    "sftp", "rsync", "ftp",      "telnet", "http",   "https", "aria2c",   "lynx",
    "w3m",  "links", "nslookup", "dig",    "host",   "ping",  "sendmail", "mail"};

constexpr std::array<std::string_view, 6> kNetworkGitVerbs = {"push",  "fetch",     "pull",
                                                              "clone", "ls-remote", "send-email"};

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == '+';
}

// The command split into simple commands at the shell's separators, each into its words (quotes
// dropped, so "curl" and 'curl' read the same).
std::vector<std::vector<std::string>> simple_commands(std::string_view command) {
  std::vector<std::vector<std::string>> out(1);
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.back().push_back(std::move(word));
    word.clear();
  };
  for (char c : command) {
    if (c == ';' || c == '|' || c == '&' || c == '\n' || c == '(' || c == ')' || c == '`' || c == '{' ||
        c == '}') {
      flush();
      if (!out.back().empty()) out.emplace_back();
    } else if (c == '"' || c == '\'' || c == '\\') {
      continue;
    } else if (is_word_char(c) || c == '=' || c == ':' || c == '$') {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::string_view program_name(std::string_view word) {
  const size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Leading words that run the next word as the program.
bool is_prefix_word(std::string_view word) {
  return word == "sudo" || word == "env" || word == "exec" || word == "nohup" || word == "time" ||
         word == "timeout" || word == "command" || word == "xargs" || word == "nice" || word == "then" ||
         word == "do" || word == "else" || word.find('=') != std::string_view::npos ||
         (!word.empty() && word.front() == '-') ||
         (!word.empty() && std::isdigit(static_cast<unsigned char>(word.front())));
}

bool url_has_query(std::string_view url) {
  const std::string lower = text::ascii_lower(text::trim(url));
  if (!lower.starts_with("http://") && !lower.starts_with("https://") && !lower.starts_with("//"))
    return false;
  const size_t q = lower.find('?');
  if (q == std::string::npos) return false;
  const size_t end = lower.find('#', q);
  return (end == std::string::npos ? lower.size() : end) > q + 1;
}

}  // namespace

bool is_outward_tool(std::string_view tool) {
  for (auto name : kOutward)
    if (name == tool) return true;
  return false;
}

bool shell_command_reaches_network(std::string_view command) {
  if (command.find("/dev/tcp/") != std::string_view::npos ||
      command.find("/dev/udp/") != std::string_view::npos)
    return true;
  for (const auto& words : simple_commands(command)) {
    size_t i = 0;
    while (i < words.size() && is_prefix_word(words[i])) ++i;
    if (i >= words.size()) continue;
    const std::string_view program = program_name(words[i]);
    for (auto name : kNetworkPrograms)
      if (program == name) return true;
    if (program == "git") {
      for (size_t j = i + 1; j < words.size(); ++j) {
        // Options before the verb; these take the next word as their value.
        if (words[j] == "-C" || words[j] == "-c" || words[j] == "--git-dir" || words[j] == "--work-tree") {
          ++j;
          continue;
        }
        if (!words[j].empty() && words[j].front() == '-') continue;
        for (auto verb : kNetworkGitVerbs)
          if (words[j] == verb) return true;
        break;
      }
    }
  }
  return false;
}

bool call_url_carries_query(const json& args) {
  if (!args.is_object()) return false;
  for (const char* key : {"url", "href", "link", "endpoint"}) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string() && url_has_query(it->get_ref<const std::string&>())) return true;
  }
  return false;
}

bool run_read_untrusted(const RunContext& run) {
  for (const RunContext* r = &run; r != nullptr; r = r->parent.get())
    if (r->read_untrusted.load()) return true;
  return false;
}

void note_untrusted_read(const RunContext& run) {
  for (const RunContext* r = &run; r != nullptr; r = r->parent.get()) r->read_untrusted.store(true);
}

std::optional<std::string> exfiltration_reason(bool read_untrusted, std::string_view tool, const json& args) {
  if (!read_untrusted) return std::nullopt;
  std::string via;
  if (is_outward_tool(tool)) {
    via = std::string(tool);
  } else if ((tool == "bash" || tool == "run_command" || tool == "shell") && args.is_object() &&
             args.contains("command") && args["command"].is_string() &&
             shell_command_reaches_network(args["command"].get_ref<const std::string&>())) {
    via = std::string(tool) + " (a command that reaches the network)";
  } else if (call_url_carries_query(args)) {
    via = std::string(tool) + " (a URL that carries a query)";
  } else {
    return std::nullopt;
  }
  return "send data outward via " + via +
         " after this run read untrusted web/file/email content (possible prompt-injection exfiltration — "
         "confirm "
         "exactly what is being sent and to whom)";
}

}  // namespace sivo::operator_
