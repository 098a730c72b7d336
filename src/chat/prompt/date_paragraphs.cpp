// Date paragraphs and the local time zone.
#include "chat/prompt/date_paragraphs.h"

#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace sivo::chat {
namespace {

std::vector<std::string_view> split_paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find("\n\n", start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 2;
  }
}

std::string_view trim_start(std::string_view s) {
  const std::string_view t = text::trim(s);
  // trim() removes both ends; we need only the front, so locate the trimmed start in `s`.
  if (t.empty()) return t;
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

}  // namespace

bool is_date_paragraph(std::string_view paragraph) { return trim_start(paragraph).starts_with("Today is "); }

std::vector<std::string> drop_date_paragraphs(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view p : split_paragraphs(text)) {
    std::string_view rest = text::trim(p);
    while (rest.starts_with("<system-reminder>")) rest = trim_start(rest.substr(17));
    if (rest.starts_with("Today is ")) continue;
    out.emplace_back(p);
  }
  return out;
}

std::string detect_local_timezone(const std::filesystem::path& timezone_file,
                                  const std::filesystem::path& localtime_link) {
  if (std::ifstream in(timezone_file); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string content = ss.str();
    const std::string_view t = text::trim(content);
    if (!t.empty()) return std::string(t);
  }
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(localtime_link, ec);
  if (!ec) {
    const std::string s = target.string();
    if (const size_t at = s.rfind("/zoneinfo/"); at != std::string::npos && at + 10 < s.size())
      return s.substr(at + 10);
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long off = local.tm_gmtoff;
  const long mins = (off < 0 ? -off : off) / 60;
  return fmt::format("UTC{}{:02}:{:02}", off < 0 ? '-' : '+', (mins / 60) % 100, mins % 60);
}

}  // namespace sivo::chat
