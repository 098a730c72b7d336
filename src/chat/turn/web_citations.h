// The web material beside a finished socket answer: which of the turn's numbered sources the answer
// cites ("[n]", all of them when it cites none), the pictures of those sources or written in the
// answer, the "web_images" event sent before "done", and the attachment text the reply row keeps
// ({"web_sources": [...], "web_images": [...]}).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

struct CitedWebMaterial {
  nlohmann::json sources = nlohmann::json::array();  // the cited source cards, in their order
  nlohmann::json images = nlohmann::json::array();   // the kept pictures, in their order
  size_t sources_found = 0;
  size_t images_found = 0;
};

// `sources` are the turn's source cards (each numbered by "idx" as the prompt listed it), `images`
// its pictures ({"url","img_src","thumbnail_src","title","source_url"}).
CitedWebMaterial cite_web_material(std::string_view answer, const nlohmann::json& sources,
                                   const nlohmann::json& images);

// {"type":"web_images","images":[...]} when a picture is kept (logging how many of the found ones
// are shown when some were left out); none otherwise.
std::optional<nlohmann::ordered_json> web_images_event(const CitedWebMaterial& cited);

// The reply row's attachment text when the turn had sources or pictures (logging how many of the
// found sources are kept when some were left out); none otherwise.
std::optional<std::string> web_attachments(const CitedWebMaterial& cited);

}  // namespace sivo::chat
