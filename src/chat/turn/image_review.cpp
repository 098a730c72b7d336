#include "chat/turn/image_review.h"

#include <fmt/format.h>

#include "chat/turn/off_io.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::chrono::seconds kReviewLimit{600};
constexpr size_t kSmallestPicture = 100;

bool flag(const json& v, const char* key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The text between the first and second `quote`, trimmed, when it is 2 to 60 bytes.
std::optional<std::string> quoted_piece(std::string_view request, char quote) {
  const size_t open = request.find(quote);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = request.find(quote, open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view piece = text::trim(request.substr(open + 1, close - open - 1));
  if (piece.size() < 2 || piece.size() > 60) return std::nullopt;
  return std::string(piece);
}

std::string_view before(std::string_view s, std::string_view mark) {
  const size_t at = s.find(mark);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

// A code point of general punctuation, symbols or spaces outside ASCII (not a letter or digit).
bool non_ascii_separator(char32_t c) {
  return (c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x2BFF) ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20);
}

}  // namespace

std::string image_review_prompt(std::string_view request, std::string_view intended) {
  return "You are reviewing a GENERATED IMAGE file for this request:\n" + text::utf8_prefix_chars(request, 500) +
         "\n\nIntended text, if any: " + json(std::string(text::trim(intended))).dump() +
         "\n\nRead every visible word verbatim like OCR. Be strict about garbled, misspelled, cut-off, or "
         "low-contrast typography. Also judge whether the image composition matches the request. Reply ONLY "
         "strict JSON with this exact shape and no markdown:\n"
         "{\"text_seen\":\"<verbatim text in image, '' if none>\",\"legible\":true|false,\"matches_intent\":true|"
         "false,\"issues\":[\"...\"],\"quality_ok\":true|false}";
}

std::optional<GeneratedImageReview> parse_image_review(std::string_view content) {
  const std::string_view text = text::trim(content);
  json v = parse_json_or_discarded(text);
  if (v.is_discarded() || !v.is_object()) {
    const size_t first = text.find('{'), last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return std::nullopt;
    v = parse_json_or_discarded(text.substr(first, last - first + 1));
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
  }
  GeneratedImageReview review;
  if (auto it = v.find("issues"); it != v.end() && it->is_array())
    for (const json& issue : *it)
      if (issue.is_string())
        if (const std::string_view t = text::trim(issue.get_ref<const std::string&>()); !t.empty())
          review.issues.push_back(text::utf8_prefix_chars(t, 180));
  if (auto it = v.find("text_seen"); it != v.end() && it->is_string())
    review.text_seen = text::utf8_prefix_chars(it->get_ref<const std::string&>(), 240);
  review.legible = flag(v, "legible");
  review.matches_intent = flag(v, "matches_intent");
  review.quality_ok = flag(v, "quality_ok");
  return review;
}

std::optional<std::string> expected_image_text(std::string_view request) {
  if (auto q = quoted_piece(request, '"')) return q;
  if (auto q = quoted_piece(request, '\'')) return q;
  const std::string lower = text::ascii_lower(request);
  for (std::string_view marker : {"that says ", "saying ", "with the words ", "with the text ", "reads "}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    std::string_view rest = text::trim(request.substr(at + marker.size()));
    rest = text::trim(rest.substr(0, std::min(rest.size(), rest.find_first_of("!,.;?"))));
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    rest = text::trim(before(before(text::trim(rest), " in "), " at "));
    if (rest.size() >= 2 && rest.size() <= 60) return std::string(rest);
  }
  return std::nullopt;
}

std::string normalize_letters(std::string_view input) {
  std::string out;
  for (size_t i = 0; i < input.size();) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
      ++i;
      continue;
    }
    // One UTF-8 sequence, kept whole unless it is punctuation, a symbol or a space.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const std::string_view seq = input.substr(i, len);
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < seq.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    if (len > 1 && seq.size() == len && !non_ascii_separator(cp)) out += seq;
    i += len;
  }
  return out;
}

std::optional<std::string> image_review_line(const std::optional<GeneratedImageReview>& review,
                                             std::string_view request) {
  if (!review) {
    const std::string lower = text::ascii_lower(request);
    bool lettering = request.find('"') != std::string_view::npos;
    for (std::string_view phrase : {"that says", "saying", "with the words", "with the text", "written across",
                                    "written on", "in big letters", "caption", "title reads", "spelling"})
      lettering = lettering || lower.find(phrase) != std::string::npos;
    return std::string(lettering ? "image check: the lettering could not be checked on this run"
                                 : "image check: this image was not looked at against the request on this run");
  }
  const std::string seen(text::trim(review->text_seen));
  if (const std::optional<std::string> expected = expected_image_text(request)) {
    if (seen.empty()) return fmt::format("image check: the requested text \"{}\" does not appear on it at all", *expected);
    const std::string want = normalize_letters(*expected);
    if (!want.empty() && normalize_letters(seen).find(want) == std::string::npos)
      return fmt::format("image check: it reads \"{}\" rather than \"{}\"", text::utf8_prefix_chars(seen, 60),
                         *expected);
  }
  std::vector<std::string> findings;
  if (!seen.empty() && !review->legible)
    findings.push_back(fmt::format("the lettering came out garbled (\"{}\")", text::utf8_prefix_chars(seen, 40)));
  if (!review->matches_intent) findings.emplace_back("it does not match the request");
  if (!review->quality_ok && findings.empty()) findings.emplace_back("the quality is rough");
  if (findings.empty()) return std::nullopt;
  std::string line = "image check: ";
  for (size_t i = 0; i < findings.size(); ++i) line += (i ? ", and " : "") + findings[i];
  return line;
}

asio::awaitable<std::optional<GeneratedImageReview>> review_generated_image(const ImageDescriptionServices& services,
                                                                            std::filesystem::path file,
                                                                            std::string request,
                                                                            std::optional<std::string> intended) {
  if (!services.http || !services.vision) co_return std::nullopt;
  std::optional<uint16_t> port;
  std::optional<std::string> bytes;
  std::function<void()> prepare = [&] {
    port = services.vision->ensure_started();
    if (!port) return;
    auto read = read_whole_file(file);
    if (read && read->size() >= kSmallestPicture) bytes = std::move(*read);
  };
  co_await run_step_off_io(services, std::move(prepare));
  if (!port || !bytes) co_return std::nullopt;
  json content = json::array();
  content.push_back({{"type", "text"}, {"text", image_review_prompt(request, intended.value_or(""))}});
  content.push_back(
      {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base64_encode(*bytes)}}}});
  const json body =
      lanes::engine_chat_body({.model = "vl",
                               .messages = json::array({json{{"role", "user"}, {"content", std::move(content)}}}),
                               .temperature = 0.2,
                               .max_tokens = 250,
                               .thinking_off = true});
  HttpRequest post = lanes::engine_chat_request(lanes::EngineDialect::openai, services.base_url(*port),
                                                services.api_keys.get(), *port, dump_json(body), kReviewLimit);
  auto fetch = fetch_awaitable(*services.http, std::move(post));
  auto response = co_await std::move(fetch);
  if (!response || response->head.status < 200 || response->head.status > 299) co_return std::nullopt;
  const json reply = parse_json_or_discarded(response->body);
  if (reply.is_discarded() || !reply.is_object()) co_return std::nullopt;
  co_return parse_image_review(lanes::engine_reply_content(lanes::EngineDialect::openai, reply));
}

asio::awaitable<std::optional<std::string>> review_generated_image_text(const ImageDescriptionServices& services,
                                                                         std::filesystem::path file,
                                                                         std::string request) {
  auto reviewing = review_generated_image(services, std::move(file), request, std::nullopt);
  const std::optional<GeneratedImageReview> review = co_await std::move(reviewing);
  co_return image_review_line(review, request);
}

}  // namespace sivo::chat
