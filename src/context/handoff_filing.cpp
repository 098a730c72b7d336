// The filed-section cache and the background filing run.
#include "context/handoff_filing.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "context/text_clip.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::context {
namespace {

using nlohmann::json;

constexpr size_t kMaxLinesSent = 40;
constexpr size_t kClipChars = 220;
constexpr uint32_t kReplyTokens = 512;
constexpr std::chrono::seconds kReadLimit{12};

uint64_t line_key(std::string_view line) { return hash::fnv1a64(text::trim(line)); }

std::optional<HandoffSection> section_of_word(std::string_view word) {
  const std::string w = text::ascii_lower(text::trim(word));
  if (w == "goal") return HandoffSection::goal;
  if (w == "constraint") return HandoffSection::constraint;
  if (w == "decision") return HandoffSection::decision;
  if (w == "handle") return HandoffSection::handle;
  if (w == "attempt") return HandoffSection::attempt;
  if (w == "next") return HandoffSection::next;
  return std::nullopt;
}

// Stores what the reply files; the number of lines filed, or nothing when the reply holds no
// readable JSON object.
std::optional<size_t> apply_reply(HandoffSectionCache& sections, const std::string& reply,
                                  const std::vector<std::string>& lines) {
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto parsed = parse_json(std::string_view(reply).substr(open, close - open + 1));
  if (!parsed) return std::nullopt;
  size_t filed = 0;
  const json& doc = *parsed;
  if (!doc.is_object()) return filed;
  const auto items = doc.find("lines");
  if (items == doc.end() || !items->is_array()) return filed;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto i = item.find("i");
    const auto s = item.find("section");
    if (i == item.end() || s == item.end() || !s->is_string()) continue;
    uint64_t index;
    if (i->is_number_unsigned()) {
      index = i->get<uint64_t>();
    } else if (i->is_number_integer() && i->get<int64_t>() >= 0) {
      index = static_cast<uint64_t>(i->get<int64_t>());
    } else {
      continue;
    }
    const auto section = section_of_word(s->get_ref<const std::string&>());
    if (!section || index >= lines.size()) continue;
    sections.store(lines[index], *section);
    ++filed;
  }
  return filed;
}

}  // namespace

uint8_t HandoffSectionCache::lookup(std::string_view line) const {
  const uint64_t key = line_key(line);
  std::lock_guard lock(mutex_);
  const auto it = map_.find(key);
  return it == map_.end() ? kHandoffNotFiled : it->second;
}

void HandoffSectionCache::store(std::string_view line, HandoffSection section) {
  const uint64_t key = line_key(line);
  std::lock_guard lock(mutex_);
  if (map_.size() > kMaxEntries - 1) map_.clear();
  map_[key] = static_cast<uint8_t>(section);
}

size_t HandoffSectionCache::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

void HandoffSectionCache::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

std::string handoff_filing_instruction() {
  return "You are filing lines from a work conversation into a handoff, so the work can be picked up later "
         "by someone "
         "who was not there. The lines are in whatever language the conversation used. File each one by what "
         "it "
         "DOES, not by which words it contains.\n"
         "goal - what the work is for, what the person wants to end up with.\n"
         "constraint - a rule, requirement, preference or prohibition the person laid down.\n"
         "decision - something chosen, settled or already changed, so it is not decided again.\n"
         "handle - the concrete name of a thing: a file, address, port, identifier or command.\n"
         "attempt - something that was tried and what came of it, especially something that failed.\n"
         "next - what happens next, what is in progress, or what is still blocked.\n"
         "none - none of these.\n"
         "Reply with ONLY compact JSON: {\"lines\":[{\"i\":0,\"section\":\"goal\"}]}. Refer to each line by "
         "the "
         "number it is labelled with. Never rewrite a line.";
}

json handoff_filing_schema() {
  json item = {{"type", "object"},
               {"additionalProperties", false},
               {"required", {"i", "section"}},
               {"properties",
                {{"i", {{"type", "integer"}}},
                 {"section",
                  {{"type", "string"},
                   {"enum", {"goal", "constraint", "decision", "handle", "attempt", "next", "none"}}}}}}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"lines"}},
          {"properties", {{"lines", {{"type", "array"}, {"items", std::move(item)}}}}}};
}

void file_handoff_sections(HandoffFiling& filing, const std::vector<std::string>& lines,
                           const SemanticRead& read) {
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.store(false); }
  } clear_flag{filing.in_flight};
  if (lines.empty() || !read) return;
  const size_t sent = std::min(lines.size(), kMaxLinesSent);
  std::string numbered;
  for (size_t i = 0; i < sent; ++i) {
    if (i > 0) numbered += '\n';
    numbered += fmt::format("{}: {}", i, clip_text(lines[i], kClipChars));
  }
  const MessageList messages = {json{{"role", "system"}, {"content", handoff_filing_instruction()}},
                                json{{"role", "user"}, {"content", numbered}}};
  const SemanticReadReply reply = read(messages, handoff_filing_schema(), kReplyTokens, kReadLimit);
  if (std::holds_alternative<SemanticReadTimedOut>(reply)) {
    log::out("[Handoff] section filing timed out - keeping the structural handoff");
    return;
  }
  if (const auto* failed = std::get_if<SemanticReadFailed>(&reply)) {
    log::out(
        fmt::format("[Handoff] section filing failed ({}) - keeping the structural handoff", failed->error));
    return;
  }
  // The bound for indices is every line given (the reply may file one beyond those sent).
  if (const auto filed = apply_reply(filing.sections, std::get<std::string>(reply), lines)) {
    log::out(fmt::format("[Handoff] filed {}/{} lines on the shaped lane", *filed, sent));
  }
}

void HandoffFiling::set_starter(HandoffFilingStarter starter) {
  std::lock_guard lock(starter_mutex_);
  starter_ = std::move(starter);
}

bool HandoffFiling::maybe_start(std::vector<std::string> lines) {
  if (lines.empty()) return false;
  HandoffFilingStarter starter;
  {
    std::lock_guard lock(starter_mutex_);
    starter = starter_;
  }
  if (!starter) return false;
  bool expected = false;
  if (!in_flight.compare_exchange_strong(expected, true)) return false;
  starter(std::move(lines));
  return true;
}

}  // namespace sivo::context
