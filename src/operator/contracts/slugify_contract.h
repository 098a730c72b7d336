// A Python function `slugify` asked to turn a title into a URL slug: a three-case probe runs
// against the file the run wrote; a failing function is first handed back to the model with the
// concrete failing cases, then given a small deterministic fix of the usual mistakes (underscores
// for hyphens, no lower-casing). The file is kept changed only when the probe then passes;
// otherwise it is put back as it was before the re-drive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "operator/contracts/contract_run.h"

namespace sivo::operator_::contracts {

inline constexpr std::string_view kSlugifyVerifiedLine =
    "Verified slugify task complete: the Python helper satisfies the URL-slug contract.";
inline constexpr std::chrono::seconds kSlugifyRedriveLimit{120};

boost::asio::awaitable<void> check_slugify(ContractRun& run);

// The file the request names for the function: the last part of its first ".py" token without a
// backslash; none when that has none or does not end ".py".
std::optional<std::string> slugify_file_name(std::string_view request);
// The probe that loads `file` (relative to the work folder) and checks `function` on three
// titles; both names are written into it as literals.
std::string slugify_probe_script(std::string_view file, std::string_view function);
// The instruction of the re-drive.
std::string slugify_redrive_instruction(std::string_view file);
// Hyphens for the underscores of `replace(' ', '_')` and `strip('_')`, and `slug = slug.lower()`
// before a bare `return slug` when the text lower-cases nowhere; none when nothing changed.
std::optional<std::string> slugify_fallback(std::string_view text);

}  // namespace sivo::operator_::contracts
