// Prompt rewriting the image lanes share: the fixed product scene for a kit of devices, and the
// studio, composition and realism clauses added to a prompt by what it asks for (image models
// follow these far better than a short request).
#pragma once

#include <string>
#include <string_view>

namespace sivo::media {

// The fixed scene of a phone, a portable slab, an edge box and rack bricks, whatever the wording;
// a gold accent light when the prompt speaks of gold, yellow or a launch.
std::string build_device_kit_scene_prompt(std::string_view prompt);

// The prompt rewritten for `engine` ("qwen_image", "flux", or a model family) with the clauses its
// subject calls for; `reference` when a reference image is being edited.
std::string apply_product_shot_prompt_rules(std::string_view prompt, std::string_view engine, bool reference);

}  // namespace sivo::media
