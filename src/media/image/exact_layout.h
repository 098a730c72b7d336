// Pictures whose words must be exact (a landing page, a sign-in screen, a dashboard, a slide, a
// poster): a layout plan read from the prompt fills one of five page templates, and a headless
// Chromium takes a screenshot of the page at the asked size, so every word in the picture is real
// text. The page is handed over as a data URL: no file is written but the PNG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::media {

struct ExactLayoutPlan {
  std::string kind;  // "landing", "auth", "dashboard", "slide", "poster"
  std::string title;
  std::string subtitle;
  std::vector<std::string> items;
  std::string primary_action;
  std::vector<std::string> navigation;
  std::vector<std::string> cards;
  std::optional<std::string> secondary_action;
};

// The prompt names a page, dashboard, slide or poster and wants its words drawn.
bool prompt_wants_exact_layout(std::string_view prompt);
// The layout the prompt asks for: its kind from the words that name it, its title and subtitle
// from the first two quoted texts (else from the "called ..." or "for ..." of the prompt, else the
// kind's own), further quoted texts as its items; none when the prompt names no layout.
std::optional<ExactLayoutPlan> plan_exact_layout(std::string_view prompt);
// The request asks for the layout road: "exact_layout" or "browser_layout" true, or the first of
// "engine", "layout_engine", "renderer" naming a layout engine.
bool exact_layout_requested(const nlohmann::json& body);

// The whole HTML document of the plan, its palette, eyebrow and note chosen from the prompt; every
// text of the plan is escaped.
std::string exact_layout_document(std::string_view prompt, const ExactLayoutPlan& plan);
// "data:text/html;charset=utf-8," and the document, every byte but ASCII letters, digits and
// ( ) , - . / : ; = _ ~ percent-encoded.
std::string exact_layout_data_url(std::string_view document);

// Renders the plan's page at width x height (each clamped to 640..2048) into a new PNG of the
// outputs folder; its path, or why not. Blocking (it runs the browser, up to 90 s).
Result<std::filesystem::path> render_exact_layout_image(std::string_view prompt, const ExactLayoutPlan& plan,
                                                        uint32_t width, uint32_t height,
                                                        const MediaFolderRoots& roots, const Env& env);

}  // namespace sivo::media
