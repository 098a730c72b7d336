// The socket chat turn's picture: the image turn rendered by the node's image job, the offer of
// image models to fetch when none is installed, and the person's pick from that offer.
#include <nlohmann/json.hpp>

#include "chat/local/local_answer.h"
#include "chat/turn/chat_lane_completion.h"
#include "chat/turn/image_description.h"
#include "chat/turn/image_model_offer.h"
#include "chat/turn/image_review.h"
#include "chat/turn/image_turn.h"
#include "chat/turn/off_io.h"
#include "chat/turn/session_media_stage.h"
#include "chat/turn/turn_accounting.h"
#include "chat/turn/turn_prompt.h"
#include "chat/turn/turn_routing.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/gpu_inventory.h"
#include "lanes/gpu_selection.h"
#include "media/image/image_catalog.h"
#include "media/image/image_job.h"
#include "media/image/image_plan.h"
#include "media/image/image_status.h"
#include "media/image/media_models.h"
#include "media/image/media_state.h"
#include "media/image/native_txt2img.h"
#include "media/image/prompt_tests.h"
#include "server/app_state.h"

namespace sivo::chat::socket_turn {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Why no picture came: the media runtime's facts worded on the chat lane (else as a table).
asio::awaitable<std::string> missing_runtime_reply(const SessionTurnView& m, ChatTurnStart& start,
                                                   std::string fact) {
  server::AppState& app = *m.session.app;
  std::function<ChatFacts()> gather = [&app] { return media::describe_missing_media_runtime(app); };
  const ChatFacts rows = co_await off_io(m.session.app, std::move(gather));
  const SayFromFacts writer = chat_lane_fact_writer(m.svc.lane, m.svc.active_model);
  asio::awaitable<std::string> say = say_facts_or_table(writer, rows, start.message_text, std::move(fact));
  co_return co_await std::move(say);
}

// No image model here: the fetchable ones that would run on this device, worded from the facts,
// with a card to pick one (or none when nothing fits), as the turn's one "done".
asio::awaitable<void> offer_image_models(const SessionTurnView& m, ChatTurnStart& start,
                                         const std::string& picture) {
  std::function<ImageDeviceFacts()> measure = [] {
    ImageDeviceFacts device;
    device.ram_gb = ram_gb_of_bytes(lanes::read_mem_total_mb() << 20);
    for (const lanes::GpuInfo& gpu : lanes::detect_gpus())
      if (gpu.vram_mb > device.vram_total_mb) {
        device.vram_total_mb = gpu.vram_mb;
        device.gpu_name = gpu.name;
      }
    return device;
  };
  const ImageDeviceFacts device = co_await off_io(m.session.app, std::move(measure));
  const json catalog =
      media::builtin_image_model_catalog(media::image_pack_owner(media::media_env(*m.session.app)));
  const std::vector<FittingImageModel> fits = fitting_image_models(catalog, device);
  const ChatFacts rows = image_offer_fact_rows(device, fits, picture, catalog);
  // Named: the reply coroutine keeps a reference to the writer until it is done.
  const SayFromFacts writer = chat_lane_fact_writer(m.svc.lane, m.svc.active_model);
  asio::awaitable<std::string> say =
      say_facts_or_table(writer, rows, start.message_text, image_offer_fact_sentence(!fits.empty()));
  const std::string text = co_await std::move(say);
  ordered done;
  done["type"] = "done";
  done["content"] = image_offer_reply(text, fits, picture);
  done["image_model_offer"] = image_model_offer_object(device, fits, picture);
  co_await send_media_done(m, start, done);
}

}  // namespace

// A media turn's one "done", then the exchange kept for the next turn and stored as the reply.
asio::awaitable<void> send_media_done(const SessionTurnView& m, ChatTurnStart& start, const ordered& done) {
  const std::string reply = done.value("content", std::string());
  co_await m.send(done);
  m.session.running_messages.push_back(role_message("user", start.message_text));
  m.session.running_messages.push_back(role_message("assistant", reply));
  TurnSaveInputs inputs;
  inputs.final_answer = reply;
  co_await save_session_turn(m.session, start, std::move(inputs));
}

// An image turn: the subject read from the message (or the routing's media prompt), the status
// lines, the render through the node's image request (the attached picture as its reference),
// and one "done" with the picture or why none was made, stored as the conversation's reply.
// `held_back` is a picture request carried in the pick of an offered model, drawn once that
// model is installed.
asio::awaitable<void> answer_image_turn(const SessionTurnView& m, std::optional<std::string> held_back) {
  ChatTurnStart& start = m.start;
  server::AppState& app = *m.session.app;
  const std::string source = held_back ? *held_back : std::string(text::trim(m.user_text));
  const std::string extracted = media::pick_media_prompt_text(held_back ? nullptr : &m.route.intent, source);
  // The subject's wording rules shape the prompt; a blank composition keeps the extracted words.
  const std::string composed = compose_image_prompt(image_request_subject(extracted));
  const std::string prompt = text::trim(composed).empty() ? extracted : composed;
  const std::vector<std::string> pictures = image_references(m.frame.attachments);
  const std::optional<std::string> reference =
      pictures.empty() ? std::nullopt : std::optional<std::string>(pictures.front());
  co_await m.send(response_status_event(m.route));

  // Quoted words are lettering: the text-accurate model draws them when it is installed.
  const bool lettering = contains_quoted_text(source) || contains_quoted_text(prompt);
  struct Readiness {
    bool model = false, runtime_up = false;
    std::optional<std::filesystem::path> lettering_model;
    bool lettering_loaded = false;
  };
  std::function<Readiness()> look = [&app, lettering] {
    Readiness r;
    const media::ModelDirs dirs = media::media_model_dirs(app);
    r.model = media::find_best_media_model(dirs, std::nullopt, {}).has_value();
    media::MediaRuntime& runtime = media::media_state(app).runtime;
    r.runtime_up = r.model && runtime.is_up();
    if (lettering)
      for (std::string_view name : kLetteringImageModels)
        if ((r.lettering_model = media::find_media_model_by_name(dirs, name))) break;
    // Whether the lettering model is loaded is the runtime's own word: the model its options
    // name. An unreadable answer counts as another model, so the switch is announced.
    if (r.lettering_model && r.runtime_up && app.http_client) {
      media::MediaClient client(*app.http_client, runtime.port());
      const auto options = client.get("/sdapi/v1/options", std::chrono::seconds(5));
      if (options && options->head.status >= 200 && options->head.status <= 299)
        if (const auto parsed = parse_json(options->body))
          r.lettering_loaded = media::loaded_model_name(*parsed).find("z_image") != std::string::npos;
    }
    return r;
  };
  const Readiness ready = co_await off_io(m.session.app, std::move(look));
  if (!ready.model && !held_back) {
    co_await offer_image_models(m, start, source);
    co_return;
  }
  std::string reply;
  std::string url;
  if (!ready.model) {
    reply = media::describe_native_media_runtime(app, "image");
  } else {
    if (!ready.runtime_up) {
      ordered starting;
      starting["type"] = "token";
      starting["content"] = "Starting the local image runtime...\n";
      co_await m.send(starting);
    }
    if (ready.lettering_model && !ready.lettering_loaded) {
      ordered switching;
      switching["type"] = "token";
      switching["content"] =
          "Switching to the text-accurate image model so the lettering comes out right...\n";
      co_await m.send(switching);
    }
    ordered generating;
    generating["type"] = "token";
    generating["content"] = "Generating image...\n";
    co_await m.send(generating);
    std::string final_prompt = prompt;
    auto rewriting = rewrite_image_prompt_on_lane(m.svc.lane, prompt);
    if (std::optional<std::string> richer = co_await std::move(rewriting)) {
      final_prompt = *richer;
      ordered expanded;
      expanded["type"] = "token";
      expanded["content"] = "Prompt expanded for detail: " + final_prompt + "\n\n";
      co_await m.send(expanded);
    }
    json options = json::object();
    if (reference) options["image_path"] = *reference;
    const int64_t account = m.session.ctx.account_id;
    std::function<media::ImagePlan()> planning = [&app, &options, &prompt, account] {
      return media::resolve_comfyui_image_settings(media::image_plan_sources(app, account), options, prompt,
                                                   "sivo_chat_img");
    };
    media::ImagePlan plan = co_await off_io(m.session.app, std::move(planning));
    media::ImageRequest image;
    image.body = json{{"prompt", final_prompt}};
    if (reference) image.body["reference_images"] = json::array({*reference});
    if (ready.lettering_model) image.body["native_model"] = ready.lettering_model->filename().string();
    image.account_id = account;
    image.origin = "chat_session";
    image.plan = std::move(plan);
    const json result = co_await media::run_image_request(app, std::move(image));
    const std::string swap_action = result.contains("vram_swap") && result["vram_swap"].is_object()
                                        ? result["vram_swap"].value("action", std::string())
                                        : std::string();
    if (auto e = result.find("error"); e != result.end() && e->is_string()) {
      const std::string error = e->get<std::string>();
      if (swap_action == "media_load_failed" || swap_action == "swap_failed_media_load")
        log::err("[Sivo] chat image auto-start of media runtime failed: " + error);
      if (swap_action == "media_load_failed" || swap_action == "swap_failed_media_load" ||
          swap_action == "media_health_timeout") {
        reply = co_await missing_runtime_reply(
            m, start,
            "the local image runtime did not come up, so the picture cannot be made here right now, and "
            "this is what is missing");
      } else {
        log::err("native sd-server image generation failed: " + error);
        reply = image_turn_failure(error);
      }
    } else if (url = result.value("url", std::string()); url.empty()) {
      reply = co_await missing_runtime_reply(
          m, start,
          "nothing came back from the local image runtime, so there is no picture, and this is what is "
          "missing");
    } else {
      reply = image_turn_reply(url, source, reference.has_value());
      // The picture looked at against the words that asked for it, by the vision lane.
      std::string file = result.value("path", std::string());
      if (file.empty()) file = result.value("file", std::string());
      if (!file.empty()) {
        auto reviewing = review_generated_image_text(m.svc.images, file, source);
        if (std::optional<std::string> line = co_await std::move(reviewing)) reply += "\n\n" + *line;
      }
    }
  }
  ordered done;
  done["type"] = "done";
  done["content"] = reply;
  if (!url.empty()) {
    done["image_url"] = url;
    done["engine"] = "native_sd_server";
  }
  co_await send_media_done(m, start, done);
}

// The person's answer to an offer: the decline, or the picked model installed with its progress
// told line by line, then the picture carried in the pick drawn in this same turn. False when
// the message is not such an answer.
asio::awaitable<bool> answer_image_offer_pick(const SessionTurnView& m) {
  if (!m.session.app) co_return false;
  const auto models = media::list_downloadable_image_models(
      media::builtin_image_model_catalog(media::image_pack_owner(media::media_env(*m.session.app))));
  ImageOfferAnswer pick = read_image_offer_answer(m.user_text, models);
  if (pick.kind == ImageOfferAnswer::Kind::not_an_answer) co_return false;
  ChatTurnStart& start = m.start;
  ordered done;
  done["type"] = "done";
  if (pick.kind == ImageOfferAnswer::Kind::declined) {
    done["content"] = std::string(kImageOfferDeclined);
    co_await send_media_done(m, start, done);
    co_return true;
  }
  // Downloads fill the device's disk: a pick is the owner's alone.
  if (m.session.ctx.account_id != kOwnerAccountId || !m.session.install_image_model) {
    done["content"] = "Only this device's owner can install models.";
    co_await send_media_done(m, start, done);
    co_return true;
  }
  auto last = std::make_shared<std::string>();
  // The turn's own sender, which lives as long as the turn.
  ChatSocketSession::ImageInstallTell tell = [&send = m.send,
                                              last](std::string line) -> asio::awaitable<void> {
    *last = line;
    ordered progress;
    progress["type"] = "token";
    progress["content"] = line + "\n";
    co_await send(progress);
  };
  auto installing = m.session.install_image_model(*pick.model, tell);
  co_await std::move(installing);
  server::AppState& app = *m.session.app;
  std::function<bool()> installed = [&app] {
    return media::find_best_media_model(media::media_model_dirs(app), std::nullopt, {}).has_value();
  };
  const bool ready = co_await off_io(m.session.app, std::move(installed));
  if (ready && pick.follow_up) {
    co_await answer_image_turn(m, *pick.follow_up);
    co_return true;
  }
  if (ready)
    done["content"] = *last + " Ask me for a picture and I will draw it now.";
  else
    done["content"] = text::trim(*last).empty() ? std::string(kImageInstallSilent) : *last;
  co_await send_media_done(m, start, done);
  co_return true;
}

}  // namespace sivo::chat::socket_turn
