// The readable records of the workspace model: "what-happened-here.md" in a workspace's home
// folder (its name, status, files, checks, runs, places and chats) and the index
// "what-sivo-has-built.md" in the projects folder (every workspace, most recent first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::db {

inline constexpr std::string_view kWorkspaceRecordFile = "what-happened-here.md";
inline constexpr std::string_view kWorkspaceIndexFile = "what-sivo-has-built.md";

struct WorkspaceRecord {
  struct Run {
    std::string updated_at;
    std::string status;  // the run item's note
    std::string display;
  };
  struct File {
    std::string display;
    std::string note;
    bool exists = true;
  };
  struct Check {
    std::string label;
    std::string note;
    bool ok = true;
  };
  std::string name;
  bool name_is_known = true;
  std::string summary;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::vector<Run> runs;
  std::vector<File> files;
  std::vector<Check> checks;
  std::vector<std::string> folders;
  std::vector<std::string> chats;
};

struct WorkspaceIndexEntry {
  std::string name;
  std::string status;
  std::string home_dir;
  std::string updated_at;
  int64_t runs = 0;
  int64_t files = 0;
};

// The Markdown text of a workspace's record.
std::string render_workspace_record(const WorkspaceRecord& record);

// The Markdown text of the projects folder's index, for workspaces most recent first.
std::string render_workspace_index(const std::vector<WorkspaceIndexEntry>& entries);

}  // namespace sivo::db
