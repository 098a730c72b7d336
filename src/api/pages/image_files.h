// Image, sprite and showcase files of the UI's source tree, one file name from the path each:
// images and sprites refuse names that could leave their folder outright, showcase pages compare
// resolved paths and are sent as sandboxed documents.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/message.h"

namespace sivo::api::pages {

struct PagesDeps;

enum class ImageFolder { assets, sprites };

// The content type of an image or sprite by the end of its name (case-sensitive).
std::string_view image_content_type(ImageFolder folder, std::string_view file_name);

// GET /assets/{filename} and /sprites/{filename}.
boost::asio::awaitable<http::Response> serve_image_file(const PagesDeps& deps, ImageFolder folder,
                                                        std::string_view file_name);

// GET /showcase/{filename}.
boost::asio::awaitable<http::Response> serve_showcase_file(const PagesDeps& deps, std::string_view file_name);

// GET /api/showcase: the folder's ".html" demos, newest first, with the title of each page (its
// title element, else its name's words).
boost::asio::awaitable<http::Response> serve_showcase_list(const PagesDeps& deps);

}  // namespace sivo::api::pages
