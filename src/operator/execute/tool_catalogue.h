// The tool catalogue text as the model sees it: the Python lines dropped where no Python runs, the
// extra tools of a family the catalogue already offers added before its rules, the long-commands
// paragraph where the shell is offered, and the statement that the tools are live in front.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::execute {

// An extra tool that may join a catalogue: offered when the catalogue names a tool of its family
// and not the tool itself.
struct ExtraCatalogueTool {
  enum class Family { pictures, delegation, writing, other };
  std::string name;
  Family family = Family::other;
  std::string line;  // its catalogue line
};

// `python_runs`: an interpreter answers on this machine.
std::string shape_tool_catalogue(std::string_view catalogue, bool python_runs,
                                 const std::vector<ExtraCatalogueTool>& extra = {});

}  // namespace sivo::operator_::execute
