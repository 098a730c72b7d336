#include "api/agenda/calendar_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace sivo::api::agenda {
namespace {

using nlohmann::json;

// The view writes local time: these cases run two hours east of UTC.
struct LocalZone {
  LocalZone() {
    ::setenv("TZ", "EET-2", 1);
    ::tzset();
  }
  ~LocalZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

json task(const json& schedule, const std::string& prompt, const json& enabled = true) {
  return json{{"id", 7}, {"name", "Call"}, {"schedule", schedule}, {"task_prompt", prompt}, {"enabled", enabled}};
}

TEST(CalendarView, OneTimeTasksAreDatedInLocalTimeAndLastTheirMarkedMinutes) {
  LocalZone zone;
  struct Case {
    json schedule;
    const char* prompt;
    const char* start;  // empty: no event
    const char* end;
  };
  const Case cases[] = {
      {"once:2026-03-01T10:00:00Z", "call mum", "2026-03-01T12:00:00+02:00", "2026-03-01T12:30:00+02:00"},
      {"once:2026-03-01 10:00:00Z", "Duration_MIN=90 call mum", "2026-03-01T12:00:00+02:00",
       "2026-03-01T13:30:00+02:00"},
      {"once:2026-03-01t10:00:00+01:00", "duration_min=x", "2026-03-01T11:00:00+02:00",
       "2026-03-01T11:30:00+02:00"},
      {"once:2026-03-01T10:00:00Z", "duration_min=99999999999", "2026-03-01T12:00:00+02:00",
       "2026-03-01T12:30:00+02:00"},  // does not fit 32 bits: 30
      // The largest 32-bit duration runs past the last date the text can hold: left out, never wrapped.
      {"once:2026-03-01T10:00:00Z", "duration_min=4294967295", "", ""},
      // A fraction of a second stays with the instant, in three, six or nine digits.
      {"once:2026-03-01T10:00:00.25Z", "call", "2026-03-01T12:00:00.250+02:00", "2026-03-01T12:30:00.250+02:00"},
      {"once:2026-03-01T10:00:00.000120Z", "call", "2026-03-01T12:00:00.000120+02:00",
       "2026-03-01T12:30:00.000120+02:00"},
      {"once:2026-03-01T10:00:00.1234567891Z", "call", "2026-03-01T12:00:00.123456789+02:00",
       "2026-03-01T12:30:00.123456789+02:00"},
      {"once:2026-03-01T10:00:00.000Z", "call", "2026-03-01T12:00:00+02:00", "2026-03-01T12:30:00+02:00"},
      {"once: 2026-03-01T10:00:00Z", "call", "", ""},
      {"once:tomorrow", "call", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const json view = calendar_events(json::array({task(c.schedule, c.prompt)}), "[]");
    if (std::string(c.start).empty()) {
      EXPECT_EQ(view, (json{{"count", 0}, {"events", json::array()}}));
      continue;
    }
    ASSERT_EQ(view["count"], 1) << view;
    const json& e = view["events"][0];
    EXPECT_EQ(e["type"], "one_time");
    EXPECT_EQ(e["start"], c.start);
    EXPECT_EQ(e["end"], c.end);
    EXPECT_EQ(e["id"], 7);
    EXPECT_EQ(e["title"], "Call");
    EXPECT_EQ(e["prompt"], c.prompt);
  }
}

TEST(CalendarView, RecurringTasksEnabledFlagsAndActiveGoals) {
  const json tasks = json::array({task("0 9 * * *", "standup duration_min=15", 0),
                                  task("0 9 * * 1", "review", "yes"),
                                  json{{"cron_expression", "@hourly"}, {"prompt", "p"}},
                                  json{{"schedule", 5}, {"cron_expression", "@hourly"}},
                                  json{{"name", "no schedule"}}});
  const std::string goals = R"([{"status":"active","id":"g1","description":"Ship","priority":1,"progress_pct":40,
      "deadline":"2026-04-01"},{"status":"Active","id":"g2"},{"status":"active","id":"g3"},{"status":"done"}])";
  const json view = calendar_events(tasks, goals);
  ASSERT_EQ(view["count"], 5) << view;
  const json& e = view["events"];
  EXPECT_EQ(e[0], (json{{"duration_min", 15}, {"enabled", false}, {"id", 7}, {"prompt", "standup duration_min=15"},
                        {"schedule", "0 9 * * *"}, {"title", "Call"}, {"type", "recurring"}}));
  EXPECT_EQ(e[1]["enabled"], true);
  EXPECT_EQ(e[1]["duration_min"], 30);
  EXPECT_EQ(e[2], (json{{"duration_min", 30}, {"enabled", true}, {"id", 0}, {"prompt", "p"},
                        {"schedule", "@hourly"}, {"title", "Untitled"}, {"type", "recurring"}}));
  EXPECT_EQ(e[3], (json{{"deadline", "2026-04-01"}, {"id", "g1"}, {"priority", 1}, {"progress_pct", 40},
                        {"title", "Ship"}, {"type", "goal"}}));
  EXPECT_EQ(e[4], (json{{"deadline", nullptr}, {"id", "g3"}, {"priority", 3}, {"progress_pct", 0},
                        {"title", "Goal"}, {"type", "goal"}}));
  EXPECT_EQ(calendar_events(json::array(), "not json"), (json{{"count", 0}, {"events", json::array()}}));
  // A task_prompt member decides, as schedule does: one that is not text is the empty prompt.
  const json prompts = calendar_events(json::array({json{{"schedule", "@daily"}, {"task_prompt", 5}, {"prompt", "p"}},
                                                    json{{"schedule", "@daily"}, {"prompt", "p"}}}),
                                       "[]");
  EXPECT_EQ(prompts["events"][0]["prompt"], "") << prompts;
  EXPECT_EQ(prompts["events"][1]["prompt"], "p") << prompts;
}

}  // namespace
}  // namespace sivo::api::agenda
