#include "chat/turn/web_citations.h"

#include <fmt/format.h>

#include <vector>

#include "chat/reply/progress_text.h"
#include "chat/web/web_answer_helpers.h"
#include "core/log.h"

namespace sivo::chat {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Sources are listed to the model by their number; no list runs this long.
constexpr int64_t kMaxSourceNumber = 1000;

// The cards in the places of their numbers, so that "[n]" finds the card the prompt listed as n.
std::vector<json> cards_by_number(const json& sources) {
  std::vector<json> slots;
  if (!sources.is_array()) return slots;
  for (const json& card : sources) {
    if (!card.is_object()) continue;
    auto idx = card.find("idx");
    if (idx == card.end() || !idx->is_number_integer()) continue;
    const int64_t number = idx->get<int64_t>();
    if (number < 1 || number > kMaxSourceNumber) continue;
    const auto at = static_cast<size_t>(number - 1);
    if (slots.size() <= at) slots.resize(at + 1);
    slots[at] = card;
  }
  return slots;
}

}  // namespace

CitedWebMaterial cite_web_material(std::string_view answer, const json& sources, const json& images) {
  CitedWebMaterial cited;
  cited.sources_found = sources.is_array() ? sources.size() : 0;
  cited.images_found = images.is_array() ? images.size() : 0;
  for (json& card : keep_cited_items(answer, cards_by_number(sources)))
    if (!card.is_null()) cited.sources.push_back(std::move(card));
  if (cited.images_found > 0)
    cited.images = web::filter_cited_images(images, web::collect_source_urls(cited.sources), answer);
  return cited;
}

std::optional<ordered> web_images_event(const CitedWebMaterial& cited) {
  if (cited.images.empty()) return std::nullopt;
  if (cited.images.size() < cited.images_found)
    log::out(fmt::format("[Images] showing {} of {} - the ones from sources the answer cited", cited.images.size(),
                         cited.images_found));
  ordered event;
  event["type"] = "web_images";
  event["images"] = cited.images;
  return event;
}

std::optional<std::string> web_attachments(const CitedWebMaterial& cited) {
  if (cited.sources_found == 0 && cited.images_found == 0) return std::nullopt;
  if (cited.sources.size() < cited.sources_found)
    log::out(fmt::format("[Sources] showing {} of {} - the ones the answer cited", cited.sources.size(),
                         cited.sources_found));
  ordered attachments;
  attachments["web_sources"] = cited.sources;
  attachments["web_images"] = cited.images;
  return attachments.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace sivo::chat
