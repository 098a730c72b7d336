#include "lanes/chat_template_tools.h"

#include <variant>

#include "core/text.h"
#include "lanes/engine_client.h"
#include "lanes/gguf_metadata.h"

namespace sivo::lanes {
namespace {

// The system turn holds the model's system message (none without one and without tools) and, when
// the request has tools, each tool's JSON and how to call one. An assistant turn carries its text
// and then each call; arguments the request sent as a JSON text are written as they are. A tool's
// result comes back as a user turn, which is what the ChatML models were trained to read. The
// engine trims the line feed after every block tag, so each line feed the prompt needs is written
// as text: a turn's words begin on the line after its role, each tool and each call on a line of
// its own.
constexpr std::string_view kChatmlTools = R"JINJA({%- if messages and messages[0].role == 'system' -%}
{%- set system = messages[0].content -%}
{%- else -%}
{%- set system = '' -%}
{%- endif -%}
{%- if system or tools -%}
{{ '<|im_start|>system\n' }}{{ system }}
{%- if tools -%}
{{ '\n\nFunctions you can call, each described in JSON:' }}
{%- for tool in tools -%}
{{ '\n' }}{{ tool | tojson }}
{%- endfor -%}
{{ '\n\nTo call one, answer with a JSON object holding its "name" and its "arguments" between <tool_call> and </tool_call>:\n<tool_call>\n{"name": "function name", "arguments": {"argument": "value"}}\n</tool_call>' }}
{%- endif -%}
{{ '<|im_end|>\n' }}
{%- endif -%}
{%- for message in messages -%}
{%- if loop.first and message.role == 'system' -%}
{%- elif message.role == 'assistant' -%}
{{ '<|im_start|>assistant\n' }}
{%- if message.content -%}
{{ message.content }}
{%- if message.tool_calls -%}{{ '\n' }}{%- endif -%}
{%- endif -%}
{%- if message.tool_calls -%}
{%- for call in message.tool_calls -%}
{%- if not loop.first -%}{{ '\n' }}{%- endif -%}
{{ '<tool_call>\n{"name": "' }}{{ call.function.name }}{{ '", "arguments": ' }}
{%- if call.function.arguments is string -%}{{ call.function.arguments }}{%- else -%}{{ call.function.arguments | tojson }}{%- endif -%}
{{ '}\n</tool_call>' }}
{%- endfor -%}
{%- endif -%}
{{ '<|im_end|>\n' }}
{%- elif message.role == 'tool' -%}
{{ '<|im_start|>user\n<tool_response>\n' }}{{ message.content }}{{ '\n</tool_response><|im_end|>\n' }}
{%- else -%}
{{ '<|im_start|>' }}{{ message.role }}{{ '\n' }}{{ message.content }}{{ '<|im_end|>\n' }}
{%- endif -%}
{%- endfor -%}
{%- if add_generation_prompt -%}
{{ '<|im_start|>assistant\n' }}
{%- endif -%}
)JINJA";

}  // namespace

bool chat_template_shows_tools(std::string_view tmpl) {
  return tmpl.find("tools") != std::string_view::npos || tmpl.find("tool_calls") != std::string_view::npos;
}

bool chat_template_is_chatml(std::string_view tmpl) {
  return tmpl.find("<|im_start|>") != std::string_view::npos && tmpl.find("<|im_end|>") != std::string_view::npos;
}

std::string_view chatml_tools_template() { return kChatmlTools; }

std::optional<std::string_view> lane_chat_template_for(const std::filesystem::path& model) {
  const std::optional<GgufKept> kept = read_gguf_metadata(model);
  if (!kept) return std::nullopt;
  const auto it = kept->find(kGgufChatTemplateKey);
  if (it == kept->end()) return std::nullopt;
  const auto* own = std::get_if<std::string>(&it->second);
  if (!own || !chat_template_is_chatml(*own) || chat_template_shows_tools(*own)) return std::nullopt;
  return kChatmlTools;
}

bool lane_runs_chatml_tools_template(HttpClient& http, const LaneApiKeys* keys, uint16_t port) {
  const auto props = fetch_lane_json(http, keys, port, "/props", std::chrono::seconds(2));
  if (!props || !props->is_object()) return false;
  const auto it = props->find("chat_template");
  return it != props->end() && it->is_string() &&
         text::trim(it->get_ref<const std::string&>()) == text::trim(kChatmlTools);
}

}  // namespace sivo::lanes
