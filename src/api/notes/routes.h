// The notes route family: the notes page's notes and reminders lists of each account, and the
// question answered from the notes by the main local model.
#pragma once

#include "api/notes/notes_deps.h"
#include "server/route_table.h"

namespace sivo::api::notes {

server::RouteTable routes(NotesDeps deps);

}  // namespace sivo::api::notes
