// The two fixed sentences that add a remote model provider or switch the chat's or the operator's
// model without asking any model: "connect to openrouter with key ...", "add anthropic provider ...
// api key ...", "use M for chat", "switch the chat model to M". The grammar reads word tokens of the
// request (runs of ASCII letters and digits) and cuts names, models and keys out of the request as
// written. It is the only reader of a key as the person typed it: the key goes from here to the
// provider_add call alone, and every event, log line and question shows it masked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sivo::operator_ {

enum class ModelTarget { chat, operator_lane, both };
std::string_view model_target_text(ModelTarget target);

struct ProviderRecord {
  std::string id;
  std::string name;
  std::string api_url;
  std::string api_key;
  std::string type;
};

struct ModelSwitchChoice {
  std::string reference;  // provider id + "/" + model, or a plain model name
  ModelTarget target = ModelTarget::chat;
};

struct ProviderPreset {
  std::string id;
  std::string name;
  std::string api_url;
  std::string type;
  bool named = false;  // one of the services the table knows, not a word taken as an id
};

// One word of a request: a run of ASCII letters and digits, lower-cased, with its byte span in the
// request as written.
struct BusToken {
  std::string text;
  size_t start = 0;
  size_t end = 0;
};

std::vector<BusToken> tokenize_request(std::string_view request);
bool token_is(const std::vector<BusToken>& tokens, size_t index, std::string_view word);
// The index after an optional "the" and then an optional "main".
size_t skip_the_main(const std::vector<BusToken>& tokens, size_t index);
// index + 1 over a "model" or "models" token, else the index.
size_t skip_model_word(const std::vector<BusToken>& tokens, size_t index);
// The cleaned request from the start of the token at `index` to its end (nothing past the last
// token).
std::optional<std::string> value_from_token(std::string_view request, const std::vector<BusToken>& tokens,
                                            size_t index);
// The cleaned request from the start of token `first` to the end of token `stop - 1`; nothing
// unless first < stop and both lie inside the list.
std::optional<std::string> value_between_tokens(std::string_view request, const std::vector<BusToken>& tokens,
                                                size_t first, size_t stop);

// The preset of a provider word (trimmed, lower-cased): the four named services, else the word
// itself as id with an empty address; nothing for an empty word.
std::optional<ProviderPreset> detect_provider(std::string_view word);

// A value without its surrounding punctuation and trailing politeness; nothing when it is empty,
// 9 words or more, several clauses, or only a lane or theme word.
std::optional<std::string> clean_bus_value(std::string_view value);

// The first word after the marker (case-insensitive), without leading colons and quotes.
std::optional<std::string> value_after_marker(std::string_view request, std::string_view marker);

// "<provider id>/<model>" for a provider word one of the named services answers to and a model text
// that cleans; nothing otherwise (a first word no service answers to leaves the whole phrase a
// local model's name: "qwen3 8b" is never the model "8b" of a provider "qwen3").
std::optional<std::string> external_model_ref(std::string_view provider_word, std::string_view model_text);

// The provider-control parse: a provider record to add, a model choice, or nothing.
std::variant<std::monostate, ProviderRecord, ModelSwitchChoice> parse_provider_control(
    std::string_view request);

// What stands in a run's text for the key of a sentence that adds a provider once the key is taken
// out of it: the words the person and the models read in its place.
inline constexpr std::string_view kStoredKeyPlaceholder = "[key stored]";
// The key a sentence that adds a provider names ("connect to openrouter with key sk-..."); none for
// any other text, for a question, and for a sentence whose key is already the placeholder.
std::optional<std::string> provider_key_in(std::string_view request);
// `text` with every occurrence of `key` replaced by the placeholder.
std::string with_provider_key_taken_out(std::string_view text, std::string_view key);
// The request as the records, notices and model requests around its run may hold it: the key of a
// provider sentence (after any operator heading) taken out, anything else as it is. The run itself
// takes the key out when it starts and keeps it for the provider route.
std::string request_without_provider_key(std::string_view request);
// True for the key the provider-control parse reads where the placeholder stands.
bool is_stored_key_placeholder(std::string_view key);

// The model-control parse (tried when the provider-control parse finds nothing): a plain model with
// its target, or nothing. Questions ("?", or a first word such as what or should) are not commands.
std::optional<ModelSwitchChoice> parse_model_control(std::string_view request);

}  // namespace sivo::operator_
