#include "operator/tools/messaging_tools.h"

#include <initializer_list>
#include <mutex>

#include "core/json.h"
#include "core/text.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "integrations/mail_send.h"
#include "integrations/messaging.h"
#include "operator/text/tool_call_paths.h"

namespace sivo::operator_ {
namespace {

// The key vault's opening of a stored credential as the settings reader takes it.
integrations::SecretOpener opener(const MessagingToolServices& s) {
  return [&node = s.node](std::string_view sealed) { return node.open_secret(sealed); };
}

using nlohmann::json;

// The trimmed text of the first key holding a non-blank text.
std::optional<std::string> first_given(const json& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    const std::string_view t = text::trim(it->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::optional<int64_t> first_port(const json& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
  }
  return std::nullopt;
}

bool blank(const json& stored, const char* key) {
  const auto it = stored.find(key);
  return it == stored.end() || !it->is_string() || text::trim(it->get_ref<const std::string&>()).empty();
}

// Writes `changes` over the account's integration settings (credentials sealed first).
Status save_settings(const MessagingToolServices& s, int64_t account, json changes) {
  if (s.db == nullptr) return fail("no database");
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (!integrations::is_integration_secret_key(it.key()) || !it->is_string() ||
        it->get<std::string>().empty())
      continue;
    auto sealed = s.node.seal_secret(it->get<std::string>());
    if (!sealed) return fail("credentials could not be sealed: " + sealed.error().message);
    *it = *sealed;
  }
  json stored = db::read_setting_document(*s.db, account, "integrations_settings");
  if (!stored.is_object()) stored = json::object();
  for (auto it = changes.begin(); it != changes.end(); ++it) stored[it.key()] = it.value();
  RequestContext ctx;
  ctx.account_id = account;
  return db::upsert_setting(*s.db, &ctx, account, "integrations_settings", dump_json(stored));
}

// Held from the read of the stored settings to their write, so a configure call and a save of the
// settings page never lose each other's keys.
std::unique_lock<std::mutex> hold_settings_writes(const MessagingToolServices& s) {
  std::mutex* writes = s.node.integration_settings_writes();
  return writes != nullptr ? std::unique_lock(*writes) : std::unique_lock<std::mutex>();
}

json stored_settings(const MessagingToolServices& s, int64_t account) {
  json stored = s.db ? db::read_setting_document(*s.db, account, "integrations_settings") : json();
  return stored.is_object() ? stored : json::object();
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string configure_email(const MessagingToolServices& s, int64_t account, const json& args) {
  std::unique_lock<std::mutex> writing = hold_settings_writes(s);
  const json stored = stored_settings(s, account);
  json changes = json::object();
  auto put = [&changes](std::initializer_list<const char*> keys, const json& value) {
    for (const char* key : keys) changes[key] = value;
  };
  // A value the call derives rather than names fills a setting only while it is blank.
  auto put_derived = [&](std::initializer_list<const char*> keys, const std::string& value) {
    for (const char* key : keys) {
      if (blank(stored, key)) changes[key] = value;
    }
  };
  if (auto host = first_given(args, {"smtp_host", "email_smtp_host"}))
    put({"smtp_host", "email_smtp_host"}, *host);
  if (auto port = first_port(args, {"smtp_port", "email_smtp_port"}))
    put({"smtp_port", "email_smtp_port"}, *port);
  auto user = first_given(args, {"smtp_user", "email_smtp_user", "email_username"});
  const auto address = first_given(args, {"email_address"});
  if (user) {
    put({"smtp_user", "email_smtp_user"}, *user);
  } else if (address) {
    user = address;
    put_derived({"smtp_user", "email_smtp_user"}, *address);
  }
  if (auto from = first_given(args, {"email_from", "from_addr"})) {
    put({"email_from", "email_address"}, *from);
  } else if (user) {
    put_derived({"email_from", "email_address"}, *user);
  }
  if (auto to = first_given(args, {"email_to", "default_to", "email_recipient"})) put({"email_to"}, *to);
  if (auto host = first_given(args, {"imap_host", "email_imap_host"}))
    put({"imap_host", "email_imap_host"}, *host);
  if (auto port = first_port(args, {"imap_port", "email_imap_port"}))
    put({"imap_port", "email_imap_port"}, *port);
  if (auto imap_user = first_given(args, {"imap_user", "email_imap_user"})) {
    put({"imap_user", "email_imap_user"}, *imap_user);
  } else if (user) {
    put_derived({"imap_user", "email_imap_user"}, *user);
  }
  if (auto password = first_given(
          args, {"smtp_password", "imap_password", "email_password", "password", "app_password"})) {
    put({"smtp_password", "imap_password", "email_password"}, *password);
  }
  changes["email_enabled"] = true;
  if (auto saved = save_settings(s, account, std::move(changes)); !saved) {
    return "Error saving email settings: " + saved.error().message;
  }
  if (writing.owns_lock()) writing.unlock();
  // The summary reads the account's settings as a send would, credentials opened.
  const json merged = integrations::load_integration_settings(*s.db, account, opener(s));
  const auto c = integrations::read_email_config(merged);
  const std::string sender = !c.from_addr.empty()   ? c.from_addr
                             : !c.smtp_user.empty() ? c.smtp_user
                                                    : c.imap_user;
  return "Email settings saved. SMTP: " + (c.smtp_host.empty() ? std::string("(not set)") : c.smtp_host) +
         ":" + std::to_string(c.smtp_port) +
         ", IMAP: " + (c.imap_host.empty() ? std::string("(not set)") : c.imap_host) + ":" +
         std::to_string(c.imap_port) + ", sender: " + sender + ", default recipient set: " +
         yes_no(!text::trim(c.default_to).empty() || !blank(merged, "email_to")) + ".";
}

std::string configure_whatsapp(const MessagingToolServices& s, int64_t account, const json& args) {
  std::unique_lock<std::mutex> writing = hold_settings_writes(s);
  const json stored = stored_settings(s, account);
  json changes = json::object();
  auto provider = first_given(args, {"provider", "method", "whatsapp_provider"});
  auto url = first_given(args, {"api_url", "whatsapp_api_url", "whapi_api_url"});
  const auto token = first_given(args, {"api_token", "token", "whatsapp_api_token", "whapi_api_token"});
  const auto phone_id = first_given(args, {"phone_number_id", "whatsapp_phone_number_id"});
  const auto verify = first_given(args, {"verify_token", "whatsapp_verify_token"});
  const auto allowed = first_given(args, {"allowed_phones", "whatsapp_allowed_phones"});
  if (!provider && blank(stored, "whatsapp_provider")) provider = phone_id ? "meta_cloud" : "whapi";
  const std::string effective_provider =
      provider ? *provider : first_given(stored, {"whatsapp_provider"}).value_or("");
  const bool whapi = effective_provider.find("whapi") != std::string::npos;
  // The hosted gateway's base address is the node's setting; there is no built-in one.
  if (!url && whapi && blank(stored, "whatsapp_api_url")) url = env::non_blank(s.env, "SIVO_WHAPI_API_URL");
  if (provider) changes["whatsapp_provider"] = changes["whatsapp_method"] = *provider;
  if (url) changes["whatsapp_api_url"] = *url;
  if (token) changes["whatsapp_api_token"] = *token;
  if (phone_id) changes["whatsapp_phone_number_id"] = *phone_id;
  if (verify) changes["whatsapp_verify_token"] = *verify;
  if (allowed) changes["whatsapp_allowed_phones"] = *allowed;
  for (const char* key : {"auto_reply", "whatsapp_auto_reply"}) {
    if (const auto it = args.find(key); it != args.end() && it->is_boolean()) {
      changes["whatsapp_auto_reply"] = it->get<bool>();
      break;
    }
  }
  if (whapi) {
    if (url) changes["whapi_api_url"] = *url;
    if (token) changes["whapi_api_token"] = *token;
    if (allowed) changes["whapi_allowed_phones"] = *allowed;
  }
  if (auto saved = save_settings(s, account, std::move(changes)); !saved) {
    return "Error saving WhatsApp settings: " + saved.error().message;
  }
  if (writing.owns_lock()) writing.unlock();
  const auto c =
      integrations::read_whatsapp_config(integrations::load_integration_settings(*s.db, account, opener(s)));
  return "WhatsApp settings saved. Provider: " + c.provider +
         ", URL: " + (c.api_url.empty() ? std::string("(not set)") : c.api_url) +
         ", phone number ID set: " + yes_no(!c.phone_number_id.empty()) +
         ", verify token set: " + yes_no(!c.verify_token.empty()) +
         ", allowed phones set: " + yes_no(!c.allowed_phones.empty()) +
         ", auto-reply: " + yes_no(c.auto_reply) + ".";
}

std::string send_email(const MessagingToolServices& s, int64_t account, const json& args) {
  const std::string to = call_text_arg(args, "to");
  if (s.db == nullptr) return "Error: email is not configured";
  const auto config =
      integrations::read_email_config(integrations::load_integration_settings(*s.db, account, opener(s)));
  if (!config.complete) return "Error: email is not configured";
  const Status sent = integrations::run_send_email_tool(config, to, call_text_arg(args, "subject"),
                                                        call_text_arg(args, "body"), s.clock,
                                                        integrations::smtp_send_options(s.env));
  if (!sent) return "Error sending email: " + sent.error().message;
  return "Email sent to " + to;
}

std::string telegram_send(const MessagingToolServices& s, int64_t account, const json& args) {
  if (s.db == nullptr || s.http == nullptr) return "Error: Telegram is not configured";
  const auto config =
      integrations::read_telegram_config(integrations::load_integration_settings(*s.db, account, opener(s)));
  if (!config.enabled) return "Error: Telegram is not configured";
  const std::string base =
      env::non_blank(s.env, "SIVO_TELEGRAM_API_BASE").value_or(std::string(integrations::kTelegramApiBase));
  const Status sent = integrations::send_telegram_message(*s.http, base, config, call_text_arg(args, "text"));
  if (!sent) return "Error sending Telegram message: " + sent.error().message;
  return "Telegram message sent";
}

std::string whatsapp_send(const MessagingToolServices& s, int64_t account, const json& args) {
  if (s.db == nullptr || s.http == nullptr || s.outbound == nullptr)
    return "Error: WhatsApp is not configured";
  const auto config =
      integrations::read_whatsapp_config(integrations::load_integration_settings(*s.db, account, opener(s)));
  if (!config.enabled) return "Error: WhatsApp is not configured";
  const std::string to = call_text_arg(args, "to");
  const Status sent =
      integrations::send_whatsapp_message(*s.http, *s.outbound, config, to, call_text_arg(args, "message"));
  if (!sent) return "Error sending WhatsApp message: " + sent.error().message;
  return "WhatsApp message sent to " + to;
}

}  // namespace

bool is_messaging_tool(std::string_view name) {
  return name == "configure_email" || name == "configure_whatsapp" || name == "send_email" ||
         name == "telegram_send" || name == "whatsapp_send";
}

std::string run_messaging_tool(const MessagingToolServices& s, int64_t account, std::string_view tool,
                               const json& args) {
  const json& a = args.is_object() ? args : json::object();
  if (tool == "configure_email") return configure_email(s, account, a);
  if (tool == "configure_whatsapp") return configure_whatsapp(s, account, a);
  if (tool == "send_email") return send_email(s, account, a);
  if (tool == "telegram_send") return telegram_send(s, account, a);
  return whatsapp_send(s, account, a);
}

}  // namespace sivo::operator_
