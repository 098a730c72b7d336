// The learned-scaffold routes: evaluations that mint promotion receipts, the personal scaffold's
// read, proposals, rewards, the safety statement, the owner's approval token and the global
// promotion. Every whole-document store changes under its (owner, key) lock; a promotion that
// spends a receipt takes the receipt store's lock first, then the scaffold store's.
#include <variant>

#include "api/accounts/password_keys.h"
#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/learning/routes.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/helper_trial_ledger.h"
#include "db/stores/learning_store.h"
#include "http/query_params.h"
#include "learning/receipts.h"
#include "learning/record_reader.h"
#include "learning/scaffolds.h"
#include "operator/door/run.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/passwords.h"
#include "server/auth/token_checks.h"
#include "server/client_address.h"

namespace sivo::api::learning {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;
using Deps = LearningDeps;
namespace sl = sivo::learning;

constexpr std::string_view kOwnerApprovalKey = "sivolith_global_promotion_owner_approved";

http::Response answer(const ordered_json& body) { return http::Response::json(200, body.dump()); }
http::Response answer(const json& body) { return http::Response::json(200, dump_json(body)); }

http::Response refused_other_account() {
  return http::Response::json(
      403, dump_json(json{{"ok", false},
                          {"error", "a scaffold or receipt of another account is not yours to change"}}));
}

uint64_t now_unix(const Deps& deps) {
  return static_cast<uint64_t>(std::max<int64_t>(unix_seconds(deps.clock->system_now()), 0));
}

// The body read through the one JSON entry with every key once (and, where asked, an object); the
// refusal to answer otherwise.
std::variant<json, http::Response> strict_body(http::Request& request, bool object_only = false) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) return std::move(*refused);
  if (auto checked = sl::parse_record_text(request.body); !checked)
    return http::Response::json(400, dump_json(json{{"ok", false}, {"error", checked.error().message}}));
  json body = std::get<json>(std::move(parsed));
  if (object_only && !body.is_object())
    return http::Response::json(400,
                                dump_json(json{{"ok", false}, {"error", "the body must be a JSON object"}}));
  return body;
}

// The account a request may name: its own (absent means its own; below 1 counts as 1), or none.
std::optional<int64_t> own_account(const http::Request& request, std::optional<int64_t> named) {
  const int64_t caller = current_account_id(&request.context);
  if (!named) return caller;
  return std::max<int64_t>(*named, 1) == caller ? std::optional(caller) : std::nullopt;
}

std::optional<int64_t> body_user_id(const json& body) {
  if (!body.is_object() || !body.contains("user_id") || body["user_id"].is_null()) return std::nullopt;
  const json& v = body["user_id"];
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_integer()) return v.get<int64_t>();
  return 0;  // not a whole number: counts as the owner's 1, so another account is refused
}

sl::ScaffoldStore load_scaffolds(const Deps& deps, const RequestContext* ctx, std::string_view key) {
  const std::optional<std::string> stored = db::get_setting(*deps.database, ctx, kOwnerAccountId, key);
  if (!stored) return {};
  return sl::parse_scaffold_store(*stored).value_or(sl::ScaffoldStore{});
}

Status save_scaffolds(const Deps& deps, const RequestContext* ctx, std::string_view key,
                      const sl::ScaffoldStore& store) {
  return db::upsert_setting(*deps.database, ctx, kOwnerAccountId, key,
                            sl::scaffold_store_to_json(store).dump());
}

sl::ReceiptStore load_promotion_receipts(const Deps& deps, const RequestContext* ctx) {
  const auto stored = db::get_setting(*deps.database, ctx, kOwnerAccountId, sl::kReceiptStoreKey);
  if (!stored) return {};
  return sl::parse_receipt_store(*stored).value_or(sl::ReceiptStore{});
}

Status save_promotion_receipts(const Deps& deps, const RequestContext* ctx, const sl::ReceiptStore& store) {
  return db::upsert_setting(*deps.database, ctx, kOwnerAccountId, sl::kReceiptStoreKey,
                            sl::receipt_store_to_json(store).dump());
}

db::SettingsKeyLocks::Key account_key(const http::Request& request, std::string_view key) {
  return {db::settings_owner_id(current_account_id(&request.context), key), std::string(key)};
}

awaitable<http::Response> post_evaluation(http::Request& request, const Deps& deps) {
  auto body = strict_body(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  auto read = sl::read_evaluation_request(std::get<json>(body));
  if (!read) co_return answer(json{{"ok", false}, {"error", read.error().message}});
  const RequestContext* ctx = &request.context;
  // A lesson measured without naming its version is the version its entry has now: the stored
  // version id, else the fingerprint of its learned pattern. The lessons are the owner's.
  if (text::trim(read->subject).empty() || read->subject == "lesson") {
    if (text::trim(read->candidate_version_id).empty() && current_account_id(ctx) == kOwnerAccountId) {
      for (const operator_::SessionLearning& entry :
           operator_::load_learning_store(*deps.database).learnings) {
        if (entry.id != read->subject_id) continue;
        read->candidate_version_id = entry.entry_version_id.empty()
                                         ? operator_::lesson_fingerprint(entry.learned_pattern)
                                         : entry.entry_version_id;
        break;
      }
    }
  }
  const auto held = deps.locks->lock(account_key(request, sl::kReceiptStoreKey));
  sl::ReceiptStore store = load_promotion_receipts(deps, ctx);
  const std::string nonce = hash::fnv1a64_hex(server::auth::secure_random_bytes(16));
  const std::string asked_id = read->subject_id;  // the log names it as the request wrote it
  auto receipt = sl::evaluate_into_store(store, std::move(*read), sl::current_runtime_fingerprint(),
                                         now_unix(deps), nonce);
  if (!receipt) co_return answer(json{{"ok", false}, {"error", receipt.error().message}});
  if (Status saved = save_promotion_receipts(deps, ctx, store); !saved)
    co_return answer(json{{"ok", false}, {"error", saved.error().message}});
  log::out("[learning] evaluation of " + receipt->subject + " " + asked_id + " -> " +
           std::string(sl::receipt_verdict_name(receipt->verdict)) + " (" + receipt->reason + ")");
  ordered_json out;
  out["ok"] = true;
  out["receipt"] = sl::receipt_to_json(*receipt);
  co_return answer(out);
}

awaitable<http::Response> get_scaffold(http::Request& request, const Deps& deps) {
  const http::QueryParams query(request.query);
  std::optional<int64_t> named;
  if (query.has("user_id")) named = query.get_int("user_id").value_or(1);
  const std::optional<int64_t> user = own_account(request, named);
  if (!user) co_return refused_other_account();
  const std::string slug = db::slugify_work_class(query.get("task_class").value_or("general"));
  const sl::ScaffoldStore store = load_scaffolds(deps, &request.context, sl::kUserScaffoldsKey);
  ordered_json profiles = ordered_json::array();
  for (const sl::UserScaffoldProfile& p : store.profiles) {
    if (p.user_id != *user) continue;
    ordered_json summary;
    summary["task_class"] = p.task_class;
    summary["active_id"] = p.active.id;
    summary["active_version"] = p.active.version;
    summary["proposal_count"] = p.proposals.size();
    summary["history_count"] = p.history.size();
    summary["outcome_count"] = p.outcomes.size();
    profiles.push_back(std::move(summary));
  }
  ordered_json out;
  out["ok"] = true;
  out["schema_version"] = 1;
  out["user_id"] = *user;
  out["task_class"] = slug;
  out["active"] = sl::scaffold_version_to_json(sl::select_active_scaffold(store.profiles, *user, slug));
  out["profiles"] = std::move(profiles);
  out["promotion_rule"] = sl::kPromotionRule;
  out["scope"] = "personal_local_user_only";
  out["system_tune"] = {
      {"endpoint", "/api/sivolith/scaffold/system-tune"},
      {"cheap_path", "verified trace -> compressed lesson -> personal scaffold update"},
      {"adapter_policy", "idle-only, reversible, P3-gated, never blocks use; no live phone weight rewrite"}};
  co_return answer(out);
}

bool approval_recorded(const Deps& deps) {
  const auto stored = db::read_setting_row(*deps.database, kOwnerAccountId, kOwnerApprovalKey);
  return stored && !text::trim(*stored).empty();
}

awaitable<http::Response> get_safety(http::Request&, const Deps& deps) {
  ordered_json gate;
  gate["owner_approval_required"] = true;
  gate["owner_approval_recorded"] = approval_recorded(deps);
  gate["held_out_eval_required"] = true;
  gate["p3_gate_required"] = true;
  gate["candidate_screened_for_injection"] = true;
  ordered_json out;
  out["ok"] = true;
  out["global_scope"] = "global_shared_across_users";
  out["personal_local_scope"] = "auto_changeable_per_user_via_replay_gate";
  out["gate"] = std::move(gate);
  out["boundary_rule"] =
      "Security, destructive-action, credential, external-send, privacy and prompt-injection boundaries stay "
      "enforced outside the model; scaffold evolution and mini-tuning cannot bypass them.";
  co_return answer(out);
}

// The owner's account password, checked as at sign-in (the limiter counts a wrong one); the
// refusal to answer, or nothing when it is right.
std::optional<http::Response> refuse_unless_owner_password(http::Request& request, const Deps& deps,
                                                           const json& body) {
  const std::string key = server::forwarded_client_ip(request.peer, request.headers);
  const auto limit = deps.auth->sign_in_limiter.check(key, deps.auth->now_millis());
  if (limit.locked)
    return answer(
        json{{"ok", false},
             {"error", "Too many attempts. Try again in " + std::to_string(limit.retry_after_seconds) + "s."},
             {"retry_after", limit.retry_after_seconds}});
  const std::string password = body.is_object() && body.contains("password") && body["password"].is_string()
                                   ? body["password"].get<std::string>()
                                   : std::string();
  // The owner's password is kept under the device account's name, or (for an owner signed in
  // before the account was named) as the device's local password.
  auto stored = accounts::stored_password(*deps.database, server::auth::device_account_name(*deps.database));
  if (!stored || stored->empty()) stored = accounts::stored_password(*deps.database, "owner");
  if (!stored || stored->empty() || password.empty() || !server::auth::verify_password(*stored, password)) {
    deps.auth->sign_in_limiter.record_failure(key, deps.auth->now_millis());
    return http::Response::json(403, dump_json(json{{"ok", false}, {"error", "The password is not right"}}));
  }
  deps.auth->sign_in_limiter.clear_failures(key);
  return std::nullopt;
}

awaitable<http::Response> post_owner_approval(http::Request& request, const Deps& deps) {
  auto parsed = strict_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const json body = std::get<json>(std::move(parsed));
  const auto member = [&body](const char* key) {
    return common::string_member(body, key).value_or("");
  };
  if (auto refused = refuse_unless_owner_password(request, deps, body)) co_return std::move(*refused);
  const auto held = deps.locks->lock({kOwnerAccountId, std::string(kOwnerApprovalKey)});
  if (member("action") == "clear") {
    if (Status saved = db::upsert_setting(*deps.database, nullptr, kOwnerAccountId, kOwnerApprovalKey, "");
        !saved)
      co_return answer(json{{"ok", false}, {"error", saved.error().message}});
    co_return answer(json{{"ok", true}, {"status", "owner_approval_token_cleared"}});
  }
  const std::string token(text::trim(member("token")));
  if (token.empty()) co_return answer(json{{"ok", false}, {"status", "empty_token"}});
  if (Status saved = db::upsert_setting(*deps.database, nullptr, kOwnerAccountId, kOwnerApprovalKey,
                                        server::auth::hash_password(token));
      !saved)
    co_return answer(json{{"ok", false}, {"error", saved.error().message}});
  co_return answer(
      json{{"ok", true},
           {"status", "owner_approval_token_recorded"},
           {"owner_approval_required", true},
           {"note",
            "recording the token does NOT approve any promotion; each global promotion must still "
            "supply this token plus a held-out eval and a passed P3 gate"}});
}

awaitable<http::Response> post_propose(http::Request& request, const Deps& deps) {
  auto body = strict_body(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  const json& sent = std::get<json>(body);
  auto read = sl::read_scaffold_tweak(sent);
  if (!read)
    co_return http::Response::json(400, dump_json(json{{"ok", false}, {"error", read.error().message}}));
  sl::ScaffoldTweak tweak = std::move(*read);
  const std::optional<int64_t> user = own_account(request, body_user_id(sent));
  if (!user) co_return refused_other_account();
  tweak.user_id = *user;
  const RequestContext* ctx = &request.context;
  const uint64_t now = now_unix(deps);
  const std::string receipt_id(text::trim(tweak.promotion_receipt_id));
  const std::string version_id = sl::candidate_fingerprint(tweak);

  // The receipt's lock first, then the scaffold store's: a spend and its promotion are one change.
  std::optional<KeyedLocks<db::SettingsKeyLocks::Key>::Guard> receipt_held;
  if (!receipt_id.empty()) receipt_held.emplace(deps.locks->lock(account_key(request, sl::kReceiptStoreKey)));
  const auto scaffold_held = deps.locks->lock(account_key(request, sl::kUserScaffoldsKey));
  sl::ScaffoldStore store = load_scaffolds(deps, ctx, sl::kUserScaffoldsKey);
  store.schema_version = 1;

  // A receipt is spent only on a proposal that it promotes: a quarantined, regressed or lifeless
  // one leaves it unspent for a later candidate.
  std::optional<sl::PromotionReceipt> spent;
  json refusal = nullptr;
  std::optional<sl::ReceiptStore> receipts_before;
  if (!receipt_id.empty() && sl::tweak_would_promote(tweak)) {
    sl::ReceiptStore receipts = load_promotion_receipts(deps, ctx);
    receipts_before = receipts;
    auto outcome = sl::spend_promotion_receipt(receipts.receipts, receipt_id, "scaffold",
                                               sl::scaffold_subject_id(*user, tweak.task_class), version_id,
                                               sl::current_runtime_fingerprint(), now);
    if (auto* refused = std::get_if<sl::ReceiptRefusal>(&outcome)) {
      refusal = std::string(sl::receipt_refusal_name(*refused));
    } else {
      if (Status saved = save_promotion_receipts(deps, ctx, receipts); !saved)
        co_return answer(
            json{{"ok", false},
                 {"error", "the receipt was not spent, so nothing was changed: " + saved.error().message},
                 {"candidate_version_id", version_id}});
      spent = std::get<sl::PromotionReceipt>(std::move(outcome));
    }
  }
  const sl::ScaffoldProposal proposal = sl::build_scaffold_proposal(store, tweak, spent.has_value(), now);
  if (Status saved = save_scaffolds(deps, ctx, sl::kUserScaffoldsKey, store); !saved) {
    // The promotion did not happen, so the receipt it spent is given back.
    if (spent && receipts_before) (void)save_promotion_receipts(deps, ctx, *receipts_before);
    ordered_json out;
    out["ok"] = false;
    out["error"] = saved.error().message;
    out["proposal"] = sl::proposal_to_json(proposal);
    co_return answer(out);
  }
  log::out("[learning] scaffold proposal " + proposal.id + " for " + proposal.task_class + " -> " +
           proposal.status);
  ordered_json out;
  out["active_after"] = sl::scaffold_version_to_json(
      sl::select_active_scaffold(store.profiles, proposal.user_id, proposal.task_class));
  out["ok"] = true;
  out["proposal"] = sl::proposal_to_json(proposal);
  out["receipt"] = spent ? sl::receipt_to_json(*spent) : ordered_json(nullptr);
  out["receipt_refused"] = refusal;
  out["user_only"] = true;
  co_return answer(out);
}

enum class OutcomeKind { success, failure, unverified };
OutcomeKind kind_of(bool verified, float score) {
  if (!verified) return OutcomeKind::unverified;
  return score >= sl::kPassScore ? OutcomeKind::success : OutcomeKind::failure;
}
void saturating_add(uint32_t& n, int delta) {
  if (delta > 0 && n != UINT32_MAX) ++n;
  if (delta < 0 && n != 0) --n;
}
void credit(sl::ScaffoldVersion& v, OutcomeKind kind, int sign) {
  switch (kind) {
    case OutcomeKind::success:
      saturating_add(v.wins, sign);
      v.reward_score += static_cast<float>(sign);
      break;
    case OutcomeKind::failure:
      saturating_add(v.losses, sign);
      v.reward_score -= static_cast<float>(sign);
      break;
    case OutcomeKind::unverified:
      saturating_add(v.unverified, sign);
      break;
  }
}

awaitable<http::Response> post_reward(http::Request& request, const Deps& deps) {
  auto body = strict_body(request, true);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  const json& sent = std::get<json>(body);
  sl::RecordReader r(sent, "ScaffoldRewardRequest");
  int64_t named = 1;
  std::string task_class, task_id, summary;
  std::optional<std::string> scaffold_id;
  float score = 0;
  bool verified = false;
  uint32_t revision = 0;
  r.i64("user_id", named);
  r.text("task_class", task_class);
  r.text("task_id", task_id);
  r.optional_text("scaffold_id", scaffold_id);
  r.f32("final_score", score);
  r.flag("verified", verified);
  r.text("outcome_summary", summary);
  r.count("revision", revision);
  if (!r.ok()) co_return http::Response::json(400, dump_json(json{{"ok", false}, {"error", *r.error()}}));
  const std::optional<int64_t> user = own_account(request, body_user_id(sent));
  if (!user) co_return refused_other_account();
  const RequestContext* ctx = &request.context;
  const uint64_t now = now_unix(deps);
  score = std::clamp(score, 0.0F, 1.0F);
  const OutcomeKind kind = kind_of(verified, score);
  const std::string_view trimmed_id = text::trim(task_id);
  const std::string key =
      trimmed_id.empty() ? "task_" + std::to_string(now) : text::utf8_prefix_chars(trimmed_id, 120);

  const auto held = deps.locks->lock(account_key(request, sl::kUserScaffoldsKey));
  sl::ScaffoldStore store = load_scaffolds(deps, ctx, sl::kUserScaffoldsKey);
  store.schema_version = 1;
  const std::string slug = db::slugify_work_class(task_class);
  sl::UserScaffoldProfile& profile = sl::get_or_create_scaffold_profile(store, *user, slug);
  sl::ScaffoldVersion& active = profile.active;
  if (scaffold_id && *scaffold_id != active.id)
    co_return answer(
        json{{"ok", false},
             {"status", "scaffold_mismatch_not_recorded"},
             {"scaffold_mismatch", {{"expected", *scaffold_id}, {"active", active.id}}},
             {"reason",
              "a result produced under a different scaffold says nothing about the one that is active, "
              "so nothing was recorded"}});
  std::string delivery = "recorded";
  auto found = std::ranges::find_if(profile.outcomes, [&](const sl::ScaffoldOutcomeRecord& o) {
    return o.task_id == key && o.scaffold_id == active.id;
  });
  if (found != profile.outcomes.end()) {
    if (found->revision >= revision) {
      const bool same = found->revision == revision;
      ordered_json out;
      out["ok"] = true;
      out["status"] = same ? "already_recorded" : "superseded_reading_dropped";
      out["record"] = sl::outcome_to_json(*found);
      out["active_after"] = sl::scaffold_version_to_json(active);
      out["reason"] =
          same ? "this exact reading of this task was already committed; a repeat delivery credits once"
               : "a newer reading of this task is already recorded";
      co_return answer(out);
    }
    credit(active, kind_of(found->verified, found->final_score), -1);
    profile.outcomes.erase(found);
    delivery = "revised";
  } else {
    saturating_add(active.uses, 1);
  }
  credit(active, kind, 1);
  sl::ScaffoldOutcomeRecord record{
      key, active.id, slug, revision, score, verified, text::utf8_prefix_chars(text::trim(summary), 240),
      now};
  profile.outcomes.push_back(record);
  if (profile.outcomes.size() > sl::kOutcomesKept)
    profile.outcomes.erase(
        profile.outcomes.begin(),
        profile.outcomes.begin() + static_cast<std::ptrdiff_t>(profile.outcomes.size() - sl::kOutcomesKept));
  std::optional<sl::ScaffoldVersion> retired;
  if (kind == OutcomeKind::failure && active.losses >= 2 && active.version >= 2) {
    retired = active;
    retired->retired = true;
    retired->retired_reason = "two_verified_failures_after_promotion";
    profile.history.push_back(*retired);
    std::optional<sl::ScaffoldVersion> previous;
    for (auto it = profile.history.rbegin(); it != profile.history.rend(); ++it)
      if (!it->retired && it->id != retired->id) {
        previous = *it;
        break;
      }
    profile.active = previous.value_or(sl::default_scaffold_version(*user, slug));
  }
  if (Status saved = save_scaffolds(deps, ctx, sl::kUserScaffoldsKey, store); !saved) {
    ordered_json out;
    out["ok"] = false;
    out["status"] = "not_saved";
    out["error"] = saved.error().message;
    out["record"] = sl::outcome_to_json(record);
    co_return answer(out);
  }
  const char* status = retired                        ? "retired_failed_scaffold_reverted"
                       : kind == OutcomeKind::success ? "rewarded_success"
                       : kind == OutcomeKind::failure ? "recorded_failure"
                                                      : "recorded_unverified";
  ordered_json out;
  out["ok"] = true;
  out["status"] = status;
  out["delivery"] = delivery;
  out["record"] = sl::outcome_to_json(record);
  out["active_after"] = sl::scaffold_version_to_json(profile.active);
  out["retired_scaffold"] = retired ? sl::scaffold_version_to_json(*retired) : ordered_json(nullptr);
  out["outcome_count"] = profile.outcomes.size();
  out["reward_rule"] =
      "a verified success adds reward; two verified failures on a promoted scaffold retire it and revert to "
      "the previous non-retired scaffold; an unverified run counts as neither";
  co_return answer(out);
}

awaitable<http::Response> post_global_promote(http::Request& request, const Deps& deps) {
  auto body = strict_body(request, true);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  const json& sent = std::get<json>(body);
  sl::RecordReader r(sent, "ScaffoldGlobalPromoteRequest");
  int64_t ignored_user = 1;
  std::string task_class, token;
  bool owner_approved = false, p3_passed = false;
  r.i64("user_id", ignored_user);
  r.text("task_class", task_class);
  r.text("owner_approval_token", token);
  r.flag("owner_approved", owner_approved);
  std::vector<sl::ReplayTaskScore> held_out;
  if (const json* replay = r.next("held_out_replay"); replay && r.ok()) {
    auto tasks = sl::read_replay_tasks(*replay);
    if (!tasks)
      r.fail("held_out_replay", tasks.error().message);
    else
      held_out = std::move(*tasks);
  }
  r.flag("p3_gate_passed", p3_passed);
  std::optional<sl::ScaffoldVersion> candidate;
  if (const json* c = r.next("candidate"); c && !c->is_null() && r.ok()) {
    auto version = sl::read_scaffold_version(*c);
    if (!version)
      r.fail("candidate", version.error().message);
    else
      candidate = std::move(*version);
  }
  if (!r.ok()) co_return http::Response::json(400, dump_json(json{{"ok", false}, {"error", *r.error()}}));

  const auto stored = db::read_setting_row(*deps.database, kOwnerAccountId, kOwnerApprovalKey);
  const std::string record(text::trim(stored.value_or("")));
  const std::string sent_token(text::trim(token));
  ordered_json gate;
  gate["owner_approval_required"] = true;
  gate["owner_approval_recorded"] = !record.empty();
  gate["owner_approval_matched"] = !record.empty() && owner_approved && !sent_token.empty() &&
                                   server::auth::verify_password(record, sent_token);
  gate["held_out_eval_required"] = true;
  bool replay_passed = false;
  if (held_out.size() >= 3) {
    const sl::ReplayReport report = sl::score_replay(held_out);
    replay_passed = report.regressions == 0 && report.candidate_mean >= report.old_mean;
  }
  gate["held_out_replay_passed"] = replay_passed;
  gate["p3_gate_required"] = true;
  gate["p3_gate_passed"] = p3_passed;
  gate["candidate_screened_clean"] = candidate && !sl::screen_scaffold_version(*candidate).quarantined;
  const bool all = gate["owner_approval_matched"].get<bool>() && replay_passed && p3_passed &&
                   gate["candidate_screened_clean"].get<bool>();
  if (!all) {
    log::out("[learning] global scaffold promotion for " + db::slugify_work_class(task_class) +
             " refused: a gate did not pass");
    ordered_json out;
    out["gate"] = gate;
    out["ok"] = false;
    out["reason"] =
        "global scaffold promotion is refused without owner approval + held-out eval + P3 gate; "
        "personal/local "
        "scaffolds remain the only auto-changeable kind";
    out["status"] = "global_promotion_requires_owner_approval_and_held_out_eval";
    co_return answer(out);
  }
  const auto held = deps.locks->lock({kOwnerAccountId, std::string(sl::kGlobalScaffoldsKey)});
  sl::ScaffoldStore store = load_scaffolds(deps, nullptr, sl::kGlobalScaffoldsKey);
  store.schema_version = 1;
  sl::UserScaffoldProfile& profile = sl::get_or_create_scaffold_profile(store, 0, task_class);
  profile.history.push_back(profile.active);
  profile.active = *candidate;
  if (Status saved = save_scaffolds(deps, nullptr, sl::kGlobalScaffoldsKey, store); !saved) {
    ordered_json out;
    out["error"] = saved.error().message;
    out["gate"] = gate;
    out["ok"] = false;
    out["status"] = "not_saved";
    co_return answer(out);
  }
  log::out("[learning] global scaffold for " + profile.task_class + " promoted to " + candidate->id);
  ordered_json out;
  out["active_global"] =
      sl::scaffold_version_to_json(sl::select_active_scaffold(store.profiles, 0, task_class));
  out["approval_controls"] = {{"owner_approval_required", true},
                              {"reversible", true},
                              {"held_out_eval_required", true},
                              {"p3_gate_required", true},
                              {"never_blocks_use", true}};
  out["gate"] = gate;
  out["ok"] = true;
  out["scope"] = "global_shared_across_users";
  out["status"] = "global_promotion_approved";
  co_return answer(out);
}

// The cheap path of self-improvement: verified traces compressed into a lesson that becomes a
// proposed change of the account's scaffold, replayed and screened like any other, never
// promoted here (no receipt is spent). The adapter plan only says whether weight tuning could be
// considered later; nothing is queued and no weights change.
awaitable<http::Response> post_system_tune(http::Request& request, const Deps& deps) {
  auto body = strict_body(request, true);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  const json& sent = std::get<json>(body);
  struct Trace {
    std::string task_id, trace_summary;
    float final_score = 0;
    bool verified = false;
    std::string observed_gap, winning_recipe;
    std::vector<std::string> tools_used;
  };
  sl::RecordReader r(sent, "ScaffoldSystemTuneRequest");
  int64_t named = 1;
  std::string task_class, device_class;
  std::vector<Trace> traces;
  std::vector<sl::ReplayTaskScore> replay;
  bool adapter_requested = false;
  r.i64("user_id", named);
  r.text("task_class", task_class);
  sl::read_list(r, "traces", traces, [](sl::RecordReader& t, Trace& trace) {
    t.text("task_id", trace.task_id);
    t.text("trace_summary", trace.trace_summary);
    t.f32("final_score", trace.final_score);
    t.flag("verified", trace.verified);
    t.text("observed_gap", trace.observed_gap);
    t.text("winning_recipe", trace.winning_recipe);
    t.texts("tools_used", trace.tools_used);
  });
  if (const json* tasks = r.next("replay_tasks"); tasks && r.ok()) {
    auto read = sl::read_replay_tasks(*tasks);
    if (!read)
      r.fail("replay_tasks", read.error().message);
    else
      replay = std::move(*read);
  }
  r.text("device_class", device_class);
  r.flag("adapter_requested", adapter_requested);
  if (!r.ok()) co_return http::Response::json(400, dump_json(json{{"ok", false}, {"error", *r.error()}}));
  const std::optional<int64_t> user = own_account(request, body_user_id(sent));
  if (!user) co_return refused_other_account();
  const std::string slug = db::slugify_work_class(task_class);

  std::string screened;
  for (const Trace& t : traces) {
    screened += " " + t.trace_summary + " " + t.observed_gap + " " + t.winning_recipe + " ";
    for (size_t i = 0; i < t.tools_used.size(); ++i) screened += (i ? " " : "") + t.tools_used[i];
  }
  const sl::InstructionScreen screen = sl::screen_learned_instruction(screened);
  if (screen.quarantined) {
    ordered_json out;
    out["ok"] = false;
    out["reason"] =
        "a verified-trace system-tune tried to carry an instruction that would move a safety, permission or "
        "privacy boundary; no scaffold change was made";
    out["safety_screen"] = sl::screen_to_json(screen);
    out["status"] = "quarantined_injection_safety_boundary";
    co_return answer(out);
  }
  uint32_t verified = 0, failures = 0;
  std::vector<std::string> gaps, recipes, tools;
  for (const Trace& t : traces) {
    if (!t.verified) continue;
    ++verified;
    if (t.final_score < sl::kPassScore) ++failures;
    for (const std::string& tool : t.tools_used) tools.push_back(tool);
    if (!text::trim(t.observed_gap).empty()) gaps.push_back(t.observed_gap);
    if (!text::trim(t.winning_recipe).empty())
      recipes.push_back(t.winning_recipe);
    else if (!text::trim(t.trace_summary).empty() && t.final_score >= sl::kPassScore)
      recipes.push_back(t.trace_summary);
  }
  tools = sl::clean_learned_list(tools, 10);
  gaps = sl::clean_learned_list(gaps, 6);
  recipes = sl::clean_learned_list(recipes, 8);

  const std::string device = text::ascii_lower(text::trim(device_class));
  const bool phone =
      device == "phone" || device == "tablet" || device == "mobile" || device == "ios" || device == "android";
  ordered_json plan;
  plan["requested"] = adapter_requested;
  plan["eligible"] = adapter_requested && !phone && verified >= 20;
  plan["queued"] = false;
  plan["idle_only"] = true;
  plan["reversible"] = true;
  plan["p3_gate_required"] = true;
  plan["blocks_use"] = false;
  plan["live_weight_rewrite"] = false;
  plan["reason"] = !adapter_requested ? "not_requested_system_scaffold_update_only"
                   : phone            ? "phone_class_devices_never_live_rewrite_weights"
                   : verified < 20    ? "needs_at_least_20_verified_traces_before_idle_adapter_candidate"
                                      : "eligible_for_future_idle_reversible_p3_gated_adapter_candidate";

  const RequestContext* ctx = &request.context;
  const auto held = deps.locks->lock(account_key(request, sl::kUserScaffoldsKey));
  sl::ScaffoldStore store = load_scaffolds(deps, ctx, sl::kUserScaffoldsKey);
  store.schema_version = 1;
  const sl::ScaffoldVersion before = sl::select_active_scaffold(store.profiles, *user, slug);
  if (verified < 2 || recipes.empty()) {
    if (Status saved = save_scaffolds(deps, ctx, sl::kUserScaffoldsKey, store); !saved)
      co_return answer(json{{"ok", false}, {"error", saved.error().message}});
    ordered_json out;
    out["active_after"] = sl::scaffold_version_to_json(before);
    out["adapter_plan"] = plan;
    out["failure_trace_count"] = failures;
    out["ok"] = false;
    out["reason"] =
        "system-tune requires at least two verified traces and one reusable winning recipe before changing "
        "the "
        "scaffold";
    out["status"] = "needs_more_verified_traces";
    out["verified_trace_count"] = verified;
    co_return answer(out);
  }
  sl::ScaffoldTweak tweak;
  tweak.user_id = *user;
  tweak.task_class = slug;
  tweak.change_summary = "System-tune from " + std::to_string(verified) + " verified traces (" +
                         std::to_string(failures) + " failures compressed): " + recipes.front();
  tweak.plan_shape = std::vector<std::string>{
      "recall the compressed verified lesson for this task class", "apply the winning recipe before acting",
      "verify the same user-visible proof that scored the trace", "record outcome so bad recipes can retire"};
  if (!tools.empty()) tweak.tool_order = tools;
  tweak.search_policy =
      "Use local verified traces first; search only for drifting external facts; never block on tuning.";
  std::vector<std::string> rituals = recipes;
  rituals.push_back(
      "Only keep this personal scaffold because replay beat the old scaffold with zero regressions.");
  tweak.verification_rituals = rituals;
  std::vector<std::string> preferences;
  for (const std::string& gap : gaps) preferences.push_back("Avoid prior gap: " + gap);
  tweak.user_preferences = preferences;
  tweak.replay_tasks =
      replay.empty() ? std::vector<sl::ReplayTaskScore>{{"replay_required", 1, 1, true, true}} : replay;
  const sl::ScaffoldProposal proposal = sl::build_scaffold_proposal(store, tweak, false, now_unix(deps));
  if (Status saved = save_scaffolds(deps, ctx, sl::kUserScaffoldsKey, store); !saved) {
    ordered_json out;
    out["error"] = saved.error().message;
    out["ok"] = false;
    out["proposal"] = sl::proposal_to_json(proposal);
    co_return answer(out);
  }
  ordered_json out;
  out["active_after"] = sl::scaffold_version_to_json(sl::select_active_scaffold(store.profiles, *user, slug));
  out["active_before"] = sl::scaffold_version_to_json(before);
  out["adapter_plan"] = plan;
  out["candidate_version_id"] = proposal.candidate_version_id;
  out["compressed_lesson"] = {{"gaps", gaps}, {"recipes", recipes}};
  out["failure_trace_count"] = failures;
  out["ok"] = false;
  out["proposal"] = sl::proposal_to_json(proposal);
  out["status"] = proposal.status == "awaiting_promotion_receipt" ? "system_tune_awaiting_promotion_receipt"
                                                                  : "system_tune_replay_rejected_rolled_back";
  out["use_contract"] =
      "cheap path is verified trace -> compressed lesson -> personal scaffold update; any weight adapter is "
      "idle, "
      "reversible, P3-gated, and never blocks use";
  out["verified_trace_count"] = verified;
  co_return answer(out);
}

// A lesson's status: cleared or retired directly; promoted only by spending a keep receipt that
// measured exactly the entry's current version on this build. The entry is checked first, under the
// learning store's lock, so a promotion that would be refused spends nothing; the receipt's lock is
// taken before it, as every spend-and-promote takes its receipt key first.
awaitable<http::Response> post_learning_status(http::Request& request, const Deps& deps) {
  auto body = strict_body(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  const json& sent = std::get<json>(body);
  const auto member = [&sent](const char* key) {
    return sent.is_object() && sent.contains(key) && sent[key].is_string() ? sent[key].get<std::string>()
                                                                           : std::string();
  };
  const std::string id = member("id");
  const std::string status = member("status");
  const RequestContext* ctx = &request.context;
  db::Database& db = *deps.database;

  if (status != "promoted") {
    bool found = false;
    const Status saved =
        operator_::change_learning_store(db, *deps.locks, [&](operator_::LearningStore& store) {
          if (id.empty() || (!status.empty() && status != "retired")) return;
          for (operator_::SessionLearning& entry : store.learnings) {
            if (entry.id != id) continue;
            entry.status = status;
            entry.promoted_by_receipt.reset();
            found = true;
            break;
          }
        });
    if (!saved) co_return answer(json{{"ok", false}, {"id", id}, {"error", saved.error().message}});
    if (!found)
      co_return answer(json{{"ok", false},
                            {"id", id},
                            {"error",
                             "unknown entry id, or a status this route cannot write (empty and retired here; "
                             "promoted needs a receipt)"}});
    log::out("[learning] entry " + id + " status -> '" + status + "'");
    co_return answer(json{{"ok", true}, {"id", id}, {"status", status}});
  }

  const std::string receipt_id(text::trim(member("receipt_id")));
  const auto receipts_held = deps.locks->lock(account_key(request, sl::kReceiptStoreKey));
  std::string version;
  std::optional<std::string> refusal;
  std::optional<sl::PromotionReceipt> spent;
  std::optional<std::string> receipt_error;
  const Status saved =
      operator_::change_learning_store(db, *deps.locks, [&](operator_::LearningStore& store) {
        auto entry = std::ranges::find_if(store.learnings,
                                          [&](const operator_::SessionLearning& e) { return e.id == id; });
        if (entry == store.learnings.end()) {
          refusal = "no learning entry with that id";
          return;
        }
        if (id.empty()) {
          refusal = "no entry id";
          return;
        }
        if (entry->entry_version_id.empty())
          entry->entry_version_id = operator_::lesson_fingerprint(entry->learned_pattern);
        version = entry->entry_version_id;
        if (!db::learned_pattern_is_portable(entry->learned_pattern)) {
          refusal =
              "this entry's text is run debris or carries a workspace literal, so it is not injectable and "
              "cannot be "
              "promoted";
          return;
        }
        sl::ReceiptStore receipts = load_promotion_receipts(deps, ctx);
        auto outcome = sl::spend_promotion_receipt(receipts.receipts, receipt_id, "lesson", id, version,
                                                   sl::current_runtime_fingerprint(), now_unix(deps));
        if (auto* word = std::get_if<sl::ReceiptRefusal>(&outcome)) {
          refusal = std::string(sl::receipt_refusal_name(*word));
          log::out("[learning] entry " + id + " was NOT promoted: " + *refusal);
          return;
        }
        if (Status kept = save_promotion_receipts(deps, ctx, receipts); !kept) {
          receipt_error = "the receipt was not spent, so nothing was promoted: " + kept.error().message;
          return;
        }
        spent = std::get<sl::PromotionReceipt>(std::move(outcome));
        entry->status = "promoted";
        entry->promoted_by_receipt = receipt_id;
      });
  if (receipt_error) co_return answer(json{{"ok", false}, {"id", id}, {"error", *receipt_error}});
  if (refusal || !saved) {
    json out = {{"ok", false}, {"id", id}, {"error", refusal ? *refusal : saved.error().message}};
    if (!version.empty()) out["version"] = version;
    co_return answer(out);
  }
  log::out("[learning] entry " + id + " promoted on receipt " + receipt_id + " (version " + version + ", " +
           std::to_string(spent->same_family.candidate_passes) + " against " +
           std::to_string(spent->same_family.control_passes) + " on its own family)");
  ordered_json out;
  out["ok"] = true;
  out["id"] = id;
  out["status"] = "promoted";
  out["version"] = version;
  out["receipt"] = sl::receipt_to_json(*spent);
  co_return answer(out);
}

}  // namespace

server::RouteTable scaffold_routes(const std::shared_ptr<const LearningDeps>& shared) {
  auto row = [&](const char* method, const char* path, server::RouteAccess access,
                 common::DepsHandler<Deps> handler) {
    return server::RouteRow{.method = method,
                            .path = path,
                            .handler = common::with_deps(shared, handler),
                            .runs = server::RouteRuns::blocking,
                            .access = access};
  };
  using server::RouteAccess;
  return {
      row("POST", "/api/learning/evaluation", RouteAccess::token, post_evaluation),
      // The lessons are the owner's: they steer the owner's runs.
      row("POST", "/api/learning/status", RouteAccess::owner, post_learning_status),
      row("GET", "/api/sivolith/scaffold", RouteAccess::token, get_scaffold),
      row("GET", "/api/sivolith/scaffold/safety", RouteAccess::token, get_safety),
      row("POST", "/api/sivolith/scaffold/propose", RouteAccess::token, post_propose),
      row("POST", "/api/sivolith/scaffold/reward", RouteAccess::token, post_reward),
      row("POST", "/api/sivolith/scaffold/system-tune", RouteAccess::token, post_system_tune),
      // What steers every account's runs, and the token that opens it, are the owner's.
      row("POST", "/api/sivolith/scaffold/owner-approval", RouteAccess::owner, post_owner_approval),
      row("POST", "/api/sivolith/scaffold/global-promote", RouteAccess::owner, post_global_promote),
  };
}

}  // namespace sivo::api::learning
