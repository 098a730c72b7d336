// What the socket turn learns once its reply is saved: a correction the person made becomes a
// memory that outranks the facts it contradicts, an agent the answer promised is created when the
// person asked for one, and the to-do lines of the answer become stored to-dos. The agents and
// to-dos are settings rows of the account the turn runs for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/turn/local_lane_stream.h"
#include "chat/turn/off_io.h"

namespace sivo::chat {

inline constexpr size_t kMaxTodosPerTurn = 10;

// An agent an answer promised ("I'll create a research assistant.").
struct AgentPromise {
  std::string description;
  std::string name;  // every word's first letter in upper case
  std::string id;    // the name lower-cased, blanks as "-"
  std::string role;
  std::string icon;
};
std::optional<AgentPromise> agent_promise(std::string_view final_answer);
// Whether the person's message asks for an agent to be made; an answer alone never makes one.
bool person_asks_for_agent(std::string_view user_text);
// The stored record of a new agent, members in the agent record's order.
nlohmann::ordered_json new_agent_record(const AgentPromise& promise, int64_t unix_seconds);

// The to-do items of an answer ("TODO:", "- [ ] ", "* [ ] " lines of 6 to 199 bytes), lines inside
// code fences skipped, a repeat of the item before dropped, at most ten.
std::vector<std::string> todo_items(std::string_view final_answer);

// "USER CORRECTION - ..." memory text for the person's message, its white space collapsed and
// cut to 200 characters followed by "...".
std::string correction_memory_text(std::string_view user_text);

// Where the turn's learning is kept: the account's memory and settings rows.
class TurnLearningStore {
 public:
  virtual ~TurnLearningStore() = default;
  // Stores the correction memory and lowers what it contradicts; how many facts were lowered.
  // Blocking.
  virtual size_t store_correction(const std::string& memory_text, const std::string& user_text) = 0;
  // A settings row of the turn's account and its write. Blocking.
  virtual std::optional<std::string> read_setting(const std::string& key) = 0;
  virtual bool write_setting(const std::string& key, const std::string& value) = 0;
  virtual int64_t unix_seconds() = 0;
  // Held while the account's to-do list is read, changed and written back: the lock the to-do
  // routes hold for the same row, so a turn's additions and a route's change never write over
  // each other. None by default.
  virtual std::unique_lock<std::mutex> hold_todo_list() { return {}; }
  // The agents list (JSON text) of an account that stores none, so that an agent made here joins
  // the built-in ones instead of standing alone in the list.
  virtual std::string built_in_agents() { return "[]"; }
};

struct PostTurnLearningServices {
  std::shared_ptr<TurnLearningStore> store;  // none: nothing is learned
  // Where its blocking steps run: the node's blocking pool; none: inline.
  BlockingSteps off_io;
};

struct PostTurnInputs {
  std::string user_text;
  std::string final_answer;
  bool corrects_earlier_statement = false;  // the pre-think read of the message said so
};

// Runs the learning steps and sends "agent_created" and "todos_created" as they happen.
boost::asio::awaitable<void> learn_after_turn(const PostTurnInputs& in,
                                              const PostTurnLearningServices& services,
                                              const TurnEventSend& send);

}  // namespace sivo::chat
