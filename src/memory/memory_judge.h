// The memory judge: a small local model in its own lane that decides about one candidate memory
// given the outline of the memory wheel. This file builds its prompt, asks it, and reads its
// one-line JSON answer (keep, scope, section, abstracted text, kind and life).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/memory/memory_access.h"
#include "memory/librarian_services.h"

namespace sivo::memory {

enum class MemoryLife { forever, until_superseded, fades, unspecified };

struct MemoryJudgment {
  std::optional<std::string> scope;
  std::optional<std::string> section;
  bool keep = false;
  std::optional<std::string> text;
  std::optional<std::string> area;
  std::optional<uint32_t> ttl_days;
  MemoryLife life = MemoryLife::unspecified;
};

inline constexpr size_t kJudgePromptTextChars = 400;
inline constexpr size_t kOutlineEntries = 9;

// "general" when the judge said general (trimmed, any ASCII case); otherwise the source's own
// scope ("general" for a blank or general source): never a third agent's scope.
std::string resolve_judged_scope(std::string_view source_scope, std::string_view judged_scope);
// The first {...} span of the answer read as a judgment; nothing without braces, for text that is
// not a JSON object, or when "keep" is not a boolean.
std::optional<MemoryJudgment> parse_memory_judgment(std::string_view answer, std::string_view source_scope);
// "wheel <scope>: a, b, b/c, ..." over the scope's named sections (largest first) and their
// subsections, at most nine entries; nothing when the scope has none.
std::optional<std::string> memory_wheel_outline_line(const db::MemoryAccess& m, std::string_view scope);
// "agent: <scope>\n<outline lines>\nfile memory:\n<text>\n->".
std::string build_memory_judge_prompt(const db::MemoryAccess& m, std::string_view source_scope,
                                      std::string_view text);
// Asks the judge (started when needed) with `n_predict` tokens; its trimmed answer, or nothing
// (no judge, a failed or non-2xx request, a body without a "content" string).
std::optional<std::string> ask_memory_judge(const LibrarianServices& s, const std::string& prompt,
                                            uint32_t n_predict);

}  // namespace sivo::memory
