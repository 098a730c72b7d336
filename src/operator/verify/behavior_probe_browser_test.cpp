// The behaviour probe on small real pages in the machine's Chromium: a working to-do list and a
// ticking clock pass; an Add that only clears its field, a clock that never moves, a total showing
// NaN and a button whose handler throws each fail with their finding.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <vector>

#include "core/testing/temp_dir.h"
#include "operator/verify/behavior_probe.h"
#include "operator/verify/browser_test_config.h"

namespace sivo::operator_::verify {
namespace {

constexpr const char* kTodo = R"(<!doctype html><html><body><h1>To do</h1>
<input id="item" type="text"><button id="add" type="button">Add</button><ul id="list"></ul>
<script>
document.getElementById('add').onclick = () => {
  const v = document.getElementById('item').value.trim(); if (!v) return;
  const li = document.createElement('li'); li.textContent = v; document.getElementById('list').appendChild(li);
  document.getElementById('item').value = '';
};
</script></body></html>)";

constexpr const char* kClearsOnly = R"(<!doctype html><html><body><h1>To do</h1>
<input id="item" type="text"><button id="add" type="button">Add</button><ul id="list"></ul>
<script>document.getElementById('add').onclick = () => { document.getElementById('item').value = ''; };</script>
</body></html>)";

constexpr const char* kTicking = R"(<!doctype html><html><body><h1>Clock</h1><p id="t">--:--</p>
<script>
const show = () => { const d = new Date(); document.getElementById('t').textContent =
  String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0'); };
show(); setInterval(show, 1000);
</script></body></html>)";

constexpr const char* kFrozen = R"(<!doctype html><html><body><h1>Clock</h1><p id="t"></p>
<script>const d = new Date(); document.getElementById('t').textContent = '10:30';</script></body></html>)";

constexpr const char* kNan = R"(<!doctype html><html><body><h1>Bill</h1><p>Total: <span>NaN</span></p>
</body></html>)";

constexpr const char* kThrows = R"(<!doctype html><html><body><h1>Counter</h1>
<button id="go" type="button">Count</button>
<script>document.getElementById('go').onclick = () => { missingCounter.increment(); };</script>
</body></html>)";

// A stopwatch that stands at zero until its start control is pressed; `control` is that control.
std::string paused_stopwatch(std::string_view control) {
  return std::string(R"(<!doctype html><html><body><h1>Stopwatch</h1><p id="t">00:00</p>)") +
         std::string(control) + R"(
<script>
let t0 = null;
const show = () => { const s = t0 === null ? 0 : Math.floor((Date.now() - t0) / 1000);
  document.getElementById('t').textContent =
    String(Math.floor(s / 60)).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0'); };
document.getElementById('s').onclick = (e) => { e.preventDefault(); if (t0 === null) t0 = Date.now(); };
show(); setInterval(show, 1000);
</script></body></html>)";
}

TEST(BehaviorProbe, WorkingPagesPassAndEachBrokenBehaviorIsNamed) {
  sivo::testing::TempDir data;
  BrowserProbes probes(browser_test_config(data, std::chrono::milliseconds(100)));
  struct Case {
    const char* name;
    const char* page;
    const char* finding;  // empty: the page passes
  };
  const std::string stopwatches[] = {
      paused_stopwatch(R"(<button id="s" type="button">Start</button>)"),
      paused_stopwatch(R"(<button id="s" type="button" aria-label="Start"><svg width="12" height="12">)"
                       R"(<circle cx="6" cy="6" r="5"/></svg></button>)"),
      paused_stopwatch(R"(<form><input id="s" type="submit" value="Start"></form>)"),
  };
  const Case cases[] = {
      {"todo.html", kTodo, ""},
      {"clears.html", kClearsOnly, "ADD wiring: typed a test value"},
      {"ticking.html", kTicking, ""},
      {"frozen.html", kFrozen, "CLOCK NOT TICKING"},
      {"nan.html", kNan, "STUCK/BROKEN VALUES on screen: \"NaN\""},
      {"throws.html", kThrows, "INTERACTION ERROR: clicking a control threw \""},
      {"stopwatch_text.html", stopwatches[0].c_str(), ""},
      {"stopwatch_label.html", stopwatches[1].c_str(), ""},
      {"stopwatch_value.html", stopwatches[2].c_str(), ""},
  };
  // Each case is a page of its own: they are probed side by side (as many at once as the probes'
  // limit lets run) and judged in order.
  std::vector<std::future<std::optional<std::string>>> reasons;
  for (const auto& c : cases) {
    const auto page = data.path() / "site" / c.name;
    std::filesystem::create_directories(page.parent_path());
    std::ofstream(page) << c.page;
    reasons.push_back(std::async(
        std::launch::async, [&probes, page] { return run_behavior_probe(probes, page, nullptr).reason; }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::optional<std::string> reason = reasons[i].get();
    if (std::string_view(c.finding).empty()) {
      EXPECT_FALSE(reason) << c.name << ": " << reason.value_or("");
    } else {
      ASSERT_TRUE(reason) << c.name;
      EXPECT_NE(reason->find(c.finding), std::string::npos) << c.name << ": " << *reason;
    }
  }
}

TEST(BehaviorProbe, OnlyADefiniteFindingFails) {
  EXPECT_EQ(behavior_probe_reason("noise\n{\"ok\": false, \"reason\": \"CLOCK NOT TICKING\"}\n"),
            "CLOCK NOT TICKING");
  EXPECT_EQ(behavior_probe_reason(R"({"ok": false})"), "the app's core behavior did not work");
  EXPECT_FALSE(behavior_probe_reason(R"({"ok": true, "reason": "", "harness_error": "boom"})"));
  EXPECT_FALSE(behavior_probe_reason("not json"));
  EXPECT_FALSE(behavior_probe_reason(""));
}

// Only a report of the probe's own, without an error of its harness, judged the page: a verdict
// kept for an unchanged page is never one the probe could not give.
TEST(BehaviorProbe, OnlyAReportOfItsOwnJudgesThePage) {
  struct Case {
    const char* output;
    bool judged;
    bool failed;
  };
  const Case cases[] = {
      {"noise\n{\"ok\": false, \"reason\": \"CLOCK NOT TICKING\"}\n", true, true},
      {R"({"ok": true, "reason": ""})", true, false},
      {R"({"ok": true, "reason": "", "harness_error": ""})", true, false},
      {R"({"ok": true, "reason": "", "harness_error": "boom"})", false, false},
      {"not json", false, false},
      {"[1, 2]", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const BehaviorProbeOutcome outcome = behavior_probe_outcome(c.output);
    EXPECT_EQ(outcome.judged, c.judged);
    EXPECT_EQ(outcome.reason.has_value(), c.failed);
  }
}

}  // namespace
}  // namespace sivo::operator_::verify
