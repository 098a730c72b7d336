// The operator's look at a picture its image tool just made. When the task wants words in the
// picture (a quoted text, or the words after "that says", "title", "lettering"...) or is about a
// picture at all (a poster, a logo, an icon...), the vision lane reads the picture and the tool's
// result gains an "[image_self_review]" note: the lettering seen, whether it is legible, whether
// the picture matches the task and is of usable quality, and the problems named, so the model
// knows whether the words it asked for came out. A run looks at each picture once and at three at
// most (ImageReviewBudget); past that the note tells the model to stop blind retries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/image_review_record.h"
#include "operator/tools/tool_node.h"

namespace sivo::operator_ {

class ImageReviewBudget;

// Words a task may plausibly want drawn: 2 to 140 bytes once trimmed, with an ASCII letter, and
// no "http" in any case.
bool is_plausible_expected_text(std::string_view text);

// The words the task's own request (`core`, without pasted context) wants in the picture: the
// first plausible piece after a double quote, a single quote or a backquote (up to the next one,
// or the end), else the first plausible words after a cue ("with the text ", "that says ",
// "title ", "lettering "...) up to a line break, ",", "." or ";"; at most 120 characters. None
// when it asks for no words.
std::optional<std::string> expected_picture_text(std::string_view core);

// The lower-cased request names a kind of picture ("image", "poster", "logo", "icon"...).
bool names_picture_kind(std::string_view lower);

// The note a verdict adds to the tool's result (two line breaks first), with the advice on what to
// do about wrong lettering, whatever the verdict.
std::string image_self_review_note(const ImageReviewRecord& record);

// Reviews the picture at `image`, made during a run whose request is `task`, and appends the note
// to `result`: nothing when the person's words of it (`words`, the run's bare request, cut once
// where the run started) want no lettering and name no picture, when this run looked at the
// picture already, or when the vision lane gave no verdict; the budget note once the run's reviews
// are used up. The vision lane is shown the whole task.
void append_image_self_review(ToolNode& node, ImageReviewBudget& budget, std::string& result,
                              const std::filesystem::path& image, std::string_view task,
                              std::string_view words);

}  // namespace sivo::operator_
