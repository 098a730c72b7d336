#include "operator/run/pre_read.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env_table.h"
#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "operator/run/bounded_decision.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr const char* kMakesWords[] = {
    "words", "document",      "web_page", "game",    "image",
    "video", "three_d_model", "program",  "service", "drive_this_computer"};
constexpr const char* kMakesNames[] = {"Words", "Document",    "WebPage", "Game",    "Image",
                                       "Video", "ThreeDModel", "Program", "Service", "ThisComputerDriven"};
constexpr const char* kHowMuchWords[] = {"small", "feature", "whole_project"};
constexpr const char* kHowMuchNames[] = {"Small", "Feature", "WholeProject"};

struct YesNoField {
  const char* key;
  Tristate RequestRead::*field;
};
constexpr YesNoField kYesNo[] = {
    {"interactive", &RequestRead::interactive},
    {"real_time_3d", &RequestRead::real_time_3d},
    {"keeps_moving_on_its_own", &RequestRead::keeps_moving_on_its_own},
    {"needs_a_server", &RequestRead::needs_a_server},
    {"changes_files", &RequestRead::changes_files},
    {"changes_its_own_program", &RequestRead::changes_its_own_program},
    {"reviews_existing_work", &RequestRead::reviews_existing_work},
    {"answerable_from_the_message_alone", &RequestRead::answerable_from_the_message_alone},
    {"needs_tools", &RequestRead::needs_tools},
    {"needs_generated_pictures", &RequestRead::needs_generated_pictures},
};

constexpr std::string_view kSystemPrompt =
    "Read what someone wrote to an assistant that runs on their own computer and describe what they are "
    "asking "
    "for. Answer about THEIR REQUEST, not about how you would carry it out.\n"
    "People write in every language; the meaning, never the particular words, decides: a request written in "
    "Spanish, Arabic or Japanese asks for exactly the same thing as the same request written in English, and "
    "must be described the same way.\n"
    "makes - the thing they want to exist when the work is finished: words (nothing is built; an answer, an "
    "explanation, a number), document (prose for a person to read), web_page (a page to open in a browser), "
    "game "
    "(something to play, with controls and a way to win or lose), image (a still picture), video (moving "
    "pictures), three_d_model (a three-dimensional model or scene in its own right, not a page that happens "
    "to "
    "contain 3D), program (code that runs: a script, a tool, a command), service (something that keeps "
    "running "
    "and answers requests), drive_this_computer (an installed application opened and used on this machine; "
    "the "
    "answer is what happened, not a file).\n"
    "interactive - will a person click, drag, type into, or play the result?\n"
    "real_time_3d - does it need three-dimensional graphics drawn live on screen?\n"
    "keeps_moving_on_its_own - once running, does it keep moving with nobody touching it (animation, "
    "physics, a "
    "countdown), rather than waiting for each action like a board game or a form?\n"
    "needs_a_server - must something keep running behind it to answer requests?\n"
    "changes_files - must files on this machine be written or changed?\n"
    "changes_its_own_program - is the thing to change the assistant's own program (its own source code) "
    "rather "
    "than a project of theirs? Say yes only when they plainly ask the assistant to change, fix, improve or "
    "extend "
    "itself. Asking it to build or fix something of theirs is no, however the request is worded.\n"
    "reviews_existing_work - is it a judgement on existing work (review, audit, critique) rather than "
    "something "
    "new?\n"
    "answerable_from_the_message_alone - could it be answered honestly from what they wrote alone, with "
    "nothing "
    "read, run or looked up?\n"
    "needs_tools - must something actually be done first (a file read, a command run, a page opened, the "
    "screen "
    "looked at)?\n"
    "needs_generated_pictures - must the result contain a picture made for it (hero image, background, "
    "texture, "
    "illustration)? false when they want words or code, the pictures already exist, or they provide them.\n"
    "each_needs_its_own_picture - the things they named that must EACH get their own separate picture - one "
    "picture per thing, not one picture of all of them - written in their own words, at most eight. Give [] "
    "when "
    "they named no such set, including when one picture is enough and when none is wanted.\n"
    "how_much - how much work is asked for, judged from what they asked for and not from how hard it looks: "
    "small "
    "(one small thing: one change, one short file, a few lines), feature (one capability with several "
    "working "
    "parts or files, still one deliverable), whole_project (an entire application, system or product with "
    "several "
    "subsystems). Say whole_project only when they plainly ask for a whole application or system; say "
    "feature "
    "when torn between small and feature.\n"
    "Answer every field. If you are genuinely unsure of one, give the answer that assumes LESS about them, "
    "and "
    "never claim the request is for something it does not say.";

Tristate yes_no(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return Tristate::unknown;
  return it->get<bool>() ? Tristate::yes : Tristate::no;
}

template <size_t N>
std::string one_of(const json& object, const char* key, const char* const (&words)[N]) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  const std::string value(text::trim(it->get_ref<const std::string&>()));
  for (const char* w : words) {
    if (value == w) return value;
  }
  return {};
}

template <size_t N>
std::string variant_name(const std::string& word, const char* const (&words)[N],
                         const char* const (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (word == words[i]) return fmt::format("Some({})", names[i]);
  }
  return "None";
}

std::string tri(Tristate t) {
  switch (t) {
    case Tristate::yes:
      return "Some(true)";
    case Tristate::no:
      return "Some(false)";
    default:
      return "None";
  }
}

std::string provenance(ReadProvenance by) {
  switch (by) {
    case ReadProvenance::main_model:
      return "MainModel";
    case ReadProvenance::tagger:
      return "Tagger";
    case ReadProvenance::model_and_tagger:
      return "ModelAndTagger";
    default:
      return "NoOne";
  }
}

}  // namespace

std::chrono::milliseconds pre_read_window(const Env& env) {
  return env::milliseconds(env, "SIVO_PRE_READ_WINDOW_MS");
}

bool pre_read_tagger_enabled(const Env& env) { return env::on(env, "SIVO_PRETHINK_TAGGER"); }

bool merge_tagger_labels(RequestRead& read, const RequestTags& tags) {
  bool changed = false;
  if (read.makes.empty()) {
    static constexpr std::pair<std::string_view, std::string_view> kGating[] = {{"make_image", "image"},
                                                                                {"make_video", "video"},
                                                                                {"make_doc", "document"},
                                                                                {"ask_question", "words"}};
    for (const auto& [label, makes] : kGating) {
      if (std::find(tags.gating.begin(), tags.gating.end(), label) != tags.gating.end()) {
        read.makes = makes;
        changed = true;
        break;
      }
    }
  }
  if (read.needs_tools == Tristate::unknown &&
      std::find(tags.advisory.begin(), tags.advisory.end(), "control_desktop") != tags.advisory.end()) {
    read.needs_tools = Tristate::yes;
    changed = true;
  }
  if (changed)
    read.by = read.by == ReadProvenance::no_one ? ReadProvenance::tagger : ReadProvenance::model_and_tagger;
  return changed;
}

json pre_read_schema() {
  json properties = {
      {"makes",
       {{"type", "string"},
        {"enum", json(std::vector<std::string>(std::begin(kMakesWords), std::end(kMakesWords)))}}}};
  json required = json::array({"makes"});
  for (const auto& f : kYesNo) {
    properties[f.key] = {{"type", "boolean"}};
    required.push_back(f.key);
  }
  properties["each_needs_its_own_picture"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
  properties["how_much"] = {{"type", "string"}, {"enum", {"small", "feature", "whole_project"}}};
  required.push_back("each_needs_its_own_picture");
  required.push_back("how_much");
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", required},
          {"properties", properties}};
}

json pre_read_messages(std::string_view text) {
  return json::array({{{"role", "system"}, {"content", kSystemPrompt}},
                      {{"role", "user"}, {"content", "They wrote:\n" + std::string(text)}}});
}

PreReadAnswer parse_pre_read_answer(std::string_view answer) {
  PreReadAnswer out;
  const size_t open = answer.find('{');
  const size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return out;
  auto parsed = parse_json(answer.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return out;
  const json& object = *parsed;
  if (auto it = object.find("each_needs_its_own_picture"); it != object.end() && it->is_array()) {
    for (const auto& element : *it) {
      if (out.picture_subjects.size() == 8) break;
      if (!element.is_string()) continue;
      std::string subject = text::utf8_prefix_chars(text::trim(element.get_ref<const std::string&>()), 60);
      if (subject.empty() || std::ranges::find(out.picture_subjects, subject) != out.picture_subjects.end())
        continue;
      out.picture_subjects.push_back(std::move(subject));
    }
  }
  RequestRead read;
  read.makes = one_of(object, "makes", kMakesWords);
  read.how_much = one_of(object, "how_much", kHowMuchWords);
  for (const auto& f : kYesNo) read.*(f.field) = yes_no(object, f.key);
  if (read.makes.empty() && read.needs_tools == Tristate::unknown && read.interactive == Tristate::unknown &&
      read.changes_files == Tristate::unknown)
    return out;
  read.by = ReadProvenance::main_model;
  out.read = std::move(read);
  out.readable = true;
  return out;
}

std::string pre_read_summary_line(const RequestRead& read, const std::vector<std::string>& subjects,
                                  std::string_view text) {
  std::string list = "[";
  for (size_t i = 0; i < subjects.size(); ++i) list += (i ? ", \"" : "\"") + subjects[i] + "\"";
  list += "]";
  return fmt::format(
      "[RequestRead] by={} makes={} interactive={} 3d={} moving={} server={} changes_files={} own_program={} "
      "review={} answerable_alone={} needs_tools={} pictures={} one_each_for={} how_much={} for: {}",
      provenance(read.by), variant_name(read.makes, kMakesWords, kMakesNames), tri(read.interactive),
      tri(read.real_time_3d), tri(read.keeps_moving_on_its_own), tri(read.needs_a_server),
      tri(read.changes_files), tri(read.changes_its_own_program), tri(read.reviews_existing_work),
      tri(read.answerable_from_the_message_alone), tri(read.needs_tools), tri(read.needs_generated_pictures),
      list, variant_name(read.how_much, kHowMuchWords, kHowMuchNames), text::utf8_prefix_chars(text, 70));
}

namespace {

// The picture subjects' key: the request after its heading, trimmed. The read stores under the
// run's cleaned request, and a reader that holds the request with its heading still finds it.
std::string picture_subjects_key(std::string_view request) {
  return std::string(text::trim(strip_operator_request_heading(request)));
}

}  // namespace

std::vector<std::string> lookup_picture_subjects(OperatorRuns& runs, std::string_view request) {
  std::lock_guard lock(runs.mutex);
  auto it = runs.picture_subjects.find(picture_subjects_key(request));
  return it == runs.picture_subjects.end() ? std::vector<std::string>{} : it->second;
}

boost::asio::awaitable<RequestRead> pre_read_request(const OperatorServices& services, OperatorRuns& runs,
                                                     std::string core_request, uint16_t port) {
  const std::string text = text::utf8_prefix_chars(text::trim(core_request), kPreReadTextChars);
  if (text.empty()) {
    log::out("[RequestRead] empty request - nothing to read");
    co_return RequestRead{};
  }
  const Env& env = services.environment();
  const std::chrono::milliseconds window = pre_read_window(env);
  RequestRead read;
  // The read is a model request: a key the person typed reaches the lane masked.
  const std::string masked = redact::mask_secrets_in_text(text);
  if (!services.decisions) {
    log::out(
        fmt::format("[RequestRead] lane error on port {} (no decision lane is installed) - unknown, and "
                    "every gate below will "
                    "take its unknown branch",
                    port));
  } else {
    LaneDecisionAsk ask{.schema = pre_read_schema(),
                        .messages = pre_read_messages(masked),
                        .max_tokens = kPreReadMaxTokens,
                        .port = port};
    auto asking = ask_decision_within(services, std::move(ask), window);
    const Result<std::string> answer = co_await std::move(asking);
    if (!answer) {
      const std::string& why = answer.error().message;
      if (why.find("timed out") != std::string::npos || why.find("time limit") != std::string::npos)
        log::out(
            fmt::format("[RequestRead] lane timed out after {}ms - unknown, and every gate below will take "
                        "its unknown branch",
                        window.count()));
      else
        log::out(
            fmt::format("[RequestRead] lane error on port {} ({}) - unknown, and every gate below will take "
                        "its unknown branch",
                        port, why));
    } else {
      PreReadAnswer parsed = parse_pre_read_answer(*answer);
      {
        std::lock_guard lock(runs.mutex);
        if (runs.picture_subjects.size() >= OperatorRuns::kCap) runs.picture_subjects.clear();
        runs.picture_subjects[picture_subjects_key(core_request)] = parsed.picture_subjects;
      }
      if (parsed.readable) {
        read = parsed.read;
      } else {
        log::out(
            fmt::format("[RequestRead] the lane answered something this cannot read ({}) - unknown, and "
                        "every gate below will "
                        "take its unknown branch",
                        redact::mask_secrets_in_text(text::utf8_prefix_chars(*answer, 160))));
      }
    }
  }
  if (pre_read_tagger_enabled(env) && services.decisions) {
    std::optional<RequestTags> tags = co_await services.decisions->tag_request(masked);
    if (tags) {
      const bool added = merge_tagger_labels(read, *tags);
      auto list = [](const std::vector<std::string>& labels) {
        std::string out = "[";
        for (size_t i = 0; i < labels.size(); ++i) out += (i ? ", \"" : "\"") + labels[i] + "\"";
        return out + "]";
      };
      log::out(fmt::format("[RequestRead] tagger gating={} advisory_classA={} (added anything: {})",
                           list(tags->gating), list(tags->advisory), added));
    }
  }
  // The list is what the cache holds for the request: a read that got no answer this time still
  // names what an earlier read of the same request kept. The request may carry a secret: the log
  // line shows it masked.
  log::out(pre_read_summary_line(read, lookup_picture_subjects(runs, core_request),
                                 redact::mask_secrets_in_text(text)));
  co_return read;
}

}  // namespace sivo::operator_
