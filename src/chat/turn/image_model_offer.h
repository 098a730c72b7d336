// A picture asked for while no image model is installed: the catalogue's fetchable models that
// would run on this device (best fit first, at most five offered), the facts the reply is worded
// from, the offer object and its card of choices, and the reading of the person's answer
// ("Download <name>[, then <picture>]", or the decline).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tools/facts_reply.h"
#include "media/image/image_catalog.h"

namespace sivo::chat {

inline constexpr std::string_view kImageOfferDecline = "Not now, skip the image model download";
inline constexpr size_t kImageOfferLimit = 5;

struct ImageDeviceFacts {
  float ram_gb = 0;            // total memory in GiB
  uint64_t vram_total_mb = 0;  // the largest GPU's total memory; 0 without a GPU
  std::optional<std::string> gpu_name;
};
// The GiB of a byte count as the offer shows it: (bytes >> 20) / 1024.
float ram_gb_of_bytes(uint64_t bytes);

struct FittingImageModel {
  media::DownloadableImageModel model;
  nlohmann::json entry;  // its catalogue entry
};
// The fetchable models whose entries fit the device, highest memory need first (then quality),
// the best fit moved to the front.
std::vector<FittingImageModel> fitting_image_models(const nlohmann::json& catalog,
                                                    const ImageDeviceFacts& device);

// "{n} MB" under 1 GiB, else "{n.n} GB".
std::string image_model_size_text(uint64_t bytes);

// The rows the reply is worded from, and the sentence of what the person needs to know.
ChatFacts image_offer_fact_rows(const ImageDeviceFacts& device, const std::vector<FittingImageModel>& fits,
                                std::string_view picture_request, const nlohmann::json& catalog);
std::string image_offer_fact_sentence(bool any_fit);

// "Download <name>, then <picture>" (or without the picture when there is none).
std::string image_offer_reply_text(std::string_view name, std::string_view picture_request);
// The "image_model_offer" object of the offer's "done" (null without a fitting model).
nlohmann::json image_model_offer_object(const ImageDeviceFacts& device,
                                        const std::vector<FittingImageModel>& fits,
                                        std::string_view picture_request);
// The reply with the card of choices (each offered model, then the decline) as a fenced
// "sivo-widget" block after a blank line; the text alone without a fitting model.
std::string image_offer_reply(std::string_view text, const std::vector<FittingImageModel>& fits,
                              std::string_view picture_request);

struct ImageOfferAnswer {
  enum class Kind { not_an_answer, declined, chosen } kind = Kind::not_an_answer;
  std::optional<media::DownloadableImageModel> model;
  std::optional<std::string> follow_up;  // the picture carried after ", then "
};
ImageOfferAnswer read_image_offer_answer(std::string_view message,
                                         const std::vector<media::DownloadableImageModel>& models);

inline constexpr std::string_view kImageOfferDeclined =
    "Nothing downloaded. Ask me for a picture again whenever you want the list back.";
inline constexpr std::string_view kImageInstallSilent =
    "The install stopped without saying anything and no image model arrived, so I still cannot draw. Ask me "
    "for a "
    "picture to see the list again.";

}  // namespace sivo::chat
