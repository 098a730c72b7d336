// The ship gate at a completion point: whether a finished deliverable ships "done" or "partial",
// and why. With the kernel's behaviour verification passed it checks the structure (a Node
// backend that boots, the page's own links, an /api route with a server, the behaviour verdict of
// a page that carries a behaviour contract, and a look at a plain page in a browser); without it,
// a game page gets one last play-test and anything else ships partial.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run_gates/page_ship_gate.h"
#include "operator/text/request/read.h"

namespace sivo::operator_::kernel {

struct ShipLookDefect {
  std::string code;
  std::string element;
  std::string detail;
};
// The page-quality probe's look at a page: its defects, or why it could not run.
struct ShipPageLook {
  std::optional<std::string> unavailable;
  std::vector<ShipLookDefect> defects;
};
// The behaviour verifier's verdict: a failure text, or that it could not judge.
struct ShipBehavior {
  std::optional<std::string> failure;
  bool unavailable = false;
};
// The gameplay verifier's play-test: passed only when it saw the game answer to play, and what the
// run recorded of that play-test for the page (its report under "result", or at the top level).
struct ShipPlayTest {
  bool passed = false;
  std::string report;
  std::optional<nlohmann::json> evidence;
};

// What the gate may run. A check whose `has_` answers false is one this node does not have, and
// is passed over; the plain one has none of them.
class ShipGateChecks {
 public:
  virtual ~ShipGateChecks() = default;
  // The backend run check of the page's folder: the failure text of a Node backend there that was
  // booted and did not work; nothing otherwise (the plain one).
  virtual boost::asio::awaitable<std::optional<std::string>> backend_check(std::filesystem::path folder);
  // The behaviour verifier's verdict on a page with a behaviour contract; the plain one is a node
  // without it, which passes the page over.
  virtual boost::asio::awaitable<ShipBehavior> behavior(std::filesystem::path page, bool game);
  // The page-quality probe's look at a plain page. Without it such a page ships partial,
  // unchecked, unless whoever finishes the run after the gate looks at the page itself.
  virtual bool has_look() const { return false; }
  virtual bool page_looked_at_after() const { return false; }
  virtual boost::asio::awaitable<ShipPageLook> look(std::filesystem::path page);
  // The gameplay verifier's last play-test of a game page (the plain one: no verifier here).
  virtual boost::asio::awaitable<ShipPlayTest> play_test(std::filesystem::path page);
  // Notes for the run's finalisation that a check of the kind ("page check", "play-test") ran on
  // the page or could not; the plain one keeps no notes.
  virtual void record_finalize(std::string_view kind, const std::filesystem::path& page, bool ran);
};

// The defect codes of the page-quality probe that keep a plain page from shipping done.
bool is_blocking_page_defect(std::string_view code);

// What the person asked for, as the gate weighs a page: a game (its last play-test), and an
// interaction (a button that counts, a form, a game), for which a control that does nothing is
// the request not done rather than a blemish.
struct ShipGateAsk {
  bool makes_game = false;
  bool interaction = false;
};
// The ask of a request: a game by the run's read; an interaction when the read says the request
// is interactive, it makes a game, or its words name a control or an interaction.
ShipGateAsk ship_gate_ask(std::string_view request, const RequestRead& read);
// A blocking code, or a dead button on a page whose request asks for an interaction.
bool blocks_page_for(std::string_view code, const ShipGateAsk& ask);

// "I opened the page and looked at it: <n> thing(s) on it do not work (...)": the look's defects
// that keep the page from shipping for this ask, the first three named; none when nothing blocks.
std::optional<std::string> blocking_look_reason(const ShipPageLook& look, const ShipGateAsk& ask);

// "I opened the finished page in a browser and looked at it, ..." and the defect list; none
// without defects.
std::optional<std::string> narrate_browser_look(const ShipPageLook& look);

// Recorded play-test evidence that shows the game played: ok and observed_interaction true and no
// errors listed, read under "result" or, without it, at the top level.
bool behavior_probe_passed(const nlohmann::json& evidence);

// A report that names the verifier itself as what failed (it could not start or run).
bool is_verifier_infrastructure_failure(std::string_view report);

// `ask`: what the run's request asks for (see ship_gate_ask).
boost::asio::awaitable<run_gates::ShipGateOutcome> run_ship_gate(ShipGateChecks& checks, ShipGateAsk ask,
                                                             std::optional<std::filesystem::path> artifact,
                                                             bool behavior_verified);

}  // namespace sivo::operator_::kernel
