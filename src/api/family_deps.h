// Each route family's dependencies as the node's application state holds them; the registration of
// the families and the families' tests build them here.
#pragma once

#include "api/accounts/accounts_deps.h"
#include "api/chat/chat_deps.h"
#include "api/conversation_tools/conversation_tools_deps.h"
#include "api/files/files_deps.h"
#include "api/health/health_deps.h"
#include "api/knowledge/knowledge_deps.h"
#include "api/memory/memory_deps.h"
#include "api/mesh/mesh_deps.h"
#include "api/models/models_deps.h"
#include "api/learning/learning_deps.h"
#include "api/notes/notes_deps.h"
#include "api/skills/skills_deps.h"
#include "api/pages/pages_deps.h"
#include "api/providers/providers_deps.h"
#include "api/sync/sync_deps.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api {

accounts::AccountsDeps accounts_deps(server::AppState& state);
chat::ChatDeps chat_deps(server::AppState& state);
conversation_tools::ConversationToolsDeps conversation_tools_deps(server::AppState& state);
files::FilesDeps files_deps(server::AppState& state);
memory::MemoryDeps memory_deps(server::AppState& state);
models::LaneReadingDeps lane_reading_deps(server::AppState& state);
models::ModelsDeps models_deps(server::AppState& state);
notes::NotesDeps notes_deps(server::AppState& state);
skills::SkillsDeps skills_deps(server::AppState& state);
learning::LearningDeps learning_deps(server::AppState& state);
health::HealthDeps health_deps(server::AppState& state);
sync::SyncDeps sync_deps(server::AppState& state);
mesh_routes::MeshDeps mesh_deps(server::AppState& state);
knowledge::KnowledgeDeps knowledge_deps(server::AppState& state);
// `test_call` serves the provider test route (providers::provider_test_call on the node).
pages::PagesDeps pages_deps(server::AppState& state, pages::PageFolders folders);
providers::ProvidersDeps providers_deps(server::AppState& state, providers::ProviderTestCall test_call);

}  // namespace sivo::api
