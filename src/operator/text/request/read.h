// What the run entry read from a request, which every later question of the request text may
// consult: a plain record with no behaviour of its own.
#pragma once

#include <string>

namespace sivo::operator_ {

enum class Tristate { unknown, yes, no };

// Who filled a request read: nobody (nothing could be read), the model lane, only the local
// tagger, or the model's answer completed by the tagger.
enum class ReadProvenance { no_one, main_model, tagger, model_and_tagger };

// What the run entry read from the request: what it makes ("words", "document", "web_page",
// "game", "image", "video", "three_d_model", "program", "service", "drive_this_computer"; empty
// while unknown), how much work it asks for ("small", "feature", "whole_project"; empty while
// unknown) and its yes/no readings. Unknown until the run entry fills it.
struct RequestRead {
  std::string makes;
  Tristate interactive = Tristate::unknown;
  Tristate real_time_3d = Tristate::unknown;
  Tristate changes_files = Tristate::unknown;
  Tristate changes_its_own_program = Tristate::unknown;
  Tristate keeps_moving_on_its_own = Tristate::unknown;
  Tristate needs_a_server = Tristate::unknown;
  Tristate reviews_existing_work = Tristate::unknown;
  Tristate answerable_from_the_message_alone = Tristate::unknown;
  Tristate needs_tools = Tristate::unknown;
  Tristate needs_generated_pictures = Tristate::unknown;
  std::string how_much;
  ReadProvenance by = ReadProvenance::no_one;
};

}  // namespace sivo::operator_
