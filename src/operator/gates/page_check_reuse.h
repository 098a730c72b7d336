// A repeated page check of an unchanged file is free: verdicts are kept per path and SHA-256 of
// the file's bytes in one process-wide table (emptied when it passes 64 entries), and reused for
// exactly as long as the file has not changed. A check that could not run is never kept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "operator/gates/page_verdict.h"

namespace sivo::operator_::gates {

using PageCheck =
    std::function<boost::asio::awaitable<PageCheckVerdict>(std::filesystem::path page, std::string request)>;

inline constexpr size_t kPageVerdictsKept = 64;

// "path|sha256-hex" of the page's bytes; empty when the file cannot be read.
std::string page_verdict_key(const std::filesystem::path& page);

// The check with the reuse in front of it.
PageCheck check_page_with_reuse(PageCheck check);

// Empties the table (tests).
void forget_page_verdicts();

}  // namespace sivo::operator_::gates
