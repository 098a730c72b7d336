#include "background/commitment_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "background/testing/node_on_file.h"
#include "db/statement.h"
#include "server/task_runner.h"

namespace sivo::background {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A node state over a fresh file with two accounts and a conversation of each, and passes of the
// reader run on its task runner with scripted replies (none: no lane answered).
struct ReaderFixture : testing::NodeOnFile {
  void SetUp() override {
    NodeOnFile::SetUp();
    if (HasFatalFailure()) return;
    sql("INSERT OR IGNORE INTO users (id, username) VALUES (1, 'owner'), (7, 'guest');"
        "INSERT INTO conversations (id, user_id, title, created_at, updated_at) VALUES (10, 1, 'a', "
        "datetime('now'), "
        "datetime('now')), (20, 7, 'b', datetime('now'), datetime('now'));");
  }
  std::string one(const std::string& text) {
    auto writer = db->lock_database_connection();
    auto st = db::Statement::prepare(writer.get(), text);
    if (!st) return "<error>";
    auto row = st->step();
    return row && *row ? st->column_text(0) : "<none>";
  }
  // A queued assistant message of the conversation.
  void queue(int64_t id, int64_t conversation, const std::string& content) {
    sql("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES (" +
        std::to_string(id) + ", " + std::to_string(conversation) + ", 'assistant', '" + content +
        "', datetime('now'));"
        "INSERT OR IGNORE INTO commitment_reads (message_id, conversation_id) VALUES (" +
        std::to_string(id) + ", " + std::to_string(conversation) + ");");
  }
  ReadCounts pass(std::deque<std::optional<std::string>> replies) {
    auto script = std::make_shared<std::deque<std::optional<std::string>>>(std::move(replies));
    auto asked = std::make_shared<std::vector<json>>();
    const ContinuityRead read = [script, asked](json messages,
                                                json) -> boost::asio::awaitable<std::optional<std::string>> {
      asked->push_back(messages);
      if (script->empty()) co_return std::nullopt;
      auto reply = script->front();
      script->pop_front();
      co_return reply;
    };
    auto result = std::make_shared<ReadCounts>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const std::string name = "reader_pass_" + std::to_string(++passes);
    EXPECT_TRUE(state->tasks->start(
        *runtime, SystemClock::instance(), state,
        server::BackgroundTask{
            name, 1, server::TaskStage::after_listening,
            [this, read, result, finished](std::shared_ptr<server::AppState> held,
                                           server::TaskScope&) -> boost::asio::awaitable<void> {
              auto reading = read_queued_messages(db, held, read);
              *result = co_await std::move(reading);
              *finished = true;
            }}));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!*finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(*finished);
    last_asked = *asked;
    return *result;
  }

  std::vector<json> last_asked;
  int passes = 0;
};

std::string reply(bool promised, const std::string& what, const std::string& when, bool unfinished,
                  const std::string& goal) {
  return json{{"promised", promised},     {"what", what}, {"when", when},
              {"unfinished", unfinished}, {"goal", goal}, {"last_step", "a"},
              {"remaining", "the rest"}}
      .dump();
}

TEST_F(ReaderFixture, ALaneThatDoesNotAnswerLeavesTheQueueAsItWas) {
  queue(1, 10, "I will send the report tomorrow.");
  queue(2, 10, "Here it is.");
  const ReadCounts counts = pass({std::nullopt});
  EXPECT_EQ(counts.handled, 0u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM commitment_reads"), "2");
  EXPECT_EQ(last_asked.size(), 1u) << "the pass stops at the first read nobody answered";
}

TEST_F(ReaderFixture, PromisesAndWorkNotesAreRecordedUnderTheConversationsAccount) {
  queue(1, 10, "I will send the report tomorrow.");
  queue(2, 20, "Started the slides; I will finish them later.");
  queue(3, 20, "   ");
  queue(4, 10, "All done.");
  // The first three are read in this pass (the blank one without a model call).
  ReadCounts counts = pass({"Sure: " + reply(true, " Send the report ", "tomorrow", false, "") + " thanks",
                            reply(true, "finish the slides", "", true, "slides for Friday")});
  EXPECT_EQ(counts.promises, 2u);
  EXPECT_EQ(counts.notes, 1u);
  EXPECT_EQ(counts.handled, 3u);
  ASSERT_EQ(last_asked.size(), 2u);
  EXPECT_EQ(last_asked[0][1]["content"], "The assistant wrote:\nI will send the report tomorrow.");
  EXPECT_EQ(one("SELECT user_id || ':' || promise || ':' || due FROM commitments WHERE conversation_id = 10"),
            "1:Send the report:tomorrow");
  EXPECT_EQ(one("SELECT user_id FROM commitments WHERE conversation_id = 20"), "7");
  EXPECT_EQ(one("SELECT user_id || ':' || goal || ':' || state FROM conversation_worklog"),
            "7:slides for Friday:unfinished");
  EXPECT_EQ(one("SELECT group_concat(message_id) FROM commitment_reads"), "4");

  // Unusable replies and a promise given as the text "true" record nothing, but are handled.
  queue(5, 20, "Done with the slides.");
  counts = pass({"no json here", json{{"promised", "true"}, {"what", "x"}, {"unfinished", false}}.dump()});
  EXPECT_EQ(counts.promises, 0u);
  EXPECT_EQ(counts.handled, 2u);
  EXPECT_EQ(one("SELECT state FROM conversation_worklog"), "done")
      << "no unfinished work settles the newest note";
  EXPECT_EQ(one("SELECT COUNT(*) FROM commitment_reads"), "0");

  // The same promise again, in other letters: one row, moved to the later due time.
  queue(6, 10, "Again: I will send the report.");
  counts = pass({reply(true, "SEND THE REPORT", "at noon", false, "")});
  EXPECT_EQ(one("SELECT COUNT(*) || ':' || MAX(due) FROM commitments WHERE user_id = 1"), "1:at noon");
}

TEST_F(ReaderFixture, AReadOfADeletedMessageIsDroppedWithoutAModelCall) {
  queue(1, 10, "I will do it later.");
  sql("DELETE FROM messages WHERE id = 1");
  const ReadCounts counts = pass({reply(true, "do it", "", false, "")});
  EXPECT_TRUE(last_asked.empty());
  EXPECT_EQ(counts.handled, 0u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM commitment_reads"), "0");
}

}  // namespace
}  // namespace sivo::background
