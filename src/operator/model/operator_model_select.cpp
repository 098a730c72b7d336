#include "operator/model/operator_model_select.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/settings_store.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/model_folders.h"
#include "lanes/ollama_port_list.h"
#include "operator/run/build_support.h"
#include "operator/run/node_reach.h"
#include "operator/run/run_context.h"
#include "operator/text/kernel_words.h"
#include "operator/text/small_text.h"
#include "providers/model_provider.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

constexpr double kSmallModelBillions = 2.1;
constexpr double kTimeBoundModelBillions = 4.1;

// Lower-cased words of a name, the separators turned into blanks, each trimmed of the characters
// that are no part of a model id.
std::vector<std::string> name_tokens(std::string_view name) {
  std::string s = text::ascii_lower(name);
  for (char& c : s) {
    if (std::string_view("()+,-/:[]_@").find(c) != std::string_view::npos) c = ' ';
  }
  std::vector<std::string> out;
  for (std::string_view word : blank_separated_words(s)) {
    // A word's own punctuation ("(30b)!", "*14b") is trimmed before its size is read.
    while (!word.empty() && is_model_id_separator(word.front())) word.remove_prefix(1);
    while (!word.empty() && is_model_id_separator(word.back())) word.remove_suffix(1);
    if (!word.empty()) out.emplace_back(word);
  }
  return out;
}

// The number before `unit` in a token such as "14b" or "800m".
std::optional<double> sized(const std::string& token, char unit) {
  if (token.size() < 2 || token.back() != unit) return std::nullopt;
  const std::string_view number(token.data(), token.size() - 1);
  if (!std::isdigit(static_cast<unsigned char>(number.front()))) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::string setting(const OperatorModelSelectServices& s, std::string_view key) {
  auto v = db::get_setting(s.db, s.request, kOwnerAccountId, key);
  return v ? std::string(text::trim(*v)) : std::string();
}

bool ollama_tag(std::string_view reference) {
  return reference.find(':') != std::string_view::npos && !reference.ends_with(".gguf");
}

// The largest size in billions that the name's "b" words state.
std::optional<double> largest_stated_billions(std::string_view name) {
  std::optional<double> best;
  for (const auto& token : name_tokens(name)) {
    if (auto b = sized(token, 'b'); b && (!best || *b > *best)) best = b;
  }
  return best;
}

}  // namespace

std::optional<double> model_params_billions(std::string_view name) {
  // The first word stating a positive size wins: "b" in billions, else "m" in millions.
  for (const auto& token : name_tokens(name)) {
    if (auto b = sized(token, 'b'); b && *b > 0) return b;
    if (auto m = sized(token, 'm'); m && *m > 0) return *m / 1000.0;
  }
  return std::nullopt;
}

namespace {

// The largest size the name states, in billions ("360m" as 0.36).
std::optional<double> stated_billions(std::string_view name) {
  std::optional<double> stated = largest_stated_billions(name);
  for (const auto& token : name_tokens(name)) {
    if (auto m = sized(token, 'm'); m && (!stated || *m / 1000.0 > *stated)) stated = *m / 1000.0;
  }
  return stated;
}

}  // namespace

bool model_is_small_by_name(std::string_view name) {
  // The name's own size decides; a name that states none is small only by one of the small-size
  // words, read with everything but letters, digits and "." as blanks.
  if (const std::optional<double> stated = model_params_billions(name)) return *stated <= kSmallModelBillions;
  std::string spaced = text::ascii_lower(name);
  for (char& c : spaced)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) c = ' ';
  return std::ranges::any_of(text::split_whitespace(spaced), [](std::string_view word) {
    return word == "0.8b" || word == "800m" || word == "1.5b" || word == "1b" || word == "2b";
  });
}

bool model_is_time_bound_by_name(std::string_view name) {
  const std::optional<double> stated = stated_billions(name);
  return stated && *stated <= kTimeBoundModelBillions;
}

bool model_is_installed(const OperatorModelSelectServices& s, std::string_view reference) {
  const std::string ref = text::ascii_lower(text::trim(reference));
  if (ref.empty() || ref.find(':') != std::string::npos) return true;
  if (auto slash = ref.find('/'); slash != std::string::npos && slash > 0 && slash + 1 < ref.size()) {
    const std::string provider = ref.substr(0, slash);
    for (const auto& p : providers::load_model_providers(s.db, s.request, s.env, s.main_lane_port)) {
      if (p.enabled && p.id == provider) return true;
    }
  }
  for (const auto& folder : s.model_folders) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (text::ascii_lower(it->path().filename().string()) == ref) return true;
    }
  }
  return false;
}

std::string select_operator_model(const OperatorModelSelectServices& s) {
  if (auto enforced = providers::enforced_operator_model(s.scope)) return *enforced;

  if (s.reads_agent_entry) {
    // A blank agent model names nothing (an empty reference would count as installed).
    if (auto agent = operator_agent_model(s.db, s.account); agent && !text::trim(*agent).empty()) {
      if (model_is_installed(s, *agent)) return *agent;
      log::out(fmt::format(
          "[OperatorModelSelect] agents[operator] model '{}' is not installed — falling through", *agent));
    }
  }
  const std::string operator_model = setting(s, "operator_model");
  if (!operator_model.empty()) {
    if (model_is_installed(s, operator_model)) return operator_model;
    log::out(
        fmt::format("[OperatorModelSelect] operator_model setting '{}' is not installed — falling through",
                    operator_model));
  }
  const std::string active = setting(s, "active_model");
  if (!active.empty() && !model_is_small_by_name(active)) {
    if (model_is_installed(s, active)) return active;
    log::out(fmt::format("[OperatorModelSelect] active_model setting '{}' is not installed — falling through",
                         active));
  }

  // The largest suitable model file; the first one found wins a tie.
  static constexpr std::string_view kNotForChat[] = {"embed", "stable-diffusion", "sdxl",
                                                     "flux",  "diffusion",        "video"};
  std::set<std::string> seen;
  std::optional<std::pair<double, std::string>> best;
  for (const auto& folder : s.model_folders) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // Directory order is arbitrary; name order makes "the first one found" repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string lower = text::ascii_lower(name);
      if (!lower.ends_with(".gguf") || lower == "placeholder.gguf") continue;
      if (std::any_of(std::begin(kNotForChat), std::end(kNotForChat),
                      [&](std::string_view w) { return lower.find(w) != std::string::npos; })) {
        continue;
      }
      if (!seen.insert(name).second) continue;
      auto size = model_params_billions(name);
      if (!size) continue;
      if (!best || *size > best->first) best = {*size, name};
    }
  }
  if (best && !model_is_small_by_name(best->second)) return best->second;

  if (!active.empty() && model_is_installed(s, active)) return active;
  return {};
}

uint16_t resolve_operator_model_select(const OperatorModelSelectServices& s, uint16_t main_lane_port,
                                       uint16_t operator_lane_port,
                                       const std::function<bool(uint16_t)>& healthy) {
  const std::string reference = text::ascii_lower(text::trim(providers::split_provider_model_ref(
      select_operator_model(s), providers::load_model_providers(s.db, s.request, s.env, main_lane_port))));
  if (ollama_tag(reference)) {
    if (healthy(lanes::kOllamaDefaultPort)) return lanes::kOllamaDefaultPort;
    log::out(
        fmt::format("[OperatorModelSelect] operator model '{}' is an Ollama tag but nothing serves 11434 on "
                    "this device - using "
                    "the local llama-server lane",
                    reference));
  }
  if (operator_lane_port == main_lane_port) return main_lane_port;
  if (healthy(operator_lane_port)) return operator_lane_port;
  return main_lane_port;
}

std::string resolve_support_model_setting(db::Database& db, const RequestContext* request) {
  for (std::string_view key : {"support_model", "lightweight_model", "active_model", "operator_model"}) {
    auto v = db::get_setting(db, request, kOwnerAccountId, key);
    if (!v) continue;
    const auto t = text::trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// The operator's model: a model file counts as installed when it is in one of the node's model
// folders, the ones its engine looks in.
std::string node_operator_model(const NodeReach& node, const RunContext& run,
                                const std::filesystem::path& data_dir) {
  providers::ProviderCallScope scope;
  scope.enforced_model = run.model_override;
  return node_operator_model(node, scope, ProcessEnv::instance(), data_dir, run.account_id);
}

std::string node_operator_model(const NodeReach& node, const providers::ProviderCallScope& scope,
                                const Env& env, const std::filesystem::path& data_dir, int64_t account) {
  if (node.database() == nullptr) return {};
  OperatorModelSelectServices services{*node.database(), nullptr, env, scope};
  services.reads_agent_entry = true;
  services.account = account;
  services.model_folders = lanes::model_search_dirs(lanes::FolderContext::from_process(data_dir, env));
  if (node.lanes) services.main_lane_port = node.lanes->ports.main;
  return select_operator_model(services);
}

}  // namespace sivo::operator_
