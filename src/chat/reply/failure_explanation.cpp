// Failure notes of a turn and their explanations.
#include "chat/reply/failure_explanation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr std::array<std::string_view, 14> kOverflowPhrases = {
    "context_length_exceeded", "context length exceeded", "exceeds the available context",
    "exceed context",          "exceeds context",         "maximum context length",
    "context window",          "prompt is too long",      "prompt too long",
    "too many tokens",         "n_tokens exceeds",        "reduce the length",
    "input is too long",       "request too large",
};
constexpr uint64_t kMinTokenFigure = 256;

struct KindWords {
  std::string_view headline;
  std::string_view opening;
  std::string_view closing;
};

KindWords words_of(FailureKind kind) {
  switch (kind) {
    case FailureKind::context_capacity:
      return {"{} could not fit this conversation",
              "The request was turned down for its size, not for anything you wrote.",
              "Starting a new chat clears it, and asking for a shorter answer buys room in this one."};
    case FailureKind::provider_protocol:
      return {"{} answered in a way I could not read",
              "A reply did come back, in a shape this model's API does not allow, so there was nothing in it "
              "to show "
              "you.",
              "Your account and your machine are both fine. Ask again, or pick another model."};
    case FailureKind::backend_unavailable:
      return {"Nothing answered at {}", "The request never reached a model.",
              "Check that the model is running and that you are online, then ask again."};
    case FailureKind::empty_generation:
      return {
          "{} finished without writing an answer", "The call worked. There was simply no answer text in it.",
          "Ask again - this usually clears on the next try. If it keeps happening, a shorter question or a "
          "different model will."};
  }
  return {};
}

std::vector<uint64_t> numbers_in(std::string_view body) {
  std::vector<uint64_t> numbers;
  size_t at = 0;
  while (at < body.size()) {
    if (body[at] < '0' || body[at] > '9') {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
    uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(body.data() + at, body.data() + end, n);
    if (ec == std::errc()) numbers.push_back(n);
    at = end;
  }
  return numbers;
}

}  // namespace

std::string_view failure_code(FailureKind kind) {
  switch (kind) {
    case FailureKind::context_capacity:
      return "CONTEXT_CAPACITY";
    case FailureKind::provider_protocol:
      return "PROVIDER_PROTOCOL";
    case FailureKind::backend_unavailable:
      return "BACKEND_UNAVAILABLE";
    case FailureKind::empty_generation:
      return "EMPTY_GENERATION";
  }
  return {};
}

int failure_rank(FailureKind kind) {
  switch (kind) {
    case FailureKind::context_capacity:
      return 3;
    case FailureKind::provider_protocol:
      return 1;
    case FailureKind::backend_unavailable:
      return 0;
    case FailureKind::empty_generation:
      return 2;
  }
  return 0;
}

void note_failure(FailureNote& note, FailureKind kind, std::string_view label, std::string_view detail) {
  if (note.kind && failure_rank(kind) <= failure_rank(*note.kind)) return;
  note.kind = kind;
  note.label = text::trim(label);
  note.detail = detail;
}

void set_capacity_detail(FailureNote& note, std::string_view detail) {
  if (note.kind == FailureKind::context_capacity) note.detail = detail;
}

bool reads_as_context_overflow(std::string_view body) {
  return text::contains_any(text::ascii_lower(body), kOverflowPhrases);
}

FailureKind classify_failure(uint16_t status, std::string_view body) {
  if (reads_as_context_overflow(body)) return FailureKind::context_capacity;
  if (status == 404 || status == 408 || status >= 500) return FailureKind::backend_unavailable;
  return FailureKind::provider_protocol;
}

std::string failure_detail(uint16_t status, std::string_view body) {
  if (!reads_as_context_overflow(body)) return fmt::format("It answered HTTP {}.", status);
  std::vector<uint64_t> figures = numbers_in(body);
  std::erase_if(figures, [](uint64_t n) { return n < kMinTokenFigure; });
  if (!figures.empty()) {
    const uint64_t request = *std::max_element(figures.begin(), figures.end());
    std::optional<uint64_t> room;
    for (uint64_t n : figures) {
      if (n < request && (!room || n > *room)) room = n;
    }
    if (room)
      return fmt::format("It says the request was about {} tokens against room for {}.", request, *room);
  }
  return fmt::format("It answered HTTP {}, and said the request did not fit.", status);
}

std::optional<std::string> empty_answer_reason(std::string_view answer, std::string_view reasoning) {
  if (!text::is_blank(answer)) return std::nullopt;
  const std::string_view thought = text::trim(reasoning);
  if (thought.empty()) return std::string("It produced no text at all.");
  return fmt::format("It wrote {} characters of its own reasoning and then stopped without an answer.",
                     text::char_count(thought));
}

Explanation explain(FailureKind kind, std::string_view label, std::string_view detail) {
  std::string_view name = text::trim(label);
  if (name.empty()) name = "the model";
  const KindWords words = words_of(kind);
  Explanation e;
  e.code = failure_code(kind);
  e.headline = fmt::format(fmt::runtime(words.headline), name);
  e.text = words.opening;
  if (const std::string_view d = text::trim(detail); !d.empty()) {
    e.text += ' ';
    e.text += d;
  }
  e.text += ' ';
  e.text += words.closing;
  return e;
}

std::optional<Explanation> explain_failure(const FailureNote& note) {
  if (!note.kind) return std::nullopt;
  return explain(*note.kind, note.label, note.detail);
}

nlohmann::ordered_json failure_error_event(const Explanation& explanation) {
  nlohmann::ordered_json event;
  event["type"] = "error";
  event["code"] = explanation.code;
  event["headline"] = explanation.headline;
  event["content"] = explanation.headline + " " + explanation.text;
  return event;
}

}  // namespace sivo::chat
