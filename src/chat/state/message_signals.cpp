#include "chat/state/message_signals.h"

#include <utility>

namespace sivo::chat {
namespace {

constexpr std::pair<MediaKind, std::string_view> kMediaWords[] = {{MediaKind::none, "none"},
                                                                  {MediaKind::image, "image"},
                                                                  {MediaKind::video, "video"},
                                                                  {MediaKind::model_3d, "3d"},
                                                                  {MediaKind::audio, "audio"}};
constexpr std::pair<WorkKind, std::string_view> kWorkWords[] = {{WorkKind::conversation, "conversation"},
                                                                {WorkKind::digital_work, "digital_work"}};

template <class Kind, size_t N>
std::string_view word_of(const std::pair<Kind, std::string_view> (&table)[N], Kind kind) {
  for (const auto& [k, word] : table)
    if (k == kind) return word;
  return table[0].second;
}

template <class Kind, size_t N>
std::optional<Kind> kind_of(const std::pair<Kind, std::string_view> (&table)[N], std::string_view word) {
  for (const auto& [k, w] : table)
    if (w == word) return k;
  return std::nullopt;
}

}  // namespace

std::string_view media_kind_word(MediaKind kind) { return word_of(kMediaWords, kind); }
std::optional<MediaKind> read_media_kind(std::string_view word) { return kind_of(kMediaWords, word); }
std::string_view work_kind_word(WorkKind kind) { return word_of(kWorkWords, kind); }
std::optional<WorkKind> read_work_kind(std::string_view word) { return kind_of(kWorkWords, word); }

std::string_view reading_word(SignalAnswer answer, const ReadingWords& words) {
  return answer == SignalAnswer::yes ? words.yes : answer == SignalAnswer::no ? words.no : words.missing;
}

std::string_view reading_word(const std::optional<MediaKind>& kind, const ReadingWords& words) {
  return kind ? media_kind_word(*kind) : words.missing;
}

MessageSignals new_message_signals(std::string reason, std::chrono::steady_clock::time_point made_at) {
  MessageSignals signals;
  signals.no_read_reason = std::move(reason);
  signals.made_at = made_at;
  return signals;
}

}  // namespace sivo::chat
