// The access decision and the access-log reading of every route of the route families, as the
// layers read them from the route rows: a request without a credential gets through the account
// layer exactly where the table says, and a fast, successful answer is left out of the access log
// exactly where the table says. The table names every route the families register.
#include "api/route_families.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "core/testing/temp_home.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/testing/db_fixtures.h"
#include "db/stores/sync_conversation_map.h"
#include "db/stores/users.h"
#include "desktop/desktop_control.h"
#include "http/testing/websocket_test_client.h"
#include "server/app_state.h"
#include "server/auth/peer_offer.h"
#include "server/auth/testing/auth_fixtures.h"
#include "server/auth/token_issue.h"
#include "server/route_policy.h"
#include "server/route_table.h"

namespace sivo::api {
namespace {

struct RouteCase {
  const char* method;
  const char* path;
  bool open;   // reachable without a credential
  bool quiet;  // a fast, successful answer leaves no access-log line
};

constexpr RouteCase kRoutes[] = {
    // pages, release downloads, image and showcase files
    {"GET", "/", true, true},
    {"GET", "/index.html", true, true},
    {"GET", "/settings.html", true, true},
    {"GET", "/download", true, true},
    {"GET", "/download.html", true, true},
    {"GET", "/downloads", true, true},
    {"GET", "/downloads.html", true, true},
    {"GET", "/files", true, true},
    {"GET", "/filesystem.html", true, true},
    {"GET", "/manifest.json", true, true},
    {"GET", "/sw.js", true, true},
    {"GET", "/showcase/demo.html", true, true},
    {"GET", "/api/showcase", false, false},
    {"GET", "/assets/logo.png", true, true},
    {"GET", "/app-windowing.js", true, true},
    {"GET", "/sprites/hero.png", true, true},
    {"GET", "/sivora.vsix", true, true},
    {"GET", "/sivora.apk", true, true},
    {"GET", "/sivora-debug.apk", true, true},
    {"GET", "/sivora-desktop-windows-x86_64.exe", true, true},
    {"GET", "/sivora-desktop-linux-x86_64", true, true},
    {"GET", "/sivora-desktop-linux-x86_64.deb", true, true},
    {"GET", "/CHECKSUMS.sha256", true, true},
    {"GET", "/version.json", true, true},
    {"GET", "/api/releases/downloads", true, false},
    {"GET", "/favicon.ico", true, true},
    {"GET", "/favicon.png", true, true},
    {"GET", "/vendor/three/three@0.161.0/build/three.module.js", true, true},
    // accounts
    {"POST", "/auth/login", true, true},
    {"POST", "/auth/register", true, true},
    {"GET", "/auth/auto", true, true},
    {"GET", "/api/auth/auto", true, false},
    {"GET", "/auth/me", true, true},
    {"GET", "/api/auth/me", false, false},
    {"GET", "/auth/providers", true, true},
    {"GET", "/api/auth/providers", false, false},
    {"PUT", "/auth/email", false, true},
    {"POST", "/auth/change-password", false, true},
    {"POST", "/auth/logout-all", false, true},
    {"POST", "/auth/change-username", false, true},
    {"POST", "/auth/create-user", false, true},
    {"GET", "/auth/users", true, true},
    {"GET", "/accounts/sub", false, true},
    {"GET", "/accounts/sub/7", false, true},
    {"GET", "/accounts/me", false, true},
    {"POST", "/accounts/sub", false, true},
    {"PUT", "/accounts/sub/7", false, true},
    {"PUT", "/accounts/sub/7/permissions", false, true},
    {"PUT", "/accounts/sub/7/quota", false, true},
    {"DELETE", "/accounts/sub/7", false, true},
    {"GET", "/api/sub-accounts", false, false},
    {"POST", "/api/sub-accounts", false, false},
    {"POST", "/accounts/invite", false, true},
    {"GET", "/accounts/invites", false, true},
    {"POST", "/accounts/join", true, true},
    {"GET", "/api/devices", false, false},
    {"POST", "/api/devices/register", false, false},
    {"GET", "/api/devices/grants", false, false},
    {"POST", "/api/devices/revoke", false, false},
    {"POST", "/api/client_trace", false, false},
    {"POST", "/api/account/delete-from-device", false, false},
    {"POST", "/discovery/login", false, true},
    {"POST", "/discovery/register", false, true},
    {"POST", "/discovery/device", false, true},
    {"POST", "/discovery/ping", false, true},
    {"GET", "/discovery/health", false, true},
    {"GET", "/discovery/lookup/sam", false, true},
    {"DELETE", "/discovery/device/dev-1", false, true},
    // organisations, their brain, connections and the discovery set-up
    {"GET", "/api/orgs", false, false},
    {"POST", "/api/orgs", false, false},
    {"POST", "/api/orgs/join", false, false},
    {"GET", "/api/orgs/3", false, false},
    {"DELETE", "/api/orgs/3", false, false},
    {"POST", "/api/orgs/3/invite", false, false},
    {"DELETE", "/api/orgs/3/members/me", false, false},
    {"GET", "/api/org-brain/3", false, false},
    {"PUT", "/api/org-brain/3/settings", false, false},
    {"GET", "/api/org-brain/3/subaccounts", false, false},
    {"POST", "/api/org-brain/3/subaccounts", false, false},
    {"GET", "/api/org-brain/3/security-events", false, false},
    {"GET", "/api/org-brain/3/machines", false, false},
    {"POST", "/api/org-brain/3/machines", false, false},
    {"GET", "/api/org-brain/3/connectors", false, false},
    {"POST", "/api/org-brain/3/connectors", false, false},
    {"GET", "/api/org-brain/3/memory", false, false},
    {"POST", "/api/org-brain/3/memory", false, false},
    {"GET", "/api/org-brain/3/locks", false, false},
    {"POST", "/api/org-brain/3/locks", false, false},
    {"DELETE", "/api/org-brain/3/locks/build", false, false},
    {"GET", "/api/orgs/3/brain", false, false},
    {"PUT", "/api/orgs/3/brain/settings", false, false},
    {"GET", "/api/orgs/3/brain/subaccounts", false, false},
    {"POST", "/api/orgs/3/brain/subaccounts", false, false},
    {"GET", "/api/orgs/3/brain/security-events", false, false},
    {"GET", "/api/orgs/3/brain/machines", false, false},
    {"POST", "/api/orgs/3/brain/machines", false, false},
    {"GET", "/api/orgs/3/brain/connectors", false, false},
    {"POST", "/api/orgs/3/brain/connectors", false, false},
    {"GET", "/api/orgs/3/brain/memory", false, false},
    {"POST", "/api/orgs/3/brain/memory", false, false},
    {"GET", "/api/orgs/3/brain/locks", false, false},
    {"POST", "/api/orgs/3/brain/locks", false, false},
    {"DELETE", "/api/orgs/3/brain/locks/build", false, false},
    {"GET", "/api/connections", false, false},
    {"POST", "/api/connections", false, false},
    {"PUT", "/api/connections/2", false, false},
    {"PUT", "/api/connections/2/permissions", false, false},
    {"DELETE", "/api/connections/2", false, false},
    {"POST", "/api/connections/2/test", false, false},
    {"POST", "/api/discovery/bootstrap", false, false},
    {"GET", "/api/discovery/status", false, false},
    {"PUT", "/settings/domain", false, true},
    {"GET", "/settings/domain", false, true},
    {"POST", "/settings/domain/test", false, true},
    {"GET", "/api/tunnel/status", false, false},
    {"POST", "/settings/domain/tunnel/start", false, true},
    {"POST", "/settings/domain/tunnel/stop", false, true},
    {"POST", "/api/tunnel/start", false, false},
    {"POST", "/api/tunnel/stop", false, false},
    // models, providers, health
    {"GET", "/health", true, true},
    {"GET", "/api/health", false, false},
    {"GET", "/api/models/installed", false, false},
    {"GET", "/api/models/active", false, true},
    {"POST", "/api/models/switch", false, false},
    {"POST", "/api/models/store/download", false, false},
    {"POST", "/api/models/store/download/cancel", false, false},
    {"GET", "/api/models/store/detail", false, false},
    {"GET", "/api/models/store/image", true, false},
    {"GET", "/api/models/discover", true, false},
    {"GET", "/api/models/store", false, false},
    {"POST", "/api/models/pull", false, false},
    {"POST", "/swarm/models/pull", false, true},
    {"POST", "/api/models/delete", false, false},
    {"POST", "/swarm/models/delete", false, true},
    {"GET", "/api/setup/smart-defaults", true, false},
    {"GET", "/api/sivolith/device-defaults", true, false},
    {"GET", "/api/sivolith/candidates", true, false},
    {"GET", "/api/sivolith/release", true, false},
    {"GET", "/api/sivolith/contract", true, false},
    {"GET", "/api/models/tune/status", false, false},
    {"POST", "/api/models/tune", false, false},
    {"POST", "/api/models/tune/apply", false, false},
    {"GET", "/api/providers/openrouter/oauth/start", false, false},
    {"GET", "/api/providers/openrouter/oauth/callback", true, false},
    {"GET", "/api/gpu", false, false},
    {"GET", "/api/gpu/lanes", false, false},
    {"GET", "/swarm/status", false, true},
    {"GET", "/api/swarm/status", false, false},
    {"GET", "/swarm/gpus", false, true},
    {"GET", "/api/swarm/gpus", false, false},
    {"GET", "/api/image/status", false, false},
    {"GET", "/swarm/comfyui/stats", true, true},
    {"GET", "/api/swarm/comfyui/stats", true, false},
    {"GET", "/swarm/comfyui/workflow-registry", true, true},
    {"GET", "/api/swarm/comfyui/workflow-registry", true, false},
    {"GET", "/api/swarm/system", false, false},
    {"GET", "/swarm/models", false, true},
    {"GET", "/api/swarm/models", false, false},
    {"GET", "/swarm/models/detailed", false, true},
    {"GET", "/api/swarm/models/detailed", false, false},
    {"GET", "/swarm/system", false, true},
    {"GET", "/api/models", false, false},
    {"GET", "/v1/models", false, true},
    {"GET", "/api/system/info", false, false},
    {"GET", "/api/capabilities/audit", false, false},
    {"POST", "/api/system/support-profile", true, false},
    {"GET", "/api/system", false, false},
    {"GET", "/system/info", false, true},
    {"GET", "/api/doctor", false, false},
    {"POST", "/api/database/retry-open", false, false},
    {"GET", "/api/ping", true, false},
    {"POST", "/api/doctor/fix", false, false},
    {"POST", "/api/gpu/lanes", false, false},
    {"DELETE", "/api/gpu/lanes/abc", false, false},
    {"POST", "/api/engine/restart", false, false},
    {"GET", "/api/providers", false, false},
    {"POST", "/api/providers", false, false},
    {"DELETE", "/api/providers/3", false, false},
    {"POST", "/api/providers/3/test", false, false},
    {"GET", "/api/providers/3/models", false, false},
    {"GET", "/api/providers/fallbacks", false, false},
    {"POST", "/api/providers/fallbacks", false, false},
    // chat
    {"GET", "/api/conversations", false, false},
    {"POST", "/api/conversations", false, false},
    {"GET", "/api/conversations/5", false, false},
    {"PUT", "/api/conversations/5", false, false},
    {"PATCH", "/api/conversations/5", false, false},
    {"DELETE", "/api/conversations/5", false, false},
    {"GET", "/api/conversations/5/messages", false, false},
    {"POST", "/api/conversations/5/messages", false, false},
    {"GET", "/api/conversations/search", false, false},
    {"GET", "/chat/conversations", false, false},
    {"POST", "/chat/conversations", false, false},
    {"PUT", "/chat/conversations/5", false, false},
    {"PATCH", "/chat/conversations/5", false, false},
    {"DELETE", "/chat/conversations/5", false, false},
    {"GET", "/chat/conversations/5/messages", false, false},
    {"POST", "/chat/conversations/5/messages", false, false},
    {"GET", "/api/conversations/5/operator-sessions", false, true},
    {"GET", "/chat/conversations/5/operator-sessions", false, true},
    {"GET", "/api/conversations/5/operator-history", false, false},
    {"GET", "/chat/conversations/5/operator-history", false, false},
    {"GET", "/chat/conversations/search", false, false},
    {"GET", "/api/session_search", false, false},
    {"GET", "/chat/search", false, false},
    {"POST", "/api/chat/stream", false, false},
    {"GET", "/api/chat/ws", true, false},
    {"GET", "/chat/ws", true, false},
    {"POST", "/api/chat", false, false},
    {"POST", "/api/chat/admit", false, false},
    {"POST", "/api/chat/prewarm", false, false},
    {"POST", "/api/intent/preflight", false, false},
    {"POST", "/v1/chat/completions", false, true},
    {"POST", "/api/search", false, false},
    {"POST", "/api/search/web", false, false},
    {"GET", "/api/fetch", false, false},
    {"POST", "/api/translate", false, false},
    // files
    {"POST", "/api/undo/snapshot", false, false},
    {"POST", "/api/undo", false, false},
    {"POST", "/api/redo", false, false},
    {"GET", "/api/undo/status", false, false},
    {"GET", "/api/uploads/shot.png", true, false},
    {"GET", "/uploads/media/mix_1.mp4", true, true},
    // the file manager
    {"GET", "/files/browse", false, true},
    {"GET", "/files/read", false, true},
    {"GET", "/system/files", false, true},
    {"POST", "/files/write", false, true},
    {"POST", "/files/mkdir", false, true},
    {"POST", "/files/move", false, true},
    {"DELETE", "/files/delete", false, true},
    {"GET", "/files/download", false, true},
    {"GET", "/files/preview", false, true},
    {"GET", "/files/stream", false, true},
    {"GET", "/files/read-doc", false, true},
    {"POST", "/api/upload", false, false},
    {"POST", "/api/lint", false, false},
    {"GET", "/files/read-sheet", false, true},
    {"GET", "/api/project/context", false, false},
    {"PUT", "/api/project/context", false, false},
    {"GET", "/files/probe", false, true},
    {"GET", "/files/thumbnail", false, true},
    {"GET", "/files/transcode", false, true},
    {"GET", "/files/machines", false, true},
    {"POST", "/files/machines", false, true},
    {"GET", "/files/machines/ssh-pubkey", false, true},
    {"DELETE", "/files/machines/m1", false, true},
    {"POST", "/files/upload", false, true},
    {"POST", "/files/upload-chunk", false, true},
    {"GET", "/files/ssh/browse", false, true},
    {"GET", "/files/ssh/key", false, true},
    {"GET", "/files/smb/browse", false, true},
    {"POST", "/files/smb/browse", false, true},
    {"GET", "/worktrees", false, true},
    {"GET", "/files/projects", false, true},
    {"POST", "/api/projects", false, false},
    {"GET", "/api/projects", false, false},
    {"POST", "/api/code-studio/commit", false, false},
    {"GET", "/api/code-studio/state", false, false},
    {"GET", "/api/editors/status", false, false},
    {"POST", "/api/editor/open", false, false},
    {"POST", "/api/rarerorid/projects/bootstrap", false, false},
    {"GET", "/api/rarerorid/studio", true, false},
    {"POST", "/api/rarerorid/studio/drive", false, false},
    {"GET", "/api/rarerorid/sandbox/status", false, false},
    {"POST", "/api/rarerorid/sandbox/create", false, false},
    {"GET", "/files/studio-artifacts/t.x/a.png", false, true},
    {"GET", "/api/repo-map", false, false},
    {"GET", "/workspaces", false, true},
    {"GET", "/api/workspaces", false, false},
    {"GET", "/api/workspaces/3", false, false},
    {"POST", "/workspaces", false, true},
    {"POST", "/files/projects", false, true},
    {"PUT", "/files/projects/p1", false, true},
    {"DELETE", "/files/projects/p1", false, true},
    {"POST", "/files/projects/p1/restore", false, true},
    {"POST", "/files/projects/p1/clone", false, true},
    {"POST", "/api/hashline/read", false, false},
    {"POST", "/api/hashline/edit", false, false},
    {"POST", "/worktrees", false, true},
    {"DELETE", "/worktrees/w1", false, true},
    // knowledge base
    {"POST", "/kb/ingest/text", false, true},
    {"POST", "/kb/ingest/file", false, true},
    {"POST", "/kb/ingest/url", false, true},
    {"POST", "/kb/query", false, true},
    {"GET", "/kb/documents", false, true},
    {"DELETE", "/kb/documents/kb_1", false, true},
    {"GET", "/kb/stats", false, true},
    {"GET", "/kb/pages", false, true},
    {"GET", "/kb/pages/sources/a.md", false, true},
    {"GET", "/kb/schema", false, true},
    {"PUT", "/kb/schema", false, true},
    {"POST", "/api/knowledge/query", false, false},
    {"GET", "/api/knowledge/related-pages", false, false},
    {"GET", "/api/knowledge/related-facts", false, false},
    // notes
    {"GET", "/api/notes", false, false},
    {"POST", "/api/notes", false, false},
    {"PUT", "/api/notes", false, false},
    {"GET", "/api/reminders", false, false},
    {"POST", "/api/reminders", false, false},
    {"PUT", "/api/reminders", false, false},
    {"POST", "/api/notes/ask", false, false},
    // skills
    {"GET", "/api/skills", false, false},
    {"GET", "/swarm/skills", false, true},
    {"GET", "/api/swarm/skills", false, false},
    {"GET", "/skills", false, true},
    {"POST", "/api/skills", false, false},
    {"POST", "/skills", false, true},
    {"POST", "/swarm/skills", false, true},
    {"PUT", "/api/skills/writer", false, false},
    {"PUT", "/skills/writer", false, true},
    {"PUT", "/swarm/skills/writer", false, true},
    {"DELETE", "/api/skills/mine", false, false},
    {"DELETE", "/skills/mine", false, true},
    {"DELETE", "/swarm/skills/mine", false, true},
    {"POST", "/api/skills/route", false, false},
    {"POST", "/api/skills/import", false, false},
    {"GET", "/api/skills/candidates", false, false},
    {"POST", "/api/skills/candidates/fix_the_printer/promote", false, false},
    {"GET", "/api/security/permissions/operator", false, false},
    // helper trials
    {"POST", "/api/helpers/trial", false, false},
    {"GET", "/api/helpers/trials", false, false},
    // promotion receipts and learned scaffolds
    {"POST", "/api/learning/evaluation", false, false},
    {"POST", "/api/learning/status", false, false},
    {"GET", "/api/sivolith/scaffold", false, false},
    {"GET", "/api/sivolith/scaffold/safety", false, false},
    {"POST", "/api/sivolith/scaffold/propose", false, false},
    {"POST", "/api/sivolith/scaffold/reward", false, false},
    {"POST", "/api/sivolith/scaffold/system-tune", false, false},
    {"POST", "/api/sivolith/scaffold/owner-approval", false, false},
    {"POST", "/api/sivolith/scaffold/global-promote", false, false},
    // memory
    {"GET", "/api/memory", false, false},
    {"POST", "/api/memory", false, false},
    {"PUT", "/api/memory/pin", false, false},
    {"DELETE", "/api/memory", false, false},
    {"GET", "/api/memory/search", false, false},
    {"GET", "/api/memory/fts", false, false},
    {"GET", "/api/memory/connections", false, false},
    {"GET", "/api/memory/graph", false, false},
    {"GET", "/api/memory/wheel", false, false},
    {"GET", "/api/memory/stats", false, false},
    {"POST", "/api/memory/embeddings/backfill", false, false},
    {"GET", "/api/learning/candidates", false, false},
    {"GET", "/api/memory/storage", false, false},
    {"GET", "/api/memory/storage/review", false, false},
    {"POST", "/api/memory/storage/forget", false, false},
    {"GET", "/api/memory/deep", false, false},
    {"GET", "/api/memory/brain-packet", false, false},
    {"GET", "/api/memory/inbox", false, false},
    {"POST", "/api/memory/inbox", false, false},
    {"POST", "/api/memory/inbox/resolve", false, false},
    {"GET", "/api/memory/media", false, false},
    {"POST", "/api/memory/librarian/run", false, false},
    {"POST", "/api/memory/librarian/refile", false, false},
    {"POST", "/api/memory/librarian/rescope", false, false},
    // conversation tools
    {"POST", "/chat/conversations/7/fork", false, false},
    {"POST", "/api/conversations/7/fork", false, false},
    {"GET", "/api/conversations/7/export", false, false},
    {"GET", "/chat/conversations/7/export", false, false},
    {"GET", "/api/conversations/7/usage", false, false},
    {"GET", "/api/usage", false, false},
    {"GET", "/api/transcripts", false, false},
    {"GET", "/api/transcripts/chat_7", false, false},
    {"DELETE", "/api/transcripts/chat_7", false, false},
    {"POST", "/api/ratings", false, false},
    {"GET", "/chat/projects", false, false},
    {"POST", "/chat/projects", false, false},
    {"PATCH", "/chat/projects/proj_1", false, false},
    {"DELETE", "/chat/projects/proj_1", false, false},
    {"GET", "/chat/commands", false, false},
    {"POST", "/chat/test-email", false, false},
    {"GET", "/api/context/plan", false, false},
    // media: the generated files load in image and video elements without a credential
    {"POST", "/api/generate/image", false, false},
    {"POST", "/api/generate/video", false, false},
    {"POST", "/api/generate/video/music-project", false, false},
    {"GET", "/api/generate/video/music-project/media_1", false, false},
    {"POST", "/api/generate/video/music-project/media_1/revise", false, false},
    {"GET", "/media/music-projects/media_1/delivery/master.mp4", true, true},
    {"GET", "/media/music-projects/media_1/sources/song.wav", false, true},
    {"GET", "/media/outputs/a.png", true, true},
    {"GET", "/media/account/a.png", false, true},
    {"GET", "/api/media/outputs", false, false},
    {"GET", "/swarm/media/outputs", false, true},
    {"GET", "/api/media/jobs/media_1", false, false},
    {"POST", "/api/media/runtime/release", false, false},
    {"POST", "/api/media/runtime/restart", false, false},
    {"POST", "/api/image/edit", false, false},
    {"POST", "/api/image/upscale", false, false},
    {"GET", "/api/identity/faces", false, false},
    {"POST", "/api/identity/faces/enroll", false, false},
    {"POST", "/api/identity/faces/identify", false, false},
    {"POST", "/api/identity/faces/forget", false, false},
    {"GET", "/api/swarm/comfyui/packs", false, false},
    {"GET", "/api/media/device-pack-policy", true, false},
    {"GET", "/api/media/model-pack-policy", true, false},
    {"GET", "/swarm/comfyui/packs", false, true},
    {"POST", "/api/swarm/comfyui/packs/install", false, false},
    {"POST", "/swarm/comfyui/packs/install", false, true},
    {"POST", "/api/swarm/comfyui/packs/install/cancel", false, false},
    {"POST", "/swarm/comfyui/packs/install/cancel", false, true},
    {"POST", "/api/video/camera-move", false, false},
    {"POST", "/api/generate/video/sequence", false, false},
    {"POST", "/api/generate/video/storyboard", false, false},
    {"POST", "/media/export", false, true},
    {"POST", "/media/apply_fx", false, true},
    {"POST", "/tools/audio/transcribe", false, true},
    {"POST", "/api/voice/command", false, false},
    {"POST", "/api/vision/describe", false, false},
    // the sync feed, push, mirror and socket: a credential (a peer's token too) on every one
    {"GET", "/api/sync", false, false},
    {"GET", "/chat/sync", false, false},
    {"GET", "/sync", false, true},
    {"GET", "/api/sync/pull", false, false},
    {"GET", "/sync/pull", false, true},
    {"GET", "/api/sync/full", false, false},
    {"GET", "/sync/full", false, true},
    {"POST", "/api/sync/push", false, false},
    {"POST", "/sync/push", false, true},
    {"POST", "/api/sync/mirror", false, false},
    {"GET", "/ws/sync", false, true},
    {"GET", "/ws/office", false, true},
    // the mesh: a code or a same-account offer is sent by a device that holds no credential yet
    {"POST", "/api/mesh/pair/generate", false, false},
    {"POST", "/api/mesh/pair/connect", true, false},
    {"POST", "/api/mesh/pair/account", true, false},
    {"POST", "/api/mesh/pair/token", false, false},
    {"DELETE", "/api/mesh/peers/dev-1", false, false},
    {"POST", "/api/mesh/connect", false, false},
    {"GET", "/api/mesh/power", false, false},
    {"POST", "/api/mesh/handoff/run", false, false},
    {"GET", "/api/mesh/handoff/admission", false, false},
    {"POST", "/api/mesh/command", false, false},
    {"POST", "/api/mesh/command/run", false, false},
    {"GET", "/api/mesh/command/allowed", false, false},
    {"POST", "/api/mesh/command/allowed", false, false},
    {"POST", "/api/mesh/request-gpu", false, false},
    {"POST", "/api/mesh/handoff/dispatch", false, false},
    {"POST", "/api/mesh/handoff/fanout", false, false},
    {"GET", "/api/mesh/status", false, false},
    {"GET", "/api/mesh/devices", false, true},
    {"GET", "/api/mesh/conversations", false, false},
    {"GET", "/api/mesh/shared-conversations", false, false},
    {"GET", "/api/mesh/p2p", false, false},
    {"GET", "/api/fleet/nodes", false, false},
    {"GET", "/api/mesh/tailscale", false, false},
    // the operator's jobs, sessions, status, cancel, approvals and inbox
    {"POST", "/api/operator", false, false},
    {"GET", "/api/operator/status", false, true},
    {"POST", "/api/operator/sessions/s1/cancel", false, false},
    {"POST", "/api/operator/approval", false, false},
    {"POST", "/api/operator/cancel", false, false},
    {"POST", "/api/operator/message", false, false},
    {"GET", "/api/operator/sessions", false, false},
    {"GET", "/api/operator/sessions/s1", false, false},
    {"GET", "/api/operator/readiness", false, false},
    // the remote session: one task handed over by plain HTTP and followed
    {"POST", "/api/sessions", false, false},
    {"GET", "/api/sessions", false, false},
    {"GET", "/api/sessions/s1", false, false},
    // the operator's safety controls: permissions, bypass, audit, MCP and verification
    {"GET", "/api/permissions", false, false},
    {"POST", "/api/permissions", false, false},
    {"POST", "/api/permissions/bypass", false, false},
    {"GET", "/api/security/audit", false, false},
    {"GET", "/api/mcp/servers", false, false},
    {"GET", "/api/admin/mcp/servers", false, false},
    {"GET", "/admin/mcp/servers", false, true},
    {"GET", "/api/mcp/tools", false, false},
    {"POST", "/api/mcp/call", false, false},
    {"POST", "/api/verify", false, false},
    // computer control: input, screenshots and frames, windows, clipboard, adaptive locators
    {"POST", "/system/input", false, true},
    {"POST", "/api/computer/mouse", false, false},
    {"POST", "/api/computer/type", false, false},
    {"POST", "/api/computer/key", false, false},
    {"GET", "/system/screenshot", false, true},
    {"GET", "/api/computer/screenshot", false, false},
    {"POST", "/api/computer/screenshot", false, false},
    {"GET", "/api/screen/frame", false, false},
    {"GET", "/api/screen/windows", false, false},
    {"GET", "/api/computer/window", false, false},
    {"POST", "/system/clipboard", false, true},
    {"GET", "/api/adaptive-locators", false, false},
    {"POST", "/api/adaptive-locators/learn", false, false},
    {"POST", "/api/adaptive-locators/failure", false, false},
    {"POST", "/api/adaptive-locators/repair", false, false},
    // the machine: status, processes, running one program, the owner's device terminal
    {"GET", "/system", false, true},
    {"GET", "/system/processes", false, true},
    {"POST", "/system/decompose", true, true},
    {"POST", "/system/spawn-agent", false, true},
    {"POST", "/system/spawn-agents", false, true},
    {"GET", "/api/service/status", false, false},
    {"GET", "/api/service/logs", false, false},
    {"GET", "/api/shortcuts", true, false},
    {"POST", "/system/execute", false, true},
    {"POST", "/system/process/kill", false, true},
    {"POST", "/api/device/shell", false, false},
    {"POST", "/api/app_control_result", false, false},
    // integrations: settings, summary, mail, messengers, Slack, GitHub, Home Assistant
    {"GET", "/api/integrations/settings", false, false},
    {"POST", "/api/integrations/settings", false, false},
    {"GET", "/api/integrations/config", false, false},
    {"GET", "/api/integrations/email/status", false, false},
    {"GET", "/api/integrations/email/inbox", false, false},
    {"POST", "/api/integrations/email/check", false, false},
    {"POST", "/api/integrations/email/send", false, false},
    {"GET", "/api/integrations/telegram/status", false, false},
    {"POST", "/api/integrations/telegram/send", false, false},
    {"GET", "/api/integrations/whatsapp/status", false, false},
    {"POST", "/api/integrations/whatsapp/send", false, false},
    {"GET", "/api/integrations/slack/status", false, false},
    {"GET", "/api/integrations/github/status", false, false},
    {"POST", "/api/integrations/smarthome/command", false, false},
    {"POST", "/api/integrations/smarthome/states", false, false},
    {"GET", "/smart-home/status", false, true},
    {"POST", "/api/integrations/browser/read", false, false},
    {"POST", "/api/integrations/browser/screenshot", false, false},
    // the agent to-do list
    {"GET", "/api/todos", false, false},
    {"POST", "/api/todos", false, false},
    {"PUT", "/api/todos/todo_1", false, false},
    {"DELETE", "/api/todos/todo_1", false, false},
    {"GET", "/api/calendar", false, false},
    {"POST", "/api/intent/device", false, false},
    {"POST", "/api/device/decide", false, false},
    {"POST", "/api/device_action_result", false, false},
    {"GET", "/api/interaction/phone-policy", true, false},
    {"POST", "/api/channels/webhook", true, false},
    {"GET", "/api/channels/events", false, false},
    // screen awareness
    {"GET", "/api/screen-awareness/config", false, false},
    {"POST", "/api/screen-awareness/config", false, false},
    {"POST", "/api/screen-awareness/snooze", false, false},
    {"POST", "/api/screen-awareness/test", false, false},
    // notices and the proactive channel
    {"GET", "/api/notifications", false, true},
    {"POST", "/api/notifications/dismiss/7", false, false},
    {"POST", "/system/notify", false, true},
    {"POST", "/api/proactive/test", false, false},
    {"GET", "/api/proactive/recent", false, true},
    {"GET", "/api/proactive/config", false, false},
    {"POST", "/api/proactive/config", false, false},
    {"GET", "/api/proactive/reminders", false, false},
    {"POST", "/api/proactive/reminders", false, false},
    {"POST", "/api/proactive/reminders/7/dismiss", false, false},
    // settings, feature flags, client features and friction
    {"GET", "/api/settings", false, false},
    {"POST", "/api/settings", false, false},
    {"PUT", "/api/settings", false, false},
    {"GET", "/api/feature-flags", true, false},
    {"POST", "/api/feature-flags", false, false},
    {"GET", "/api/config/features", true, false},
    {"GET", "/features", true, true},
    {"GET", "/api/features", false, false},
    {"POST", "/api/friction", false, false},
    {"GET", "/api/friction", false, false},
    {"GET", "/api/self_extension", false, false},
    {"POST", "/api/self_extension/tick", false, false},
    {"GET", "/api/self_update", false, false},
    {"POST", "/api/self_update/install", false, false},
    {"POST", "/api/self_fix/tick", false, false},
    {"POST", "/api/self_fix/self_modify", false, false},
    {"GET", "/api/self_fix/ledger", false, false},
    // autonomy: level, daemon switch and status, actions, tasks and goals
    {"GET", "/api/autonomy/level", false, false},
    {"PUT", "/api/autonomy/level", false, false},
    {"POST", "/api/autonomy/start", false, false},
    {"POST", "/api/autonomy/stop", false, false},
    {"GET", "/api/autonomy/status", false, false},
    {"POST", "/api/autonomy/health/run", false, false},
    {"POST", "/api/daemon/start", false, false},
    {"POST", "/api/daemon/stop", false, false},
    {"GET", "/api/daemon/status", false, false},
    {"POST", "/api/tasks", false, false},
    {"GET", "/api/tasks", false, false},
    {"DELETE", "/api/tasks/12", false, false},
    {"POST", "/api/scheduled-tasks", false, false},
    {"POST", "/api/tasks/schedule", false, false},
    {"GET", "/api/scheduled-tasks", false, false},
    {"GET", "/api/tasks/schedule", false, false},
    {"DELETE", "/api/scheduled-tasks/nightly", false, false},
    {"DELETE", "/api/tasks/schedule/nightly", false, false},
    {"POST", "/api/goals", false, false},
    {"POST", "/api/goals/cleanup", false, false},
    {"GET", "/api/issues", false, false},
    {"POST", "/api/issues", false, false},
    {"GET", "/api/issues/QX-1", false, false},
    {"GET", "/api/goals", false, false},
    {"DELETE", "/api/goals/goal_1", false, false},
    // long-horizon projects
    {"GET", "/api/autonomy/projects", false, false},
    {"POST", "/api/autonomy/projects", false, false},
    {"POST", "/api/autonomy/projects/tick", false, false},
    {"GET", "/api/autonomy/projects/p1/tasks", false, false},
    {"POST", "/api/autonomy/projects/p1/tasks", false, false},
    {"POST", "/api/autonomy/projects/p1/checkpoint", false, false},
    {"GET", "/api/autonomy/projects/p1/episodes", false, false},
    {"POST", "/api/autonomy/projects/p1/episodes", false, false},
    {"GET", "/api/autonomy/projects/p1/resume", false, false},
    {"POST", "/api/autonomy/projects/p1/resume", false, false},
    {"POST", "/api/autonomy/projects/p1/verify-gates", false, false},
    // agents, their runs, workspace files and assignments
    {"GET", "/api/agents", false, false},
    {"POST", "/api/agents", false, false},
    {"GET", "/api/agents/writer", false, false},
    {"PUT", "/api/agents/writer", false, false},
    {"PUT", "/api/agents/writer/config", false, false},
    {"DELETE", "/api/agents/writer", false, false},
    {"GET", "/api/agents/writer/runs", false, false},
    {"POST", "/api/agents/writer/workspace", false, false},
    {"POST", "/api/agents/writer/assign", false, false},
    {"GET", "/api/agents/config", false, false},
    {"GET", "/api/agents/writer/identity", false, false},
    {"PUT", "/api/agents/writer/identity", false, false},
    {"DELETE", "/api/agents/writer/identity/user-context", false, false},
    {"GET", "/api/agents/writer/budget", false, false},
    {"GET", "/api/agents/writer/workspace", false, false},
    {"GET", "/api/buddy", false, false},
    {"POST", "/api/buddy/pet", false, false},
    {"GET", "/api/buddy/achievements", false, false},
    {"POST", "/api/understand", false, false},
    {"POST", "/api/explore", false, false},
    {"POST", "/api/coordinate", false, false},
    {"POST", "/api/workflow", false, false},
    {"GET", "/api/swarm/agents", false, false},
    {"GET", "/swarm/agents", false, true},
    {"PATCH", "/api/swarm/agents/writer", false, false},
    {"PATCH", "/swarm/agents/writer", false, true},
    {"GET", "/api/flows", false, false},
    {"GET", "/api/flows/swarm_1", false, false},
    {"POST", "/api/flows/swarm_1/cancel", false, false},
    {"POST", "/api/flows/swarm_1/pause", false, false},
    {"POST", "/api/flows/swarm_1/resume", false, false},
    {"POST", "/swarm/jobs", false, true},
    {"GET", "/api/swarm/jobs", false, false},
    {"GET", "/swarm/jobs", false, true},
    {"POST", "/api/swarm/jobs/clear", false, false},
    {"POST", "/swarm/jobs/clear", false, true},
    {"POST", "/jobs/clear", false, true},
    {"POST", "/api/jobs/clear", false, false},
    {"GET", "/api/swarm/jobs/1", false, false},
    {"GET", "/swarm/jobs/1", false, true},
    {"GET", "/api/swarm/jobs/1/events", false, false},
    {"GET", "/swarm/jobs/1/events", false, true},
    {"GET", "/api/swarm/jobs/1/chat", false, false},
    {"GET", "/swarm/jobs/1/chat", false, true},
    {"GET", "/api/jobs/", false, false},
    {"GET", "/jobs/", false, true},
    {"GET", "/api/jobs/7", false, false},
    {"GET", "/jobs/7", false, true},
    {"GET", "/api/swarm/jobs/1/artifacts", false, false},
    {"GET", "/swarm/jobs/1/artifacts", false, true},
    {"GET", "/api/swarm/jobs/1/artifacts/index.html", false, false},
    {"GET", "/swarm/jobs/1/artifacts/index.html", false, true},
    {"GET", "/api/swarm/jobs/1/preview/preflight", false, false},
    {"GET", "/swarm/jobs/1/preview/preflight", false, true},
    // A job's download, preview and a studio artifact open for a signed link the router checks,
    // not for a request without one.
    {"GET", "/api/swarm/jobs/1/download", false, false},
    {"GET", "/swarm/jobs/1/download", false, true},
    {"POST", "/api/swarm/jobs/1/deploy", false, false},
    {"POST", "/api/swarm/jobs/import", false, false},
    {"GET", "/api/swarm/settings/schema", false, false},
    {"GET", "/swarm/settings/schema", false, true},
    {"GET", "/api/swarm/settings", false, false},
    {"GET", "/swarm/settings", false, true},
    {"PUT", "/api/swarm/settings", false, false},
    {"PUT", "/swarm/settings", false, true},
    {"POST", "/api/swarm/settings/test-connection", false, false},
    {"POST", "/swarm/settings/test-connection", false, true},
    {"POST", "/api/swarm/tasks/background", false, false},
    {"POST", "/swarm/tasks/background", false, true},
    {"GET", "/api/swarm/tasks/background", false, false},
    {"GET", "/swarm/tasks/background", false, true},
    {"PUT", "/api/swarm/tasks/background/7", false, false},
    {"PUT", "/swarm/tasks/background/7", false, true},
    {"DELETE", "/api/swarm/tasks/background/7", false, false},
    {"DELETE", "/swarm/tasks/background/7", false, true},
    {"GET", "/api/swarm/tasks/background/7/state", false, false},
    {"GET", "/swarm/tasks/background/7/state", false, true},
    {"POST", "/api/swarm/tasks/background/7/run_now", false, false},
    {"POST", "/swarm/tasks/background/7/run_now", false, true},
    {"POST", "/swarm/jobs/import", false, true},
    {"POST", "/swarm/jobs/1/deploy", false, true},
    {"GET", "/swarm/preview/link/1/index.html", false, true},
    {"GET", "/swarm/preview/link/1/", false, true},
    {"POST", "/swarm/preview/link/1/api/x", false, true},
    {"POST", "/swarm/preview/link/1/", false, true},
    {"PUT", "/swarm/preview/link/1/api/x", false, true},
    {"PUT", "/swarm/preview/link/1/", false, true},
    {"PATCH", "/swarm/preview/link/1/api/x", false, true},
    {"PATCH", "/swarm/preview/link/1/", false, true},
    {"DELETE", "/swarm/preview/link/1/api/x", false, true},
    {"DELETE", "/swarm/preview/link/1/", false, true},
    // A deployed app is open to anyone with its address.
    {"GET", "/apps/1/index.html", true, true},
    {"GET", "/apps/1/", true, true},
};

TEST(RouteFamilies, AccessAndLoggingOfEveryRoute) {
  server::AppState state{server::AppStateInit{}};
  server::Router router;
  register_route_families(router, state);
  std::set<const server::RouteMeta*> seen;
  for (const auto& c : kRoutes) {
    const server::RouteLookup route = router.lookup(c.method, c.path);
    ASSERT_NE(route.route, nullptr) << c.method << " " << c.path;
    EXPECT_TRUE(seen.insert(route.route).second) << "listed twice: " << c.method << " " << c.path;
    EXPECT_EQ(server::admits_without_credential(c.method, c.path, route), c.open)
        << c.method << " " << c.path;
    EXPECT_EQ(!server::logs_fast_success(c.path), c.quiet) << c.method << " " << c.path;
  }
  EXPECT_EQ(router.handler_count(), std::size(kRoutes)) << "a route the table does not list";
}

// Every route of the table, asked once by the owner with a small JSON body: none takes a database
// connection on the io thread that serves it. Store work runs on the blocking pool, through a
// blocking row or a step the handler awaits there; an io thread that waits on SQLite stalls every
// connection it serves.
TEST(RouteFamilies, NoRouteUsesTheDatabaseOnAnIoThread) {
  // The routes make what they keep under the home (projects, the knowledge base, the node's SSH
  // key): in a home of the test's.
  const sivo::testing::TempHome home;
  const MapEnv no_display_env{{"DISPLAY", ":9999"}};
  server::auth::testing::AuthFixture f;
  // The computer routes drive no display of this machine: none is found in an empty socket folder
  // and DISPLAY names one that is not there.
  sivo::testing::TempDir no_displays;
  f.state->desktop.write([&](std::shared_ptr<desktop::DesktopControl>& held) {
    held = std::make_shared<desktop::DesktopControl>(
        desktop::DesktopSettings{.x11_socket_dir = no_displays.path(), .temp_root = no_displays.path()},
        no_display_env, *f.state->auth.clock);
  });
  // The sandbox route makes its folder: in a folder of the test's, not the home folder.
  sivo::testing::TempDir sandboxes;
  ::setenv("SIVO_RARERORID_SANDBOX_ROOT", sandboxes.path().c_str(), 1);
  server::Router router;
  register_route_families(router, *f.state);
  server::testing::TestServer server{std::move(router), f.state};
  std::string offenders;
  for (const auto& c : kRoutes) {
    http::Headers headers;
    headers.add("x-sivo-local-key", std::string(server::auth::testing::kTestLocalKey));
    const std::string method = c.method;
    const bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
    if (has_body) headers.add("content-type", "application/json");
    const uint64_t before = f.db().io_thread_uses();
    // Every route of the node is asked in turn: a bound for one that never answers, wide enough for
    // the slowest of them on a machine busy with other work.
    server.send(method, c.path, headers, has_body ? "{}" : "", std::chrono::seconds(60));
    const uint64_t uses = f.db().io_thread_uses() - before;
    if (uses > 0) offenders += "\n  " + method + " " + c.path + " (" + std::to_string(uses) + ")";
  }
  EXPECT_EQ(offenders, "") << "routes that used the database on an io thread:" << offenders;
}

// Methods of one path that come from several rows are named in `Allow` in the order the rows are
// registered; a GET row adds "GET" and "HEAD".
TEST(RouteFamilies, AllowTextsFollowTheOrderOfTheRows) {
  server::AppState state{server::AppStateInit{}};
  server::Router router;
  register_route_families(router, state);
  struct AllowCase {
    const char* path;
    const char* allow;
  };
  constexpr AllowCase kAllow[] = {
      {"/", "GET,HEAD"},
      {"/index.html", "GET,HEAD"},
      {"/api/conversations/5", "GET,HEAD,DELETE,PUT,PATCH"},
      {"/chat/conversations/5", "DELETE,PUT,PATCH"},
      {"/api/conversations", "GET,HEAD,POST"},
      {"/chat/conversations/5/messages", "GET,HEAD,POST"},
      {"/api/providers/fallbacks", "GET,HEAD,POST"},
      {"/api/providers/3", "DELETE"},
  };
  for (const auto& c : kAllow) {
    const auto match = router.match(c.path);
    ASSERT_TRUE(match.has_value()) << c.path;
    EXPECT_EQ(match->methods->allowed_methods(), c.allow) << c.path;
  }
}

// Which credential passes where: the user's own "app" token, a "peer" token this device handed
// another device, the owner's local key and nothing, against one route of each family. A peer token
// counts only on the discovery relay and the sync and mesh routes a peer calls; everywhere else
// (pairing included) it is refused like no credential at all.
TEST(RouteFamilies, PeerTokensPassOnlyWherePeersMayAct) {
  server::auth::testing::AuthFixture f;
  sivo::testing::StubHttpServer finder(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send_response(200, "application/json", R"({"ok":true})");
      });
  f.state->service_ports.discovery_finder = finder.port();
  server::Router router;
  register_route_families(router, *f.state);
  server::testing::TestServer server{std::move(router), f.state};

  using server::auth::testing::kTestSecret;
  const std::string app = server::auth::issue_device_grant_token(f.db(), nullptr, kTestSecret,
                                                                 {"owner", "", "app", "signed in"}, f.now());
  const std::string peer =
      server::auth::build_peer_credential_offer({"dev-self", "Desk", f.db(), kTestSecret}, "owner",
                                                {"dev-laptop", "Laptop", ""}, f.now())
          .body["peer_token"];
  ASSERT_FALSE(app.empty());
  ASSERT_FALSE(peer.empty());

  enum Credential { kApp, kPeer, kKey, kNone };
  struct Case {
    const char* family;
    const char* method;
    const char* target;
    bool open;     // answers without a credential
    bool peer_ok;  // a peer token passes
  } cases[] = {
      {"accounts", "GET", "/accounts/sub", false, false},
      {"chat", "GET", "/api/conversations", false, false},
      {"models", "GET", "/api/models/active", false, false},
      {"providers", "GET", "/api/providers", false, false},
      {"health", "GET", "/api/health", false, true},
      {"discovery relay", "GET", "/discovery/health", false, true},
      {"sync feed", "GET", "/api/sync/pull?since=0", false, true},
      {"sync snapshot", "GET", "/api/sync/full", false, true},
      {"mesh status", "GET", "/api/mesh/status", false, true},
      {"mesh conversations", "GET", "/api/mesh/conversations", false, true},
      {"merged conversations", "GET", "/api/mesh/shared-conversations", false, false},
      {"mesh pairing", "POST", "/api/mesh/pair/generate", false, false},
      // A paired device follows the jobs it handed here; it places no work of this device's.
      {"job events", "GET", "/api/swarm/jobs/1/events", false, true},
      {"job record", "GET", "/api/swarm/jobs/1", false, false},
      {"handoff dispatch", "POST", "/api/mesh/handoff/dispatch", false, false},
      {"handoff fan-out", "POST", "/api/mesh/handoff/fanout", false, false},
      {"mesh connect", "POST", "/api/mesh/connect", false, false},
      // A paired device's token stands for that device: it runs no program here and opens no
      // terminal, and of the owner's files it lists and reads (where the owner allowed it; the
      // router answers 403 otherwise), changing none.
      {"system execute", "POST", "/system/execute", false, false},
      {"device terminal", "POST", "/api/device/shell", false, false},
      {"file listing", "GET", "/files/browse?path=%2Fno%2Fsuch%2Ffolder", false, true},
      {"file reading", "GET", "/files/read?path=%2Fno%2Fsuch%2Ffile", false, true},
      {"file writing", "POST", "/files/write", false, false},
      {"folder making", "POST", "/files/mkdir", false, false},
      {"file moving", "POST", "/files/move", false, false},
      {"file deleting", "DELETE", "/files/delete?path=%2Fno%2Fsuch%2Ffile", false, false},
      {"file download", "GET", "/files/download?path=%2Fno%2Fsuch%2Ffile", false, false},
      // What the owner allowed the device is checked against its allow-list by the route itself.
      {"remote command", "POST", "/api/mesh/command/run", false, true},
      // The phone's automation step is asked of the owner's own lane: a paired device's token is not the
      // owner.
      {"device decision", "POST", "/api/device/decide", false, false},
      {"process list", "GET", "/system/processes", false, false},
  };
  for (const auto& c : cases) {
    for (Credential who : {kApp, kPeer, kKey, kNone}) {
      http::Headers headers;
      if (who == kApp) headers.add("Authorization", "Bearer " + app);
      if (who == kPeer) headers.add("Authorization", "Bearer " + peer);
      if (who == kKey) headers.add("x-sivo-local-key", std::string(server::auth::testing::kTestLocalKey));
      const bool passes = who == kApp || who == kKey || (who == kPeer && c.peer_ok) || c.open;
      const auto r = server.send(c.method, c.target, headers);
      if (passes) {
        EXPECT_NE(r.status, 401) << c.family << " credential " << who << ": " << r.body;
      } else {
        EXPECT_EQ(r.status, 401) << c.family << " credential " << who << ": " << r.body;
        EXPECT_EQ(r.body, R"({"error":"Authentication required. Use /auth/login first.","ok":false})");
      }
    }
  }
  // The same holds for a token in the query: a peer token there is no credential either.
  EXPECT_EQ(server.send("GET", "/api/conversations?token=" + peer).status, 401);
  EXPECT_EQ(server.send("GET", "/api/conversations?token=" + app).status, 200);
  // The relay's own token check admitted the peer; the token never reached the finder.
  for (const auto& seen : finder.requests()) EXPECT_EQ(seen.header("authorization"), "");
}

// A node serving every route family, with the owner's app token and the peer token handed to the
// laptop "dev-laptop" for the owner's account.
struct PushingDevices {
  server::auth::testing::AuthFixture f;
  server::testing::TestServer server{routed(*f.state), f.state};
  std::string app = server::auth::issue_device_grant_token(f.db(), nullptr, server::auth::testing::kTestSecret,
                                                           {"owner", "", "app", "signed in"}, f.now());
  std::string peer = server::auth::build_peer_credential_offer(
                         {"dev-self", "Desk", f.db(), server::auth::testing::kTestSecret}, "owner",
                         {"dev-laptop", "Laptop", ""}, f.now())
                         .body["peer_token"];

  static server::Router routed(server::AppState& state) {
    server::Router router;
    register_route_families(router, state);
    return router;
  }
};

// A paired device's push is applied as coming from the device its grant names: the conversation it
// sends is mapped under that device, never under another device the body names. The owner's own
// app token keeps the body's source.
TEST(RouteFamilies, APeersPushComesFromTheDeviceItsGrantNames) {
  PushingDevices d;
  auto& [f, server, app, peer] = d;
  ASSERT_FALSE(peer.empty());
  ASSERT_EQ(db::get_or_create_user_id(f.db(), "owner").value_or(0), 1);
  const auto push = [&](const std::string& token, int64_t conversation) {
    http::Headers headers;
    headers.add("Authorization", "Bearer " + token);
    headers.add("Content-Type", "application/json");
    const nlohmann::json body{
        {"source_device", "dev-phone"},
        {"changes",
         {{{"table", "conversations"}, {"data", {{"id", conversation}, {"title", "pushed"}}}}}}};
    return server.send("POST", "/api/sync/push", headers, body.dump());
  };
  const auto by_peer = push(peer, 7);
  ASSERT_EQ(by_peer.status, 200) << by_peer.body;
  EXPECT_TRUE(db::lookup_synced_conversation(f.db(), nullptr, "dev-laptop", 7).has_value()) << by_peer.body;
  EXPECT_FALSE(db::lookup_synced_conversation(f.db(), nullptr, "dev-phone", 7).has_value());
  const auto by_app = push(app, 8);
  ASSERT_EQ(by_app.status, 200) << by_app.body;
  EXPECT_TRUE(db::lookup_synced_conversation(f.db(), nullptr, "dev-phone", 8).has_value()) << by_app.body;
}

// The same holds on the sync socket: a paired device's sync_push frame writes only into the
// conversations mapped from the device its grant names, whatever `device_id` the frame gives; the
// owner's app token keeps the frame's device.
TEST(RouteFamilies, APeersSocketPushComesFromTheDeviceItsGrantNames) {
  PushingDevices d;
  auto& [f, server, app, peer] = d;
  ASSERT_FALSE(peer.empty());
  ASSERT_EQ(db::get_or_create_user_id(f.db(), "owner").value_or(0), 1);
  // The phone's conversation 7 is this node's conversation `phones`.
  const auto phones = db::insert_conversation_row(f.db(), nullptr, "The phone's");
  ASSERT_TRUE(phones.has_value());
  ASSERT_TRUE(db::remember_synced_conversation(f.db(), nullptr, "dev-phone", 7, *phones).has_value());
  const auto push = [&](const std::string& token, const std::string& content) {
    http::Headers headers;
    headers.add("Authorization", "Bearer " + token);
    auto opened = http::testing::connect_websocket(server.port(), "/ws/sync", headers);
    EXPECT_TRUE(opened.client) << opened.status << " " << opened.body << " " << opened.error;
    if (!opened.client) return nlohmann::json();
    const nlohmann::json frame{
        {"type", "sync_push"},
        {"device_id", "dev-phone"},
        {"changes", {{{"table", "messages"}, {"data", {{"conversation_id", 7}, {"content", content}}}}}}};
    EXPECT_TRUE(opened.client->send_json(frame));
    const auto ack = opened.client->read_until_type("sync_ack", std::chrono::seconds(10));
    EXPECT_TRUE(ack.found);
    return ack.found ? ack.events.back() : nlohmann::json();
  };
  const nlohmann::json by_peer = push(peer, "from the laptop");
  EXPECT_EQ(by_peer.value("applied", -1), 0) << by_peer;
  EXPECT_EQ(by_peer.value("refused", -1), 1) << by_peer;
  const nlohmann::json by_app = push(app, "from the phone");
  EXPECT_EQ(by_app.value("applied", -1), 1) << by_app;
  auto connection = f.db().lock_database_connection();
  EXPECT_EQ(db::testing::query_column(connection.get(), "SELECT content FROM messages WHERE conversation_id = " +
                                                            std::to_string(*phones)),
            std::vector<std::string>{"from the phone"});
}

// Every row a peer token passes, walked from the table of all routes: the sync, mesh and relay
// routes a paired device calls, the plain chat, the job events it follows, and of the owner's rows
// only the remote command and the listing, reading and preview of files. A row that takes a peer
// token and is not named here fails, so none gains it unseen.
TEST(RouteFamilies, APeerTokenPassesOnlyTheRowsNamedHere) {
  server::AppState state{server::AppStateInit{}};
  server::Router router;
  register_route_families(router, state);
  const std::set<std::string> expected = {
      "POST /api/mesh/pair/token", "GET /api/mesh/power", "GET /api/mesh/status", "GET /api/mesh/devices",
      "GET /api/mesh/conversations", "GET /api/mesh/p2p", "GET /api/fleet/nodes",
      "POST /api/mesh/handoff/run", "GET /api/mesh/handoff/admission", "GET /api/sync", "GET /chat/sync",
      "GET /sync", "GET /api/sync/pull", "GET /sync/pull", "GET /api/sync/full", "GET /sync/full",
      "POST /api/sync/push", "POST /sync/push", "POST /api/sync/mirror", "GET /ws/sync", "POST /api/chat",
      "GET /api/swarm/jobs/1/events", "GET /swarm/jobs/1/events", "GET /api/mesh/tailscale",
      "GET /api/health", "GET /api/gpu", "POST /discovery/login", "POST /discovery/register", "POST /discovery/device", "POST /discovery/ping",
      "GET /discovery/health", "GET /discovery/lookup/sam", "DELETE /discovery/device/dev-1",
      // the owner's rows a paired device may use
      "POST /api/mesh/command/run", "GET /files/browse", "GET /files/read", "GET /files/preview"};
  std::set<std::string> found;
  for (const auto& c : kRoutes) {
    const server::RouteLookup route = router.lookup(c.method, c.path);
    ASSERT_NE(route.route, nullptr) << c.method << " " << c.path;
    if (route.route->access == server::RouteAccess::peer ||
        route.route->access == server::RouteAccess::owner_peer ||
        route.route->access == server::RouteAccess::owner_peer_reads)
      found.insert(std::string(c.method) + " " + c.path);
  }
  std::vector<std::string> unnamed, missing;
  std::ranges::set_difference(found, expected, std::back_inserter(unnamed));
  std::ranges::set_difference(expected, found, std::back_inserter(missing));
  EXPECT_EQ(unnamed, std::vector<std::string>{}) << "rows a peer token passes that are not named here";
  EXPECT_EQ(missing, std::vector<std::string>{}) << "named rows a peer token does not pass";
}

// Every row kept to the owner, walked from the table of all routes: another account's valid token
// is refused with 403 (the shared 401 on a row that asks its callers to sign in as the owner)
// before the handler runs, whatever the handler itself checks (a planted owner
// row whose handler checks nothing is refused too, and answers the owner). The same token passes a
// row open to every account, so the refusal is the owner rule and not a bad token.
TEST(RouteFamilies, EveryOwnerRowRefusesAnotherAccount) {
  server::auth::testing::AuthFixture f;
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "username", "alex").has_value());
  server::Router router;
  register_route_families(router, *f.state);
  // A row whose handler checks nothing at all: the rule of its row alone keeps it the owner's.
  server::add_routes(
      router, {{.method = "POST",
                .path = "/api/planted-owner-row",
                .handler = [](http::Request&, server::AppState&) -> boost::asio::awaitable<http::Response> {
                  co_return http::Response::json(200, R"({"ok":true})");
                },
                .access = server::RouteAccess::owner}});
  server::testing::TestServer server{std::move(router), f.state};
  using server::auth::testing::kTestSecret;
  const std::string guest = server::auth::issue_device_grant_token(
      f.db(), nullptr, kTestSecret, {"guest", "", "app", "signed in"}, f.now());
  ASSERT_FALSE(guest.empty());
  http::Headers as_guest;
  as_guest.add("Authorization", "Bearer " + guest);
  EXPECT_EQ(server.send("GET", "/api/conversations", as_guest).status, 200);
  EXPECT_EQ(server.send("POST", "/api/planted-owner-row", as_guest).status, 403);
  http::Headers as_owner;
  as_owner.add("x-sivo-local-key", std::string(server::auth::testing::kTestLocalKey));
  EXPECT_EQ(server.send("POST", "/api/planted-owner-row", as_owner).status, 200);

  server::Router table;
  register_route_families(table, *f.state);
  size_t owner_rows = 0;
  size_t sign_in_rows = 0;
  for (const auto& c : kRoutes) {
    const server::RouteLookup route = table.lookup(c.method, c.path);
    ASSERT_NE(route.route, nullptr) << c.method << " " << c.path;
    const bool sign_in = route.route->access == server::RouteAccess::owner_sign_in ||
                         route.route->access == server::RouteAccess::owner_peer ||
                         route.route->access == server::RouteAccess::owner_peer_reads;
    if (route.route->access != server::RouteAccess::owner && !sign_in) continue;
    ++owner_rows;
    sign_in_rows += sign_in ? 1 : 0;
    http::Headers headers = as_guest;
    const std::string method = c.method;
    const bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
    if (has_body) headers.add("content-type", "application/json");
    const auto r = server.send(method, c.path, headers, has_body ? "{}" : "");
    EXPECT_EQ(r.status, sign_in ? 401 : 403) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.body, sign_in ? R"({"error":"Authentication required. Use /auth/login first.","ok":false})"
                              : R"({"error":"Only the owner of this device can do this.","ok":false})")
        << c.method << " " << c.path;
  }
  EXPECT_GT(owner_rows, 0u);
  EXPECT_GT(sign_in_rows, 0u) << "the operator's job row answers the shared 401";
}

}  // namespace
}  // namespace sivo::api
