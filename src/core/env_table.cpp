#include "core/env_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::env {
namespace {

using K = Kind;
using U = Use;

// The one list. Keep it sorted by name (a compile-time check below holds it so); a new setting is
// one row here, then the docs are printed again with kDocsCommand.
constexpr Variable kVariables[] = {
    {.name = "CARGO_HOME",
     .kind = K::path,
     .fallback = "`~/.cargo` when it exists",
     .meaning = "the Rust toolchain's folder, shown read-only inside the shell sandbox of a code check",
     .use = U::system},
    {.name = "CUDA_VISIBLE_DEVICES",
     .kind = K::text,
     .meaning = "the GPUs a model-tuning job may use, passed through to its steps",
     .use = U::system},
    {.name = "DISPLAY",
     .kind = K::text,
     .meaning = "the X display: `sivora-desktop` opens its window only when this or `WAYLAND_DISPLAY` is set",
     .use = U::system},
    {.name = "HF_HOME",
     .kind = K::path,
     .meaning = "the model hub's cache folder, passed through to a model-tuning job's steps",
     .use = U::system},
    {.name = "HOME",
     .kind = K::path,
     .meaning = "the home folder: the default place of the data, knowledge and skill folders, and of paths a "
                "request writes with `~`",
     .use = U::system},
    {.name = "LANG",
     .kind = K::text,
     .meaning = "the language of child programs started with the allow-listed environment, passed through",
     .use = U::system},
    {.name = "LOGNAME",
     .kind = K::text,
     .meaning = "the login name, passed through to child programs started with the allow-listed environment",
     .use = U::system},
    {.name = "OPERATOR_MAX_DECOMP_DEPTH",
     .kind = K::integer,
     .fallback = "3",
     .words = "a blank, 0 or a word gives the default",
     .meaning = "how many times a run-plan item that failed its verification or stalled is split into "
                "smaller items before the run ends honestly incomplete, with no direct retry"},
    {.name = "OPERATOR_MAX_DELEGATION_DEPTH",
     .kind = K::integer,
     .fallback = "2",
     .words = "a blank, 0 or a word gives the default",
     .meaning = "a run this deep or deeper starts no sub-operators"},
    {.name = "OPERATOR_MAX_DELEGATION_FANOUT",
     .kind = K::integer,
     .fallback = "2",
     .words = "a blank, 0 or a word gives the default",
     .meaning = "the most sub-operators one run may start"},
    {.name = "OPERATOR_MAX_ITERATIONS",
     .kind = K::integer,
     .fallback = "100000",
     .words = "1000 or more; anything else gives the default",
     .meaning = "iterations of a code run's execute phase before it ends as a runaway (wins over "
                "`SIVO_OPERATOR_MAX_ITER`)"},
    {.name = "OPERATOR_MAX_WALL_SECS",
     .kind = K::seconds,
     .fallback = "2592000 (30 days)",
     .words = "3600 or more (a test may lower the floor: `SIVO_OPERATOR_LIMIT_FLOOR_SECS`); anything else "
              "gives the default",
     .meaning = "seconds from the run's start after which its research and its execute phase end timed out, "
                "a turn of theirs still running then cut (wins over `SIVO_OPERATOR_MAX_WALL_SECS`)"},
    {.name = "PATH",
     .kind = K::text,
     .meaning = "where programs are looked up (Python, node, npm, the language servers, the browsers); "
                "passed through to child programs",
     .use = U::system},
    {.name = "PYTHONPATH",
     .kind = K::text,
     .meaning = "passed through to the voice transcription script",
     .use = U::system},
    {.name = "RUSTUP_HOME",
     .kind = K::path,
     .fallback = "`~/.rustup` when it exists",
     .meaning = "the Rust toolchains' folder, shown read-only inside the shell sandbox of a code check",
     .use = U::system},
    {.name = "RUST_ANALYZER",
     .kind = K::path,
     .fallback = "`rust-analyzer` on the PATH",
     .meaning = "the language server of Rust projects for the operator's navigation context (started with "
                "build scripts and procedural macros off)"},
    {.name = "SIVORA_MEMORY_EMBEDDINGS",
     .kind = K::flag,
     .fallback =
         "the `memory_embeddings_enabled` setting, else on when an embedding program is found (the "
         "set-up's `sivo-embed` and sentence model, or the one SIVORA_MEMORY_EMBEDDING_CMD names), else off",
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes on enabled"},
     .meaning =
         "memory vectors (recall by meaning) on or off; when unset, the owner's `memory_embeddings_enabled` "
         "setting decides, and without it whether the embedding model is installed"},
    {.name = "SIVORA_MEMORY_EMBEDDING_BACKEND",
     .kind = K::text,
     .fallback = "auto",
     .words = "cpu, npu; anything else is auto",
     .meaning = "\"cpu\": the built-in word-hashing vectors (`cpu-hash-384-v1`); otherwise the embedding "
                "program below when it is fully set"},
    {.name = "SIVORA_MEMORY_EMBEDDING_CMD",
     .kind = K::path,
     .meaning = "the embedding program (`scripts/setup` builds ours, `sivo-embed`, into "
                "`~/.cache/sivora/llama-*/bin`); used when this, `SIVORA_MEMORY_EMBEDDING_MODEL` and "
                "`SIVORA_MEMORY_EMBEDDING_VOCAB` are all set: the text goes to it on standard input and one "
                "`{\"embedding\":[...]}` line comes back; else `sivo-embed` with the cache's "
                "`models/all-minilm-l6-v2-f16.gguf` on \"cpu\" when the set-up has installed both"},
    {.name = "SIVORA_MEMORY_EMBEDDING_EP",
     .kind = K::text,
     .fallback = "qnn",
     .words = "cpu; anything else is qnn",
     .meaning = "the embedding program's execution provider (`sivo-embed` takes only \"cpu\")"},
    {.name = "SIVORA_MEMORY_EMBEDDING_MODEL",
     .kind = K::path,
     .meaning = "the embedding program's GGUF model (384 wide)"},
    {.name = "SIVORA_MEMORY_EMBEDDING_SEQ_LEN",
     .kind = K::integer,
     .fallback = "48",
     .words = "digits only; anything else gives the default",
     .meaning = "the tokens the embedding program reads per text"},
    {.name = "SIVORA_MEMORY_EMBEDDING_TIMEOUT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{10000, 100, 120000},
     .meaning = "milliseconds the embedding program may take for one text (its start and model load "
                "included) before it is killed and the text goes without a vector"},
    {.name = "SIVORA_MEMORY_EMBEDDING_VOCAB",
     .kind = K::path,
     .meaning = "the embedding program's vocabulary (a GGUF model carries its own: name the model file)"},
    {.name = "SIVO_ACCOUNT_AUTH_URL",
     .kind = K::text,
     .meaning = "the account service an account import signs in at (trailing slashes dropped); unset, an "
                "import has none to ask"},
    {.name = "SIVO_ACCOUNT_RECORDS_MAX",
     .kind = K::integer,
     .clamp = Clamp{1000, 1, 1000000},
     .meaning =
         "how many goals, issues, scheduled tasks and agents one account keeps of each, and how many "
         "tasks one autonomy project holds; a request for one more is refused (409) and stores nothing"},
    {.name = "SIVO_ADAPTIVE_LOCATOR_PATH",
     .kind = K::path,
     .fallback = "`sivora/adaptive-locators.json` in the media folder root",
     .meaning = "the file the adaptive locators (what earlier clicks on a page learned about its controls) "
                "are kept in"},
    {.name = "SIVO_AGENTIC_GGUF",
     .kind = K::path,
     .fallback = "the agentic model in the models folder",
     .meaning = "the local agentic model file (the build steerer's and the kernel's reviewer)"},
    {.name = "SIVO_AGENTIC_KERNEL_STEER",
     .kind = K::flag,
     .truth = exact_words(false, true, "1 true on"),
     .meaning = "a completion the kernel's gates let through is shown to the local agentic model "
                "(`SIVO_AGENTIC_GGUF`); an objection it grounds on a line of the gate output refuses once, a "
                "repeat is accepted as a caveat; reviews are logged in the data folder "
                "(`sivo_agentic_steers.jsonl`, `sivo_agentic_reviews.jsonl`)"},
    {.name = "SIVO_AGENTIC_LANE_PORT",
     .kind = K::integer,
     .fallback = "18097",
     .words = "1-65535; anything else gives the default",
     .meaning = "the agentic lane's loopback port"},
    {.name = "SIVO_AGENTIC_STEER",
     .kind = K::flag,
     .fallback = "on",
     .truth = exact_words(true, false, "0 false off"),
     .meaning = "the build steerer: a stalled build (the execute phase's watchdog, the kernel's convergence "
                "nudge on an artifact that does not render clean) asks the local agentic model for the next "
                "tool, which the kernel then requires"},
    {.name = "SIVO_AGENTIC_WORK_WINDOW_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{20000, 100, 600000},
     .meaning = "milliseconds the operator run's read of whether a status question naming several of the "
                "node's systems is work to do on the machine may take; a read still going then is cut and "
                "the routes after it decide"},
    {.name = "SIVO_ALLOW_MULTIPLE_INSTANCES",
     .kind = K::flag,
     .truth = kOnWords,
     .meaning = "start a further window instead of handing over to the running one",
     .use = U::desktop},
    {.name = "SIVO_ANTHROPIC_STREAM",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "off 0 false no disable"},
     .meaning = "calls to Anthropic providers stream their answer"},
    {.name = "SIVO_APPLE_CLIENT_ID",
     .kind = K::text,
     .meaning = "the client id of Sign in with Apple; unset or blank, the sign-in page offers only username "
                "and password"},
    {.name = "SIVO_APP_CONTROL_ACK_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{3500, 10, 60000},
     .meaning = "milliseconds an app-control request waits for an open window of the account to claim it "
                "and report whether it applied, before the operator is told it was not confirmed"},
    {.name = "SIVO_APP_DATA_DIR",
     .kind = K::path,
     .fallback = "`$XDG_DATA_HOME/app.sivora.desktop`, else `~/.local/share/app.sivora.desktop`",
     .meaning = "the data folder",
     .first = true},
    {.name = "SIVO_AUTONOMY_PROJECTS_MAX",
     .kind = K::integer,
     .clamp = Clamp{200, 1, 100000},
     .meaning = "how many autonomy projects one account keeps, its foundation project included; a request "
                "for one more is refused (409) and stores nothing"},
    {.name = "SIVO_AUX_LANE_GPU",
     .kind = K::text,
     .words = "GPU indices (digits only); anything else is unset",
     .meaning = "the GPU the small helper lanes (tool gate, memory judge, decision lane) run on "
                "(`CUDA_VISIBLE_DEVICES` of their engine)"},
    {.name = "SIVO_BACKEND_BROWSER_CLICK_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{1800, 0, 60000},
     .meaning = "milliseconds the backend check's browser layer (a page beside its Node server, loaded in "
                "Chromium against the running server) waits after it clicked the page's add button"},
    {.name = "SIVO_BACKEND_BROWSER_SETTLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{3000, 0, 60000},
     .meaning = "milliseconds the backend check's browser layer waits after the page loaded"},
    {.name = "SIVO_BACKGROUND_GRACE_SECS",
     .kind = K::seconds,
     .clamp = Clamp{300, 10, 3600},
     .meaning =
         "seconds after a person's last activity (a chat turn, a request for operator work or a "
         "workflow, the page's report) during which the daemon defers scheduled operator tasks and the "
         "self-fix and self-extension passes wait"},
    {.name = "SIVO_BACKGROUND_LLM_SLOTS",
     .kind = K::integer,
     .fallback = "1",
     .words = "0 or not a number gives the default; at most 8",
     .meaning = "background model calls (memory judging, summaries) that may run at once beside the chat"},
    {.name = "SIVO_BEHAVIOR_PROBE_CLICK_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{650, 0, 60000},
     .meaning = "milliseconds the behaviour check waits after it activated each of a page's visible controls "
                "before it reads the page again"},
    {.name = "SIVO_BEHAVIOR_PROBE_FRESH_SETTLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{1400, 0, 60000},
     .meaning =
         "milliseconds the behaviour check waits after a fresh page's load event before it starts a game "
         "without the behaviour contract on it, for its input and idle runs and its direction probe; also "
         "the most each wait of those runs waits beyond its window for the page's own animation frames"},
    {.name = "SIVO_BEHAVIOR_PROBE_PLAY_PERCENT",
     .kind = K::integer,
     .clamp = Clamp{100, 10, 100},
     .meaning = "the behaviour check's play windows for a game without the behaviour contract (its start, "
                "idle and played waits and its input and idle runs) in percent of their full length; its "
                "sampling for a game that ends at once is never shortened",
     .use = U::tests},
    {.name = "SIVO_BEHAVIOR_PROBE_SETTLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{2200, 0, 60000},
     .meaning = "milliseconds the behaviour check waits after a page's load event before it reads its state "
                "and plays it"},
    {.name = "SIVO_BEHAVIOR_RETRY_PAUSE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{600, 0, 10000},
     .meaning = "milliseconds before a behaviour verifier that could not run is asked again (twice at most; "
                "a verdict of an unchanged page is reused)"},
    {.name = "SIVO_BIND_LAN",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true on yes", .fold = false},
     .meaning = "bind 0.0.0.0 instead of 127.0.0.1",
     .first = true},
    {.name = "SIVO_BIND_TAILSCALE",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false off no", .fold = false},
     .meaning = "also listen on this machine's Tailscale address (never while `SIVO_BIND_LAN` is on)",
     .first = true},
    {.name = "SIVO_BLENDER",
     .kind = K::path,
     .meaning = "the Blender program the operator's Blender tools try first, before PATH, /opt/blender and "
                "the node's own Blender folder"},
    {.name = "SIVO_BRAIN_DIR",
     .kind = K::path,
     .fallback = "`~/.sivora/second_brain`",
     .meaning = "the knowledge base's folder (raw copies, wiki, schema), private to the node's user (folders "
                "0700, files 0600); the owner's wiki is the folder itself, every other account's is "
                "`accounts/<id>` inside it"},
    {.name = "SIVO_BROKER_PAUSE_SLICE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{250, 1, 10000},
     .meaning =
         "one slice of a build's pause while a chat reply is answered; a pause lasts at most 120 slices"},
    {.name = "SIVO_BROKER_POLL_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{250, 5, 60000},
     .meaning = "how often a build waiting for its turn asks the work broker again"},
    {.name = "SIVO_BROKER_REPLY_HOLD_SECS",
     .kind = K::seconds,
     .clamp = Clamp{20, 0, 3600},
     .meaning = "how long a chat message holds running builds at their step boundaries when it arrives"},
    {.name = "SIVO_BROWSER_CLAIM_SECS",
     .kind = K::seconds,
     .clamp = Clamp{120, 1, 3600},
     .meaning = "seconds after a job's last browser call during which another job is refused the browser",
     .use = U::tests},
    {.name = "SIVO_BROWSER_DISPOSABLE_PROFILE",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes on", .fold = false},
     .meaning = "a new throwaway profile for each start of the node's browser, instead of the kept one"},
    {.name = "SIVO_BROWSER_HEADLESS",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes on", .fold = false},
     .meaning = "the node's browser runs without a window"},
    {.name = "SIVO_BROWSER_MODULES",
     .kind = K::path,
     .meaning = "the `node_modules` folder the browser helper loads playwright-core from",
     .use = U::child},
    {.name = "SIVO_BROWSER_NO_SANDBOX",
     .kind = K::flag,
     .truth = kOnlyOne,
     .meaning = "set for the browser helper when the node runs as root, where Chromium refuses its sandbox",
     .use = U::child},
    {.name = "SIVO_BROWSER_OPEN_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{90, 1, 600},
     .meaning = "seconds browser_open has to open a page and photograph it before it reports a time-out",
     .use = U::tests},
    {.name = "SIVO_BROWSER_PROFILE_DIR",
     .kind = K::path,
     .fallback = "`sivora/browser-profile` in the media folder root",
     .meaning = "the profile folder of the node's long-lived browser (keeps its sign-ins)"},
    {.name = "SIVO_BROWSER_READY_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{120, 1, 600},
     .meaning = "seconds the node's browser helper has to start and say it is ready",
     .use = U::tests},
    {.name = "SIVO_BROWSER_REPLY_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{90, 1, 600},
     .meaning = "seconds the node's browser helper has to answer one step",
     .use = U::tests},
    {.name = "SIVO_BROWSER_TOOLS",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false no off", .fold = false},
     .meaning = "the browser tools are in the tool catalogue"},
    {.name = "SIVO_BUILD_BEST_OF_N",
     .kind = K::integer,
     .fallback = "3",
     .words = "clamped to 1-6; not a number gives the default",
     .meaning = "independent attempts a kernel build may make at its page before it ships its best one, and "
                "the fresh attempts of the model-directed build loop"},
    {.name = "SIVO_BUILD_LOOP_WALL_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 1800, .lo = 10, .hi = 86400, .below = Outside::fallback, .digits_only = true},
     .meaning = "seconds one attempt of the model-directed build loop may run before it ends incomplete"},
    {.name = "SIVO_BUILD_MAX_TURNS",
     .kind = K::integer,
     .clamp = Clamp{.value = 40, .lo = 0, .hi = 100000},
     .words = "0 or not a number gives the default",
     .meaning =
         "model turns one attempt of the model-directed build loop may take before it ends incomplete"},
    {.name = "SIVO_CAPABILITY_GAP_OCCURRENCES",
     .kind = K::integer,
     .fallback = "2",
     .words = "1 or more; 0 or not a number gives the default",
     .meaning =
         "how often the same missing capability must come up in chat before it is proposed as a gap to fill"},
    {.name = "SIVO_CAPABILITY_GAP_SAME_OCCASION_SECS",
     .kind = K::seconds,
     .clamp = Clamp{600, 0, 86400},
     .meaning = "seconds within which a capability gap that comes up again counts as the same occasion"},
    {.name = "SIVO_CHAT_COMMANDS",
     .kind = K::flag,
     .truth = exact_words(false, true, "1 true on"),
     .meaning = "the owner's chat message that begins with \"!\" runs the rest as one program (no shell) "
                "in the command sandbox without network"},
    {.name = "SIVO_CHAT_COMPACT_PROMPT",
     .kind = K::flag,
     .fallback = "off",
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes on enabled"},
     .meaning = "the short chat system prompt and only the notes a small model can act on, for any chat model "
                "(SIVO_CHAT_FULL_PROMPT wins when both are on)"},
    {.name = "SIVO_CHAT_DEVICE_PROFILE",
     .kind = K::text,
     .fallback = "the client's own description",
     .words = "a compact profile (a phone) or a full one; any other word leaves it to the client",
     .meaning = "forces the chat's compact (phone) or full answer form for every client"},
    {.name = "SIVO_CHAT_FULL_PROMPT",
     .kind = K::flag,
     .fallback = "off",
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes on enabled"},
     .meaning =
         "the full chat system prompt and every turn note for any chat model; off, a small model (under "
         "about a billion layer weights, or a lane window of 4096 tokens or less) gets the short prompt "
         "and only the notes it can act on"},
    {.name = "SIVO_CHAT_INTENT_WAIT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{.value = 2600, .lo = 0, .hi = 120000, .digits_only = true},
     .meaning = "milliseconds the chat socket turn waits for its intent read where the message shows a road "
                "of its own (operator or media work); a read still running then is cancelled and the message "
                "is routed without it. A message that shows no road is routed at once and its intent read "
                "runs beside the answer, within the same bound from when it asked the lane; the reads beside "
                "an answer ask the lane once its first text is out, at most this long after admission"},
    {.name = "SIVO_CHAT_MODEL",
     .kind = K::path,
     .fallback = "`models/smollm2-135m-instruct-f16.gguf` of the set-up's cache",
     .meaning = "the real chat model the tests that judge answers load (read by the lane test kit)",
     .use = U::tests},
    {.name = "SIVO_CHAT_PRETHINK_WAIT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{.value = 0, .lo = 0, .hi = 120000, .digits_only = true},
     .meaning = "milliseconds the chat socket turn waits for the pre-think read of the message before it "
                "routes it (0: only a read that has already finished counts); a read still running then goes "
                "on beside the answer, which it takes back and routes again if its record changes the turn"},
    {.name = "SIVO_CHAT_PRIORITY_YIELD_MS",
     .kind = K::milliseconds,
     .fallback = "15000",
     .words = "at most 20000; a number too large gives 20000, not a number the default",
     .meaning = "how long background model work yields the lane to a chat turn that arrives"},
    {.name = "SIVO_CHAT_QUICK_READ_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{.value = 1500, .lo = 100, .hi = 120000, .digits_only = true},
     .meaning =
         "milliseconds the chat stream turn's quick read of the message (what it asks to make, whether it "
         "asks about this machine, a device action) may take; the read runs beside the answer on the slot "
         "the chat lane lends to decision reads, or after it, never before the first token"},
    {.name = "SIVO_CHAT_READINGS_WAIT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{.value = 45000, .lo = 0, .hi = 120000, .digits_only = true},
     .meaning = "milliseconds the chat socket turn waits for its weather reading and clock judge together; "
                "one still running then finishes in the background and the answer goes without it"},
    {.name = "SIVO_CHAT_REPLY_BUDGET_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 60,
                    .lo = 5,
                    .hi = 300,
                    .below = Outside::fallback,
                    .above = Outside::fallback,
                    .digits_only = true},
     .meaning = "the time budget of one chat reply"},
    {.name = "SIVO_CHAT_RESERVED_OLLAMA_PORT",
     .kind = K::integer,
     .fallback = "11435",
     .words = "a port; anything else gives the default",
     .meaning = "the Ollama port kept for chat, which operator work does not take"},
    {.name = "SIVO_CHAT_STALE_REQUEST_TTL_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 120, .lo = 15, .hi = 600, .digits_only = true},
     .meaning = "seconds a chat turn may wait (queued behind other turns, or for its lane) before it is "
                "checked for having waited while the machine slept; a turn that waited while the node "
                "worked, loaded a lane or its watchdog ticked is answered"},
    {.name = "SIVO_CHAT_STREAM_KEEPALIVE_MS",
     .kind = K::milliseconds,
     .fallback = "15000",
     .words = "1-15000; 0 or not a number gives the default, more gives 15000",
     .meaning = "the interval of the keep-alive comments of a chat's event stream",
     .use = U::tests},
    {.name = "SIVO_CHAT_TOOL_LOOP",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = true, .words = "1 true yes on enabled"},
     .meaning = "the chat's tool loop (the chat model may call tools within a turn)"},
    {.name = "SIVO_CHROMIUM_PATH",
     .kind = K::path,
     .fallback = "`/usr/bin/chromium`",
     .meaning =
         "the Chromium the operator's page checks drive (through `playwright-core` in the source tree's "
         "`node_modules`); a missing one makes every check \"not run\"; also the browser of the previews of "
         "built pages (else the first of `chromium-browser`, `chromium`, `google-chrome` found) and of the "
         "exact-layout pictures (else the first of `/snap/bin/chromium`, `/usr/bin/chromium`, "
         "`/usr/bin/chromium-browser`, `/usr/bin/google-chrome` that exists, else `chromium` on the PATH)",
     .first = true},
    {.name = "SIVO_CHROMIUM_PROBE_CONCURRENCY",
     .kind = K::integer,
     .clamp = Clamp{2, 0, 64},
     .words = "0 gives the default",
     .meaning = "browser probes at once across the node (never more than one per two cores)"},
    {.name = "SIVO_CLEAN_BUILD_ALL_TOOLS",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true on"},
     .meaning = "a kernel build is offered every tool instead of the narrowed build set"},
    {.name = "SIVO_CLEAN_BUILD_LOOP",
     .kind = K::flag,
     .fallback = "on",
     .truth = kUnlessOff,
     .meaning = "off lets the operator run take a single small HTML page as a trivial build (written at "
                "once, rendered and its control clicked in Chromium), and builds a page in small planned "
                "steps (each written and rendered in Chromium) instead of by the agent kernel; otherwise "
                "every build is complex"},
    {.name = "SIVO_CLEAN_BUILD_MAX_ITERS",
     .kind = K::integer,
     .fallback = "64",
     .words = "0 counts as 1",
     .meaning = "the agent kernel's safety budget: consecutive turns without progress before a build stops "
                "\"incomplete\""},
    {.name = "SIVO_CODE_TASK_VERIFIED_IDLE_MAX",
     .kind = K::integer,
     .fallback = "3",
     .words = "clamped to 1-20",
     .meaning = "idle execute-phase iterations after a verified change whose completion was attempted before "
                "the run ends done"},
    {.name = "SIVO_COMFYUI_HOST",
     .kind = K::text,
     .fallback = "`http://127.0.0.1:8188`",
     .meaning = "the node-graph image server's base address; only a loopback address (`http://127.0.0.1:` or "
                "`http://localhost:` and a port) is taken, any other value is ignored"},
    {.name = "SIVO_COMFYUI_MODELS_DIR",
     .kind = K::path,
     .fallback = "`ComfyUI/models` in the home folder",
     .meaning =
         "the node-graph image server's model folder, where the Stand-In video runtime finds the Wan 2.2 "
         "scaled-FP8 experts and the Wan 2.1 VAE it borrows"},
    {.name = "SIVO_COMMITMENT_READ_PERIOD_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{90000, 50, 3600000},
     .meaning =
         "milliseconds between the commitment reader's checks; it reads queued assistant messages once "
         "two checks in a row saw no new message"},
    {.name = "SIVO_COMPUTER_SETTLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{650, 0, 10000},
     .meaning = "milliseconds a desktop input tool waits after the input before it looks at the screen again",
     .use = U::tests},
    {.name = "SIVO_COMPUTE_DEVICES",
     .kind = K::text,
     .fallback = "`local`",
     .meaning =
         "the compute devices the work broker places builds, chat replies and renders on (comma-separated)"},
    {.name = "SIVO_CONTINUOUS_PAUSE_SECS",
     .kind = K::seconds,
     .clamp = Clamp{60, 0, 3600},
     .meaning = "how long a standing mandate's loop rests after a pass that changed nothing"},
    {.name = "SIVO_CONTINUOUS_POLL_SECS",
     .kind = K::seconds,
     .clamp = Clamp{20, 1, 3600},
     .meaning = "how often a standing mandate's loop looks whether the message's own run has concluded"},
    {.name = "SIVO_CONTRACT_CHECKS_BUDGET_SECS",
     .kind = K::seconds,
     .clamp = Clamp{900, 1, 7200},
     .meaning = "the time the contract checks after an operator run share (their probes, scripts and model "
                "re-drives); a check whose time is spent starts no further step"},
    {.name = "SIVO_CONTRACT_LEDGER_V2",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false", .trim = false},
     .meaning = "the kernel keeps its ledger of the request's promises in the second form"},
    {.name = "SIVO_DAEMON_CYCLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{60000, 50, 3600000},
     .meaning =
         "milliseconds the autonomy daemon sleeps between its cycles (heartbeats, scheduled tasks, the "
         "memory review), before the jitter"},
    {.name = "SIVO_DAEMON_JITTER_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{10000, 0, 600000},
     .meaning =
         "the most milliseconds a daemon cycle's sleep grows by, picked from the clock's sub-second part "
         "so several nodes spread out"},
    {.name = "SIVO_DECISION_GGUF",
     .kind = K::path,
     .fallback = "the decision model in the models folder",
     .meaning = "the decision lane's model file"},
    {.name = "SIVO_DECISION_LANE",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes on", .fold = false},
     .meaning = "the chat's decisions are read on the small decision lane with a grammar"},
    {.name = "SIVO_DECISION_LANE_PORT",
     .kind = K::integer,
     .fallback = "18082",
     .words = "a port; anything else gives the default",
     .meaning = "the decision lane's loopback port"},
    {.name = "SIVO_DECISION_TIMEOUT_SECS",
     .kind = K::seconds,
     .fallback = "6",
     .words = "0 or not a number gives the default",
     .meaning = "seconds one decision call may take"},
    {.name = "SIVO_DESKTOP_APPLICATION_DIRS",
     .kind = K::text,
     .fallback = "the XDG application folders",
     .meaning = "the folders (joined with \":\") whose `.desktop` entries list the applications `open_app` "
                "may start"},
    {.name = "SIVO_DESKTOP_NOTICES",
     .kind = K::flag,
     .truth = kUnlessOff,
     .meaning = "the owner's in-app notices (finished jobs, proactive messages, offers of help) are also "
                "shown on the desktop through notify-send"},
    {.name = "SIVO_DESKTOP_PROBE_TIMEOUT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{15000, 500, 120000},
     .meaning = "milliseconds one X program run of the desktop tools (xdotool, xprop, a capture) may take"},
    {.name = "SIVO_DESKTOP_ROUTE_WINDOW_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{20000, 100, 600000},
     .meaning = "milliseconds the operator run's read of whether its task drives the computer may take, its "
                "retry included; a read still going then is cut and the verdict is undecided"},
    {.name = "SIVO_DEVICE_NAME",
     .kind = K::text,
     .fallback = "the `device_name` file, then the host name",
     .meaning = "this device's display name",
     .first = true},
    {.name = "SIVO_DEVICE_TTL_DAYS",
     .kind = K::integer,
     .fallback = "180",
     .words = "0 or less skips the step",
     .meaning = "days after which a device not seen since is pruned at start"},
    {.name = "SIVO_DISABLE_GENAI",
     .kind = K::flag,
     .truth = kAnyValue,
     .meaning = "lanes never try the GenAI server"},
    {.name = "SIVO_DISABLE_PERSISTENT_VERIFIER",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true", .trim = false},
     .meaning = "page render checks start a browser each instead of asking the long-lived verifier"},
    {.name = "SIVO_DISCOVERY_URL",
     .kind = K::text,
     .meaning = "the discovery service this device registers with and looks peers up at; the discovery "
                "set-up stores its own at run time"},
    {.name = "SIVO_DOMAIN_ORACLE",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false off no disable disabled"},
     .meaning = "when the same failure survives a repair, or an in-page self-test keeps failing, the kernel "
                "searches the web for the rule it breaks, fetches the top result and adds the extracted "
                "pattern (fenced as outside data) to the conversation as advice"},
    {.name = "SIVO_EMBED_BIN",
     .kind = K::path,
     .fallback = "`bin/sivo-embed` of the set-up's cache",
     .meaning = "the embedding program the memory tests and benchmarks run (read by the lane test kit)",
     .use = U::tests},
    {.name = "SIVO_EMPTY_CONVO_TTL_HOURS",
     .kind = K::integer,
     .fallback = "24",
     .words = "0 or less skips the step",
     .meaning = "hours after which an empty conversation is pruned at start"},
    {.name = "SIVO_ENABLE_3D_SCAFFOLD_FALLBACK",
     .kind = K::flag,
     .truth = kAnyValue,
     .meaning = "a failed real-time 3D page falls back to the verified particle world even when the request "
                "says \"no scaffold\", \"no fallback\", \"from scratch only\" or \"hand-code only\""},
    {.name = "SIVO_ENABLE_PLAYABLE_GAME_TEMPLATE_FALLBACK",
     .kind = K::flag,
     .truth = kAnyValue,
     .meaning =
         "a failed game build ships the built-in voxel game, labelled a system scaffold, once it passes "
         "the exit gate (\"0\" counts as set)"},
    {.name = "SIVO_ENABLE_VERIFIED_2D_GAME_PRIMITIVES_PATH",
     .kind = K::flag,
     .truth = kOnWords,
     .meaning = "a request for a 2D game that keeps moving on its own is built on the verified 2D plumbing "
                "helpers (makeInput, getCanvas2D, clearCanvas, startLoop, resetState) injected into its "
                "page; a page that still writes its own loop, key listeners, canvas lookup or clearing is "
                "rewritten onto them without a model call when it then composes, and the exit gate keeps "
                "building a page that does not compose from them"},
    {.name = "SIVO_EXPORT_SEARCH_TMP_DIR",
     .kind = K::path,
     .fallback = "`/tmp`",
     .meaning = "the shared temporary folder a run searches (8 levels deep) for the exports its request "
                "asked for, beside the system temp folder and the home folder's usual ones; a test node "
                "names its own, so runs side by side never take each other's files"},
    {.name = "SIVO_EXTERNAL_ENGINE_URLS",
     .kind = K::text,
     .words = "comma-separated `http://127.0.0.1:<port>` addresses; anything else in the list is ignored",
     .meaning = "engines the owner runs for the node's lanes: a lane port among them is used as the engine "
                "there stands, without the node's key, and never ended; on any other lane port the node "
                "uses only an engine it started itself"},
    {.name = "SIVO_FACE_IDENTITY_MAX_SECS",
     .kind = K::seconds,
     .clamp = Clamp{600, 1, 86400},
     .meaning =
         "seconds one command of the face identity script (enrol, identify, forget, list) may run before it "
         "is stopped"},
    {.name = "SIVO_FACE_IDENTITY_ROOT",
     .kind = K::path,
     .fallback = "the source tree the build was made from",
     .meaning =
         "the face identity install: `scripts/face_identity.py` run by `.venv-face/bin/python` of this "
         "folder; without both the face routes answer that face identity is not installed"},
    {.name = "SIVO_FACE_QC_PYTHON",
     .kind = K::path,
     .fallback = "`.local/share/sivora/media-qc-venv/bin/python` in the home folder when it exists, else "
                 "`python3` on PATH",
     .meaning =
         "the interpreter of the video identity gate; ignored when it names no file, refused when group- or "
         "world-writable"},
    {.name = "SIVO_FAN_OUT_WINDOW_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{20000, 100, 600000},
     .meaning = "milliseconds the operator run's question whether to split its goal among parallel workers "
                "may take in all (the wait for the lane's turn, the connection, the answer); a question "
                "still going then is cancelled and the run is one job"},
    {.name = "SIVO_FILES_MOUNT_TABLE",
     .kind = K::path,
     .fallback = "`/proc/self/mounts`, else `/proc/mounts`",
     .meaning = "the mount table in which saved SMB machines are found mounted (`cifs` and `smb3` lines)"},
    {.name = "SIVO_FILE_AND_VISION_TOOLS",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = false, .words = "\"\" 0 false no off", .fold = false},
     .meaning = "the file and vision tools are in the tool catalogue"},
    {.name = "SIVO_FINISH_LINE_WINDOW_MS",
     .kind = K::milliseconds,
     .fallback = "23000, or `SIVO_DECISION_TIMEOUT_SECS` in milliseconds when that is longer",
     .words = "100-600000",
     .meaning = "milliseconds one attempt at an operator job's closing line may take in all (the wait for "
                "the decision lane's turn, the connection, the answer); an attempt still going then is "
                "cancelled and the run's own words go out"},
    {.name = "SIVO_FIRST_START_CHAT_MODEL",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false off no", .fold = false},
     .meaning =
         "a node with no chat model takes one at start and starts its chat lane on it: the set-up's "
         "`models/smollm2-1.7b-instruct-q4_k_m.gguf` or `models/smollm2-360m-instruct-f16.gguf` of the "
         "engine cache (written by `make run` and `make desktop`, the first where the machine has 8 GB "
         "of memory), else its `models/smollm2-135m-instruct-f16.gguf` (linked into the models "
         "folder), else the registry's smallest chat model for this machine, downloaded from the model "
         "hub; and a node whose model folders hold no vision model links the set-up's "
         "`models/smolvlm-256m-instruct-vision-f16.gguf` and its projector into the models folder for "
         "its vision lane; the test harness's nodes run with it off",
     .first = true},
    {.name = "SIVO_FRONTDESK_PRIORITY_GRACE_MS",
     .kind = K::milliseconds,
     .fallback = "700",
     .meaning = "how long background work waits after a chat turn before it takes the lane again"},
    {.name = "SIVO_FULL_FILE_MAX_PASSES",
     .kind = K::integer,
     .clamp = Clamp{12, 1, 255},
     .meaning = "complete-file passes a full-file page build may make before it ends \"incomplete\" with "
                "its last failure"},
    {.name = "SIVO_FULL_FILE_WALL_SECS",
     .kind = K::seconds,
     .clamp = Clamp{3600, 1, 86400},
     .meaning = "the time a full-file page build may run; no new pass starts after it"},
    {.name = "SIVO_GAMEPLAY_PROBE_PLAY_PERCENT",
     .kind = K::integer,
     .clamp = Clamp{100, 10, 100},
     .meaning = "the gameplay check's play windows (its start, control, idle, held-key, attack, input and "
                "idle-run waits) in percent of their full length; its sampling for a game that ends at once "
                "is never shortened",
     .use = U::tests},
    {.name = "SIVO_GAMEPLAY_PROBE_SETTLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{2500, 0, 60000},
     .meaning = "milliseconds the gameplay check waits after a game page's load event before it starts and "
                "plays it (a game that ends by itself in its opening is seen ended only when it had this "
                "long); also the most it waits beyond that for the page's first painted surface and, in each "
                "wait of its input and idle runs, for the page's own animation frames"},
    {.name = "SIVO_GAME_SCAFFOLD_WORLD_RADIUS",
     .kind = K::integer,
     .clamp = Clamp{2, 0, 4},
     .meaning = "chunks (16 by 16 columns each) the voxel game scaffold keeps made on each side of the "
                "player's own as the player walks; 0 makes its world one chunk, which a software renderer "
                "draws many times faster",
     .use = U::tests},
    {.name = "SIVO_GATE_API",
     .kind = K::text,
     .meaning = "in `--held-out-task` mode: the base address of the OpenAI-compatible API serving the gate's "
                "model (the held-out gate sets it from `--api`)"},
    {.name = "SIVO_GATE_MODEL",
     .kind = K::text,
     .meaning =
         "in `--held-out-task` mode: the model the task is answered with (the held-out gate sets it from "
         "`--under-test-model`)"},
    {.name = "SIVO_GATE_OPERATOR_PORT",
     .kind = K::integer,
     .clamp = Clamp{0, 0, 65535},
     .meaning =
         "in `--held-out-task` mode: the loopback port of the OpenAI-compatible lane serving the gate's "
         "model (the held-out gate sets it from `--isolated-operator-port`; 0: none)"},
    {.name = "SIVO_GENAI_MODEL",
     .kind = K::path,
     .fallback = "`models/genai` in the data folder",
     .meaning = "the accelerated GenAI server's model folder (holding `genai_config.json`)"},
    {.name = "SIVO_GENAI_SERVER",
     .kind = K::path,
     .fallback = "`binaries/sivo-genai-server` or `sivo-genai-server` next to the program",
     .meaning = "an accelerated GenAI server (a regular executable): when it and its model are found a lane "
                "runs that server instead of llama-server, falling back to llama-server when it does not "
                "accept connections within 40 s"},
    {.name = "SIVO_GITHUB_API_BASE",
     .kind = K::text,
     .fallback = "https://api.github.com",
     .meaning = "the GitHub REST API's address the GitHub token check asks (a test stand-in)"},
    {.name = "SIVO_GIT_AUTO_CHECKPOINT",
     .kind = K::flag,
     .truth = exact_words(false, true, "1"),
     .meaning = "a finished run commits exactly its files in their git repository under the product's "
                "identity (a repository can opt in alone with the file `.sivora/git_auto_checkpoint`); a "
                "repository with other uncommitted changes is never committed to"},
    {.name = "SIVO_GOOGLE_CLIENT_ID",
     .kind = K::text,
     .meaning = "the client id of Sign in with Google; unset or blank, the sign-in page offers only username "
                "and password"},
    {.name = "SIVO_GPU_FORCE_INCLUDE_ALL",
     .kind = K::flag,
     .truth = exact_words(false, true, "1"),
     .meaning =
         "a lane set to all GPUs is expected on every GPU, even cards the automatic multi-GPU choice "
         "would skip as too small, slow or narrow-linked (set, it wins over `SIVO_LLAMA_FORCE_ALL_GPUS`)"},
    {.name = "SIVO_HANDOFF_FOLLOW_GIVE_UP_SECS",
     .kind = K::seconds,
     .clamp = Clamp{60, 1, 3600},
     .meaning = "seconds a followed hand-off's peer may stay out of reach before the local job is marked "
                "interrupted and the hand-off unresolved"},
    {.name = "SIVO_HANDOFF_POLL_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{2000, 50, 60000},
     .meaning = "milliseconds between two reads of a followed hand-off's idle event feed, and between two "
                "power asks of a device being woken"},
    {.name = "SIVO_HANDOFF_RESUME_DELAY_SECS",
     .kind = K::seconds,
     .clamp = Clamp{15, 0, 600},
     .meaning =
         "seconds after a start before the hand-offs still followed at the last stop are followed again"},
    {.name = "SIVO_HANDOFF_WAKE_WAIT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{25, 1, 600},
     .meaning = "seconds a hand-off waits for a device it sent wake frames to before asking it anyway"},
    {.name = "SIVO_HEADLESS",
     .kind = K::flag,
     .truth = kOnWords,
     .meaning = "run as a headless node (`make run` sets it)",
     .first = true},
    {.name = "SIVO_HEARTBEAT_STAGGER_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{1000, 0, 60000},
     .meaning = "one step of an agent heartbeat's stagger (0 to 9 steps, by a hash of the agent's name)"},
    {.name = "SIVO_HTTP_BODY_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{30, 1, 3600},
     .meaning = "seconds a request body may go without a byte arriving before the connection is closed"},
    {.name = "SIVO_HTTP_CA_FILE",
     .kind = K::path,
     .fallback = "the system's CAs",
     .meaning = "a PEM file of certificate authorities trusted, in place of the system's, by the one "
                "outbound HTTP client of the process (a private server's own CA, such as a private image "
                "search), read once at the first request; certificates and host names are always checked"},
    {.name = "SIVO_HTTP_HEADER_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{10, 1, 300},
     .meaning = "seconds a connection has to send a request's whole header (from its accept, or from the "
                "first byte of a later request); a slower one is closed without an answer"},
    {.name = "SIVO_HTTP_IDLE_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{60, 1, 3600},
     .meaning = "seconds a kept-alive connection may wait for its next request; event streams and WebSocket "
                "sessions are not cut by the three HTTP time-outs, they keep their own keep-alives"},
    {.name = "SIVO_HTTP_MAX_CONNECTIONS",
     .kind = K::integer,
     .clamp = Clamp{1024, 1, 65536},
     .meaning = "open connections on all listeners together; over it the least recently used idle kept-alive "
                "connection of any peer is closed for the new one, else the new one is answered 503"},
    {.name = "SIVO_HTTP_MAX_CONNECTIONS_PER_PEER",
     .kind = K::integer,
     .clamp = Clamp{128, 1, 65536},
     .meaning = "open connections one peer address may hold once they have sent a request header (every "
                "local client, the web UI included, is the peer 127.0.0.1); a new one over it takes the "
                "place of the peer's least recently used kept-alive connection that idles between requests, "
                "which is closed, and only when none idles is it answered 503 and closed (a connection "
                "mid-request, an event stream or a WebSocket session is never closed for it)"},
    {.name = "SIVO_HTTP_MAX_WAITING_CONNECTIONS_PER_PEER",
     .kind = K::integer,
     .clamp = Clamp{32, 1, 65536},
     .meaning = "connections one peer address may hold that have not yet sent a whole request header; they "
                "do not count towards the per-peer cap, and when a new one finds them at this cap the peer's "
                "oldest waiting connection is answered 503 with a Retry-After and closed once it has "
                "waited `SIVO_HTTP_WAITING_GRACE_MS`, or at once when the peer holds twice this many"},
    {.name = "SIVO_HTTP_WAITING_GRACE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{1000, 0, 10000},
     .meaning = "how long a new connection may wait for its request header before it counts towards the "
                "waiting cap (0: at once)"},
    {.name = "SIVO_HUB_ORIGIN",
     .kind = K::text,
     .fallback = "the public hub",
     .meaning = "the model hub the store reads and downloads from: an https origin, or an http origin on the "
                "loopback address (a test hub); downloads may be redirected only to that host and its "
                "download hosts"},
    {.name = "SIVO_IMAGE_PACK_OWNER",
     .kind = K::text,
     .fallback = "`sivora-models`",
     .meaning = "the model hub account that holds the image model packs the catalogue names by repository "
                "alone; a plain account name (letters, digits, `-`, `_`, `.`), any other value is ignored"},
    {.name = "SIVO_IMAGE_TOOL_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{1200, 1, 7200},
     .meaning = "how long the operator's generate_image waits for the node's image route to answer with the "
                "finished picture"},
    {.name = "SIVO_IMAP_CA_FILE",
     .kind = K::path,
     .fallback = "the system's CAs",
     .meaning =
         "a PEM file of certificate authorities trusted, in place of the system's, for the IMAP server "
         "the mail inbox, check and status routes read (a private server's own CA); certificates and "
         "host names are always checked"},
    {.name = "SIVO_INCREMENTAL_FEATURE_FPS",
     .kind = K::flag,
     .truth = kOnWords,
     .meaning =
         "an operator request carrying `[incremental-fps]` on a git project with `src/world-lab.source.js` "
         "adds first-person play leaf by leaf, each a commit in a detached worktree, in place of the "
         "ordinary run"},
    {.name = "SIVO_INCREMENTAL_FEATURE_LEAF_SECS",
     .kind = K::seconds,
     .clamp = Clamp{240, 1, 3600},
     .meaning =
         "how long one attempt of the incremental feature mode may take to propose and apply its edit; "
         "the worktree is checked for a landed edit either way"},
    {.name = "SIVO_INSPECT_PROBE_SETTLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{1500, 0, 60000},
     .meaning = "milliseconds the browser inspection of a page (the look at each page a build writes, and "
                "the `browser_inspect` tool) waits after the page's load event before it reads the page"},
    {.name = "SIVO_INTEGRATION_SETTINGS_MAX_BYTES",
     .kind = K::integer,
     .clamp = Clamp{262144, 1024, 16777216},
     .meaning = "bytes of one account's stored integration settings (their JSON text); a change that would "
                "make them larger is refused (413) and stores nothing"},
    {.name = "SIVO_INTERACTIVE_FIRST_CONTENT_SECS",
     .kind = K::seconds,
     .fallback = "240",
     .words = "5-86400; less gives the default",
     .meaning = "how long a chat turn's model call may take to its first content"},
    {.name = "SIVO_INTERNAL_API_BASE",
     .meaning = "the node's own address (`http://127.0.0.1:{port}`), for the local 3D asset pipeline that "
                "`create_3d_asset` starts",
     .use = U::child},
    {.name = "SIVO_KERNEL_ALL_BUILDS",
     .kind = K::flag,
     .truth = exact_words(false, true, "1 true on"),
     .meaning = "a whole build goes to the kernel, locked to the first named output still to be made (a page "
                "or not)"},
    {.name = "SIVO_KERNEL_MUTATE_TOOLS_BY_FILE_STATE",
     .kind = K::flag,
     .truth = exact_words(false, true, "1"),
     .meaning = "while the kernel's page is known not to exist yet and is to be created, its turns offer no "
                "read_file or str_replace"},
    {.name = "SIVO_KERNEL_NONWEB_SHIP_PLATEAU",
     .kind = K::integer,
     .clamp = Clamp{.value = 4, .lo = 2, .hi = 20, .digits_only = true},
     .meaning = "turns without improvement before a stalled build ships: on its own runs when its "
                "deliverable is not a page, on its best checked copy when a page renders but its behaviour "
                "never passed (three times as long when the run wrote nothing)"},
    {.name = "SIVO_KERNEL_ROUTING_CHECK_WINDOW_SECS",
     .kind = K::seconds,
     .clamp = Clamp{1801, 0, 86400},
     .meaning = "seconds between two reports of a page goal that reached the kernel with no locked file (0: "
                "every time)"},
    {.name = "SIVO_KERNEL_TOOL_DEADLINE_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 300, .lo = 30, .hi = 3600, .digits_only = true},
     .meaning = "seconds one kernel tool call may run before it is stopped and what it started killed"},
    {.name = "SIVO_LANE_DEVICE_MAP",
     .kind = K::text,
     .meaning = "label prefixes pinned to devices, `prefix=device` pairs separated by commas (a device "
                "outside `SIVO_COMPUTE_DEVICES` is ignored)"},
    {.name = "SIVO_LANE_READY_TTL_SECS",
     .kind = K::seconds,
     .fallback = "600",
     .words = "digits only; anything else gives the default",
     .meaning = "how long a lane's readiness answer is trusted before it is asked again"},
    {.name = "SIVO_LAN_ANNOUNCE_CYCLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{10000, 100, 10000},
     .meaning = "milliseconds between the LAN announcer's rounds of sending and reading; while LAN discovery "
                "is off its switch is looked at every 2000 ms, or once a cycle when that is shorter",
     .use = U::tests},
    {.name = "SIVO_LAN_ANNOUNCE_PORT",
     .kind = K::integer,
     .fallback = "18099",
     .meaning = "the UDP port LAN announces are heard on",
     .use = U::desktop},
    {.name = "SIVO_LAN_ANNOUNCE_TARGET",
     .kind = K::text,
     .fallback = "255.255.255.255:18099",
     .meaning = "where LAN announces go (`a.b.c.d:port`); announces are sent only when the owner's domain "
                "settings hold `\"allow_lan_discovery\": true`",
     .use = U::desktop},
    {.name = "SIVO_LAUNCHER_PID",
     .kind = K::integer,
     .fallback = "unset",
     .words = "set by sivora-launcher for the node it starts; presence alone counts",
     .meaning =
         "the node runs under sivora-launcher: it may install a signed newer build, and leaves proving it "
         "to the launcher's trial"},
    {.name = "SIVO_LEARNED_SKILLS_DIR",
     .kind = K::path,
     .fallback = "`~/.sivo/learned-skills`",
     .meaning = "the folder of learned skills: a clean code run leaves its approach there (`<first five "
                "words of the task>.md`), and the operator's `skill_manage` writes and `skill_view` reads "
                "`<name>/SKILL.md` there (made 0700)"},
    {.name = "SIVO_LIBRARIAN",
     .kind = K::flag,
     .fallback = "on",
     .truth = exact_words(true, false, "0 false off"),
     .meaning = "the memory librarian (inbox judging, filing, splitting and re-filing)"},
    {.name = "SIVO_LIVE_PREVIEW_IDLE_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 600, .lo = 1, .hi = 86400},
     .meaning = "how long a full-stack preview's live backend may sit unused before the next preview request "
                "stops it"},
    {.name = "SIVO_LIVE_PREVIEW_MAX_BACKENDS",
     .kind = K::integer,
     .clamp = Clamp{.value = 5, .lo = 1, .hi = 50},
     .meaning =
         "the most full-stack preview backends that run at once; a new one stops the least recently used"},
    {.name = "SIVO_LIVE_PREVIEW_NPM_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 300, .lo = 10, .hi = 3600},
     .meaning = "the time limit of a preview backend's `npm install` (scripts off, in the sandbox)"},
    {.name = "SIVO_LIVE_UI_SETTLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{2500, 0, 2500},
     .meaning = "milliseconds the chat's `audit_live_ui` probe lets a page settle after it loads before it "
                "looks (after a click, the lesser of this and 1800)",
     .use = U::tests},
    {.name = "SIVO_LLAMA_CACHE",
     .kind = K::path,
     .fallback = "`~/.cache/sivora/llama-3.22.1`",
     .meaning =
         "the folder `scripts/setup` fills with the engine, the embedding program, the set-up's models "
         "and the speech interpreter; the node finds them there whatever its `HOME`"},
    {.name = "SIVO_LLAMA_FORCE_ALL_GPUS",
     .kind = K::flag,
     .truth = exact_words(false, true, "1"),
     .meaning = "the older name of `SIVO_GPU_FORCE_INCLUDE_ALL`, read when that one is unset"},
    {.name = "SIVO_LLAMA_JSON_SCHEMA_TOOLS",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes always first"},
     .meaning = "a lane request with tools asks first for the JSON-schema form of a tool call"},
    {.name = "SIVO_LLAMA_LAUNCH_DRY_RUN",
     .kind = K::flag,
     .truth = kOnWords,
     .meaning = "lane launches are described, not run; `sivora-desktop` then also skips the start-up "
                "clean-up and the main lane, and runs only the operator lane's step"},
    {.name = "SIVO_LLAMA_PORT",
     .kind = K::integer,
     .fallback = "18080",
     .words = "a port; anything else gives the default",
     .meaning = "the loopback port of the main model lane"},
    {.name = "SIVO_LLAMA_SERVER_BIN",
     .kind = K::path,
     .fallback = "`llama-server` next to the program (or in its `binaries/`), else `bin/llama-server` of the "
                 "set-up's cache",
     .meaning = "the llama-server program the lanes run"},
    {.name = "SIVO_LLAMA_SERVER_PORTS",
     .kind = K::text,
     .meaning = "more loopback lane ports (comma-separated) an operator run asks for the model it uses, "
                "after its configured lane and 18080-18083"},
    {.name = "SIVO_LLM_REQUEST_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 600, .lo = 60, .hi = 3600, .digits_only = true},
     .meaning = "seconds one provider call may take in all"},
    {.name = "SIVO_LOCAL_LANE_RELOAD_WAIT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 180, .lo = 5, .hi = 600, .digits_only = true},
     .meaning = "seconds a chat turn or a request to `/v1/chat/completions` waits for a chat lane that is "
                "not serving to come back before it says the model is still loading (the completions route "
                "answers 502); a stopping node ends the wait at once"},
    {.name = "SIVO_LSP_AUTOGEN",
     .kind = K::flag,
     .truth = exact_words(false, true, "1 true yes"),
     .meaning =
         "a code run with no language-server sidecar asks the language server for its navigation symbols"},
    {.name = "SIVO_LSP_NAV_JSON",
     .kind = K::path,
     .fallback = "`.sivora/lsp_nav.json` in the project folder",
     .meaning = "the language-server sidecar file of the navigation context"},
    {.name = "SIVO_MAIN_GPU_INDICES",
     .kind = K::text,
     .fallback = "the main agent's GPU setting",
     .meaning = "the GPUs the main lane runs on, when no agent setting names them"},
    {.name = "SIVO_MANAGER_GOAL_TREE",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false no off", .fold = false},
     .meaning = "a code task plans subgoals under its goal root"},
    {.name = "SIVO_MCP_STDIO_DISABLED",
     .kind = K::flag,
     .truth = kOnWords,
     .meaning = "local MCP servers are not started on this device"},
    {.name = "SIVO_MCP_STDIO_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 180, .lo = 5, .hi = 86400, .below = Outside::fallback, .digits_only = true},
     .meaning = "seconds one call to a local MCP server may take, start-up and handshake included"},
    {.name = "SIVO_MEDIA_CUDA_VISIBLE_DEVICES",
     .kind = K::text,
     .words =
         "GPU numbers separated by commas (items trimmed, a repeated item dropped); `auto`, `automatic`, "
         "`best`, `default`, `all` (any case) or nothing that parses choose automatically",
     .meaning = "the media runtime's `CUDA_VISIBLE_DEVICES` for every media model (after "
                "`SIVO_VIDEO_CUDA_VISIBLE_DEVICES` for a video model, before the setting "
                "`media_cuda_visible_devices`); also the GPUs the VRAM swap's fit test counts"},
    {.name = "SIVO_MEDIA_FORCE_CPU",
     .kind = K::flag,
     .truth = kOnlyOne,
     .meaning = "the media runtime decodes a fast SDXL GGUF model without VAE tiling flags"},
    {.name = "SIVO_MEDIA_PYTHON",
     .kind = K::path,
     .fallback = "`/usr/bin/python3`, else `/usr/local/bin/python3`, else `python3` on the PATH",
     .meaning = "the Python interpreter of the media imaging scripts (it needs the imaging library, which a "
                "python3 first on the PATH may lack)"},
    {.name = "SIVO_MEDIA_QC_APP_URL",
     .kind = K::text,
     .meaning =
         "the node's loopback address (`http://127.0.0.1:<port>`), set for the whole-video critic it starts",
     .use = U::child},
    {.name = "SIVO_MEDIA_QC_PYTHON",
     .kind = K::path,
     .fallback = "`.local/share/sivora/media-qc-venv/bin/python` in the home folder when it exists, else "
                 "`python3` on PATH",
     .meaning =
         "the interpreter of the music-video scripts (the song analysis, the proof and the whole-video "
         "critic need numpy); ignored when it names no file, refused when group- or world-writable"},
    {.name = "SIVO_MEDIA_RELEASE_WAIT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{30, 1, 600},
     .meaning = "seconds a release of the media runtime waits for nothing to listen on its port any more"},
    {.name = "SIVO_MEDIA_RENDER_LOCK",
     .kind = K::path,
     .fallback = "`sivora/native-media-render.lock` in `XDG_RUNTIME_DIR`, else in `/tmp/sivora-<uid>/`",
     .meaning = "the lock file that gives native media renders their turn across processes, used as given; "
                "the default folder is one only this user may enter; a render that cannot open or lock it fails and "
                "says why"},
    {.name = "SIVO_MEDIA_RESTART_STOP_WAIT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{20, 1, 600},
     .meaning =
         "seconds a restart of the media runtime waits for its port to fall quiet before it launches again"},
    {.name = "SIVO_MEDIA_RUNTIME_EAGER_AUTOSTART",
     .kind = K::flag,
     .fallback = "the `media_runtime_autostart` setting",
     .truth = Switch{.unset = false, .listed = true, .words = "1 true on yes eager boot always"},
     .meaning = "ask for the media runtime at the desktop start: launched when its program and a media model "
                "are present",
     .use = U::desktop},
    {.name = "SIVO_MEDIA_RUNTIME_PORT",
     .kind = K::integer,
     .clamp = Clamp{18092, 1, 65535},
     .meaning = "the loopback port the media runtime listens on"},
    {.name = "SIVO_MEDIA_RUNTIME_READY_SECS",
     .kind = K::seconds,
     .clamp = Clamp{240, 1, 3600},
     .meaning = "seconds a launched media runtime has to answer its options request (a render's load and a "
                "restart) before it is stopped again"},
    {.name = "SIVO_MEMORY_GGUF",
     .kind = K::path,
     .fallback = "`sivo-memory-1.0.Q4_K_M.gguf` in the models folder",
     .meaning = "the memory judge's model file (a small local model that judges memory inbox items and "
                "re-filings, in its own lane started on first need and stopped with the node; a start that "
                "never answers is stopped and retried after 1 minute, doubling up to an hour)"},
    {.name = "SIVO_MEMORY_JUDGE_PORT",
     .kind = K::integer,
     .fallback = "18095",
     .words = "1-65535; anything else gives the default",
     .meaning = "the memory judge lane's loopback port"},
    {.name = "SIVO_MESH_COMMAND_ASK_SECS",
     .kind = K::seconds,
     .clamp = Clamp{120, 1, 600},
     .meaning = "seconds a command from another device that the person must confirm (opening an address, the "
                "editor, a model switch, a new agent) waits for an open window's answer; the sending device "
                "waits this long and 8 seconds more"},
    {.name = "SIVO_MESH_STATUS_LIMIT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{18, 1, 600},
     .meaning =
         "seconds a mesh status refresh may take before it gives up and the previous document is kept"},
    {.name = "SIVO_MESH_SYNC_INTERVAL_SECS",
     .kind = K::seconds,
     .clamp = Clamp{45, 1, 3600},
     .meaning = "seconds between two pulls of the paired devices' changes"},
    {.name = "SIVO_MESH_SYNC_START_SECS",
     .kind = K::seconds,
     .clamp = Clamp{25, 0, 3600},
     .meaning = "seconds after start before the first pull of the paired devices' changes"},
    {.name = "SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES",
     .kind = K::text,
     .fallback = "`SIVO_VIDEO_CUDA_VISIBLE_DEVICES`, else `SIVO_QWEN_GPU`",
     .words = "comma-separated GPU numbers (digits only); anything else sets no GPU variables",
     .meaning = "the GPUs the MobileWan video adapter is given as `CUDA_VISIBLE_DEVICES`"},
    {.name = "SIVO_MOBILEWAN_PYTHON",
     .kind = K::path,
     .fallback = "`venv/bin/python` in the MobileWan root",
     .meaning = "the MobileWan video runtime's interpreter; refused when group- or world-writable"},
    {.name = "SIVO_MOBILEWAN_ROOT",
     .kind = K::path,
     .fallback = "`/data/sivora-models/mobilewan`",
     .meaning = "the MobileWan video runtime's folder (transformer and base model files)"},
    {.name = "SIVO_MOBILEWAN_SOURCE",
     .kind = K::path,
     .fallback = "`.local/share/sivora/model-sources/mobilewan` in the home folder",
     .meaning = "the MobileWan sampler's source folder, handed to its adapter"},
    {.name = "SIVO_MODEL_DEMAND_WINDOW_SECS",
     .kind = K::seconds,
     .clamp = Clamp{60, 1, 60},
     .meaning = "seconds after the last model request during which the watchdogs count the local models as "
                "in use (quicker checks; the chat and operator lanes are not parked)",
     .use = U::tests},
    {.name = "SIVO_MODEL_READ_TIMEOUT_FLOOR_SECS",
     .kind = K::seconds,
     .clamp = Clamp{60, 1, 60},
     .meaning = "the least read time-out of provider calls that `SIVO_MODEL_READ_TIMEOUT_SECS` may ask for",
     .use = U::tests},
    {.name = "SIVO_MODEL_READ_TIMEOUT_SECS",
     .kind = K::seconds,
     .fallback = "600, or `SIVO_LLM_REQUEST_TIMEOUT_SECS` when that is longer",
     .words = "0 or not a number gives the default; at least `SIVO_MODEL_READ_TIMEOUT_FLOOR_SECS`",
     .meaning = "how long a provider call may wait for its next bytes"},
    {.name = "SIVO_MUSIC_CONTINUITY_SETTLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{600, 10, 600},
     .meaning = "the pause between two looks at a music video's previous clip before its last frame is taken "
                "for the next shot (two unchanged looks in a row, for at most 20 seconds)",
     .use = U::tests},
    {.name = "SIVO_MUSIC_EDIT_FRAME_RATE",
     .kind = K::integer,
     .clamp = Clamp{24, 8, 60},
     .meaning = "the frames a second a music video's final edit is cut at; each accepted clip is "
                "motion-interpolated to it"},
    {.name = "SIVO_MUSIC_EDIT_MAX_HEIGHT",
     .kind = K::integer,
     .clamp = Clamp{2160, 384, 2160},
     .meaning = "the largest height in pixels a music video's final edit is cut at (the renderer's "
                "smallest side is 384); a smaller target resolution keeps its own, and the width follows "
                "the target's shape"},
    {.name = "SIVO_MUSIC_POLISH_HEIGHT",
     .kind = K::integer,
     .clamp = Clamp{1080, 144, 2160},
     .meaning = "the height in pixels a music video's accepted take is polished to before its gates look "
                "at it again and the edit is cut from it (with SIVO_MUSIC_POLISH_WIDTH)"},
    {.name = "SIVO_MUSIC_POLISH_WIDTH",
     .kind = K::integer,
     .clamp = Clamp{1920, 256, 3840},
     .meaning = "the width in pixels a music video's accepted take is polished to (with "
                "SIVO_MUSIC_POLISH_HEIGHT)"},
    {.name = "SIVO_MUSIC_VIDEO_POLL_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{5000, 10, 60000},
     .meaning = "the pause between two polls of a music-video production the operator's generate_video "
                "started; it polls for at most 24 hours",
     .use = U::tests},
    {.name = "SIVO_MUSIC_VIDEO_STALE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{7200000, 1, 604800000},
     .meaning = "how long a music-video production's job may go without an update before a read of the "
                "project takes the run for dead and, when nobody holds the render lock, resumes it"},
    {.name = "SIVO_NATIVE_VIDEO_MIN_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{120, 1, 120},
     .meaning = "the least whole-job limit a native video request's `timeout_seconds` may ask for; past its "
                "limit the job is cancelled on the media runtime",
     .use = U::tests},
    {.name = "SIVO_NATIVE_VIDEO_POLL_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{900, 20, 900},
     .meaning = "the pause between two polls of a native video job on the media runtime",
     .use = U::tests},
    {.name = "SIVO_NET_CLASS_ROOT",
     .kind = K::path,
     .fallback = "`/sys/class/net`",
     .meaning = "the folder of network interfaces this device reads its own wake address from"},
    {.name = "SIVO_NODE",
     .kind = K::path,
     .fallback = "`node` on the PATH",
     .meaning =
         "the node program (a path, or a name looked up on the PATH) the backend check at completion boots a "
         "Node project with, in the shell sandbox without network; never searched for elsewhere"},
    {.name = "SIVO_NONWEB_SHIP_OUTPUT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{5000, 100, 600000},
     .meaning = "the bound of a stalled build's ship run whose output is compared with what the request says "
                "it prints"},
    {.name = "SIVO_NONWEB_SHIP_RUN_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{15000, 100, 600000},
     .meaning = "the bound of a stalled build's bare ship run in the shell sandbox (killed past it)"},
    {.name = "SIVO_NONWEB_SHIP_TESTS_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{30000, 100, 600000},
     .meaning = "the bound of a stalled build's ship run of the program's own pytest file"},
    {.name = "SIVO_NPM",
     .kind = K::path,
     .fallback = "`npm` on the PATH",
     .meaning = "the npm program (a path, or a name looked up on the PATH) the backend check at completion "
                "installs a Node project's packages with; never searched for elsewhere"},
    {.name = "SIVO_NUM_CTX",
     .kind = K::integer,
     .words = "a whole number",
     .meaning = "a context window in tokens the compaction budget is taken from when "
                "`SIVO_OPERATOR_COMPACTION_MAX_CHARS`, `SIVO_OPERATOR_CONTEXT_WINDOW` and "
                "`SIVO_OPERATOR_NUM_CTX` are unset: 3.5 characters per token, 32000-160000"},
    {.name = "SIVO_NVIDIA_SMI_TIMEOUT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{3000, 100, 60000},
     .meaning = "milliseconds a query of nvidia-smi may take before its process group is killed and the "
                "query counts as failed"},
    {.name = "SIVO_OFFICE_PUSH_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{15000, 50, 3600000},
     .meaning = "milliseconds between the office socket's messages of the running agents and the operator's job "
                "(the first is sent at once)"},
    {.name = "SIVO_OLLAMA_GPU_PORTS",
     .kind = K::text,
     .meaning = "Ollama ports per GPU lane, `name=port` pairs separated by commas"},
    {.name = "SIVO_OLLAMA_NUM_CTX",
     .kind = K::integer,
     .fallback = "the model's own",
     .words = "1 or more",
     .meaning = "the context window asked of Ollama models"},
    {.name = "SIVO_OLLAMA_NUM_PREDICT",
     .kind = K::integer,
     .fallback = "the model's own",
     .words = "1 or more",
     .meaning = "the most tokens asked of one Ollama answer"},
    {.name = "SIVO_OLLAMA_PORT",
     .kind = K::integer,
     .fallback = "the preset's port",
     .words = "1-65535",
     .meaning = "the port of the Ollama provider preset"},
    {.name = "SIVO_OLLAMA_SERVICE_PORTS",
     .kind = K::text,
     .fallback = "11434,11435,11436,11437",
     .words = "comma-separated ports; a list with anything else gives the default",
     .meaning = "the local Ollama ports that background model calls fall back to, and swarm jobs try, in "
                "this order"},
    {.name = "SIVO_OPENROUTER_ORIGIN",
     .kind = K::text,
     .fallback = "the public OpenRouter",
     .meaning = "OpenRouter's web origin for the sign-in without a pasted key: an https origin, or an http "
                "origin on the loopback address (a test stand-in)"},
    {.name = "SIVO_OPENVERSE_URL",
     .kind = K::text,
     .fallback = "`https://api.openverse.org/v1/images/`",
     .meaning = "the image search a page's design asks for freely licensed photographs before the first turn "
                "(its `/v1/images/` address; fetched through the outbound screen, which lets a loopback "
                "address through only when it is this one)"},
    {.name = "SIVO_OPEN_APP_RETRY_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{600, 10, 60000},
     .meaning = "milliseconds between two looks of `open_app` for the started application's window",
     .use = U::tests},
    {.name = "SIVO_OPEN_APP_WAIT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{1200, 0, 60000},
     .meaning = "milliseconds `open_app` waits after starting an application before it looks for its window",
     .use = U::tests},
    {.name = "SIVO_OPERATOR_APPROVAL_TIMEOUT",
     .kind = K::seconds,
     .fallback = "150",
     .words = "10 or more; anything else gives the default",
     .meaning =
         "seconds an operator run waits for the person's approval of a step before it goes on without it"},
    {.name = "SIVO_OPERATOR_COMPACTION_MAX_CHARS",
     .kind = K::integer,
     .fallback = "from the window settings below, else the lane's window and the chat's context mode (30000 "
                 "without a reported window)",
     .words = "clamped to 24000-160000",
     .meaning =
         "the transcript size in characters above which an operator run folds its older turns into one note"},
    {.name = "SIVO_OPERATOR_CONTEXT_WINDOW",
     .kind = K::integer,
     .words = "a whole number",
     .meaning = "a context window in tokens the compaction budget is taken from when "
                "`SIVO_OPERATOR_COMPACTION_MAX_CHARS` is unset (the first of this, `SIVO_OPERATOR_NUM_CTX` "
                "and `SIVO_NUM_CTX` that reads as a number): 3.5 characters per token, 32000-160000"},
    {.name = "SIVO_OPERATOR_DEBUG",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes on debug"},
     .meaning =
         "the operator logs more of what it does: a run its ports, its spec in one line and the start of its "
         "request (each redacted), the model calls what the lane answered and the fallbacks they try"},
    {.name = "SIVO_OPERATOR_FINALIZE_GRACE_SECS",
     .kind = K::seconds,
     .clamp = Clamp{300, 1, 86400},
     .meaning = "how long a queued operator job waits, once its kernel has sent its final event, for the "
                "rest of the run (verification, repairs, page check, answer) before it keeps the kernel's "
                "result and stops the run"},
    {.name = "SIVO_OPERATOR_FORCE_SEPARATE_LANE",
     .kind = K::flag,
     .truth = kOnlyOne,
     .meaning =
         "the operator lane is never shared with the main lane, even when both would load the same model"},
    {.name = "SIVO_OPERATOR_GPU_INDICES",
     .kind = K::text,
     .fallback = "the operator agent's GPU setting",
     .meaning = "the GPUs the operator lane runs on, when no agent setting names them"},
    {.name = "SIVO_OPERATOR_HEARTBEAT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{20, 1, 600},
     .meaning = "how long an operator run relayed into a chat socket may be quiet before the client is told "
                "it still works"},
    {.name = "SIVO_OPERATOR_HONEST_DONE",
     .kind = K::flag,
     .fallback = "on",
     .truth = exact_words(true, false, "0"),
     .meaning =
         "an operator run that ends done closes its panel as done only when the kernel's verdict agrees"},
    {.name = "SIVO_OPERATOR_LANE_DRY_RUN",
     .kind = K::flag,
     .truth = kOnWords,
     .meaning = "the operator lane's launches are described, not run (see `SIVO_LLAMA_LAUNCH_DRY_RUN`)"},
    {.name = "SIVO_OPERATOR_LANE_EXTERNAL",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true"},
     .meaning = "the operator lane is run by someone else: not cleared, started, reloaded or watched"},
    {.name = "SIVO_OPERATOR_LANE_RECOVERY_WAIT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{180, 5, 600},
     .words = "a negative value gives the default",
     .meaning = "how long an operator run waits for its lane to come back after it failed"},
    {.name = "SIVO_OPERATOR_LIMIT_FLOOR_SECS",
     .kind = K::seconds,
     .fallback = "unset: each limit keeps its own floor",
     .words = "1-60; anything else keeps each limit's own floor",
     .meaning = "the least the operator's time limits may be set to, in place of their own floors (60 for "
                "a kernel build's `SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS` and "
                "`SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS`, 3600 for the run's `OPERATOR_MAX_WALL_SECS`), so a "
                "test can have them fall due within seconds",
     .use = U::tests},
    {.name = "SIVO_OPERATOR_LLAMA_PORT",
     .kind = K::integer,
     .fallback = "the main lane's port",
     .words = "a port; anything else gives the default",
     .meaning = "the loopback port of the operator model lane"},
    {.name = "SIVO_OPERATOR_MAX_ITER",
     .kind = K::integer,
     .fallback = "100000",
     .words = "1000 or more; anything else gives the default",
     .meaning = "iterations of a code run's execute phase before it ends as a runaway, when "
                "`OPERATOR_MAX_ITERATIONS` is unset"},
    {.name = "SIVO_OPERATOR_MAX_WALL_SECS",
     .kind = K::seconds,
     .fallback = "2592000 (30 days)",
     .words = "3600 or more (a test may lower the floor: `SIVO_OPERATOR_LIMIT_FLOOR_SECS`); anything else "
              "gives the default",
     .meaning = "seconds from the run's start after which its research and its execute phase end timed out, "
                "a turn of theirs still running then cut, when `OPERATOR_MAX_WALL_SECS` is unset"},
    {.name = "SIVO_OPERATOR_MODEL_RETRY_BACKOFF_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{.value = 600, .lo = 0, .hi = 60000, .digits_only = true},
     .meaning = "the wait after a kernel model call fails with a transient error before the second attempt "
                "(the third waits 2.5 times as long)"},
    {.name = "SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS",
     .kind = K::seconds,
     .fallback = "270 for a small model (and its code runs), else 1200 for a game, 1080 for a page, else 900",
     .words = "clamped to 60-86400 (a test may lower the floor: `SIVO_OPERATOR_LIMIT_FLOOR_SECS`)",
     .meaning = "seconds a kernel build may go without progress; a model turn still running when they "
                "pass is cut"},
    {.name = "SIVO_OPERATOR_NUM_CTX",
     .kind = K::integer,
     .words = "a whole number",
     .meaning = "a context window in tokens the compaction budget is taken from when "
                "`SIVO_OPERATOR_COMPACTION_MAX_CHARS` and `SIVO_OPERATOR_CONTEXT_WINDOW` are unset"},
    {.name = "SIVO_OPERATOR_PRESERVE_CODE_WORKTREE",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes on always"},
     .meaning =
         "a code run's worktree and branch are kept at its end, when `SIVO_OPERATOR_PRESERVE_WORKTREE` is "
         "unset; otherwise every ending removes them, its change kept as a patch"},
    {.name = "SIVO_OPERATOR_PRESERVE_WORKTREE",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes on always"},
     .meaning = "a code run's worktree and branch are kept at its end (wins over "
                "`SIVO_OPERATOR_PRESERVE_CODE_WORKTREE`); otherwise every ending removes them, its change "
                "kept as a patch"},
    {.name = "SIVO_OPERATOR_RICH_FINAL_REPORT",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false", .trim = false},
     .meaning = "a finished operator run carries a rich final report (status, headline, files with notes, "
                "the checks its files on disk earn, how to use it, what is still needed)"},
    {.name = "SIVO_OPERATOR_RUN_TIMEOUT_SECS",
     .kind = K::seconds,
     .fallback = "2592000 (30 days)",
     .words = "60 or more; anything else gives the default",
     .meaning = "whole-run limit of a queued operator job"},
    {.name = "SIVO_OPERATOR_SEQUENTIAL_MULTIFILE",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 off false", .fold = false},
     .meaning = "a build request that names two to thirty files may take a project route (a named Node "
                "server project is written file by file, booted in the sandbox and checked on its declared "
                "route); off, it takes the general build"},
    {.name = "SIVO_OPERATOR_SESSION_MAX_SECS",
     .kind = K::seconds,
     .fallback = "21600",
     .words = "clamped to 60-86400; 0 or not a number gives the default",
     .meaning = "safety valve of a named operator session"},
    {.name = "SIVO_OPERATOR_SESSION_PROGRESS_GAP_SECS",
     .kind = K::seconds,
     .fallback = "2100",
     .words = "a whole number of 60 or more; anything else gives the default",
     .meaning = "seconds a running or queued operator session of this device may stay without a new event "
                "before the reaper interrupts it"},
    {.name = "SIVO_OPERATOR_STALL_BUDGET",
     .kind = K::integer,
     .fallback = "25; 45 for a feature, 60 for a whole project",
     .words = "5 or more; anything else gives the default",
     .meaning = "execute-phase iterations without file progress before it splits the current run-plan item, "
                "or, without a plan item, ends honestly incomplete"},
    {.name = "SIVO_OPERATOR_STOP_WAIT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{20, 1, 600},
     .meaning = "how long a cancelled or timed-out operator run is waited for before its outcome is recorded "
                "without it"},
    {.name = "SIVO_OPERATOR_TURN_OUTPUT_TOKENS",
     .kind = K::integer,
     .fallback = "from the page's size",
     .meaning = "a kernel turn's output tokens before the context preflight (times the length-cut "
                "multiplier; 0: the base alone)"},
    {.name = "SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 3600, .lo = 60, .hi = 604800, .digits_only = true},
     .meaning = "seconds a kernel build may run in all (unset, a small model's: its no-progress limit); a "
                "turn running then is cut (a test may lower its floor: `SIVO_OPERATOR_LIMIT_FLOOR_SECS`)"},
    {.name = "SIVO_OPERATOR_WORKER_SLOTS",
     .kind = K::integer,
     .fallback = "the node's count",
     .words = "1-16; 0 or not a number gives the default",
     .meaning = "how many operator runs (the live job and named sessions) may be live at once, in place of "
                "the node's worker slot count (the chat lane's slots, 3 with an online operator model, "
                "capped by the `operator_lanes` setting), which also bounds the sub-operators run at once "
                "and decides whether a run may split its goal"},
    {.name = "SIVO_OPERATOR_WORKING_CHARS",
     .kind = K::integer,
     .fallback = "60000",
     .words = "20000 or more; anything else gives the default",
     .meaning = "the characters above which a code task's execute phase trims its older steps to a list of "
                "what already happened"},
    {.name = "SIVO_OPERATOR_WORKING_MSGS",
     .kind = K::integer,
     .fallback = "18",
     .words = "8 or more; anything else gives the default",
     .meaning = "the message count above which a code task's execute phase trims its older steps to a list "
                "of what already happened"},
    {.name = "SIVO_OPERATOR_WORKTREE_ISOLATION",
     .kind = K::text,
     .fallback = "strict",
     .words = "off (also false, 0, disabled), required, strict; anything else is prefer",
     .meaning = "a code task's own git worktree: \"off\" never, \"required\" refuses every obstacle, "
                "\"strict\" refuses only a failed worktree and a task naming files outside the repository, "
                "\"prefer\" edits in place when no worktree can be made"},
    {.name = "SIVO_P2P",
     .kind = K::flag,
     .truth = kOnlyOne,
     .meaning =
         "the peer-to-peer transport (QUIC on UDP carrying a ping, its node key `p2p_node_key` in the data "
         "folder); `GET /api/mesh/p2p` then starts it and reports the node id and direct addresses"},
    {.name = "SIVO_PAGE_QUALITY_WAIT_PERCENT",
     .kind = K::integer,
     .clamp = Clamp{100, 10, 100},
     .meaning = "the page check's waits (after a page's load event, between its scroll steps, after a change "
                "of viewport and after each click) in percent of their full length",
     .use = U::tests},
    {.name = "SIVO_PAIR_FAIL_DELAY_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{1000, 0, 30000},
     .meaning = "milliseconds a client waits for its answer after its first wrong pairing code, doubled with "
                "each further one up to 32 times this and at most 30 s (a client on this machine counts too, "
                "and the fifth wrong code ends a code)"},
    {.name = "SIVO_PDF_CONVERTER",
     .kind = K::path,
     .fallback = "`wkhtmltopdf` on PATH",
     .meaning = "the HTML-to-PDF converter the one-page research PDF shortcut runs (a bare name is looked up "
                "on PATH); a missing program makes that request end with its error"},
    {.name = "SIVO_PDF_TIME_LIMIT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{60, 1, 600},
     .meaning = "seconds the one-page research PDF shortcut's converter may run before its process group is "
                "killed and the request ends with an error"},
    {.name = "SIVO_PERMISSION_BYPASS_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 300,
                    .lo = 1,
                    .hi = 300,
                    .below = Outside::fallback,
                    .above = Outside::fallback,
                    .digits_only = true},
     .meaning = "how long the owner's permissions bypass stays on once switched on"},
    {.name = "SIVO_PID_HOME",
     .kind = K::path,
     .meaning = "the folder the image status first looks in for the optional research detail decoder"},
    {.name = "SIVO_PLATEAU_V2",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false off no disable disabled"},
     .meaning = "the kernel's failure-signature ladder: a page that keeps failing its check the same way "
                "gets ever stronger repair briefs, then fresh attempts, then its best attempt ships "
                "\"partial\" naming the failure"},
    {.name = "SIVO_PORT_BUSY_WAIT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{8000, 0, 8000},
     .meaning = "milliseconds the server waits for its busy preferred port (`SIVO_SERVER_PORT`) to free "
                "before it tries the next ten",
     .use = U::tests},
    {.name = "SIVO_POWER_SUPPLY_ROOT",
     .kind = K::path,
     .fallback = "`/sys/class/power_supply`",
     .meaning = "the folder of power supplies (sysfs) this machine's battery and mains are read from when no "
                "phone has reported its presence"},
    {.name = "SIVO_PRETHINK",
     .kind = K::flag,
     .truth = exact_words(false, true, "1 true on"),
     .meaning = "a chat message sent while an operator run works is first read by the local model for "
                "whether it steers the run"},
    {.name = "SIVO_PRETHINK_GGUF",
     .kind = K::path,
     .fallback = "`sivo-prethink-1.0.Q4_K_M.gguf`, then `sivo-router-1.0.Q4_K_M.gguf`, in the models folder",
     .meaning = "the model file of the intent-router lane, started on first need while an operator run works "
                "and SIVO_PRETHINK is on"},
    {.name = "SIVO_PRETHINK_LANE_PORT",
     .kind = K::integer,
     .fallback = "18096",
     .words = "a port; anything else gives the default",
     .meaning =
         "the loopback port of the intent-router lane asked what a chat message sent while an operator "
         "run works is (a status question, a change, new work)"},
    {.name = "SIVO_PRETHINK_PROBE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{500, 10, 5000},
     .meaning = "milliseconds between the 30 health probes a starting intent-router lane gets before it is "
                "stopped as never ready",
     .use = U::tests},
    {.name = "SIVO_PRETHINK_READ_WINDOW_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{12000, 1500, 12000},
     .meaning = "milliseconds from a turn's first pre-think read within which its re-ask and its retry may "
                "still be made (the retry gets at least 1500)",
     .use = U::tests},
    {.name = "SIVO_PRETHINK_TAGGER",
     .kind = K::flag,
     .truth = exact_words(false, true, "1 true on"),
     .meaning =
         "the local tagger (port 18103) completes the chat's and the operator run's pre-read of a request"},
    {.name = "SIVO_PRE_READ_WINDOW_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{15000, 100, 600000},
     .meaning =
         "milliseconds the operator run's pre-read of a request may take in all (the wait for the lane's "
         "turn, the connection, the answer); a read still going then is cancelled and the read is unknown"},
    {.name = "SIVO_PROACTIVE_SETTLE_SECS",
     .kind = K::seconds,
     .clamp = Clamp{25, 0, 3600},
     .meaning = "seconds after the user's latest activity before the daemon greets, checks in or nudges "
                "(messages the user did not ask for wait until they have settled)"},
    {.name = "SIVO_PROBE_BEHAVIOR_CLICK_MS",
     .meaning = "the behaviour check's click wait (`SIVO_BEHAVIOR_PROBE_CLICK_MS`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROBE_BEHAVIOR_FRESH_SETTLE_MS",
     .meaning =
         "the behaviour check's fresh settle (`SIVO_BEHAVIOR_PROBE_FRESH_SETTLE_MS`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROBE_BEHAVIOR_PLAY_PERCENT",
     .meaning =
         "the behaviour check's play percent (`SIVO_BEHAVIOR_PROBE_PLAY_PERCENT`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROBE_BEHAVIOR_SETTLE_MS",
     .meaning = "the behaviour check's settle (`SIVO_BEHAVIOR_PROBE_SETTLE_MS`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROBE_GAMEPLAY_PLAY_PERCENT",
     .meaning =
         "the gameplay check's play percent (`SIVO_GAMEPLAY_PROBE_PLAY_PERCENT`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROBE_GAMEPLAY_SETTLE_MS",
     .meaning = "the gameplay check's settle (`SIVO_GAMEPLAY_PROBE_SETTLE_MS`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROBE_INSPECT_SETTLE_MS",
     .meaning = "the browser inspection's settle (`SIVO_INSPECT_PROBE_SETTLE_MS`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROBE_MODULES",
     .meaning = "the folder of the staged `playwright-core`, for the probe scripts",
     .use = U::child},
    {.name = "SIVO_PROBE_PAGE_QUALITY_WAIT_PERCENT",
     .meaning = "the page check's wait percent (`SIVO_PAGE_QUALITY_WAIT_PERCENT`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROBE_SANDBOX",
     .words = "on, off",
     .meaning = "whether the probe scripts' Chromium keeps its sandbox (off when the node runs as root)",
     .use = U::child},
    {.name = "SIVO_PROBE_SETTLE_MS",
     .meaning = "the render check's settle (`SIVO_RENDER_PROBE_SETTLE_MS`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROBE_THREE_DIR",
     .meaning =
         "the folder of the node's pinned three.js copies (`three@<version>/...`), for the probe scripts",
     .use = U::child},
    {.name = "SIVO_PROBE_THREE_HOSTS",
     .meaning = "the CDN hosts whose three.js addresses the probe scripts answer from those copies",
     .use = U::child},
    {.name = "SIVO_PROBE_WALKTHROUGH_CLICK_MS",
     .meaning = "the walkthrough's click wait (`SIVO_WALKTHROUGH_CLICK_MS`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROBE_WALKTHROUGH_SETTLE_MS",
     .meaning = "the walkthrough's settle (`SIVO_WALKTHROUGH_SETTLE_MS`), for the probe script",
     .use = U::child},
    {.name = "SIVO_PROFILE_DIR",
     .kind = K::path,
     .fallback = "the home folder",
     .meaning =
         "the person's own folder: a standalone build whose request read does not say it changes files is "
         "made in a titled folder of its `Sivo` folder (`Sivo/Snake Game`, then `Sivo/Snake Game 2` once "
         "that one holds files); a test node names its own, so runs side by side never build in one folder"},
    {.name = "SIVO_PROJECT_DIR",
     .kind = K::path,
     .meaning =
         "the project folder a kernel run and the capability-gap check take as the one being worked on"},
    {.name = "SIVO_PROVIDER_CONCURRENCY",
     .kind = K::integer,
     .clamp = Clamp{.value = 2, .lo = 1, .hi = 16, .below = Outside::fallback, .digits_only = true},
     .meaning = "provider calls that may run at once"},
    {.name = "SIVO_PUBLIC_IP_URL",
     .kind = K::text,
     .meaning = "an address that answers a GET with the caller's public IP address as plain text; a device "
                "with no Tailscale address or saved public endpoint registers with the discovery service at "
                "that address and its port; unset, it does not ask and does not register"},
    {.name = "SIVO_PYTHON",
     .kind = K::path,
     .fallback = "`python3`, else `python` on the PATH",
     .meaning = "the Python interpreter the node runs its Python children with (syntax checks, the "
                "operator's compute tool, voice transcription); looked up once"},
    {.name = "SIVO_QWEN_COMFYUI_HOST",
     .kind = K::text,
     .fallback = "`http://127.0.0.1:8189`",
     .meaning =
         "the base address of the node-graph image server that runs the Qwen Image graphs; only a "
         "loopback address (`http://127.0.0.1:` or `http://localhost:` and a port) is taken, any other "
         "value is ignored"},
    {.name = "SIVO_QWEN_GPU",
     .kind = K::text,
     .meaning = "the last fallback for the GPUs of the MobileWan video adapter (see "
                "`SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES`)"},
    {.name = "SIVO_RARERORID_SANDBOX_ROOT",
     .kind = K::path,
     .fallback = "`~/.sivora/rarerorid-sandboxes`",
     .meaning = "the folder the workbench's agent sandboxes are made in, one sub-folder each; an empty value "
                "counts as unset"},
    {.name = "SIVO_REAPER_PERIOD_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{60000, 50, 3600000},
     .meaning = "milliseconds between the stale operator-session reaper's passes (the first one period after "
                "the start)"},
    {.name = "SIVO_REASONING",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "off 0 false no disable"},
     .meaning = "provider calls and kernel turns ask the model to reason first"},
    {.name = "SIVO_RECORD_MAX_BYTES",
     .kind = K::integer,
     .clamp = Clamp{65536, 256, 16777216},
     .meaning =
         "bytes of one goal, issue, scheduled task, agent, autonomy project or project task as a request "
         "gives it (its JSON text); a larger one is refused (413) and stores nothing"},
    {.name = "SIVO_REMINDER_POLL_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{20000, 50, 600000},
     .meaning = "milliseconds between the reminder task's rounds over due reminders"},
    {.name = "SIVO_RENDER_PROBE_SETTLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{4000, 0, 60000},
     .meaning = "milliseconds a render check waits after the page's load event before it judges the page"},
    {.name = "SIVO_REPO_PLACEMENT_ENGINE",
     .kind = K::flag,
     .truth = exact_words(false, true, "1"),
     .meaning = "a one-file fix that adds code first scans the file and its neighbours for the repository's "
                "naming, error style and placement, adds that brief to the model's prompt and checks each "
                "answer against it (the expected new name, header, churn); only exactly `1` turns it on"},
    {.name = "SIVO_REPO_ROOT",
     .kind = K::path,
     .meaning =
         "the program's own repository, where the chat's self-description and the capability-gap "
         "check look for the source (after `SIVO_SOURCE_ROOT`), and whose `.sivo/tools` skills the skill "
         "tools read as reference skills they never change, and the checkout self-fix repairs in throw-away "
         "worktrees (its `bench/self_fix` gate script judging each fix); when it holds `.git`, also the "
         "repository the worktree routes and the operator's worktree tools work in and a root of the file "
         "tools' path rule; unset or missing, the checkout the program was built from"},
    {.name = "SIVO_REQUEST_TELEMETRY_FILE",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false no off", .fold = false},
     .meaning = "provider requests are logged to the request log file in the data folder"},
    {.name = "SIVO_REQUIRE_SEMANTIC_CONTRACT",
     .kind = K::flag,
     .truth = kOnWords,
     .meaning = "the behaviour verifier fails a page that does not expose `window.__sivoContract`"},
    {.name = "SIVO_RESERVED_GPU_INDICES",
     .kind = K::text,
     .fallback = "the `llama_reserved_gpu_indices` setting, else none",
     .meaning = "GPUs no lane may take"},
    {.name = "SIVO_RESTART_RESUME_DELAY_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{20000, 0, 600000},
     .meaning =
         "milliseconds after the start before the interrupted operator runs chosen at start are claimed "
         "and queued again (also the most time between two of them, at most 3000)"},
    {.name = "SIVO_REST_RELEASE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{2000, 0, 600000},
     .meaning = "how long the node stays with no chat turn running, after one has run, before it gives back "
                "what the turn left resident: the allocator's free memory and the pages of program code and "
                "read-only data (they stay in the system's file cache and come back as they are used); "
                "it looks once per this time, so the release comes one to two of them after the turn; 0: never"},
    {.name = "SIVO_RUNTIME_REPAIR_WALL_SECS",
     .kind = K::seconds,
     .clamp = Clamp{2592000, 1, 2592000},
     .meaning = "the wall time the repair loop of a page with a script error may take before it stops (a "
                "cancel stops it at once)"},
    {.name = "SIVO_SCREEN_AWARENESS_FIRST_WAIT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{30000, 0, 3600000},
     .meaning = "milliseconds the screen-awareness task waits after the start before its first glance"},
    {.name = "SIVO_SCREEN_AWARENESS_FLOOR_SECS",
     .kind = K::seconds,
     .clamp = Clamp{20, 1, 3600},
     .meaning = "the shortest interval between screen-awareness glances, whatever the owner's setting asks"},
    {.name = "SIVO_SCREEN_OFFER_GAP_SECS",
     .kind = K::seconds,
     .clamp = Clamp{600, 1, 86400},
     .meaning = "seconds after a screen-awareness offer before the next one may be made"},
    {.name = "SIVO_SCREEN_VISION_PORT",
     .kind = K::integer,
     .fallback = "the node's own vision lane, started on demand",
     .words = "a port; anything else is unset",
     .meaning =
         "a loopback vision lane run outside the node that screen awareness describes the screen with"},
    {.name = "SIVO_SD_SERVER_BIN",
     .kind = K::path,
     .fallback = "`sd-server` beside `sivora`",
     .meaning = "the media runtime (sd-server) program the node launches for image renders"},
    {.name = "SIVO_SEARCH_DISABLED",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true yes on", .fold = false},
     .meaning = "the chat's prompt says web search is not available"},
    {.name = "SIVO_SEARXNG_ENABLED",
     .kind = K::flag,
     .fallback = "on when the SearXNG marker file exists",
     .truth = exact_words(false, true, "1"),
     .meaning = "the chat's prompt says web search through SearXNG is available"},
    {.name = "SIVO_SEARXNG_URL",
     .kind = K::text,
     .fallback = "`http://127.0.0.1:8089`",
     .meaning = "the SearXNG instance web search asks (trailing slashes dropped)"},
    {.name = "SIVO_SELF_EXTENSION_BUILDER_PORT",
     .kind = K::integer,
     .fallback = "0 (the operator lane)",
     .words = "a loopback port; 0 or not a number gives the operator lane",
     .meaning =
         "the OpenAI-compatible engine on loopback that writes the tools the assistant builds for itself"},
    {.name = "SIVO_SELF_EXTENSION_ENABLED",
     .kind = K::flag,
     .fallback = "off",
     .truth = kOnWords,
     .meaning = "lets the self-extension worker build and improve tools for recurring capability gaps (the "
                "`self_extension_enabled` setting and `app_settings` entry win; an off anywhere wins)"},
    {.name = "SIVO_SELF_EXTENSION_SELFTEST_SECS",
     .kind = K::seconds,
     .clamp = Clamp{60, 5, 300},
     .meaning = "seconds a self-built tool's self-test or run may take in the sandbox before it is killed"},
    {.name = "SIVO_SELF_FIX_ENABLED",
     .kind = K::flag,
     .fallback = "off",
     .truth = kOnWords,
     .meaning =
         "lets the self-fix pass replay, promote and repair the incidents of the node's own faults in a "
         "throw-away worktree of its source"},
    {.name = "SIVO_SELF_FIX_OCCUR_THRESHOLD",
     .kind = K::integer,
     .fallback = "3",
     .meaning = "how often a reproducible incident below severity error must recur before self-fix takes it "
                "(below 1 or not a number: 3)"},
    {.name = "SIVO_SELF_FIX_P3_API",
     .kind = K::text,
     .meaning = "handed to the held-out self-fix gate script as `--api` (the model API its copies use)"},
    {.name = "SIVO_SELF_FIX_P3_GATE_ENABLED",
     .kind = K::flag,
     .fallback = "off",
     .truth = kOnWords,
     .meaning = "a proven self-fix is also built (CMake Release, in the sandbox) and kept only when the "
                "held-out gate script promotes the candidate"},
    {.name = "SIVO_SELF_FIX_P3_ISOLATED_PORT",
     .kind = K::text,
     .meaning =
         "handed to the held-out self-fix gate script as `--isolated-port` (the port of its own copy)"},
    {.name = "SIVO_SELF_FIX_P3_LIVE_BINARY",
     .kind = K::path,
     .meaning = "handed to the held-out self-fix gate script as `--live-binary`"},
    {.name = "SIVO_SELF_FIX_P3_OPERATOR_PORT",
     .kind = K::integer,
     .clamp = Clamp{0, 0, 65535},
     .meaning =
         "the loopback port of the model lane the held-out self-fix gate's candidates answer with: handed "
         "to the gate script as `--isolated-operator-port`, and relayed into the gate's sandbox (which has "
         "no network) on the same port (0: none)"},
    {.name = "SIVO_SELF_FIX_P3_UNDER_TEST_MODEL",
     .kind = K::text,
     .meaning = "handed to the held-out self-fix gate script as `--under-test-model`"},
    {.name = "SIVO_SELF_FIX_SELF_MODIFY",
     .kind = K::flag,
     .fallback = "off",
     .truth = kOnWords,
     .meaning = "with `SIVO_SELF_FIX_ENABLED`, allows the self-modify proof route of the held-out gate"},
    {.name = "SIVO_SELF_FIX_TICK_EVERY",
     .kind = K::integer,
     .clamp = Clamp{10, 1, 240},
     .meaning =
         "running cycles of the autonomy daemon between two self-improvement ticks: a self-fix pass (while "
         "`SIVO_SELF_FIX_ENABLED` is on) and a self-extension tick, each while no operator job runs and the "
         "person has been idle"},
    {.name = "SIVO_SELF_HEALING_WATCH_PORT",
     .kind = K::integer,
     .clamp = Clamp{.value = 8000, .lo = 0, .hi = 65535},
     .meaning = "the loopback port of an outside health watcher whose `/health` names the lanes it is "
                "healing (the lane listing shows them \"recovering\"); 0: none is asked"},
    {.name = "SIVO_SELF_MODIFY_BASE_COMMIT",
     .kind = K::text,
     .meaning = "the commit the self-modify proof's worktree starts from; unset or blank: HEAD"},
    {.name = "SIVO_SELF_MODIFY_REPO_ROOT",
     .kind = K::path,
     .fallback = "the self-fix source root",
     .meaning = "the repository the self-modify proof works on"},
    {.name = "SIVO_SELF_UPDATE_CHECK_SECS",
     .kind = K::seconds,
     .clamp = Clamp{600, 1, 86400},
     .meaning = "seconds between the node's checks for a newer build staged beside it (installed only while "
                "the owner's `self_update_enabled` is on)"},
    {.name = "SIVO_SELF_UPDATE_IDLE_SECS",
     .kind = K::seconds,
     .clamp = Clamp{600, 1, 86400},
     .meaning =
         "seconds nobody must have used the program (the page, a chat, operator work they asked for) before "
         "a staged newer build installs itself"},
    {.name = "SIVO_SELF_UPDATE_KEYS_DIR",
     .kind = K::path,
     .fallback = "`update-keys` in the data folder",
     .meaning = "the folder of trusted Ed25519 public keys (`*.pub`, PEM) a newer build's signature must be "
                "made by; "
                "the folder and its files must be the node user's and not writable by group or others"},
    {.name = "SIVO_SELF_UPDATE_TRIAL_SECS",
     .kind = K::seconds,
     .clamp = Clamp{180, 1, 3600},
     .meaning =
         "seconds a newly installed build must stay alive and answer /health under sivora-launcher before it "
         "counts as proved; one that fails is rolled back"},
    {.name = "SIVO_SEMANTIC_ALLOW_MAIN_LANE",
     .kind = K::flag,
     .truth = exact_words(false, true, "1"),
     .meaning = "the chat's semantic read may fall back to the main lane"},
    {.name = "SIVO_SERVER_PORT",
     .kind = K::integer,
     .fallback = "18000",
     .words = "a port; anything else gives the default",
     .meaning = "preferred HTTP port; when busy the server waits about 8 s, then tries the next ten ports "
                "(never past 65535)",
     .first = true},
    {.name = "SIVO_SHARED_MEDIA_ROOTS",
     .kind = K::text,
     .meaning =
         "more folders (`:`-separated) below which a verified music video may be exported, beside `/mnt` "
         "and `/media`"},
    {.name = "SIVO_SKILL_LIFECYCLE_SECS",
     .kind = K::seconds,
     .clamp = Clamp{21600, 1, 604800},
     .meaning =
         "seconds between the autonomy daemon's skill lifecycle passes, which age skills unused for 30 "
         "days to stale and for 90 days to archived"},
    {.name = "SIVO_SKIP_DESKTOP_BUILD",
     .words = "1",
     .meaning = "set when a code task checks the program's own source, so its build skips the desktop window",
     .use = U::child},
    {.name = "SIVO_SKIP_RUNTIME_CLEANUP",
     .kind = K::flag,
     .truth = kOnlyOne,
     .meaning = "engines of ours that an earlier run left on the lane ports are not stopped at start",
     .use = U::desktop},
    {.name = "SIVO_SLACK_API_BASE",
     .kind = K::text,
     .fallback = "https://slack.com",
     .meaning = "the Slack Web API's address the Slack token check asks (a test stand-in)"},
    {.name = "SIVO_SMART_DEFAULTS_REGISTRY",
     .kind = K::path,
     .fallback = "`app/desktop/defaults/smart_defaults.json` of `SIVO_SOURCE_ROOT`, else "
                 "`defaults/smart_defaults.json`, else the compiled-in copy",
     .meaning = "the smart-defaults registry of recommended models"},
    {.name = "SIVO_SMART_HOME_RECHECK_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{500, 0, 10000},
     .meaning = "milliseconds a smart-home command waits to read again an entity that read as before"},
    {.name = "SIVO_SMB_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{30, 1, 300},
     .meaning = "seconds each wait of an SMB listing may take"},
    {.name = "SIVO_SMTP_CA_FILE",
     .kind = K::path,
     .fallback = "the system's CAs",
     .meaning = "a PEM file of certificate authorities trusted, in place of the system's, for the mail "
                "server of send_email and the test-mail route (a private server's own CA); certificates and "
                "host names are always checked"},
    {.name = "SIVO_SOURCE_ROOT",
     .kind = K::path,
     .fallback = "for the web UI, found from the executable's folder, else the build's source folder; for "
                 "the operator, the build's source folder (never a checkout found above the working folder)",
     .meaning = "the program's own source tree: the web UI's `server/ui` and models folders are read from "
                "it, and the operator takes a request naming a path in it for work on its own source"},
    {.name = "SIVO_SPEECH_LANE_GPU",
     .kind = K::text,
     .words = "GPU indices (digits only); anything else is unset",
     .meaning = "the GPU the speech lane runs on (`CUDA_VISIBLE_DEVICES` of its engine)"},
    {.name = "SIVO_SPEECH_LANE_PORT",
     .kind = K::integer,
     .fallback = "18094",
     .words = "1-65535; anything else gives the default",
     .meaning = "the speech lane's loopback port (the engine video watching starts on a speech-recognition "
                "model, a `.gguf` whose name holds the word asr, with its projector)"},
    {.name = "SIVO_SSH_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{30, 1, 300},
     .meaning = "seconds each step of an SSH listing (connect, handshake, sign-in, SFTP) may take"},
    {.name = "SIVO_SSH_USER",
     .kind = K::text,
     .fallback = "`$USER`, else `sivo`",
     .meaning = "the login name of SSH browse when a request names none"},
    {.name = "SIVO_STANDIN_BASE_FORMAT",
     .kind = K::text,
     .fallback =
         "`official_bf16` when the official base's first high-noise shard is installed, else `compact_fp8`",
     .words = "`official_bf16`; any other value is `compact_fp8`",
     .meaning = "which Wan 2.2 A14B base the Stand-In adapter loads"},
    {.name = "SIVO_STANDIN_CFG",
     .kind = K::number,
     .fallback = "1.0",
     .words = "held to 1.0 ... 7.0; a word gives the default",
     .meaning = "the Stand-In video guidance when the request gives none"},
    {.name = "SIVO_STANDIN_CUDA_VISIBLE_DEVICES",
     .kind = K::text,
     .fallback = "`SIVO_VIDEO_CUDA_VISIBLE_DEVICES`, else `1`",
     .words = "comma-separated GPU numbers (digits only); anything else sets no GPU variables",
     .meaning = "the GPUs the Stand-In video adapter is given as `CUDA_VISIBLE_DEVICES`"},
    {.name = "SIVO_STANDIN_PYTHON",
     .kind = K::path,
     .fallback = "the MobileWan interpreter (`SIVO_MOBILEWAN_PYTHON`)",
     .meaning = "the Stand-In video runtime's interpreter; refused when group- or world-writable"},
    {.name = "SIVO_STANDIN_ROOT",
     .kind = K::path,
     .fallback = "`/data/sivora-models/stand-in`",
     .meaning = "the Stand-In video runtime's folder (its source and checkpoints)"},
    {.name = "SIVO_STANDIN_STEPS",
     .kind = K::text,
     .fallback = "4 with the distilled base, else 8",
     .words = "a whole number, held to 4 ... 30; anything else gives the default",
     .meaning = "the Stand-In video sampler steps when the request gives none"},
    {.name = "SIVO_STANDIN_VRAM_LIMIT_GIB",
     .kind = K::text,
     .fallback = "`14.5`",
     .meaning = "the GPU memory (GiB) the Stand-In adapter may use, passed to it as it stands"},
    {.name = "SIVO_START_CODE_RELEASE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{1000, 0, 600000},
     .meaning = "milliseconds after the node begins serving at which it drops the resident pages of "
                "program code and read-only data that its start touched (they stay in the system's file "
                "cache and come back as they are used); 0: never"},
    {.name = "SIVO_STOP_TASK_JOIN_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{5000, 100, 60000},
     .meaning = "milliseconds the node's stop waits for its background tasks to end once they are "
                "cancelled before it goes on without them"},
    {.name = "SIVO_STOP_TURN_DRAIN_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{2000, 0, 60000},
     .meaning = "milliseconds the node's stop, once its engines are down, waits for the chat turns they "
                "were answering to tell their clients why before it closes the connections"},
    {.name = "SIVO_STREAM_FIRST_BYTE_SECS",
     .kind = K::seconds,
     .fallback = "240",
     .words = "180 or more; anything else gives the default",
     .meaning = "how long a streamed provider call may wait for its first byte"},
    {.name = "SIVO_STREAM_IDLE_SECS",
     .kind = K::seconds,
     .fallback = "180",
     .words = "30 or more; anything else gives the default",
     .meaning = "how long a streamed provider call may go without a byte"},
    {.name = "SIVO_STRICT_ARTIFACT_GATE",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true", .trim = false},
     .meaning = "an operator run's final reply counts any requested file still missing as unfinished "
                "(otherwise only when all are missing)"},
    {.name = "SIVO_SYNC_LOG_RETENTION_DAYS",
     .kind = K::integer,
     .fallback = "45",
     .words = "0 or less skips the step",
     .meaning = "days of the sync log kept at start"},
    {.name = "SIVO_SYNC_PUSH_MAX_BYTES",
     .kind = K::integer,
     .clamp = Clamp{1048576, 1024, 10485760},
     .meaning = "the largest sync push in bytes (a POST `/api/sync/push` body or a `/ws/sync` `sync_push` "
                "frame); a larger push is refused whole (413, or an `error` frame on the socket)"},
    {.name = "SIVO_SYNC_PUSH_MAX_CHANGES",
     .kind = K::integer,
     .clamp = Clamp{500, 1, 5000},
     .meaning = "the most changes one sync push may hold; a larger push is refused whole"},
    {.name = "SIVO_TAGGER_PORT",
     .kind = K::integer,
     .fallback = "18103",
     .words = "a port; anything else gives the default",
     .meaning = "the local tagger lane's loopback port"},
    {.name = "SIVO_TAGGER_WAIT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{250, 50, 60000},
     .meaning = "milliseconds the local tagger's answer to one message may take in all (the connection "
                "and the answer); a tagger still silent then gives no tags",
     .use = U::tests},
    {.name = "SIVO_TAILSCALE_HOST",
     .kind = K::text,
     .meaning = "this device's Tailscale host name (the server's port is added), when `SIVO_TAILSCALE_URL` "
                "is unset; unset, the Tailscale client is asked (`status --json`, then `ip -4`), at most "
                "once a minute per port"},
    {.name = "SIVO_TAILSCALE_URL",
     .kind = K::text,
     .meaning = "this device's Tailscale URL; unset, see `SIVO_TAILSCALE_HOST`"},
    {.name = "SIVO_TELEGRAM_API_BASE",
     .kind = K::text,
     .fallback = "the public Bot API",
     .meaning = "the Telegram Bot API's address the operator's telegram_send posts to"},
    {.name = "SIVO_TEST_FIRST",
     .kind = K::flag,
     .truth = exact_words(false, true, "1"),
     .meaning =
         "before a small model builds a page, the kernel derives 3-5 acceptance properties, adds them to the "
         "goal and the page check, and writes them beside the page as `{stem}.acceptance.json`; at "
         "completion the model writes a `verify.mjs` beside the page that asserts them, run with node in the "
         "run's shell sandbox without network on the system's Chromium (a failure refuses the claim)"},
    {.name = "SIVO_TEST_FORCE_BEHAVIOR_VERIFIER_CRASH",
     .kind = K::text,
     .words = "1, or a page's path",
     .meaning = "makes the behaviour verifier's script fail at once on every page (or that page)",
     .use = U::tests},
    {.name = "SIVO_THINKING_BUDGET",
     .kind = K::integer,
     .fallback = "from the thinking level",
     .meaning = "the thinking tokens asked of a provider call"},
    {.name = "SIVO_THINKING_LEVEL",
     .kind = K::text,
     .fallback = "the request's, the task's, then the `chat_thinking_level` or `operator_thinking_level` "
                 "setting, else high",
     .words = "a thinking level; an unknown word is passed over",
     .meaning = "the thinking level of provider calls, after the request's own"},
    {.name = "SIVO_THREE_CDN_HOSTS",
     .kind = K::text,
     .fallback = "`cdn.jsdelivr.net unpkg.com cdnjs.cloudflare.com`",
     .words = "host names separated by spaces or commas",
     .meaning =
         "the public CDN hosts whose three.js addresses (any version: module build, addons, UMD build, "
         "classic examples) every browser the node starts answers from the node's pinned copies; every "
         "other outside request of those browsers is refused"},
    {.name = "SIVO_THREE_CDN_ORIGIN",
     .kind = K::text,
     .fallback = "`https://cdn.jsdelivr.net/npm`",
     .words = "an https address; its host is recognised too",
     .meaning =
         "where the pages and prompts the node writes load the pinned three.js versions from "
         "(`<origin>/three@<version>/<path>`); the node's browsers answer those addresses from its copies"},
    {.name = "SIVO_TINY_EMBED_MODEL",
     .kind = K::path,
     .fallback = "`models/tiny-embed.gguf` of the set-up's cache",
     .meaning = "the tiny random-weight embedding model of the memory tests (read by the lane test kit)",
     .use = U::tests},
    {.name = "SIVO_TINY_MODEL",
     .kind = K::path,
     .fallback = "`models/tiny-llama.gguf` of the set-up's cache",
     .meaning = "the tiny random-weight model of the lane tests (read by the lane test kit)",
     .use = U::tests},
    {.name = "SIVO_TOOLGATE_GGUF",
     .kind = K::path,
     .fallback = "`sivo-tools-1.0.Q4_K_M.gguf` or `toolgate_gate.Q4_K_M.gguf` in the models folder",
     .meaning = "the tool gate's model file (a small local model that repairs malformed operator tool calls "
                "and near-miss tool calls in chat answers, in its own lane on port 18098, started on first "
                "need and stopped with the node)"},
    {.name = "SIVO_TOOL_BUS",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true on"},
     .words = "read at each use",
     .meaning = "the app engine's tool bus is on, and a kernel run with no file to make is told about the "
                "app-control tools"},
    {.name = "SIVO_TOOL_GATE_DISABLE",
     .kind = K::flag,
     .truth = exact_words(false, true, "1 true yes"),
     .meaning = "never ask the tool gate"},
    {.name = "SIVO_TOOL_GRAMMAR",
     .kind = K::flag,
     .truth = exact_words(false, true, "1"),
     .meaning = "kernel turns constrain the model's tool calls with a grammar"},
    {.name = "SIVO_TOOL_LOOP",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false no off disabled"},
     .meaning =
         "with the clean build loop off, a page written whole is built by the model-directed build loop "
         "(the model's tool calls, each result fed back, until the page passes in Chromium); off, or "
         "when that loop could not run, by the full-file loop (the complete page asked for and verified "
         "pass by pass, a failing game repaired in place)"},
    {.name = "SIVO_TUNNEL_URL_WAIT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{12000, 100, 120000},
     .meaning = "milliseconds a quick-tunnel start waits for the tunnel program to print its public URL; "
                "without one by then the start fails and the program keeps running without a URL"},
    {.name = "SIVO_UI_DIR",
     .kind = K::path,
     .fallback = "`server/ui` of the source tree",
     .meaning =
         "folder whose files replace the web UI's compiled-in files of the same name and are served for "
         "other paths no route serves; wins over the source tree's folder when it names a directory. Used "
         "only while the folder is owned by the node's user (or root) and neither group- nor world-writable; "
         "otherwise every file of the web UI is the compiled-in copy and the folder serves nothing"},
    {.name = "SIVO_UI_RECHECK_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{.value = 1000, .lo = 0, .hi = 60000, .digits_only = true},
     .meaning = "milliseconds one look at the web UI folder and a UI file holds: within it the file's "
                "cached answer is sent without a system call, so a file changed on disk is served at most "
                "this long after (0: every request looks)"},
    {.name = "SIVO_VERIFIED_MEDIA_EXPORT_DIR",
     .kind = K::path,
     .meaning = "the shared folder a verified music video is exported to when its request names none"},
    {.name = "SIVO_VERIFY_BROWSER_SCRIPT",
     .meaning = "the browser layer's script, for the backend check's script",
     .use = U::child},
    {.name = "SIVO_VERIFY_NODE",
     .meaning = "the node program (`SIVO_NODE`), for the backend check's script",
     .use = U::child},
    {.name = "SIVO_VERIFY_NPM",
     .meaning = "the npm program (`SIVO_NPM`), for the backend check's script",
     .use = U::child},
    {.name = "SIVO_VIDEO_ADAPTER_MAX_SECS",
     .kind = K::seconds,
     .clamp = Clamp{24000, 1, 24000},
     .meaning =
         "the most seconds an external video adapter may run when that is below its own limit (MobileWan "
         "two hours, Stand-In four, Wan2.2-Animate 24,000 s); past it its process group is killed and the "
         "job fails",
     .use = U::tests},
    {.name = "SIVO_VIDEO_CUDA_VISIBLE_DEVICES",
     .kind = K::text,
     .words = "comma-separated GPU numbers (digits only); anything else sets no GPU variables",
     .meaning =
         "the GPUs the external video adapters are given when their own variable is unset; also the "
         "media runtime's `CUDA_VISIBLE_DEVICES` for a video model (before "
         "`SIVO_MEDIA_CUDA_VISIBLE_DEVICES`; "
         "items trimmed, a repeated item dropped, `auto`/`all`/`best`/`default`/`automatic` or nothing "
         "that parses choose automatically)"},
    {.name = "SIVO_VIDEO_GATE_MAX_SECS",
     .kind = K::seconds,
     .clamp = Clamp{900, 1, 900},
     .meaning =
         "the most seconds a video quality gate (editor, movement, identity) may run; past it its process "
         "group is killed and the clip is refused",
     .use = U::tests},
    {.name = "SIVO_VIDEO_QC_PYTHON",
     .kind = K::path,
     .fallback = "`.local/share/sivora/media-qc-venv/bin/python` in the home folder when it exists, else "
                 "`python3` on PATH",
     .meaning = "the interpreter of the video quality gates (numpy); ignored when it names no file, refused "
                "when group- or world-writable"},
    {.name = "SIVO_VIDEO_TOOL_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{900, 1, 7200},
     .meaning = "how long the operator's generate_video waits for the node's video route to answer with the "
                "finished clip"},
    {.name = "SIVO_VISION_CALL_LIMIT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{120000, 100, 900000},
     .meaning = "milliseconds the vision lane may take to read one picture (a chat message's or the describe "
                "route's); past it the person is told the picture could not be read in time"},
    {.name = "SIVO_VISION_LANE_GPU",
     .kind = K::text,
     .words = "GPU indices (digits only); anything else is unset",
     .meaning = "the GPU the vision lane runs on (`CUDA_VISIBLE_DEVICES` of its engine)"},
    {.name = "SIVO_VISION_LLAMA_PORT",
     .kind = K::integer,
     .fallback = "18099",
     .words = "a port; anything else gives the default",
     .meaning = "the vision lane's loopback port"},
    {.name = "SIVO_VISION_PROBE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{500, 10, 5000},
     .meaning = "milliseconds between the 120 health probes a starting vision lane gets before a picture's "
                "request is told the lane is still starting",
     .use = U::tests},
    {.name = "SIVO_VISION_TURN_WAIT_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{120000, 0, 600000},
     .meaning = "milliseconds a picture waits for the chat lane's engine to finish what it is answering before "
                "the vision lane reads it alone; longer, the person is told the picture could not be read"},
    {.name = "SIVO_VLM_JUDGE",
     .kind = K::flag,
     .fallback = "on",
     .truth = Switch{.unset = true, .listed = false, .words = "0 false no off"},
     .meaning = "the vision model's advisory look at a page that passed the exit gate (its problems are "
                "warnings only)"},
    {.name = "SIVO_VRAM_IDLE_UNLOAD_ALL",
     .kind = K::flag,
     .truth = Switch{.unset = false, .listed = true, .words = "1 true"},
     .meaning = "the VRAM idle pass parks every lane, not only the main one"},
    {.name = "SIVO_VRAM_IDLE_UNLOAD_MINUTES",
     .kind = K::integer,
     .fallback = "the `vram_idle_unload_minutes` setting, else 0 (off)",
     .words = "set at all, it alone decides; not a number is 0",
     .meaning = "idle minutes after which the main lane is parked to free VRAM (0: never)"},
    {.name = "SIVO_VRAM_IDLE_UNLOAD_MINUTE_SECS",
     .kind = K::seconds,
     .clamp = Clamp{60, 1, 60},
     .meaning =
         "the seconds of each minute of the VRAM idle unload window (`SIVO_VRAM_IDLE_UNLOAD_MINUTES`, or the "
         "`vram_idle_unload_minutes` setting); the watchdog's lines still name the window in minutes",
     .use = U::tests},
    {.name = "SIVO_WALKTHROUGH_BUILD_BUDGET_SECS",
     .kind = K::seconds,
     .clamp = Clamp{2592000, 0, 2592000},
     .meaning = "the time a step-by-step page build may run before its visual review stops it, with the last "
                "usable page put back"},
    {.name = "SIVO_WALKTHROUGH_CLICK_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{700, 0, 60000},
     .meaning = "milliseconds the walkthrough of a built page's controls waits after it activated each "
                "control before it judges whether anything visible happened"},
    {.name = "SIVO_WALKTHROUGH_REPAIR_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{600, 1, 2592000},
     .meaning = "how long the model call that repairs the controls a step-by-step build's walk found dead "
                "may take before it is dropped"},
    {.name = "SIVO_WALKTHROUGH_SETTLE_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{900, 0, 60000},
     .meaning = "milliseconds the walkthrough of a built page's controls waits after the page's load event "
                "before it starts"},
    {.name = "SIVO_WAN_ANIMATE_CUDA_VISIBLE_DEVICES",
     .kind = K::text,
     .fallback = "`1`",
     .words = "comma-separated GPU numbers (digits only); anything else sets no GPU variables",
     .meaning = "the GPUs the Wan2.2-Animate video adapter is given as `CUDA_VISIBLE_DEVICES`"},
    {.name = "SIVO_WAN_ANIMATE_PYTHON",
     .kind = K::path,
     .fallback = "`venv/bin/python` in the Wan2.2-Animate root",
     .meaning = "the Wan2.2-Animate video runtime's interpreter; refused when group- or world-writable"},
    {.name = "SIVO_WAN_ANIMATE_ROOT",
     .kind = K::path,
     .fallback = "`/data/sivora-models/wan22-animate`",
     .meaning = "the Wan2.2-Animate video runtime's folder (its source and checkpoints)"},
    {.name = "SIVO_WATCHDOG_BUSY_TICK_SECS",
     .kind = K::seconds,
     .clamp = Clamp{5, 1, 5},
     .meaning = "the main lane watchdog's interval between checks of a healthy lane under load or with "
                "recent demand",
     .use = U::tests},
    {.name = "SIVO_WATCHDOG_DOWN_TICK_SECS",
     .kind = K::seconds,
     .clamp = Clamp{3, 1, 3},
     .meaning = "the main lane watchdog's interval between checks of a lane that does not answer",
     .use = U::tests},
    {.name = "SIVO_WATCHDOG_IDLE_TICK_SECS",
     .kind = K::seconds,
     .clamp = Clamp{30, 1, 30},
     .meaning = "the main lane watchdog's interval between checks of a healthy lane nobody uses",
     .use = U::tests},
    {.name = "SIVO_WATCHDOG_RESTART_COOLDOWN_SECS",
     .kind = K::seconds,
     .clamp = Clamp{90, 1, 90},
     .meaning = "seconds after its start or its last restart before the watchdog restarts a lane whose "
                "process is gone",
     .use = U::tests},
    {.name = "SIVO_WEBHOOK_UNAUTHENTICATED_NOTICES",
     .kind = K::integer,
     .clamp = Clamp{20, 1, 1000},
     .meaning =
         "how many notices of channel-webhook deliveries that showed neither the owner's access nor the "
         "webhook secret are kept; they have a queue of their own, so a flood of them drops only their "
         "own oldest and never the owner's notices"},
    {.name = "SIVO_WHAPI_API_URL",
     .kind = K::text,
     .meaning = "the hosted WhatsApp gateway's base address that configure_whatsapp stores for the \"whapi\" "
                "provider when none is given"},
    {.name = "SIVO_WHISPER_BIN",
     .kind = K::text,
     .fallback = "the first of `whisper-cli`, `whisper`, `whisper.cpp`, `main` on PATH",
     .meaning =
         "the whisper.cpp program video watching reads a clip's speech with when the speech lane cannot "
         "serve (a name looked up on PATH, or a path)"},
    {.name = "SIVO_WHISPER_CPP_MODEL",
     .kind = K::text,
     .fallback = "`whisper-base-f16.bin` when the set-up installed it, else `whisper-tiny-f16.bin`",
     .meaning = "the whisper.cpp model file spoken chat messages are heard with: a file name in the engine "
                "cache's `models/` folder, or a path; when it is missing no other model hears them"},
    {.name = "SIVO_WHISPER_MODEL",
     .kind = K::text,
     .fallback = "unset: the installed whisper.cpp engine, else `base`",
     .meaning = "the faster-whisper model spoken chat messages are transcribed with on this machine (read by "
                "the transcription script; needs the `faster_whisper` Python module, else a `whisper` "
                "command on the PATH); unset, the whisper.cpp engine on the cache's speech model "
                "(`SIVO_WHISPER_CPP_MODEL`) transcribes when the set-up has installed it; video watching "
                "takes it as its whisper.cpp model file when it names an existing file, else the first "
                "`ggml-*.bin` in the model folders"},
    {.name = "SIVO_WHOLE_VIDEO_CRITIC_MAX_SECS",
     .kind = K::seconds,
     .clamp = Clamp{3600, 1, 3600},
     .meaning =
         "the most seconds the whole-video critic may review a finished music video; past it its process "
         "group is killed and the master is held",
     .use = U::tests},
    {.name = "SIVO_WORKFLOW_LLM_TIMEOUT_SECS",
     .kind = K::seconds,
     .clamp = Clamp{.value = 90, .lo = 5, .hi = 900},
     .meaning = "the time limit of one workflow branch's or synthesis's model call"},
    {.name = "SIVO_WORLD_SENSE_CONNECTIVITY_URL",
     .kind = K::text,
     .meaning = "the address WorldSense fetches (through the outbound fetcher) to tell online from offline; "
                "unset: reachability and feeds are not checked"},
    {.name = "SIVO_WORLD_SENSE_DISK_PATH",
     .kind = K::path,
     .fallback = "`/`",
     .meaning = "the folder whose disk WorldSense measures"},
    {.name = "SIVO_WORLD_SENSE_FEEDS",
     .kind = K::text,
     .meaning = "comma-separated RSS feed addresses whose first three new headlines WorldSense reports as a "
                "news pulse (fetched only while online, through the outbound fetcher)"},
    {.name = "SIVO_WORLD_SENSE_PERIOD_MS",
     .kind = K::milliseconds,
     .clamp = Clamp{180000, 50, 3600000},
     .meaning = "milliseconds between WorldSense snapshots (every third one also checks reachability and the "
                "feeds)"},
    {.name = "SIVO_WORLD_SENSE_PROC_ROOT",
     .kind = K::path,
     .fallback = "`/proc`",
     .meaning = "the folder WorldSense reads as `/proc` for memory use"},
    {.name = "SIVO_X11_SOCKET_DIR",
     .kind = K::path,
     .fallback = "`/tmp/.X11-unix`",
     .meaning = "the folder of X server sockets (`X<n>` entries) among which the desktop tools look for the "
                "display to drive"},
    {.name = "SIVO_YTDLP_BIN",
     .kind = K::text,
     .fallback = "`yt-dlp` on PATH",
     .meaning =
         "the video site downloader video watching hands page addresses and titles to (a name looked up on "
         "PATH, or a path); every request it makes passes the watch job's screening proxy; refused when "
         "group- or world-writable"},
    {.name = "STUDIO_ARTIFACT_SECRET",
     .kind = K::text,
     .meaning = "the key (at least 32 bytes after trimming) signed studio artifact links are checked with; "
                "read on every request, never made by the node; unset or shorter, the key file is read"},
    {.name = "STUDIO_ARTIFACT_SECRET_FILE",
     .kind = K::path,
     .fallback = "`~/.sivora/studio_artifact.key`",
     .meaning = "the file holding the studio artifact link key when `STUDIO_ARTIFACT_SECRET` gives none"},
    {.name = "TERM",
     .kind = K::text,
     .meaning =
         "the terminal type, passed through to child programs started with the allow-listed environment",
     .use = U::system},
    {.name = "TMPDIR",
     .kind = K::path,
     .fallback = "the system's temporary folder",
     .meaning = "the temporary folder of the workspace rules and of the stores' scratch files",
     .use = U::system},
    {.name = "TZ",
     .kind = K::text,
     .meaning = "the time zone, passed through to child programs started with the allow-listed environment",
     .use = U::system},
    {.name = "USER",
     .kind = K::text,
     .meaning = "the user name, passed through to child programs started with the allow-listed environment",
     .use = U::system},
    {.name = "WAYLAND_DISPLAY",
     .kind = K::text,
     .meaning = "the Wayland display: `sivora-desktop` opens its window only when this or `DISPLAY` is set",
     .use = U::system},
    {.name = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
     .kind = K::text,
     .meaning = "browser arguments of the desktop window's web view; the window adds its own to those set",
     .use = U::desktop},
    {.name = "XDG_DATA_HOME",
     .kind = K::path,
     .fallback = "`~/.local/share`",
     .meaning = "where the default data folder is made",
     .use = U::system},
    {.name = "XDG_RUNTIME_DIR",
     .kind = K::path,
     .meaning = "where `sivora-desktop` keeps its single-instance socket",
     .use = U::system},
};

constexpr bool sorted_and_unique() {
  for (size_t i = 1; i < std::size(kVariables); ++i)
    if (!(kVariables[i - 1].name < kVariables[i].name)) return false;
  return true;
}
static_assert(sorted_and_unique(), "the environment table must stay sorted by name, each name once");

[[noreturn]] void misread(const Variable& v, std::string_view how) {
  throw std::logic_error(
      fmt::format("{} cannot be read {}: its row in src/core/env_table.cpp says otherwise", v.name, how));
}

const Clamp& clamp_of(const Variable& v, std::initializer_list<Kind> kinds, std::string_view how) {
  if (!v.clamp || std::ranges::find(kinds, v.kind) == kinds.end()) misread(v, how);
  return *v.clamp;
}

// A number read by its clamp. A signed reading clamps into the range; a reading of digits only
// may instead give the default for a number outside it.
int64_t clamped(const Env& e, std::string_view name, const Clamp& c) {
  if (!c.digits_only) return clamped_int(e, name, c.value, c.lo, c.hi);
  const std::optional<uint64_t> n = whole_number(e, name);
  if (!n) return c.value;
  if (*n > static_cast<uint64_t>(c.hi)) return c.above == Outside::clamp ? c.hi : c.value;
  const auto value = static_cast<int64_t>(*n);
  if (value < c.lo) return c.below == Outside::clamp ? c.lo : c.value;
  return value;
}

std::string_view kind_word(Kind kind) {
  switch (kind) {
    case K::flag:
      return "switch";
    case K::integer:
      return "number";
    case K::seconds:
      return "seconds";
    case K::milliseconds:
      return "milliseconds";
    case K::number:
      return "decimal";
    case K::text:
      return "text";
    case K::path:
      return "path";
  }
  return "text";
}

// The words of a switch, each as it is matched ("" for a blank value).
std::vector<std::string_view> words_of(const Switch& rule) {
  std::vector<std::string_view> out;
  std::string_view rest = rule.words;
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    if (!word.empty()) out.push_back(word == "\"\"" ? std::string_view() : word);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return out;
}

std::string truth_words(const Variable& v) {
  if (!v.truth) return std::string(v.words);
  const Switch& rule = *v.truth;
  const std::vector<std::string_view> words = words_of(rule);
  if (words.empty()) return std::string(rule.listed ? "off" : "on") + ": any value";
  std::string out = rule.listed ? "on: " : "off: ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += words[i].empty() ? std::string("blank") : std::string(words[i]);
  }
  const std::string how =
      std::string(rule.trim ? "" : "untrimmed, ") + (rule.fold ? "any case" : "exact case");
  out += " (" + how + "); any other value " + (rule.listed ? "off" : "on");
  if (!v.words.empty()) out += "; " + std::string(v.words);
  return out;
}

std::string default_text(const Variable& v) {
  if (v.use == U::child) return "set by the node";
  if (v.fallback != "unset") return std::string(v.fallback);
  if (v.clamp) return std::to_string(v.clamp->value);
  if (v.truth) return v.truth->unset ? "on" : "off";
  return "unset";
}

std::string range_text(const Variable& v) {
  if (!v.clamp) return "";
  const Clamp& c = *v.clamp;
  std::string out = fmt::format("{}-{}", c.lo, c.hi);
  if (c.below == Outside::fallback && c.above == Outside::fallback)
    out += "; outside gives the default";
  else if (c.below == Outside::fallback)
    out += "; below gives the default";
  else if (c.above == Outside::fallback)
    out += "; above gives the default";
  if (c.digits_only) out += "; digits only";
  return out;
}

// A table cell: a "|" would end the cell early.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string row_markdown(const Variable& v) {
  return fmt::format("| `{}` | {} | {} | {} | {} | {} |\n", v.name, kind_word(v.kind), cell(default_text(v)),
                     range_text(v), cell(truth_words(v)), cell(v.meaning));
}

constexpr std::string_view kHeader =
    "| variable | type | default | range | truth words or values | meaning |\n|---|---|---|---|---|---|\n";

std::string section(Use use) {
  std::string out(kHeader);
  for (const Variable& v : kVariables)
    if (v.use == use) out += row_markdown(v);
  return out;
}

}  // namespace

std::span<const Variable> variables() { return kVariables; }

const Variable* find_variable(std::string_view name) {
  const auto it = std::ranges::lower_bound(kVariables, name, {}, &Variable::name);
  return it != std::end(kVariables) && it->name == name ? &*it : nullptr;
}

const Variable& variable(std::string_view name) {
  if (const Variable* v = find_variable(name)) return *v;
  throw std::logic_error(
      fmt::format("{} is not listed in the environment table (src/core/env_table.cpp)", name));
}

bool switch_value(const Switch& rule, const std::optional<std::string>& value) {
  if (!value) return rule.unset;
  std::string word = rule.trim ? std::string(sivo::text::trim(*value)) : *value;
  if (rule.fold) word = sivo::text::ascii_lower(word);
  const std::vector<std::string_view> words = words_of(rule);
  const bool listed = std::ranges::find(words, std::string_view(word)) != words.end();
  return listed ? rule.listed : !rule.listed;
}

bool on(const Env& e, std::string_view name) {
  const Variable& v = variable(name);
  if (!v.truth) misread(v, "as a switch");
  return switch_value(*v.truth, e.get(name));
}

int64_t integer(const Env& e, std::string_view name) {
  return clamped(e, name,
                 clamp_of(variable(name), {K::integer, K::seconds, K::milliseconds}, "as a clamped number"));
}

std::chrono::seconds seconds(const Env& e, std::string_view name) {
  return std::chrono::seconds(clamped(e, name, clamp_of(variable(name), {K::seconds}, "in seconds")));
}

std::chrono::milliseconds milliseconds(const Env& e, std::string_view name) {
  return std::chrono::milliseconds(
      clamped(e, name, clamp_of(variable(name), {K::milliseconds}, "in milliseconds")));
}

std::optional<std::string> text(const Env& e, std::string_view name) { return non_blank(e, name); }

std::optional<std::filesystem::path> path(const Env& e, std::string_view name) {
  if (variable(name).kind != K::path) misread(variable(name), "as a path");
  if (auto value = non_blank(e, name)) return std::filesystem::path(*value);
  return std::nullopt;
}

std::string full_table_markdown() {
  std::string out =
      "# Environment variables\n\n"
      "<!-- Printed from src/core/env_table.cpp; do not edit here. Regenerate with:\n     " +
      std::string(kDocsCommand) +
      " -->\n\n"
      "Every variable the program reads. A switch is read with its truth words (a value outside them gives "
      "the "
      "default); a number with a range is clamped into it, and a value that is not a whole number gives the "
      "default.\n\n"
      "## Settings\n\n" +
      section(U::node) + "\n## The desktop window\n\nRead only by `sivora-desktop`.\n\n" +
      section(U::desktop) +
      "\n## For tests\n\nEach shortens a wait that the node otherwise keeps at its default, or forces a "
      "failure, "
      "so that the tests need not wait it out; or names a file the test kits use.\n\n" +
      section(U::tests) +
      "\n## Set for helper programs\n\nThe node sets these for the scripts and checks it starts; setting "
      "them "
      "by hand changes nothing.\n\n" +
      section(U::child) + "\n## Read from the system\n\n" + section(U::system);
  return out;
}

std::string first_rows_markdown() {
  std::string out(kHeader);
  for (const Variable& v : kVariables)
    if (v.first) out += row_markdown(v);
  return out;
}

std::optional<std::string> readme_with_first_rows(std::string_view readme) {
  const size_t begin = readme.find(kFirstRowsBegin);
  const size_t end = readme.find(kFirstRowsEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
  const size_t body = begin + kFirstRowsBegin.size();
  return std::string(readme.substr(0, body)) + "\n" + first_rows_markdown() + std::string(readme.substr(end));
}

std::vector<std::string> env_docs_differences(const std::filesystem::path& root, bool write) {
  std::vector<std::string> differing;
  const auto put = [&](const std::string& relative, const std::optional<std::string>& now,
                       const std::optional<std::string>& wanted) {
    if (!wanted) {
      differing.push_back(relative + " (its markers are missing)");
      return;
    }
    if (now == wanted) return;
    differing.push_back(relative);
    if (!write) return;
    std::filesystem::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary | std::ios::trunc) << *wanted;
  };
  put("docs/environment.md", read_whole_file(root / "docs" / "environment.md"), full_table_markdown());
  const std::optional<std::string> readme = read_whole_file(root / "README.md");
  put("README.md", readme, readme ? readme_with_first_rows(*readme) : std::nullopt);
  return differing;
}

}  // namespace sivo::env
