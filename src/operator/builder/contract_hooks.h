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
#include <utility>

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

// From the start of the line holding `from`: the first window.__sivoActions, the first "{" after
// it and its matching "}" (braces counted, strings and comments not skipped). The span from that
// line's start to the end of the closing brace's line; none when a step finds nothing.
std::optional<std::pair<size_t, size_t>> actions_block_span(std::string_view page, size_t from);
// The hooks read the game's one live `gameState`: the page mentions it, the state hook's text (up
// to the actions hook) mentions it, and the actions block (its braces, else the 1200 bytes after
// the actions hook) mentions it or the positioning and attack actions. Each hook is taken where
// the page assigns it: a button's inline handler that calls the actions earlier is no definition.
bool behavior_contract_wired(std::string_view page);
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
