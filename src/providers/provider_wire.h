// The tool wires of the four provider kinds: the run's tools, tool choice and transcript turned into
// what each kind's server accepts, and each kind's answer turned back into the run's reply message.
//
// The run writes its requests in two forms, often mixed in one transcript: tools as {"name",
// "description", "input_schema"} or as {"type": "function", "function": {...}}; a tool choice as
// {"type": "any" | "auto" | "none" | "tool"} or as "required" | "auto" | "none" | {"type": "function"};
// calls as an assistant message's "tool_use" blocks or its "tool_calls", and their answers as a
// user message's "tool_result" blocks or as "tool" messages. Every caller that sends such a
// request to a provider or a lane goes through these converters, so each wire is spoken in one
// place.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::providers {

// One tool as the run offers it, whatever its form.
struct WireTool {
  std::string name;
  std::string description;
  nlohmann::json schema;  // the JSON schema of its arguments; {"type": "object", "properties": {}} when none
};
// None for a value that names no tool.
std::optional<WireTool> read_wire_tool(const nlohmann::json& tool);

// The tool choice of a request, whatever its form.
struct WireToolChoice {
  enum class Kind { unset, automatic, none, required, named, other };
  Kind kind = Kind::unset;
  std::string name;  // for `named`
};
WireToolChoice read_wire_tool_choice(const nlohmann::json& choice);

// One message of the transcript, whatever its form: its role ("system", "user" or "assistant"; a
// "tool" message is a user turn that answers), its text, the calls it makes and the answers it
// gives, and any reasoning blocks an Anthropic reply carried (which that wire wants back as they came).
struct WireCall {
  std::string id;
  std::string name;
  nlohmann::json input = nlohmann::json::object();
  nlohmann::json thought_signature;  // a Google reply's signature of the call, echoed back to Google
};
struct WireResult {
  std::string call_id;
  std::string text;
  bool is_error = false;
};
struct WireTurn {
  std::string role;
  std::string text;
  std::vector<WireCall> calls;
  std::vector<WireResult> results;
  nlohmann::json reasoning = nlohmann::json::array();
};
std::vector<WireTurn> read_wire_turns(const nlohmann::json& messages);

// OpenAI-compatible servers (llama-server among them). Tools as {"type": "function", "function":
// {"name", "description", "parameters"}} (an entry already in that form stays as it is); the choice
// "required", "auto", "none" or {"type": "function", "function": {"name"}} (a form already on this
// wire stays as it is); an assistant turn's calls as its "tool_calls" (arguments as JSON text, the
// text of its text blocks as its content), each answer as a "tool" message naming its call, in
// order, and the text beside the answers after them as a message of the turn's role. A message
// that makes no call and answers none stays as it is, unless its content holds blocks other than
// text, which become their text.
nlohmann::json openai_wire_tools(const nlohmann::json& tools);
nlohmann::json openai_wire_tool_choice(const nlohmann::json& choice);
nlohmann::json openai_wire_messages(const nlohmann::json& messages);

// Anthropic. Tools as {"name", "description", "input_schema"}; the choice {"type": "auto" | "any" |
// "none"} or {"type": "tool", "name"}; the messages without the system ones, each turn's calls as
// "tool_use" blocks after its reasoning blocks and text, answers as "tool_result" blocks first in
// a user message; consecutive turns of one role become one message and empty turns are left out.
nlohmann::json anthropic_wire_tools(const nlohmann::json& tools);
nlohmann::json anthropic_wire_tool_choice(const nlohmann::json& choice);
nlohmann::json anthropic_wire_messages(const nlohmann::json& messages);

// Google. Tools as one {"functionDeclarations": [...]} entry whose parameters keep only what that
// wire's schema knows; the choice as a "toolConfig"; the messages as "contents" of "user" and
// "model" turns whose parts are text, "functionCall" and "functionResponse" (naming the call it
// answers); none for an empty tool list or an unset choice.
nlohmann::json google_wire_tools(const nlohmann::json& tools);
std::optional<nlohmann::json> google_wire_tool_config(const nlohmann::json& choice);
nlohmann::json google_wire_contents(const nlohmann::json& messages);
// The whole body: {"contents"}, with "systemInstruction" holding the first system message's text
// when it has one, and the tools with their "toolConfig" when there are any.
nlohmann::json google_wire_body(const nlohmann::json& messages, const nlohmann::json& tools,
                                const nlohmann::json& choice);

// Ollama. Tools as on the OpenAI wire; each message's content as text; an assistant turn's calls
// as "tool_calls" whose arguments are objects; each answer as a "tool" message with the name of
// the tool it answers.
nlohmann::json ollama_wire_messages(const nlohmann::json& messages);

// The content blocks of a whole answer of each kind: its text as one "text" block and each call as
// a "tool_use" block, with the id the answer gave it or a fresh one (Anthropic's blocks as they
// came); null when the answer is not of the kind's shape.
nlohmann::json openai_reply_blocks(const nlohmann::json& answer);
nlohmann::json anthropic_reply_blocks(const nlohmann::json& answer);
nlohmann::json google_reply_blocks(const nlohmann::json& answer);
nlohmann::json ollama_reply_blocks(const nlohmann::json& answer);
// The same of an assistant message with "content" and "tool_calls" (arguments as text or objects),
// as the OpenAI-compatible and Ollama answers hold it.
nlohmann::json message_reply_blocks(const nlohmann::json& message);
// "call_" and 16 random hex digits: the id of a call whose wire gave it none.
std::string fresh_call_id();

// The run's reply message of a whole answer of a provider kind: {"role": "assistant", "content":
// its text and each call as "<tool_call>{args,name}</tool_call>", one per line}, with the calls as
// "tool_calls" (the OpenAI form, arguments as JSON text) and as the "tool_use" blocks of
// "content_blocks" beside its text (Anthropic's blocks as they came). None when the answer holds
// neither text nor a call, or is not of the kind's shape.
std::optional<nlohmann::json> provider_reply_message(std::string_view provider_type,
                                                     const nlohmann::json& answer);
// The same from the content blocks of an Anthropic answer (whole or streamed); never none.
nlohmann::json reply_message_from_blocks(const nlohmann::json& blocks);

}  // namespace sivo::providers
