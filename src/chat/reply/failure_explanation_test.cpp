#include "chat/reply/failure_explanation.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(FailureNote, KeepsTheFirstFailureOfTheHighestRank) {
  FailureNote note;
  EXPECT_EQ(explain_failure(note), std::nullopt);
  note_failure(note, FailureKind::backend_unavailable, " a/b ", "d1");
  note_failure(note, FailureKind::empty_generation, "c/d", "d2");
  note_failure(note, FailureKind::provider_protocol, "e/f", "d3");
  EXPECT_EQ(note.kind, FailureKind::empty_generation);
  EXPECT_EQ(note.label, "c/d");

  FailureNote capacity;
  note_failure(capacity, FailureKind::context_capacity, "first/m", "one");
  note_failure(capacity, FailureKind::context_capacity, "second/m", "two");
  EXPECT_EQ(capacity.label, "first/m");
  EXPECT_EQ(capacity.detail, "one");
  set_capacity_detail(capacity, "one more");
  EXPECT_EQ(capacity.detail, "one more");

  set_capacity_detail(note, "ignored");
  EXPECT_EQ(note.detail, "d2");
}

TEST(ClassifyFailure, StatusAndBody) {
  const struct {
    uint16_t status;
    const char* body;
    FailureKind kind;
    const char* detail;
  } cases[] = {
      {400, "This model's maximum context length is 8192 tokens, but 9000 tokens were requested",
       FailureKind::context_capacity, "It says the request was about 9000 tokens against room for 8192."},
      {413, "Request too large", FailureKind::context_capacity,
       "It answered HTTP 413, and said the request did not fit."},
      {400, "prompt too long: 300 and 12 and 99999999999999999999999", FailureKind::context_capacity,
       "It answered HTTP 400, and said the request did not fit."},
      {500, "n_tokens exceeds 4096 (got 5000, 4096 allowed, 3000)", FailureKind::context_capacity,
       "It says the request was about 5000 tokens against room for 4096."},
      {401, "invalid api key", FailureKind::provider_protocol, "It answered HTTP 401."},
      {503, "overloaded", FailureKind::backend_unavailable, "It answered HTTP 503."},
      {404, "", FailureKind::backend_unavailable, "It answered HTTP 404."},
      {408, "", FailureKind::backend_unavailable, "It answered HTTP 408."},
      {599, "", FailureKind::backend_unavailable, "It answered HTTP 599."},
      {429, "rate limited", FailureKind::provider_protocol, "It answered HTTP 429."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_failure(c.status, c.body), c.kind) << c.body;
    EXPECT_EQ(failure_detail(c.status, c.body), c.detail) << c.body;
  }
}

TEST(EmptyAnswerReason, CountsReasoningCharacters) {
  EXPECT_EQ(empty_answer_reason(" hi ", ""), std::nullopt);
  EXPECT_EQ(empty_answer_reason(" \n", "  "), "It produced no text at all.");
  EXPECT_EQ(empty_answer_reason("", " \xC3\xA9t\xC3\xA9 "),
            "It wrote 3 characters of its own reasoning and then stopped without an answer.");
}

TEST(Explain, HeadlineTextAndEvent) {
  const Explanation capacity = explain(FailureKind::context_capacity, "  ", "");
  EXPECT_EQ(capacity.code, "CONTEXT_CAPACITY");
  EXPECT_EQ(capacity.headline, "the model could not fit this conversation");
  EXPECT_EQ(capacity.text,
            "The request was turned down for its size, not for anything you wrote. Starting a new chat "
            "clears it, and "
            "asking for a shorter answer buys room in this one.");

  const struct {
    FailureKind kind;
    const char* code;
    const char* headline;
  } heads[] = {
      {FailureKind::provider_protocol, "PROVIDER_PROTOCOL", "openai/gpt answered in a way I could not read"},
      {FailureKind::backend_unavailable, "BACKEND_UNAVAILABLE", "Nothing answered at openai/gpt"},
      {FailureKind::empty_generation, "EMPTY_GENERATION", "openai/gpt finished without writing an answer"},
  };
  for (const auto& h : heads) {
    const Explanation e = explain(h.kind, " openai/gpt ", " It answered HTTP 401. ");
    EXPECT_EQ(e.code, h.code);
    EXPECT_EQ(e.headline, h.headline);
    EXPECT_NE(e.text.find(". It answered HTTP 401. "), std::string::npos) << e.text;
  }

  FailureNote note;
  note_failure(note, FailureKind::backend_unavailable, "ollama/llama3", kNothingCameBackDetail);
  const auto explained = explain_failure(note);
  ASSERT_TRUE(explained);
  EXPECT_EQ(
      failure_error_event(*explained).dump(),
      R"({"type":"error","code":"BACKEND_UNAVAILABLE","headline":"Nothing answered at ollama/llama3",)"
      R"("content":"Nothing answered at ollama/llama3 The request never reached a model. Nothing came back from )"
      R"(it at all. Check that the model is running and that you are online, then ask again."})");
}

}  // namespace
}  // namespace sivo::chat
