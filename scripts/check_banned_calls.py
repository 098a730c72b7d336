#!/usr/bin/env python3
"""Keeps a concept that was made one from becoming many again: a plain scan of the production
sources for calls that belong to one owner.

Each rule names the calls it bans, the one place allowed to make them and why; a few other
places may be allowed by name, each with its reason. Production sources are the .cpp and .h files
under src/ that are not tests (*_test.cpp) nor test kits (testing/ folders). Comments and the
contents of string literals are blanked before the scan, so a comment that names a call is no
call.

    scripts/check_banned_calls.py <source root>     scan, print each banned call, exit 1 on any
    scripts/check_banned_calls.py --self-test       plant each banned call in a scratch tree and
                                                    check the scan reports it (and no more)
"""
import os
import re
import sys
import tempfile
from dataclasses import dataclass, field

CODE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")


@dataclass
class Rule:
    name: str
    patterns: list
    owner: str  # the one place allowed, as it is told in the message
    reason: str
    allowed: dict = field(default_factory=dict)  # path or folder prefix -> why it may
    # Files allowed only until they are converted: each must still hold a banned call, so the list
    # can only shrink (an entry whose file no longer makes the call, or is gone, is reported).
    left: tuple = ()
    # The folder the rule reads; files outside it are not its concern.
    scope: str = "src/"


# The production files that still read a system clock directly: each is to be given the injected
# clock by its caller, then taken off this list (the scan refuses an entry that no longer reads one).
CLOCK_READS_LEFT = (
# CLOCK_READS_LEFT_BEGIN
    "src/api/health/health_report.cpp",
    "src/api/knowledge/brain_store.cpp",
    "src/api/system/routes.cpp",
    "src/app/desktop/lan_announce.cpp",
    "src/app/desktop/single_instance.cpp",
    "src/app/device_identity.h",
    "src/app/launcher/launcher_main.cpp",
    "src/app/panic_log.cpp",
    "src/chat/prompt/date_paragraphs.cpp",
    "src/db/stores/message_search_index.cpp",
    "src/http/connection_limits.cpp",
    "src/http/http_server.cpp",
    "src/media/image/vram_swap.cpp",
    "src/media/jobs/media_job.cpp",
    "src/media/video/keyframe_motion.cpp",
    "src/media/video/native_video.cpp",
    "src/media/video/video_job.cpp",
    "src/mesh/mesh_status.cpp",
    "src/mesh/p2p_transport.cpp",
    "src/mesh/tailscale_endpoint.cpp",
    "src/operator/code_checks/code_map.cpp",
    "src/operator/execute/goal_tree.cpp",
    "src/operator/execute/long_run.cpp",
    "src/operator/jobs/job_artifacts.cpp",
    "src/operator/run/build_support.cpp",
    "src/operator/run/run_context.cpp",
    "src/operator/run/run_notes.cpp",
    "src/operator/verify/gameplay_verifier.cpp",
    "src/operator/verify/persistent_verifier.cpp",
    "src/server/app_state.h",
# CLOCK_READS_LEFT_END
)

RULES = [
    Rule(
        name="direct JSON parse",
        patterns=[
            # json::parse, nlohmann::json::parse, ordered_json::parse, basic_json<...>::parse, and
            # the library's other readers (accept, the SAX reader, the binary formats).
            re.compile(r"\b\w*json\w*(?:\s*<[^;{}()]*>)?\s*::\s*"
                       r"(?:parse|accept|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)\s*\("),
            # Reading a document out of a stream: ">>" into a name the file declares as a JSON value.
            "stream read into json",
            re.compile(r"\boperator\s*>>\s*\("),
            # The "..."_json literal parses its text at run time.
            re.compile(r'"_json\b'),
        ],
        owner="src/core/json.cpp (parse_json, parse_json_or_discarded, parse_json_watched)",
        reason="JSON from outside the process is read only through the core entry, which refuses nesting "
        "deeper than kMaxJsonDepth before the library's recursive copy, compare and dump can overflow the stack",
        allowed={
            "src/core/json.cpp": "the one parse entry: parse_json and parse_json_watched refuse a text "
            "before the library reads it",
        },
    ),
    Rule(
        name="hand-built engine request",
        patterns=[
            # A lane's per-launch key put on a request by hand.
            re.compile(r"\blane_auth_headers\s*\("),
            # An engine's completion path written onto an address by hand.
            re.compile(r'"[^"\n]*/v1/chat/completions"'),
            re.compile(r'"/completion"'),
        ],
        owner="src/lanes/engine_client.cpp (engine_chat_request, engine_chat_url, lane_get_request, "
        "lane_post_request, lane_post_to_url)",
        reason="every request to a llama-server lane is built by the one engine client, which puts the "
        "lane's key, the dialect's path and the body on it the same way everywhere",
        allowed={
            "src/lanes/engine_client.cpp": "the one engine client",
            "src/lanes/engine_client.h": "the one engine client's paths",
            "src/lanes/lane_api_keys.cpp": "defines the key header the engine client puts on",
            "src/lanes/lane_api_keys.h": "declares the key header the engine client puts on",
            "src/api/chat/completions_route.cpp": "the node's own OpenAI-compatible route, not a request",
        },
    ),
    Rule(
        name="engine request field by hand",
        patterns=[
            # The answer allowance written onto a request body: a member set, a pair of a braced
            # body, or one put in place.
            re.compile(r'\[\s*"max_tokens"\s*\]\s*=(?!=)'),
            # (A braced list of names that begins with it is a reader's list, not a pair.)
            re.compile(r'\{\s*"max_tokens"\s*,(?!\s*")'),
            re.compile(r'\bemplace\s*\(\s*"max_tokens"'),
        ],
        owner="src/lanes/engine_body.cpp (engine_chat_body, engine_chat_body_ordered, set_engine_max_tokens, "
        "engine_prefill_body)",
        reason="every engine request's body gets its allowance, temperature, stream switch, model and messages "
        "from the one builder, so the fields have one spelling and form on every road",
        allowed={
            "src/lanes/engine_body.cpp": "the one builder",
            "src/providers/request_builder.cpp": "the outside providers' wires: Anthropic's requires the field, "
            "clamped to its range, and the OpenAI-compatible converter carries the run's allowance over",
            "src/providers/request_telemetry.cpp": "the request log's record names the allowance it read",
            "src/operator/kernel/agent_kernel.cpp": "the run's preflight event tells the page the capped "
            "allowance; it is no request",
        },
    ),
    Rule(
        name="lane key read by hand",
        patterns=[
            # A lane's per-launch key taken out of the node's key table to be put on a request.
            re.compile(r"\blane_api_key\s*\("),
            re.compile(r"\bapi_keys\s*(?:\.|->)\s*key\s*\("),
        ],
        owner="src/lanes/engine_client.cpp (lane_get_request, lane_post_request, engine_chat_request, "
        "lane_auth_headers_for_url)",
        reason="a lane's key reaches a request only through the engine client's headers, so no road puts it "
        "on a request to another address or in another form",
        allowed={
            "src/lanes/": "the lane runtime owns the keys: it makes them, hands them to the lanes it starts and "
            "writes them into its own raw-socket probes",
        },
    ),
    Rule(
        name="percent decoder",
        patterns=[
            # Two hex digits after a "%" turned into a byte by hand.
            re.compile(r"hex_(?:digit_)?value\s*\(\s*\w+\s*\[\s*\w+\s*\+\s*1\s*\]\s*\)"),
            re.compile(r"\bstd::stoi\s*\([^;]*,\s*nullptr\s*,\s*16\s*\)"),
            re.compile(r"\b(?:percent|url)_?decode\w*\s*\([^)]*\)\s*(?:const\s*)?\{"),
        ],
        owner="src/http/percent_decode.cpp (percent_decode, percent_decode_utf8)",
        reason="one percent decoder, so the router, the static files, the query parser and every reader "
        "of an address agree on what an escape means",
        allowed={
            "src/http/percent_decode.cpp": "the one percent decoder",
        },
    ),
    Rule(
        name="HTML character reference",
        patterns=[
            # A character reference written out as a literal of its own: an escaper or a decoder.
            re.compile(r'"&(?:amp|lt|gt|quot|apos|nbsp|#39|#x27);"'),
        ],
        owner="src/core/html_text.cpp (escape_html_text, escape_html_attribute, replace_entities)",
        reason="one place escapes text for a page and decodes the references a reader turns back, so "
        "what a page or an attribute may hold and what each reader decodes, in which order, is told once",
        allowed={
            "src/core/html_text.cpp": "the one escaper and the readers' reference lists",
        },
    ),
    Rule(
        name="hand-built provider wire",
        patterns=[
            # Google's tool and system members.
            re.compile(r'"(?:functionDeclarations|function_declarations|functionCall|functionResponse|'
                       r'functionCallingConfig|toolConfig|systemInstruction)"'),
            # A call's answer renamed between the block form and the OpenAI form.
            re.compile(r'"tool_call_id"[^;]{0,160}"tool_use_id"|"tool_use_id"[^;]{0,160}"tool_call_id"'),
            # A tool schema moved between the run's form and a function's.
            re.compile(r'\{\s*"input_schema"\s*,[^;]{0,160}"parameters"|\{\s*"parameters"\s*,[^;]{0,160}"input_schema"'),
            # The OpenAI wire's word for a forced call, written as a tool choice.
            re.compile(r'(?:=|return)\s*"required"\s*;|"tool_choice"\s*(?:\]\s*=|,)\s*"required"'),
        ],
        owner="src/providers/*_wire.cpp (openai_wire_*, anthropic_wire_*, google_wire_*, ollama_wire_*, "
        "provider_reply_message)",
        reason="the run's tools, tool choice and transcript reach each provider kind and lane through its one "
        "converter, so every road that sends them speaks that kind's wire the same way and its replies come back "
        "in one form",
        allowed={
            "src/providers/openai_wire.cpp": "the OpenAI-compatible converter",
            "src/providers/anthropic_wire.cpp": "the Anthropic converter",
            "src/providers/google_wire.cpp": "the Google converter",
            "src/providers/ollama_wire.cpp": "the Ollama converter",
            "src/providers/provider_wire.cpp": "the readers of the run's forms the converters share",
        },
    ),
    Rule(
        name="environment read outside the table",
        patterns=[
            # The process environment read by hand, or walked whole.
            re.compile(r"\b(?:secure_)?getenv\s*\("),
            re.compile(r"\benviron\b"),
            # A variable of ours named anywhere in code that the table does not list.
            "unlisted variable name",
        ],
        owner="src/core/env_table.cpp (the environment table) read through Env (core/env.h) and the typed "
        "readers of core/env_table.h",
        reason="every variable the program reads has one row with its type, default, range, truth words and "
        "meaning, from which docs/environment.md and the README's first rows are printed, so a default told "
        "there is the one the code uses; a new setting is one row there, then the docs printed again",
        allowed={
            "src/core/env.cpp": "the process environment behind Env",
            "src/core/spawn_args.cpp": "copies the environment for a child whole (or its allow-list), naming "
            "no variable of ours",
        },
    ),
    Rule(
        name="operator inbox row",
        patterns=[
            # The settings key of the inbox, named anywhere but its one module.
            re.compile(r'"operator_inbox"'),
        ],
        owner="src/operator/run/operator_inbox.cpp (append_operator_inbox_entry, post_operator_inbox_entry, "
        "prune_operator_inbox)",
        reason="one module reads and writes the inbox row under the row's settings lock with one prune policy, "
        "so a message posted while a run takes or prunes its entries is never lost",
        allowed={
            "src/operator/run/operator_inbox.cpp": "the inbox's one module",
        },
    ),
    Rule(
        name="run plan file",
        patterns=[
            # The plan's file name as a path: "plan.json" or a folder and "/plan.json".
            re.compile(r'"(?:[^"\n]*/)?plan\.json"'),
        ],
        owner="src/operator/pipeline_steps/run_plan.cpp (run_plan_path, load_run_plan, save_run_plan, RunPlanKeeper)",
        reason="one module finds, reads and writes .sivo/plan.json, so the file's shape, its append-only "
        "contract and its atomic write are told once",
        allowed={
            "src/operator/pipeline_steps/run_plan.cpp": "the plan file's one module",
        },
    ),
    Rule(
        name="base64 by hand",
        patterns=[
            # The standard alphabet written out, OpenSSL's block coder, or a base64 function of one's own.
            re.compile(r'"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789\+/"'),
            re.compile(r"\b(?:EVP_EncodeBlock|EVP_DecodeBlock|EVP_EncodeInit|EVP_DecodeInit|BIO_f_base64)\b"),
            re.compile(r"\b(?:\w+_)?base64(?:_\w+)?\s*\([^;{}()]*\)\s*(?:const\s*)?\{"),
        ],
        owner="src/core/base64.cpp (base64_encode, base64_decode)",
        reason="one coder of standard base64, so what a data URL, a sealed key or a mail header holds is "
        "written and read the same way, and a decoder's refusals are told once",
        allowed={
            "src/core/base64.cpp": "the one base64 coder",
            "src/media/ops/image_bytes.cpp": "decode_image_base64 drops a data URL's prefix and caps the size, "
            "then decodes with core's coder",
            "src/media/ops/media_files.cpp": "read_media_image_base64 reads an input image from the media "
            "folders, then encodes it with core's coder",
        },
    ),
    Rule(
        name="hand-built request to the node's own API",
        patterns=[
            # A loopback address formatted with, or joined to, the node's own port.
            re.compile(r'"http://(?:127\.0\.0\.1|localhost):(?:\{\}[^"\n]*)?"\s*(?:,|\+\s*std::to_string\s*\()\s*'
                       r'(?:[\w.]+(?:\.|->))?(?:api_port|app_port|server_port|node_port)\b'),
            re.compile(r'"http://(?:127\.0\.0\.1|localhost):(?:\{\}[^"\n]*)?"\s*(?:,|\+\s*std::to_string\s*\()\s*'
                       r'(?:state|app|app_state)\s*(?:\.|->)\s*port\b'),
        ],
        owner="src/core/node_api.cpp (node_api_request)",
        reason="every request to the node's own routes is built by one builder (loopback, the bound port, "
        "no proxy, one time limit), and only the folders above the routes ask them",
        allowed={
            "src/core/node_api.cpp": "the one builder",
            "src/api/providers/openrouter_sign_in.cpp": "the sign-in's callback address, handed to the provider's "
            "page for the browser to open, not a request the node makes",
        },
    ),
    Rule(
        name="local copy of a text helper",
        patterns=[
            # A file's own "does this text hold that part" over two string views.
            re.compile(r"\bbool\s+contains\s*\(\s*(?:const\s+)?std\s*::\s*string_view\s+\w+\s*,\s*"
                       r"(?:const\s+)?std\s*::\s*string_view\s+\w+\s*\)\s*\{"),
        ],
        owner="src/core/text_scan.h (text::contains)",
        reason="the core's text kit has the helper; a file that needs it says `using sivo::text::contains;` "
        "instead of writing its own copy",
        allowed={
            "src/core/": "the text kit itself",
        },
    ),
    Rule(
        name="hand-written escaper",
        patterns=[
            # A backslash written out doubled: what an escaper writes for a backslash in the text.
            re.compile(r'"\\\\\\\\"'),
            # A backslash put out and then the character it escapes.
            re.compile(r"(?:\+=|push_back\s*\()\s*'\\\\'\s*\)?\s*;\s*\w+\s*(?:\+=|\.\s*push_back\s*\()\s*\w+\s*\)?\s*;"),
        ],
        owner="src/core/code_literal.h (code_string_literal), src/core/text.h (quoted_escaped) and src/core/json_text.h "
        "(append_json_string)",
        reason="one escaper per target (a generated program's string literal, a log line's quoted name, a JSON "
        "string), so what each escapes is told once and a new generator cannot forget a control character",
        allowed={
            "src/core/": "the escapers themselves",
            "src/providers/json_repair.cpp": "mends a model's broken JSON string in place, escaping only its lone "
            "backslashes and quotes, which is no escaper of a whole text",
            "src/operator/text/path_forms.cpp": "a network path's two leading backslashes, not an escape",
            "src/db/like_pattern.cpp": "the one escaper of a LIKE pattern's wildcards",
            "src/api/pages/release_files.cpp": "an HTTP header's quoted-string, whose only escapes are the quote "
            "and the backslash",
            "src/integrations/mail_read.cpp": "an IMAP quoted string, whose only escapes are the quote and the "
            "backslash",
            "src/desktop/open_app.cpp": "a window title matched as plain text by a regular expression",
        },
    ),
    Rule(
        name="bubblewrap arguments built by hand",
        patterns=[
            # bubblewrap's words for a network namespace, a read-only mount and dying with the node.
            re.compile(r'"--(?:unshare-net|ro-bind|die-with-parent)"'),
        ],
        owner="src/sandbox/bwrap_args.h (BwrapArgs) and src/sandbox/sandbox.h (sandbox_arguments)",
        reason="every bubblewrap command line is built by the one builder, so which namespaces, mounts and "
        "flags a contained program gets is told in one place and a caller cannot misspell or forget one",
        allowed={
            "src/sandbox/": "the builder and the sandbox's layout",
        },
    ),
    Rule(
        name="direct clock read",
        patterns=[
            # The standard clocks read by hand, and the C library's wall clock.
            re.compile(r"\b(?:system_clock|steady_clock|high_resolution_clock)\s*::\s*now\s*\("),
            re.compile(r"(?<![\w.>])(?:std\s*::\s*|::\s*)?time\s*\(\s*(?:nullptr|NULL|0)\s*\)"),
            # A clock read through a name the file gives a standard clock ("using Clock = ...").
            "clock read through an alias",
        ],
        owner="src/core/time.h (Clock: system_now, steady_now, sleep_for; SystemClock, ManualClock)",
        reason="time is read through the Clock the caller is given (the node's state.auth.clock, the task "
        "scope's, the HTTP client's, a services struct's), so a test drives it with a ManualClock instead of "
        "waiting out a real window",
        allowed={
            "src/core/": "the clocks themselves, and the core's own readers that are given none",
        },
        left=CLOCK_READS_LEFT,
    ),
    Rule(
        name="owner check in a handler",
        patterns=[
            # The shared owner test, by its server name or the route helpers' one, and their refusal.
            re.compile(r"\b(?:is_)?owner_request\s*\("),
            re.compile(r"\brefuse_unless_owner\s*\("),
        ],
        scope="src/api/",
        owner="the route table's access column (RouteAccess::owner and its kin, refused in "
        "src/server/auth/account_layer.cpp before the handler runs)",
        reason="a route only the owner may use says so in its row, and the account layer answers every other "
        "account with the one refusal; a handler asks who the caller is only where its answer depends on the "
        "request (a field, a store, what the answer shows)",
        allowed={
            "src/api/common/route_access.h": "the helper's declaration",
            "src/api/common/route_access.cpp": "the helper itself",
            "src/api/memory/routes.cpp": "the deep search reads the device's task ledger only for the owner; "
            "the other stores are every account's",
            "src/api/device/routes.cpp": "the phone policy answers anyone; only the owner's own machine updates "
            "the presence record",
            "src/api/notices/routes.cpp": "a webhook delivery of the owner shares the owner's queue; anyone "
            "else's goes to its own",
            "src/api/accounts/sub_account_routes.cpp": "the account view names the caller's account type",
            "src/api/accounts/account_routes.cpp": "a password change or sign-out everywhere by the owner "
            "retires every account's tokens, anyone else's only their own",
            "src/api/accounts/account_making.cpp": "only an account made in person needs the owner",
            "src/api/accounts/domain_status_routes.cpp": "the status says whether the caller may start the "
            "tunnel",
            "src/api/accounts/discovery_setup_routes.cpp": "the status shows the tunnel's address and whether "
            "it may be started only to the owner",
        },
    ),
]


def blank(text, keep_strings):
    """The text with comments replaced by spaces, and the contents of string and character
    literals too unless `keep_strings`; line breaks and the quotes themselves stay, so line numbers
    hold."""
    out = []
    i, n = 0, len(text)

    def literal(body):
        return body if keep_strings else re.sub(r"[^\n]", " ", body)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif (c == "R" and text.startswith('R"', i) and
              (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_"))):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren] if open_paren >= 0 else ""
            close = text.find(")" + delim + '"', open_paren + 1) if open_paren >= 0 else -1
            end = n if close < 0 else close + len(delim) + 2
            out.append('R"' + literal(text[i + 2:end - 1]) + '"')
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j, n - 1)
            out.append(c + literal(text[i + 1:j]) + text[j])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


JSON_VARIABLE = re.compile(r"\b\w*json\s*&?\s+([A-Za-z_]\w*)\s*[;={(,)]")


def stream_reads_into_json(code):
    """Where ">>" reads into a variable the file declares with a JSON type."""
    names = set(JSON_VARIABLE.findall(code))
    if not names:
        return []
    # A space before ">>": clang-format writes a template's closing ">>" without one.
    into = re.compile(r"\s>>\s*(?:" + "|".join(sorted(map(re.escape, names))) + r")\b")
    return list(into.finditer(code))


def production_files(root):
    for folder, dirs, files in os.walk(os.path.join(root, "src")):
        dirs[:] = sorted(d for d in dirs if d != "testing")
        for name in sorted(files):
            if not name.endswith(CODE_SUFFIXES) or name.endswith(("_test.cpp", "_test.cc")):
                continue
            yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def allowed_by(rule, path):
    if path in rule.left:
        return True
    for place in rule.allowed:
        if path == place or (place.endswith("/") and path.startswith(place)):
            return True
    return False


CLOCK_ALIAS = re.compile(
    r"\busing\s+([A-Za-z_]\w*)\s*=\s*(?:std\s*::\s*)?(?:chrono\s*::\s*)?"
    r"(?:system_clock|steady_clock|high_resolution_clock)\s*;")


def clock_alias_reads(code):
    """Where `now()` is called on a name the file declares for a standard clock."""
    names = set(CLOCK_ALIAS.findall(code))
    if not names:
        return []
    read = re.compile(r"(?<![\w:])(?:" + "|".join(sorted(map(re.escape, names))) + r")\s*::\s*now\s*\(")
    return list(read.finditer(code))


def pattern_hits(pattern, code, with_strings, listed):
    """The text a pattern reads and its matches there."""
    if pattern == "stream read into json":
        return code, stream_reads_into_json(code)
    if pattern == "clock read through an alias":
        return code, clock_alias_reads(code)
    if pattern == "unlisted variable name":
        return with_strings, unlisted_variable_names(with_strings, listed)
    # Patterns that match a quote (of a string or of a character) read the literal's text; the
    # others the code alone.
    source = with_strings if ('"' in pattern.pattern or "'" in pattern.pattern) else code
    return source, pattern.finditer(source)


TABLE = "src/core/env_table.cpp"
TABLE_ROW = re.compile(r'\{\s*\.name\s*=\s*"([A-Z][A-Z0-9_]*)"')
# A literal that is exactly a name in the shape of one of our variables.
OUR_VARIABLE = re.compile(r'"((?:SIVO|SIVORA|OPERATOR)_[A-Z0-9_]+)"')


def listed_variables(root):
    try:
        with open(os.path.join(root, TABLE), encoding="utf-8") as f:
            return set(TABLE_ROW.findall(f.read()))
    except OSError:
        return set()


def unlisted_variable_names(with_strings, listed):
    return [m for m in OUR_VARIABLE.finditer(with_strings) if m.group(1) not in listed]


def scan(root):
    faults = []
    checked = 0
    listed = listed_variables(root)
    left_holding = set()  # (rule name, path) of files on a rule's `left` list that still make the call
    for path in production_files(root):
        checked += 1
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        code = blank(text, keep_strings=False)
        with_strings = blank(text, keep_strings=True)
        for rule in RULES:
            if not path.startswith(rule.scope):
                continue
            on_left = path in rule.left
            if allowed_by(rule, path) and not on_left:
                continue
            for pattern in rule.patterns:
                source, found = pattern_hits(pattern, code, with_strings, listed)
                for m in found:
                    if on_left:
                        left_holding.add((rule.name, path))
                        break
                    line = source.count("\n", 0, m.start()) + 1
                    faults.append((path, line, rule))
    for rule in RULES:
        for path in rule.left:
            if (rule.name, path) not in left_holding:
                faults.append((path, 0, rule))
    return checked, faults


def report(checked, faults):
    for path, line, rule in faults:
        if line == 0:
            print(f"{path}: on the list of files left for '{rule.name}', but it makes no such call (or is gone): "
                  "take it off the list")
        else:
            print(f"{path}:{line}: {rule.name}; the one place is {rule.owner}: {rule.reason}")
    print(f"banned calls: {checked} production files checked, {len(faults)} banned calls")


# Planted files for the self-test: (path, text, the rule it must trip, or None for none).
PLANTS = [
    ("src/chat/planted_parse.cpp", "auto doc = json::parse(body, nullptr, false);\n", "direct JSON parse"),
    ("src/api/planted_nlohmann.cpp", "auto doc = nlohmann::json::parse(body);\n", "direct JSON parse"),
    ("src/db/planted_ordered.cpp", "auto doc = nlohmann::ordered_json::parse(text);\n", "direct JSON parse"),
    ("src/mesh/planted_accept.cpp", "if (json::accept(text)) {}\n", "direct JSON parse"),
    ("src/mesh/planted_cbor.cpp", "auto doc = json::from_cbor(bytes);\n", "direct JSON parse"),
    ("src/app/planted_stream.cpp", "std::ifstream in(path);\njson doc;\nin >> doc;\n", "direct JSON parse"),
    ("src/app/planted_literal.cpp", 'auto doc = R"({"a":1})"_json;\n', "direct JSON parse"),
    ("src/chat/planted_key.cpp", "r.headers = lanes::lane_auth_headers(keys, port);\n", "hand-built engine request"),
    ("src/chat/planted_url.cpp", 'r.url = base + "/v1/chat/completions";\n', "hand-built engine request"),
    ("src/memory/planted_completion.cpp", 'r.url = loopback(port) + "/completion";\n', "hand-built engine request"),
    ("src/chat/planted_allowance.cpp", 'json body = json::object();\nbody["max_tokens"] = 28;\n',
     "engine request field by hand"),
    ("src/api/planted_allowance_pair.cpp", 'const json body{{"model", "vl"}, {"max_tokens", 80}};\n',
     "engine request field by hand"),
    ("src/media/planted_allowance_emplace.cpp", 'body.emplace("max_tokens", n);\n', "engine request field by hand"),
    ("src/tools/allowance_reads.cpp",
     'auto it = body.find("max_tokens");\nif (body["max_tokens"] == 3) body.erase("max_tokens");\n'
     'for (const char* key : {"stream", "max_tokens"}) body.erase(key);\n'
     'for (const char* name : {"max_tokens", "max_completion_tokens"}) read(name);\n'
     'log("the {\\"max_tokens\\", n} pair");\n// body["max_tokens"] = n is never written here\n', None),
    ("src/lanes/engine_body.cpp", 'if (!f.max_tokens.is_null()) body["max_tokens"] = Json(f.max_tokens);\n', None),
    ("src/operator/planted_decoder.cpp",
     "std::string percent_decoded(std::string_view s) {\n  return s;\n}\n", "percent decoder"),
    ("src/app/planted_hex.cpp",
     "out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));\n", "percent decoder"),
    ("src/chat/planted_escape.cpp", 'if (c == \'<\') out += "&lt;";\n', "HTML character reference"),
    ("src/api/planted_unescape.cpp", 'out = replace_all(out, "&quot;", "\\"");\n', "HTML character reference"),
    ("src/operator/planted_tools.cpp",
     'tool = {{"type", "function"}, {"function", {{"name", n}, {"parameters", tool["input_schema"]}}}};\n',
     "hand-built provider wire"),
    ("src/chat/planted_answer.cpp",
     'out.push_back({{"role", "tool"}, {"tool_call_id", b.value("tool_use_id", "")}});\n',
     "hand-built provider wire"),
    ("src/operator/planted_choice.cpp", 'if (type == "any") {\n  *it = "required";\n}\n',
     "hand-built provider wire"),
    ("src/operator/planted_contains.cpp",
     "bool contains(std::string_view text, std::string_view part) {\n  return text.find(part) != std::string_view::npos;\n}\n",
     "local copy of a text helper"),
    ("src/operator/uses_contains.cpp", "using sivo::text::contains;\nbool ok = contains(a, b);\n", None),
    ("src/operator/planted_escaper.cpp", "case '\\\\':\n  out += \"\\\\\\\\\";\n  break;\n", "hand-written escaper"),
    ("src/skills/planted_push.cpp", "if (c == q) {\n  out += '\\\\';\n  out += c;\n}\n", "hand-written escaper"),
    ("src/skills/uses_literal.cpp", "out += text::code_string_literal(name, '\\'');\nout += '\\n';\n", None),
    ("src/operator/planted_google.cpp", 'body["toolConfig"] = config;\n', "hand-built provider wire"),
    ("src/providers/google_wire.cpp", 'body["toolConfig"] = config;\n', None),
    ("src/operator/schema_words.cpp",
     'json s = {{"type", "object"}, {"required", json::array({"path"})}};\nconst char* k = a ? "input_schema" : "parameters";\n',
     None),
    ("src/core/html_text.cpp", 'out += "&amp;";\n', None),
    ("src/operator/page_words.cpp", 'log("a &amp; in the page");\n', None),
    # Not calls: a comment, a string that names one, a test, a test kit, the core entry itself.
    ("src/chat/mentions.cpp",
     '// json::parse(text) is never called here\nlog("json::parse(x) refused");\n/* json::accept(t) */\n', None),
    ("src/chat/mentions_test.cpp", "auto doc = json::parse(body);\n", None),
    ("src/chat/testing/kit.cpp", "auto doc = json::parse(body);\n", None),
    ("src/core/json.cpp", "return nlohmann::json::parse(text);\n", None),
    ("src/core/json_probe.cpp", "auto doc = nlohmann::json::parse(text);\n", "direct JSON parse"),
    ("src/lanes/engine_client.cpp", 'r.url = base + "/v1/chat/completions";\n', None),
    ("src/app/shift.cpp", "const int high = value >> 8;\nstd::istringstream in(t);\nint n;\nin >> n;\n", None),
    ("src/lanes/nested_template.h", "std::optional<std::pair<int, Json>> started(int port);\n", None),
    ("src/lanes/template_close.cpp", "json result;\nstd::optional<Result<int>> result;\n", None),
    ("src/server/base64.cpp", "std::string base64url_decode(std::string_view s) {\n}\n", None),
    # The environment: read by hand, walked whole, or a variable of ours the table does not list.
    ("src/core/env_table.cpp", '    {.name = "SIVO_LISTED", .kind = K::flag},\n', None),
    ("src/chat/planted_getenv.cpp", 'const char* home = std::getenv("HOME");\n', "environment read outside the table"),
    ("src/lanes/planted_secure_getenv.cpp", 'auto v = ::secure_getenv("SIVO_LISTED");\n',
     "environment read outside the table"),
    ("src/app/planted_environ.cpp", "for (char** e = environ; *e; ++e) {\n}\n", "environment read outside the table"),
    ("src/operator/planted_unlisted.cpp", 'const auto v = env.get("SIVO_NOT_IN_THE_TABLE");\n',
     "environment read outside the table"),
    ("src/mesh/planted_listed.cpp",
     'const auto v = env.get("SIVO_LISTED");\n// std::getenv("SIVO_NOT_IN_THE_TABLE") is never called\n'
     'log("SIVO_NOT_IN_THE_TABLE=1 is a sentence, not a name");\nconst char* name = "SIVO_listed";\n', None),
    ("src/core/env.cpp", 'const char* v = std::getenv(std::string(name).c_str());\n', None),
    ("src/core/spawn_args.cpp", "for (char** e = environ; e && *e; ++e) {\n}\n", None),
    ("src/operator/planted_lane_key.cpp",
     'if (auto key = lanes::lane_api_key(s.api_keys, port); !key.empty()) h = {{"Authorization", "Bearer " + key}};\n',
     "lane key read by hand"),
    ("src/chat/planted_key_table.cpp", "preface.api_key = app->lanes->api_keys.key(request.port);\n",
     "lane key read by hand"),
    ("src/lanes/lane_probes.cpp", "probe_request(\"GET\", path, port, keys.key(port));\nk = lane_api_key(keys, port);\n",
     None),
    ("src/operator/planted_inbox.cpp", 'db::upsert_setting(db, nullptr, 1, "operator_inbox", text);\n',
     "operator inbox row"),
    ("src/operator/run/operator_inbox.cpp", 'constexpr const char* kInboxKey = "operator_inbox";\n', None),
    ("src/operator/inbox_words.cpp", 'log("the operator_inbox row is full");\n', None),
    ("src/operator/planted_plan.cpp", 'const fs::path plan = root / ".sivo" / "plan.json";\n', "run plan file"),
    ("src/operator/planted_plan_path.cpp", 'const fs::path plan = root / ".sivo/plan.json";\n', "run plan file"),
    ("src/operator/pipeline_steps/run_plan.cpp", 'return dir / ".sivo" / "plan.json";\n', None),
    ("src/operator/page_plan.cpp",
     'return folder / (name + ".plan.json");\nnudge("work from .sivo/plan.json; do not stop");\n', None),
    ("src/chat/planted_alphabet.cpp",
     'constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";\n',
     "base64 by hand"),
    ("src/providers/planted_evp.cpp", "const int n = EVP_EncodeBlock(out, in, len);\n", "base64 by hand"),
    ("src/chat/planted_b64.cpp", "Result<std::string> decode_voice_base64(std::string_view text) {\n}\n",
     "base64 by hand"),
    ("src/core/base64.cpp", "std::string base64_encode(std::string_view bytes) {\n}\n", None),
    ("src/chat/base64_user.cpp", 'auto url = "data:image/png;base64," + base64_encode(png);\n', None),
    ("src/gitops/planted_loopback.cpp",
     'request.url = fmt::format("http://127.0.0.1:{}{}", port_of(state.api_port), route);\n'
     'r.url = fmt::format("http://127.0.0.1:{}/api/undo/snapshot", app_port);\n',
     "hand-built request to the node's own API"),
    ("src/chat/planted_self.cpp", 'out.url = fmt::format("http://127.0.0.1:{}{}", app->port, path);\n',
     "hand-built request to the node's own API"),
    ("src/operator/planted_joined.cpp", 'r.url = "http://127.0.0.1:" + std::to_string(s.api_port) + path;\n',
     "hand-built request to the node's own API"),
    ("src/api/ollama_tags.cpp", 'r.url = fmt::format("http://127.0.0.1:{}/api/tags", ollama_port);\n', None),
    ("src/core/node_api.cpp", 'request.url = fmt::format("http://127.0.0.1:{}{}", port, call.path);\n', None),
    # bubblewrap's words written outside the sandbox library; the library itself, a comment that
    # names them and another program's flags are no such call.
    ("src/operator/planted_bwrap.cpp", 'std::vector<std::string> a = {"--unshare-net", "--unshare-pid"};\n',
     "bubblewrap arguments built by hand"),
    ("src/api/planted_ro_bind.cpp", 'args.insert(args.end(), {"--ro-bind", "/usr", "/usr"});\n',
     "bubblewrap arguments built by hand"),
    ("src/media/planted_die.cpp", 'spec.args.push_back("--die-with-parent");\n', "bubblewrap arguments built by hand"),
    ("src/sandbox/bwrap_words.cpp", 'return add({"--ro-bind", from.string(), to.string()});\n', None),
    ("src/operator/bwrap_user.cpp",
     '// run under bubblewrap with --unshare-net and --ro-bind /usr\nargs.unshare_net().ro_bind("/usr", "/usr");\n'
     'argv = {"--quiet", "--net=none", "--unshare-network"};\n', None),
    # The clocks: read by hand anywhere but core, unless the file is still on the list of those left.
    ("src/chat/planted_steady.cpp", "const auto t0 = std::chrono::steady_clock::now();\n", "direct clock read"),
    ("src/operator/planted_system.cpp", "using namespace std::chrono;\nauto now = system_clock::now();\n",
     "direct clock read"),
    ("src/api/planted_precise.cpp", "auto t = std::chrono::high_resolution_clock::now();\n", "direct clock read"),
    ("src/db/planted_time.cpp", "const std::time_t now = std::time(nullptr);\n", "direct clock read"),
    ("src/mesh/planted_time_null.cpp", "time_t t = time(NULL);\nlong u = ::time(0);\n", "direct clock read"),
    ("src/core/clock_reader.cpp", "return std::chrono::steady_clock::now();\n", None),
    ("src/lanes/planted_alias.cpp", "using Clock = std::chrono::steady_clock;\nconst auto t0 = Clock::now();\n",
     "direct clock read"),
    ("src/chat/planted_alias_chrono.cpp",
     "using namespace std;\nusing Wall = chrono::system_clock;\nauto t = Wall :: now();\n", "direct clock read"),
    ("src/operator/alias_types.cpp",
     "using Clock = std::chrono::steady_clock;\nClock::time_point until;\nauto t = clock.steady_now();\n"
     "auto u = other::Clock::now();\n", None),
    ("src/chat/clock_words.cpp",
     '// std::chrono::steady_clock::now() is never read here\nlog("time(nullptr) is a phrase");\n'
     "const auto t = clock.steady_now();\nauto u = start_time(nullptr);\nstd::time_t x = std::mktime(&tm);\n"
     "const auto v = job.time(nullptr);\n", None),
    ("src/api/planted_owner_check.cpp",
     "if (!server::auth::is_owner_request(keys, request)) co_return auth_required_response();\n",
     "owner check in a handler"),
    ("src/api/models/planted_owner_refusal.cpp",
     "if (auto r = common::refuse_unless_owner(deps.keys, request)) co_return std::move(*r);\n",
     "owner check in a handler"),
    ("src/api/providers/planted_owner_helper.cpp", "if (!common::owner_request(deps.keys, request)) return x;\n",
     "owner check in a handler"),
    # The local key's test, a password check and an owner test outside the handlers are no such call;
    # nor is one in a file listed for its conditional check.
    ("src/api/planted_owner_words.cpp",
     "if (!is_local_owner_request(request, key)) return x;\n"
     "if (auto r = refuse_unless_owner_password(request, deps, body)) return *r;\n"
     "// is_owner_request(keys, request) is the layer's\n", None),
    ("src/server/planted_owner_outside.cpp", "const bool owner = is_owner_request(keys, request);\n", None),
    ("src/api/memory/routes.cpp", "const bool owner = server::auth::is_owner_request(*deps.keys, request);\n",
     None),
] + ([
    # A file still on the list may read the clock; one on the list that no longer does is refused.
    (CLOCK_READS_LEFT[0], "const auto t0 = std::chrono::steady_clock::now();\n", None),
    (CLOCK_READS_LEFT[1], "const auto t0 = clock.steady_now();\n", "direct clock read"),
] if len(CLOCK_READS_LEFT) >= 2 else [])


def self_test():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        for path, text, _ in PLANTS:
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        _, faults = scan(root)
        found = {}
        for path, _, rule in faults:
            found.setdefault(path, set()).add(rule.name)
        for path, _, expected in PLANTS:
            got = found.get(path, set())
            if expected is None and got:
                failures.append(f"{path}: reported {sorted(got)}, but it holds no banned call")
            elif expected is not None and got != {expected}:
                failures.append(f"{path}: expected only '{expected}', got {sorted(got) or 'nothing'}")
    for failure in failures:
        print(failure)
    print(f"banned calls self-test: {len(PLANTS)} planted files, {len(failures)} wrong")
    return 1 if failures else 0


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if sys.argv[1] == "--self-test":
        return self_test()
    checked, faults = scan(sys.argv[1])
    report(checked, faults)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
