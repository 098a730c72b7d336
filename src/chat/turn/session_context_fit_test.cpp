#include "chat/turn/session_context_fit.h"

#include <gtest/gtest.h>

#include "chat/turn/turn_routing.h"

namespace sivo::chat {
namespace {

// The lane a turn was routed to names its workload first; a direct turn falls back on what the
// read of the message says and on a picture it carries.
TEST(TurnWorkload, TheRoutedLaneNamesTheWorkloadBeforeTheMessagesRead) {
  MessageSignals makes_image;
  makes_image.makes_media = MediaKind::image;
  MessageSignals current;
  current.needs_current_facts = true;
  const MessageSignals plain;
  struct Case {
    TriageRoute route;
    const MessageSignals* signals;
    bool picture;
    ContextWorkload expected;
  };
  const Case cases[] = {
      {TriageRoute::web, &plain, false, ContextWorkload::research},
      {TriageRoute::web, &makes_image, true, ContextWorkload::research},
      {TriageRoute::operator_work, &plain, false, ContextWorkload::app_control},
      {TriageRoute::media, &current, false, ContextWorkload::media},
      {TriageRoute::direct, &plain, false, ContextWorkload::general},
      {TriageRoute::direct, &makes_image, false, ContextWorkload::media},
      {TriageRoute::direct, &current, false, ContextWorkload::research},
      {TriageRoute::direct, &plain, true, ContextWorkload::design},
  };
  for (const Case& c : cases) {
    const std::string_view word = triage_route_name(c.route);
    EXPECT_EQ(turn_workload(*c.signals, c.picture, word), c.expected)
        << word << " picture=" << c.picture << " got " << context_workload_name(turn_workload(*c.signals, c.picture, word));
  }
  // No word at all reads as a direct turn.
  EXPECT_EQ(turn_workload(current, false, ""), ContextWorkload::research);
}

}  // namespace
}  // namespace sivo::chat
