// The proof of a tool just put in place: is the package valid, does its self-test pass in the
// sandbox without touching its own files, does that self-test fail once the program is emptied
// out (a check that passes a gutted copy tests nothing), and does the tool's own run command
// start. The record names the digest of exactly the files judged and what was not shown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/time.h"
#include "self_extension/broker.h"
#include "self_extension/task_queue.h"
#include "self_extension/tool_package.h"

namespace sivo::self_extension {

// The text a program file of that kind is replaced with in the gutted copy; none for other kinds.
std::optional<std::string> gutted_program_text(std::string_view extension);
// The digest of the folder's package snapshot (path, a zero byte, the file's digest, a line feed).
std::string candidate_digest(const std::filesystem::path& folder);

ProofRecord run_tool_proof(const BrokerHost& host, const std::filesystem::path& folder,
                           const std::string& name, const ToolManifest& manifest,
                           const Clock& clock = SystemClock::instance());
std::string describe_proof_verdict(const ProofRecord& record);

}  // namespace sivo::self_extension
