// The two fixed sentences that add a remote model provider or switch the chat's or the operator's
// model without asking any model: "connect to openrouter with key ...", "add anthropic provider ...
// api key ...", "use M for chat", "switch the chat model to M". The grammar reads word tokens of the
// request (runs of ASCII letters and digits) and cuts names, models and keys out of the request as
// written. It is the only reader of a key as the person typed it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// The preset of a provider word (trimmed, lower-cased): the four named services, else the word
// itself as id with an empty address; nothing for an empty word.
std::optional<ProviderPreset> provider_preset_for_name(std::string_view word);

// A model phrase without its surrounding punctuation and trailing politeness; nothing when it is
// empty, 9 words or more, several clauses, or only a lane or theme word.
std::optional<std::string> clean_model_phrase(std::string_view phrase);

// The first word after the phrase (case-insensitive), without leading colons and quotes.
std::optional<std::string> key_after_phrase(std::string_view text, std::string_view phrase);

// The provider-control parse: a provider record to add, a model choice, or nothing.
std::variant<std::monostate, ProviderRecord, ModelSwitchChoice> parse_provider_control(
    std::string_view request);

// The model-control parse (tried when the provider-control parse finds nothing): a plain model with
// its target, or nothing. Questions ("?", or a first word such as what or should) are not commands.
std::optional<ModelSwitchChoice> parse_model_control(std::string_view request);

}  // namespace sivo::operator_
