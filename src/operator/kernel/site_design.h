// The design of a web page decided before the model writes a line: the request's subject (one of
// ten), one of two hand-made palettes for it, a section order for a real business or community
// site, and a few freely licensed photographs downloaded into the page's folder. The result is one
// block of the first request's system text. Everything but the photographs follows from the goal
// text alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

// 64-bit FNV-1a over the goal's normalised words: the same goal always picks the same palette and
// search page.
uint64_t site_goal_hash(std::string_view goal);

// The subject index 0..9 of a goal (9: "other"); the subject with the most matching keywords
// wins, the earlier one on a tie.
uint32_t site_subject(std::string_view goal);
// The subject's name as written into the block ("food and drink", ...).
std::string_view site_subject_name(uint32_t subject);
// True when the goal names a game (such a page gets no site design).
bool goal_names_a_game(std::string_view goal);

// What is decided for a page before any photograph is looked for.
struct SiteDesignPlan {
  uint32_t subject = 9;
  uint32_t palette = 0;  // 0 or 1 of the subject's two
  bool site_shaped = false;
  std::vector<std::string> image_queries;  // empty when no photographs are looked for
  uint32_t search_page = 1;                // 1..3
  std::filesystem::path images_folder;
};

// None for an artifact that is not a page, or for a goal that names a game.
std::optional<SiteDesignPlan> plan_site_design(std::string_view goal,
                                               const std::optional<std::filesystem::path>& artifact);

// "subject: {name} | palette: {palette} | type: {pairing}".
std::string site_design_subject_line(const SiteDesignPlan& plan);

struct SourcedImage {
  std::string src;  // "images/" + file name
  std::string alt;
  std::string caption;
  uint64_t bytes = 0;
};

// The system-text block of a plan and the photographs on disk.
std::string site_design_block(const SiteDesignPlan& plan, const std::vector<SourcedImage>& images);

// One GET of the image search or of a photograph: the status, the Content-Type and the body; none
// when nothing answered.
struct SiteFetchReply {
  int status = 0;
  std::string content_type;
  std::string body;
};
using SiteFetch = std::function<boost::asio::awaitable<std::optional<SiteFetchReply>>(
    std::string url, std::chrono::milliseconds limit)>;

// The image search's address ("https://.../v1/images/") and the GET that reaches it and the
// photographs it names.
struct SiteImageSource {
  std::string search_endpoint;
  SiteFetch fetch;
};

// The image search request of a query, page and licence filter (none: no filter).
std::string site_image_search_url(std::string_view endpoint, std::string_view query, uint32_t page,
                                  std::optional<std::string_view> licences);
// The file name a query's photograph is saved under, without its extension.
std::string site_image_stem(std::string_view query);
// The extension an accepted photograph's Content-Type gives: "jpg", "png", "webp"; none for any
// other type.
std::optional<std::string> site_image_extension(std::string_view content_type);

// The photographs of the plan's queries (at most six), each saved in the images folder; every
// failure only drops its query's photograph, with a log line.
boost::asio::awaitable<std::vector<SourcedImage>> source_site_images(const SiteImageSource& source,
                                                                     const SiteDesignPlan& plan);

// The block for every page that is no game: a site gets its section order too, and photographs are
// looked for when the plan wants them and a source is given; none for a non-page or a game.
boost::asio::awaitable<std::optional<std::string>> decide_site_design(
    std::string goal, std::optional<std::filesystem::path> artifact, std::optional<SiteImageSource> source);

}  // namespace sivo::operator_::kernel
