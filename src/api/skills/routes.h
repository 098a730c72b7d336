// The skills route family: the built-in and stored skills listed, created, changed and deleted,
// a request routed to the skill it would run, a skill imported from an https address, the skill
// candidates distilled from videos and their promotion, and the tool permissions of the named agents.
// Everything that writes a skill, or the overrides that steer every account's routing, is the
// owner's alone.
#pragma once

#include "api/skills/skills_deps.h"
#include "server/route_table.h"

namespace sivo::api::skills {

server::RouteTable routes(SkillsDeps deps);

}  // namespace sivo::api::skills
