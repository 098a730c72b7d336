#include "db/stores/workspace_records.h"

#include "core/text.h"
#include "db/stores/workspace_names.h"

namespace sivo::db {

std::string render_workspace_record(const WorkspaceRecord& r) {
  std::string out = "# " + r.name + "\n\n";
  if (!r.name_is_known)
    out +=
        "Sivo could not find a name for this work: the folder it was built in is a temporary one and nothing "
        "it produced named itself. Rename this folder and the name sticks.\n\n";
  if (const std::string_view summary = text::trim(r.summary); !summary.empty())
    out.append(summary).append("\n\n");
  out += "Status: " + workspace_status_words(r.status) + "\n";
  if (!r.created_at.empty()) out += "Started: " + r.created_at + "\n";
  if (!r.updated_at.empty()) out += "Last worked on: " + r.updated_at + "\n";
  out += "\n";

  out += "## The files, and where they really are\n\n";
  for (const auto& file : r.files) {
    out += "- " + file.display;
    if (const std::string_view note = text::trim(file.note); !note.empty()) out.append(" - ").append(note);
    if (!file.exists) out += " (not there any more)";
    out += "\n";
  }
  if (r.files.empty()) out += "Nothing has been written yet.\n";
  out += "\n";

  out += "## What was checked\n\n";
  for (const auto& check : r.checks) {
    out += "- " + check.label + ": " + (check.ok ? "passed" : "did not pass");
    if (const std::string_view note = text::trim(check.note); !note.empty()) out.append(" - ").append(note);
    out += "\n";
  }
  if (r.checks.empty()) out += "Nothing was checked, so nothing here is proven to work.\n";
  out += "\n";

  out += "## The runs\n\n";
  for (const auto& run : r.runs)
    out += "- " + run.updated_at + " - " + workspace_status_words(run.status) + " - " + run.display + "\n";
  if (r.runs.empty()) out += "No runs recorded.\n";
  out += "\n";

  if (r.folders.size() >= 2) {
    out += "## Every place this was built\n\n";
    for (const auto& folder : r.folders) out += "- " + folder + "\n";
    out += "\n";
  }
  if (!r.chats.empty()) {
    out += "## Asked for in\n\n";
    for (const auto& chat : r.chats) out += "- " + chat + "\n";
    out += "\n";
  }
  out += "Sivo keeps this file up to date. Editing it by hand is fine; the next run rewrites it.\n";
  return out;
}

std::string render_workspace_index(const std::vector<WorkspaceIndexEntry>& entries) {
  std::string out = "# What Sivo has built\n\n";
  if (entries.empty()) return out + "Nothing yet.\n";
  out += "Every piece of work, most recently worked on first. Each folder holds a file \n";
  out += "called " + std::string(kWorkspaceRecordFile) + ", which says what happened there.\n\n";
  for (const auto& e : entries) {
    out += "## " + e.name + "\n\n";
    out += workspace_status_words(e.status);
    if (e.runs > 0) out += ", " + std::to_string(e.runs) + (e.runs == 1 ? " run" : " runs");
    if (e.files > 0) out += ", " + std::to_string(e.files) + (e.files == 1 ? " file" : " files");
    if (!e.updated_at.empty()) out += ", last worked on " + e.updated_at;
    out += ".\n";
    if (const std::string_view home = text::trim(e.home_dir); !home.empty()) out.append(home).append("\n");
    out += "\n";
  }
  return out;
}

}  // namespace sivo::db
