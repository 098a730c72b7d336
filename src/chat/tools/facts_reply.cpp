#include "chat/tools/facts_reply.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/door/jobs.h"

namespace sivo::chat {

std::string render_markdown_table(const ChatFacts& facts) {
  if (facts.empty()) return {};
  const auto cell = [](std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '|', '/');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
  };
  std::string out = "| | |\n| --- | --- |\n";
  for (const auto& [label, value] : facts) out += "| " + cell(label) + " | " + cell(value) + " |\n";
  return std::string(text::trim_end(out));
}

nlohmann::json say_from_facts_messages(const ChatFacts& facts, std::string_view message,
                                       std::string_view purpose, std::string_view fallback) {
  std::string listed;
  for (const auto& [label, value] : facts) listed += "- " + label + ": " + value + "\n";
  std::string system = fmt::format(
      "Write one or two short, warm sentences to the person, using only the facts listed. Do not add facts, "
      "do not ask questions, do not use a table. What the reply must tell them: {}.",
      purpose);
  if (!fallback.empty()) system += fmt::format(" When in doubt, say: \"{}\".", fallback);
  return nlohmann::json::array(
      {{{"role", "system"}, {"content", system}},
       {{"role", "user"},
        {"content", "Facts:\n" + listed + "\nWhat the person wrote:\n" + std::string(message)}}});
}

boost::asio::awaitable<std::string> say_facts_or_table(const SayFromFacts& say, const ChatFacts& facts,
                                                       std::string message, std::string purpose) {
  if (say && !facts.empty()) {
    boost::asio::awaitable<std::optional<std::string>> asked = say(facts, message, purpose);
    const std::optional<std::string> said = co_await std::move(asked);
    if (said && !text::trim(*said).empty()) {
      // A wording that names a number, a file, a path or a link the facts do not hold says what
      // nobody measured: the facts themselves go out instead.
      const std::optional<std::string> unmeasured = operator_::said_beyond_facts(text::trim(*said), facts);
      if (!unmeasured) co_return std::string(text::trim(*said));
      log::out("[SayFromFacts] refused a composed reply - " + *unmeasured);
    }
  }
  co_return render_markdown_table(facts);
}

}  // namespace sivo::chat
