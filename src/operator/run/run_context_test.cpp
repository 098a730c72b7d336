#include "operator/run/run_context.h"

#include <gtest/gtest.h>

#include <thread>

namespace sivo::operator_ {
namespace {

TEST(RunContextTest, ChildTakesAccountAndDepthWithItsOwnRunId) {
  auto root = make_run_context(7, "build a page");
  root->session_key = "s1";
  root->project_folder = "/tmp/proj";
  auto child = child_context(root);
  auto grandchild = child_context(child, "run_named");
  EXPECT_NE(child->run_id, root->run_id);
  EXPECT_EQ(grandchild->run_id, "run_named");
  EXPECT_EQ(child->account_id, 7);
  EXPECT_EQ(grandchild->account_id, 7);
  EXPECT_EQ(child->depth, 1u);
  EXPECT_EQ(grandchild->depth, 2u);
  EXPECT_EQ(grandchild->session_key, "s1");
  EXPECT_EQ(grandchild->project_folder, "/tmp/proj");
  EXPECT_EQ(grandchild->parent.get(), child.get());
}

// The person's words are cut from the request once, where the run starts: the heading and the
// chat's recent-context and path-hint blocks are gone, and a nested run reads the same words.
TEST(RunContextTest, ThePersonsWordsAreCutOnceAndNestedRunsKeepThem) {
  auto root = make_run_context(
      1, "Earlier talk\n## Operator request\n  fix the page  \n\n[Recent chat context]\nmake /tmp/old.html"
         "\n\n[Recent path hints]\n/tmp/x");
  EXPECT_EQ(root->bare_request, "fix the page");
  EXPECT_EQ(root->request.find("[Recent chat context]") != std::string::npos, true);
  auto child = child_context(root);
  EXPECT_EQ(child->bare_request, "fix the page");
  EXPECT_EQ(make_run_context(1, "  no heading  ")->bare_request, "no heading");
}

// The client's GPU choice becomes the run's preference by the words the model-call layer reads
// as "no pin"; the preference follows the run into its tool calls.
TEST(RunContextTest, AGpuChoiceIsThePreferenceOfTheRunAndItsCalls) {
  struct Case {
    std::optional<std::string> chosen;
    std::optional<std::string> preference;
  } const cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"auto", std::nullopt},
      {"all", std::nullopt},
      {" gpu1 ", "gpu1"},
      {"cpu", "cpu"},
      {"AUTO", "AUTO"},
      {"All", "All"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("<none>"));
    EXPECT_EQ(operator_gpu_preference(c.chosen), c.preference);
  }
  auto root = make_run_context(1, "build a page");
  root->gpu_preference = "gpu2";
  EXPECT_EQ(child_context(child_context(root))->gpu_preference, "gpu2");
  EXPECT_EQ(child_context(make_run_context(1, "x"))->gpu_preference, std::nullopt);
}

// Only a positive whole number names the run's tab; the chat's default word and anything signed,
// zero or past 64 bits name none.
TEST(RunContextTest, AChatTabIdIsTheRunsTabNumberOnlyWhenItIsAPositiveWholeNumber) {
  struct Case {
    std::optional<std::string> tab;
    std::optional<uint64_t> number;
  } const cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"op-tab-default", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"+3", std::nullopt},
      {"3x", std::nullopt},
      {" 7 ", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab.value_or("<none>"));
    EXPECT_EQ(operator_tab_number(c.tab), c.number);
  }
}

TEST(RunContextTest, AToolCallsCommandsAreTheRunsOwnButItsLessonsAreNot) {
  auto root = make_run_context(1, "write a program");
  auto call = child_context(root);
  call->verified_commands->record("pytest -q");
  root->recipe_hints->remember({"make check"});
  call->injected_lessons.add("sl_1");
  EXPECT_EQ(root->verified_commands->snapshot(), std::vector<std::string>{"pytest -q"});
  EXPECT_EQ(call->recipe_hints->snapshot(), std::vector<std::string>{"make check"});
  EXPECT_EQ(root->injected_lessons.size(), 0u) << "a nested run credits its own lessons";
}

// A tool call's scope records the address on the run the entry started; a nested run started by
// the entry keeps its own list. Only web addresses of bounded length count, each once, the last 8.
TEST(RunContextTest, VisitedAddressesAreTheEntryRunsOwnBoundedAndUnique) {
  auto root = make_run_context(1, "look at the page");
  root->started_by_entry = true;
  auto call = child_context(root);
  remember_visited_url(call.get(), "  http://127.0.0.1:8080/a  ");
  remember_visited_url(call.get(), "file:///etc/passwd");
  remember_visited_url(call.get(), "ftp://host/x");
  remember_visited_url(call.get(), "http://h/" + std::string(600, 'x'));
  remember_visited_url(root.get(), "http://127.0.0.1:8080/a");
  remember_visited_url(nullptr, "http://nowhere/");
  EXPECT_EQ(root->visited_addresses.snapshot(), std::vector<std::string>{"http://127.0.0.1:8080/a"});
  EXPECT_TRUE(call->visited_addresses.snapshot().empty());

  auto nested = child_context(root);
  nested->started_by_entry = true;
  remember_visited_url(child_context(nested).get(), "https://example.test/n");
  EXPECT_EQ(nested->visited_addresses.take(), std::vector<std::string>{"https://example.test/n"});
  EXPECT_EQ(root->visited_addresses.snapshot().size(), 1u);

  for (int i = 0; i < 10; ++i) remember_visited_url(root.get(), "https://site.test/" + std::to_string(i));
  const std::vector<std::string> kept = root->visited_addresses.take();
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.front(), "https://site.test/2");
  EXPECT_EQ(kept.back(), "https://site.test/9");
  EXPECT_TRUE(root->visited_addresses.take().empty());
}

TEST(RunContextTest, CancelGoesDownToChildrenNeverUp) {
  auto root = make_run_context(1, "r");
  auto child = child_context(root);
  auto grandchild = child_context(child);
  auto sibling = child_context(root);

  request_run_stop(child.get());
  EXPECT_TRUE(run_interrupt_requested(child.get()));
  EXPECT_TRUE(run_interrupt_requested(grandchild.get()));
  EXPECT_TRUE(grandchild->cancel_token()->is_cancelled()) << "lane requests watch the token itself";
  EXPECT_FALSE(run_interrupt_requested(root.get()));
  EXPECT_FALSE(run_interrupt_requested(sibling.get()));

  root->cancel();
  EXPECT_TRUE(sibling->cancel_token()->is_cancelled());
  auto late = child_context(root);
  EXPECT_TRUE(late->cancel_token()->is_cancelled()) << "a child of a cancelled run starts cancelled";
}

// A total limit set on a run bounds every model turn of the runs below it; the earliest limit set
// stays, and a turn's own earlier limit still wins.
TEST(RunContextTest, ATotalLimitBoundsTheTurnsOfTheRunAndEveryRunBelowIt) {
  using std::chrono::seconds;
  const std::chrono::steady_clock::time_point t0{seconds(1000)};
  auto parent = make_run_context(1, "make two files");
  auto child = child_context(parent);
  auto grandchild = child_context(child);
  EXPECT_FALSE(model_turn_due(grandchild.get()));
  EXPECT_FALSE(run_total_due(grandchild.get()));
  set_run_total_due(*parent, t0 + seconds(270));
  set_run_total_due(*parent, t0 + seconds(400));  // a later limit does not move it on
  EXPECT_EQ(run_total_due(parent.get()), t0 + seconds(270));
  EXPECT_EQ(model_turn_due(grandchild.get()), t0 + seconds(270));
  set_run_total_due(*child, t0 + seconds(200));
  EXPECT_EQ(model_turn_due(grandchild.get()), t0 + seconds(200));
  EXPECT_EQ(run_total_due(parent.get()), t0 + seconds(270)) << "a child's limit never reaches its parent";
  {
    const ModelTurnDeadline turn(*grandchild, t0 + seconds(45));
    EXPECT_EQ(model_turn_due(grandchild.get()), t0 + seconds(45));
  }
  EXPECT_EQ(model_turn_due(grandchild.get()), t0 + seconds(200));
}

TEST(RunContextTest, OutsideARunReadsTheNeutralValues) {
  EXPECT_FALSE(run_interrupt_requested(nullptr));
  request_run_stop(nullptr);  // nothing to raise
  const RequestRead read = current_request_read(nullptr);
  EXPECT_EQ(read.makes, "");
  EXPECT_EQ(read.interactive, Tristate::unknown);
  EXPECT_FALSE(not_run_if_cancelled(nullptr, "read_file").has_value());
  emit_operator_event(static_cast<const RunContext*>(nullptr), {{"type", "x"}});  // dropped
}

TEST(RunContextTest, NotRunTextNamesTheTool) {
  auto run = make_run_context(1, "r");
  EXPECT_FALSE(not_run_if_cancelled(run.get(), "write_file"));
  run->cancel();
  EXPECT_EQ(not_run_if_cancelled(run.get(), "write_file").value_or(""),
            "[write_file] NOT RUN: this run was cancelled before the tool was dispatched.");
}

TEST(RunContextTest, RequestReadIsUnknownUntilFilledAndChildrenCopyIt) {
  auto run = make_run_context(1, "r");
  EXPECT_EQ(current_request_read(run.get()).real_time_3d, Tristate::unknown);
  run->set_request_read({"game", Tristate::yes, Tristate::no});
  auto child = child_context(run);
  EXPECT_EQ(current_request_read(child.get()).makes, "game");
  EXPECT_EQ(current_request_read(child.get()).interactive, Tristate::yes);
}

TEST(RunContextTest, EventSenderDropsRepeatedThinkingAndOffersNoticeWhenFull) {
  RunEventSender sender(3);
  emit_operator_event(&sender, {{"type", "op_thinking"}, {"label", "Reading files"}});
  emit_operator_event(&sender, {{"type", "op_thinking"}, {"label", "  Reading files "}});
  EXPECT_EQ(sender.size(), 1u) << "the same trimmed label is dropped";
  emit_operator_event(&sender, {{"type", "tool_result"}, {"tool", "a"}});
  emit_operator_event(&sender, {{"type", "tool_result"}, {"tool", "b"}});
  emit_operator_event(&sender, {{"type", "tool_result"}, {"tool", "c"}});  // full: dropped
  const auto events = sender.drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["tool"], "b");
  EXPECT_EQ(sender.size(), 0u);

  RunEventSender roomy(RunEventSender::kCapacity);
  for (int i = 0; i < 200; ++i) roomy.emit({{"type", "tool_result"}, {"n", i}});
  EXPECT_EQ(roomy.size(), RunEventSender::kCapacity) << "never more than the capacity, never blocks";
}

TEST(RunContextTest, RegistriesTakeConcurrentWriters) {
  auto run = make_run_context(1, "r");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&run, t] {
      for (int i = 0; i < 100; ++i) {
        run->written_files.add("f" + std::to_string(t));
        run->repeat_counts.bump("read_file");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(run->written_files.size(), 400u);
  EXPECT_EQ(run->repeat_counts.count("read_file"), 400u);
  EXPECT_EQ(run->repeat_counts.count("other"), 0u);
}


// A run's events never wait: a repeated status label is dropped, an event that finds the channel
// full is dropped (the compact notice tried in its place finds no room either), and a closed
// channel takes nothing; a closing event is kept even when the channel is full.
TEST(RunEventSenderTest, RepeatsAndEventsPastAFullChannelAreDropped) {
  RunEventSender sender(3);
  sender.emit({{"type", "op_thinking"}, {"label", "Reading files"}});
  sender.emit({{"type", "op_thinking"}, {"label", " Reading files "}});
  sender.emit({{"type", "op_step_progress"}, {"step", 1}});
  sender.emit({{"type", "op_step_progress"}, {"step", 2}});
  sender.emit({{"type", "op_step_progress"}, {"step", 3}});
  const std::vector<nlohmann::json> events = sender.drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["label"], "Reading files");
  EXPECT_EQ(events[1]["step"], 1);
  EXPECT_EQ(events[2]["step"], 2);
  sender.emit({{"type", "op_thinking"}, {"label", "Reading files"}});
  EXPECT_EQ(sender.size(), 0u) << "the label repeats the last one sent";
  for (int i = 0; i < 3; ++i) sender.emit({{"type", "op_step_progress"}, {"step", i}});
  sender.emit_terminal({{"type", "op_panel_done"}});
  sender.close();
  sender.emit({{"type", "op_thinking"}, {"label", "after"}});
  sender.emit_terminal({{"type", "op_error"}});
  const std::vector<nlohmann::json> rest = sender.drain();
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[3]["type"], "op_panel_done");
}

}  // namespace
}  // namespace sivo::operator_
