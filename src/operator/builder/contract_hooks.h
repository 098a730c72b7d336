// The behaviour contract of a finished step-by-step page: a game or an interactive app whose page
// lacks window.__sivoState and window.__sivoActions gets them from the model as one block
// inserted in front of its last </script>; a game whose hooks do not read its live `gameState`
// gets its hook region rewritten. Either is kept only when the page still renders clean.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator/builder/web_repair.h"

namespace sivo::operator_::builder {

struct ContractHooksJob {
  std::string model;
  std::string task;
  std::filesystem::path path;
  std::string content;  // the page as it now stands on disk
  bool is_game = false;
  bool needs_contract = false;  // an interactive app: the contract is wanted though it is no game
  bool expect_canvas = false;
};

// The hooks read the game's one live `gameState`: the state hook mentions it, and the actions
// after it mention it or the positioning and attack actions.
bool hooks_wired_to_game_state(std::string_view page);
// The sentence that tells the model which actions the contract must expose: a fight's attack and
// positions, an app's own record actions, or the page's own actions.
std::string self_test_hooks_instruction(std::string_view task, bool is_game);

// The page with the inserted or rewired hooks (already written to `path`), or none: the page
// needs none, keeps hooks that are fine as they are, has no </script>, or the model's answer did
// not parse, apply, carry both hooks (a game's reading `gameState`) or render clean (the page is
// then written back as it was).
boost::asio::awaitable<std::optional<std::string>> repair_behavior_contract_hooks(WebRepairPorts& ports,
                                                                                  ContractHooksJob job);

}  // namespace sivo::operator_::builder
