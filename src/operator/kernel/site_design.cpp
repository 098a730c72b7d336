#include "operator/kernel/site_design.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <expected>
#include <fstream>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "http/percent_decode.h"
#include "operator/text/kernel_words.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

using Words = std::vector<std::string_view>;

struct Subject {
  std::string_view name;
  Words keywords;
};

const std::array<Subject, 9> kSubjects = {{
    {"food and drink",
     {"coffee",     "roastery", "roaster",     "roasting",  "cafe",       "espresso", "bakery",  "baker",
      "restaurant", "bistro",   "pizzeria",    "pizza",     "brewery",    "brewing",  "taproom", "pub",
      "deli",       "catering", "caterer",     "menu",      "patisserie", "tea room", "tearoom", "wine bar",
      "food truck", "butcher",  "chocolatier", "ice cream", "juice bar",  "kitchen",  "diner"}},
    {"photography or art",
     {"photographer", "photography", "photograph", "photo studio", "portfolio", "gallery", "painter",
      "painting", "illustrator", "illustration", "artist", "sculptor", "ceramics", "ceramicist", "printmaker",
      "videographer", "film maker", "filmmaker", "portraits"}},
    {"trades and home services",
     {"plumber",      "plumbing",  "electrician", "electrical", "builder",          "roofer",
      "roofing",      "joiner",    "joinery",     "carpenter",  "carpentry",        "decorator",
      "decorating",   "plasterer", "plastering",  "tiler",      "tiling",           "landscaper",
      "gardener",     "gardening", "locksmith",   "glazier",    "heating engineer", "boiler",
      "drainage",     "handyman",  "scaffolder",  "removals",   "window cleaner",   "cleaning company",
      "pest control", "driveway",  "paving",      "gas safe",   "damp proofing"}},
    {"software or app",
     {"app", "saas", "software", "dashboard", "tracker", "habit", "api", "developer tool", "platform",
      "extension", "plugin", "web app", "mobile app", "startup", "beta signup", "open source", "cli tool"}},
    {"school or community",
     {"school",           "primary",      "secondary",  "academy", "college", "university",
      "nursery",          "preschool",    "pta",        "church",  "charity", "community centre",
      "community center", "village hall", "scouts",     "guides",  "library", "museum",
      "society",          "volunteer",    "youth club", "parish"}},
    {"health", {"dentist",    "dental",        "doctor",           "gp surgery",   "clinic",
                "physio",     "physiotherapy", "chiropractor",     "osteopath",    "therapist",
                "therapy",    "counselling",   "counsellor",       "optician",     "pharmacy",
                "veterinary", "vets",          "wellbeing",        "yoga",         "pilates",
                "massage",    "gym",           "personal trainer", "nutritionist", "podiatrist"}},
    {"retail",
     {"shop", "store", "boutique", "florist", "bookshop", "jeweller", "jewellery", "jewelry", "furniture",
      "homeware", "gift shop", "farm shop", "garden centre", "bike shop", "record shop", "ecommerce",
      "e-commerce", "online store", "stockist"}},
    {"professional services", {"solicitor",         "law firm",         "lawyer",        "accountant",
                               "accountancy",       "consultancy",      "consultant",    "architect",
                               "surveyor",          "estate agent",     "letting agent", "financial adviser",
                               "financial advisor", "insurance broker", "recruitment",   "agency",
                               "translator",        "bookkeeping",      "bookkeeper",    "mortgage broker"}},
    {"events",
     {"wedding", "venue", "festival", "conference", "event", "party", "band", "theatre", "cinema",
      "nightclub", "gig", "exhibition", "tour dates", "ticketed"}},
}};

const Words kGameWords = {"game",   "games", "playable",   "arcade", "snake",
                          "tetris", "pong",  "platformer", "shooter"};
const Words kSitePhrases = {"website",  "web site", "landing page",  "home page",
                            "homepage", "brochure", "one page site", "marketing page"};

struct Palette {
  std::string_view name, bg, surface, ink, ink_soft, accent, accent_ink, line, pairing;
};

const std::array<std::array<Palette, 2>, 10> kPalettes = {{
    {{{"ember-and-oak", "#f5efe3", "#fbf7ee", "#241c13", "#57493a", "#a4471b", "#fff8f0", "#ded3c0",
       "Georgia over Segoe UI"},
      {"olive-and-linen", "#f4f1e8", "#fdfbf5", "#1d2117", "#4b543f", "#3f5a2a", "#f7fbf2", "#d9d6c6",
       "Palatino over Helvetica"}}},
    {{{"bone-and-ink", "#f3efe7", "#ffffff", "#1c1b18", "#55504a", "#6f5b3e", "#fdfaf4", "#ddd7cb",
       "Baskerville over Tahoma"},
      {"gallery-noir", "#121211", "#1e1d1b", "#f0ede6", "#b4ada1", "#d8b878", "#17150f", "#33312d",
       "Optima over Helvetica"}}},
    {{{"workshop-blue", "#f4f6f8", "#ffffff", "#12181d", "#47535d", "#10496b", "#ffffff", "#d5dce3",
       "Franklin over Segoe UI"},
      {"yard-green", "#f6f6f1", "#ffffff", "#1a1c16", "#4c5044", "#1f5c3d", "#f4fbf7", "#dcdcd1",
       "Trebuchet over Georgia"}}},
    {{{"signal-slate", "#f7f8fa", "#ffffff", "#14171c", "#4c545f", "#2f4fb8", "#ffffff", "#dde1e7",
       "Consolas over Segoe UI"},
      {"terminal-mint", "#0f1412", "#18211e", "#e6efe9", "#a3b3ab", "#57d3a0", "#0d1512", "#2a3733",
       "Gill Sans over Georgia"}}},
    {{{"school-forest", "#f5f7f3", "#ffffff", "#16201a", "#47554c", "#1f6b45", "#ffffff", "#d8dfd8",
       "Gill Sans over Georgia"},
      {"civic-brick", "#faf6f2", "#ffffff", "#201814", "#55463e", "#8c3a1f", "#fff6f1", "#e4dad1",
       "Cambria over Calibri"}}},
    {{{"clinic-teal", "#f2f7f7", "#ffffff", "#121c1e", "#425257", "#0f6470", "#ffffff", "#d3e0e1",
       "Verdana over Georgia"},
      {"calm-sage", "#f4f6f2", "#fbfcf9", "#1a2019", "#49544a", "#3d6b45", "#f6fbf6", "#dae0d8",
       "Palatino over Helvetica"}}},
    {{{"market-plum", "#faf7fa", "#ffffff", "#1e1620", "#574a5c", "#7a2d6b", "#fff7fd", "#e3d9e4",
       "Optima over Helvetica"},
      {"shelf-amber", "#fbf7ef", "#ffffff", "#201a10", "#554b3a", "#8a5a10", "#fffaf0", "#e6dcc8",
       "Trebuchet over Georgia"}}},
    {{{"chambers-navy", "#f5f6f8", "#ffffff", "#14181f", "#4a525e", "#1d3f6e", "#ffffff", "#dbdfe5",
       "Cambria over Calibri"},
      {"ledger-green", "#f6f7f4", "#ffffff", "#171b16", "#4c534a", "#2b5c46", "#f5fbf8", "#dde0d9",
       "Georgia over Segoe UI"}}},
    {{{"midnight-gold", "#131018", "#1e1a26", "#f2edf7", "#b6adc2", "#d9b45c", "#1a1509", "#332c40",
       "Baskerville over Tahoma"},
      {"confetti-rose", "#fdf5f4", "#ffffff", "#21181a", "#5a4a4d", "#a32e4e", "#fff6f8", "#ecd9d9",
       "Franklin over Segoe UI"}}},
    {{{"plain-paper", "#f7f6f3", "#ffffff", "#1a1a18", "#4e4d49", "#3a5a52", "#f6fbf9", "#e0ded8",
       "Georgia over Segoe UI"},
      {"slate-and-sun", "#f6f7f9", "#ffffff", "#17191d", "#4b5058", "#8f4a00", "#fffaf4", "#dee1e6",
       "Verdana over Georgia"}}},
}};

struct FontStacks {
  std::string_view pairing, heading, body;
};

constexpr std::array<FontStacks, 10> kFonts = {{
    {"Georgia over Segoe UI", R"(Georgia, "Times New Roman", serif)",
     R"("Segoe UI", system-ui, -apple-system, Helvetica, Arial, sans-serif)"},
    {"Palatino over Helvetica", R"("Palatino Linotype", Palatino, "Book Antiqua", Georgia, serif)",
     R"("Helvetica Neue", Helvetica, Arial, sans-serif)"},
    {"Baskerville over Tahoma", R"(Baskerville, "Baskerville Old Face", Georgia, serif)",
     R"(Tahoma, Verdana, "Segoe UI", sans-serif)"},
    {"Optima over Helvetica", R"(Optima, Candara, "Gill Sans MT", "Segoe UI", sans-serif)",
     R"("Helvetica Neue", Helvetica, Arial, sans-serif)"},
    {"Franklin over Segoe UI", R"("Franklin Gothic Medium", "Arial Narrow", Arial, sans-serif)",
     R"("Segoe UI", system-ui, -apple-system, Helvetica, Arial, sans-serif)"},
    {"Trebuchet over Georgia", R"("Trebuchet MS", "Segoe UI", Tahoma, sans-serif)",
     R"(Georgia, "Times New Roman", serif)"},
    {"Consolas over Segoe UI", R"(Consolas, "SF Mono", Menlo, "Courier New", monospace)",
     R"("Segoe UI", system-ui, -apple-system, Helvetica, Arial, sans-serif)"},
    {"Gill Sans over Georgia", R"("Gill Sans MT", "Gill Sans", Optima, "Segoe UI", sans-serif)",
     R"(Georgia, "Times New Roman", serif)"},
    {"Cambria over Calibri", R"(Cambria, Georgia, "Times New Roman", serif)",
     R"(Calibri, "Segoe UI", system-ui, Helvetica, Arial, sans-serif)"},
    {"Verdana over Georgia", R"(Verdana, Geneva, Tahoma, sans-serif)",
     R"(Georgia, "Times New Roman", serif)"},
}};

struct SectionOrder {
  std::string_view label;
  Words sections;  // "name - description"
};

const SectionOrder kFoodOrder{
    "a restaurant or cafe",
    {"hero - the name, one honest line about the place, and where it is",
     "what we serve - real items at real prices, never lorem and never 'item one'",
     "story - who makes it and how, in plain sentences", "photographs - the room, the product and the people",
     "visit - address, opening times, travel and parking", "contact - phone, email and how to book"}};
const SectionOrder kPortfolioOrder{
    "a portfolio",
    {"full-bleed opening image - one photograph, the name, and what they shoot or make",
     "selected work - a grid of frames, each captioned with what it is and where",
     "about - who they are, where they work, the kit or the method",
     "services and rates - what can be booked and what it costs", "enquiry - email, phone and a short form"}};
const SectionOrder kTradeOrder{
    "a local trade or practice",
    {"hero - the trade, the town and the phone number, all visible without scrolling",
     "services - the actual jobs done, each with a price, a range or a call-out fee",
     "areas covered - the named districts, towns or postcodes, not 'and surrounding areas'",
     "proof - years in the trade, the registration number, two dated reviews with real first names",
     "hours and emergencies - opening hours, and what happens at two in the morning",
     "contact - phone, email, address and a short form"}};
const SectionOrder kSoftwareOrder{"a software landing page",
                                  {"hero - one sentence for what it does, and one button",
                                   "the problem - the user's own words for what goes wrong today",
                                   "how it works - three steps, each one real screen of the product",
                                   "pricing - real numbers, including the free tier if there is one",
                                   "questions - the five things people actually ask before signing up",
                                   "sign up - one form, one button, no second ask"}};
const SectionOrder kSchoolOrder{
    "a school or community site",
    {"welcome - a short signed word from the head, the chair or the committee",
     "key information - term dates, hours, admissions, uniform, and this year's dates",
     "what we teach or do - the curriculum, clubs or activities, by group or age",
     "news and events - dated entries, most recent first",
     "documents - policies and forms, each link pointing at a file that exists",
     "contact and directions - address, phone, office hours and how to get there"}};
const SectionOrder kGeneralOrder{"a general business site",
                                 {"hero - who it is for and what they get, in one line",
                                  "what we do - the services or the range, each with a plain description",
                                  "how it works - the steps from first contact to finished",
                                  "who we are - real people, a real place, a real number of years",
                                  "prices or quote - a number, a range, or exactly how a quote is given",
                                  "contact - phone, email, address and hours"}};

const SectionOrder& section_order(uint32_t subject) {
  switch (subject) {
    case 0:
      return kFoodOrder;
    case 1:
      return kPortfolioOrder;
    case 2:
    case 5:
      return kTradeOrder;
    case 3:
      return kSoftwareOrder;
    case 4:
      return kSchoolOrder;
    default:
      return kGeneralOrder;
  }
}

std::vector<std::string> image_queries(uint32_t subject) {
  switch (subject) {
    case 0:
      return {"cafe interior tables", "coffee beans roasting", "food on plate"};
    case 1:
      return {"landscape photograph mountains", "photograph forest trees", "photograph coastline sea",
              "photograph city street",         "black white portrait",    "photograph misty valley"};
    case 2:
      return {"plumber fixing pipe", "hand tools bench"};
    case 4:
      return {"school classroom children", "school playground outside", "library books shelves"};
    case 5:
      return {"clinic waiting room", "medical desk stethoscope"};
    case 6:
      return {"shop front street", "shop interior shelves", "product display shelf"};
    case 7:
      return {"office meeting room"};
    case 8:
      return {"wedding venue flowers", "concert stage lights", "event hall tables"};
    default:
      return {};
  }
}

const FontStacks& fonts_of(std::string_view pairing) {
  for (const auto& f : kFonts)
    if (f.pairing == pairing) return f;
  return kFonts[0];
}

// A keyword without a blank matches as a whole word, or with one "s" after it; one with a blank
// matches anywhere in the normalised goal.
bool keyword_matches(std::string_view normal, std::string_view padded, std::string_view keyword) {
  if (contains(keyword, " ")) return contains(normal, keyword);
  const std::string word = " " + std::string(keyword);
  return contains(padded, word + " ") || contains(padded, word + "s ");
}

constexpr std::chrono::milliseconds kSearchLimit{12000};
constexpr std::chrono::milliseconds kDownloadLimit{20000};
constexpr size_t kSmallestPhotograph = 8192;
constexpr size_t kLargestPhotograph = 409600;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

std::string text_field(const json& object, const char* name, std::string fallback) {
  if (object.is_object() && object.contains(name) && object[name].is_string()) return object[name];
  return fallback;
}

// The search's results for a query: the licence-filtered search first, then the unfiltered one.
asio::awaitable<std::optional<json>> search_results(const SiteImageSource& source, const std::string& query,
                                                    uint32_t page) {
  for (std::optional<std::string_view> licences :
       {std::optional<std::string_view>("cc0,pdm,by"), std::optional<std::string_view>()}) {
    auto fetching =
        source.fetch(site_image_search_url(source.search_endpoint, query, page, licences), kSearchLimit);
    const std::optional<SiteFetchReply> reply = co_await std::move(fetching);
    if (!reply || !is_2xx(reply->status)) continue;
    Result<json> doc = parse_json(reply->body);
    if (doc && doc->is_object() && doc->contains("results") && (*doc)["results"].is_array() &&
        !(*doc)["results"].empty())
      co_return std::move((*doc)["results"]);
  }
  co_return std::nullopt;
}

// One query's photograph saved in the images folder, or why there is none.
asio::awaitable<std::expected<SourcedImage, std::string>> source_one(const SiteImageSource& source,
                                                                     const SiteDesignPlan& plan,
                                                                     const std::string& query) {
  auto searching = search_results(source, query, plan.search_page);
  const std::optional<json> results = co_await std::move(searching);
  if (!results) co_return std::unexpected("no search result for \"" + query + "\"");
  std::error_code ec;
  fs::create_directories(plan.images_folder, ec);
  if (ec) co_return std::unexpected("could not create " + plan.images_folder.string() + ": " + ec.message());
  for (size_t i = 0; i < results->size() && i < 5; ++i) {
    const json& result = (*results)[i];
    const std::string url = text_field(result, "url", "");
    if (!url.starts_with("https://")) continue;
    auto downloading = source.fetch(url, kDownloadLimit);
    const std::optional<SiteFetchReply> got = co_await std::move(downloading);
    if (!got || !is_2xx(got->status)) continue;
    const std::optional<std::string> ext = site_image_extension(got->content_type);
    if (!ext || got->body.size() < kSmallestPhotograph || got->body.size() > kLargestPhotograph) continue;
    const std::string name = site_image_stem(query) + "." + *ext;
    {
      std::ofstream out(plan.images_folder / name, std::ios::binary | std::ios::trunc);
      out.write(got->body.data(), static_cast<std::streamsize>(got->body.size()));
      if (!out.good()) continue;
    }
    const std::string creator = text_field(result, "creator", "an unnamed photographer");
    const std::string provider = text_field(result, "provider", "openverse");
    std::string licence = text_field(result, "license", "cc");
    for (char& c : licence) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string label = licence == "CC" ? std::string("CC") : "CC " + licence;
    std::string alt = normalize_words(query);
    if (alt.empty()) alt = "Photograph";
    alt[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(alt[0])));
    SourcedImage image{
        .src = "images/" + name,
        .alt = alt,
        .caption = alt + " - photograph by " + creator + " via " + provider + " (" + label + ")",
        .bytes = got->body.size()};
    log::out(fmt::format("[site_design] image {} ({} bytes) for \"{}\"", image.src, image.bytes, query));
    co_return image;
  }
  co_return std::unexpected("nothing downloadable for \"" + query + "\"");
}

}  // namespace

uint64_t site_goal_hash(std::string_view goal) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : normalize_words(goal)) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

uint32_t site_subject(std::string_view goal) {
  const std::string normal = normalize_words(goal);
  const std::string padded = " " + normal + " ";
  uint32_t best = 9;
  size_t best_count = 0;
  for (uint32_t i = 0; i < kSubjects.size(); ++i) {
    size_t count = 0;
    for (std::string_view keyword : kSubjects[i].keywords) count += keyword_matches(normal, padded, keyword);
    if (count > best_count) {
      best = i;
      best_count = count;
    }
  }
  return best;
}

std::string_view site_subject_name(uint32_t subject) {
  return subject < kSubjects.size() ? kSubjects[subject].name : std::string_view("other");
}

bool goal_names_a_game(std::string_view goal) {
  const std::string padded = " " + normalize_words(goal) + " ";
  for (std::string_view word : kGameWords)
    if (contains(padded, " " + std::string(word) + " ")) return true;
  return false;
}

std::optional<SiteDesignPlan> plan_site_design(std::string_view goal,
                                               const std::optional<fs::path>& artifact) {
  if (!artifact) return std::nullopt;
  const std::string lowered = text::ascii_lower(artifact->string());
  if (!lowered.ends_with(".html") && !lowered.ends_with(".htm")) return std::nullopt;
  if (goal_names_a_game(goal)) return std::nullopt;
  SiteDesignPlan plan;
  const uint64_t hash = site_goal_hash(goal);
  plan.subject = site_subject(goal);
  plan.palette = static_cast<uint32_t>(hash % 2);
  plan.search_page = static_cast<uint32_t>(hash % 3) + 1;
  const std::string normal = normalize_words(goal);
  plan.site_shaped = plan.subject != 9;
  for (std::string_view phrase : kSitePhrases)
    plan.site_shaped = plan.site_shaped || contains(normal, phrase);
  if (plan.site_shaped) plan.image_queries = image_queries(plan.subject);
  if (plan.image_queries.size() > 6) plan.image_queries.resize(6);
  const fs::path folder = artifact->parent_path();
  plan.images_folder = (folder.empty() ? fs::path(".") : folder) / "images";
  return plan;
}

std::string site_design_subject_line(const SiteDesignPlan& plan) {
  const Palette& p = kPalettes[plan.subject][plan.palette];
  return "subject: " + std::string(site_subject_name(plan.subject)) + " | palette: " + std::string(p.name) +
         " | type: " + std::string(p.pairing);
}

std::string site_design_block(const SiteDesignPlan& plan, const std::vector<SourcedImage>& images) {
  const Palette& p = kPalettes[plan.subject][plan.palette];
  const FontStacks& fonts = fonts_of(p.pairing);
  std::string b =
      "\n\nSITE DESIGN - already decided for you, before you write a line. Do NOT invent your own palette "
      "and "
      "do NOT reach for the dark navy default (#0b0d12 / #151922 / #6c8cff): that palette came out "
      "byte-identical on a plumber and a habit tracker, and it is why five different businesses looked like "
      "one website.\n";
  b += site_design_subject_line(plan);
  b += "\nPaste these custom properties at the top of your stylesheet and build ONLY from them - every "
       "colour, "
       "font and gap on the page reads a var(--...) from this block:\n";
  b += ":root {\n  /* palette: " + std::string(p.name) + " */\n";
  const std::pair<std::string_view, std::string_view> properties[] = {{"--bg", p.bg},
                                                                      {"--surface", p.surface},
                                                                      {"--ink", p.ink},
                                                                      {"--ink-soft", p.ink_soft},
                                                                      {"--accent", p.accent},
                                                                      {"--accent-ink", p.accent_ink},
                                                                      {"--line", p.line},
                                                                      {"--heading-font", fonts.heading},
                                                                      {"--body-font", fonts.body},
                                                                      {"--space-1", "4px"},
                                                                      {"--space-2", "8px"},
                                                                      {"--space-3", "16px"},
                                                                      {"--space-4", "24px"},
                                                                      {"--space-5", "40px"},
                                                                      {"--space-6", "64px"},
                                                                      {"--radius", "14px"},
                                                                      {"--measure", "68ch"}};
  for (const auto& [name, value] : properties)
    b += "  " + std::string(name) + ": " + std::string(value) + ";\n";
  b += "}\n";
  b +=
      "Body text is var(--ink) on var(--bg) or var(--surface); quiet text is var(--ink-soft); a filled "
      "button "
      "is var(--accent-ink) on var(--accent). Those pairs are already measured at 4.5:1 or better - use them "
      "as they are, do not lighten them.\n";
  if (plan.site_shaped) {
    const SectionOrder& order = section_order(plan.subject);
    b += "\nSECTION ORDER for " + std::string(order.label) +
         " - use these sections, in this order, instead of the generic hero / three cards / testimonials / "
         "pricing / call-to-action shape:\n";
    size_t n = 0;
    for (std::string_view section : order.sections)
      b += std::to_string(++n) + ". " + std::string(section) + "\n";
  }
  if (!images.empty()) {
    b += "\nPHOTOGRAPHS: " + std::to_string(images.size()) +
         " real image file(s) have ALREADY been downloaded into this folder. Reference them exactly as "
         "written, "
         "with exactly this alt text:\n";
    for (const auto& image : images)
      b += "<img src=\"" + image.src + "\" alt=\"" + image.alt + "\">  (" + image.caption + ")\n";
    b += "Use every one of them. Do NOT use an emoji as product photography, do NOT link a remote image URL, "
         "and do NOT use a placeholder service - these files are on disk and they load. Credit the "
         "photographers once in the footer, from the captions above.\n";
  } else {
    b +=
        "\nPHOTOGRAPHS: none could be sourced for this build. Where a photograph would go, use a plain block "
        "filled with var(--surface) and a one-line caption in var(--ink-soft). Do NOT use an emoji as "
        "product "
        "photography, do NOT link a remote image URL, and do NOT use a placeholder service (placehold.co, "
        "picsum.photos, dummyimage.com, placekitten.com) - a page that links an image it did not download "
        "shows the words 'Image Unavailable' to the person who opens it.\n";
  }
  return b;
}

std::string site_image_search_url(std::string_view endpoint, std::string_view query, uint32_t page,
                                  std::optional<std::string_view> licences) {
  std::string url(endpoint);
  url += (contains(url, "?") ? "&" : "?");
  url += "q=" + http::percent_encode_component(query) + "&page_size=5&page=" + std::to_string(page) +
         "&mature=false";
  if (licences) url += "&license=" + http::percent_encode_component(*licences);
  return url;
}

std::string site_image_stem(std::string_view query) {
  std::string stem;
  for (char c : normalize_words(query)) {
    if (c == ' ') c = '-';
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || c == '-') stem += c;
  }
  return stem.empty() ? std::string("photograph") : stem;
}

std::optional<std::string> site_image_extension(std::string_view content_type) {
  size_t start = 0;
  while (start < content_type.size() && (content_type[start] == ' ' || content_type[start] == '\t')) ++start;
  const std::string type = text::ascii_lower(content_type.substr(start));
  if (type.starts_with("image/jpeg") || type.starts_with("image/jpg")) return "jpg";
  if (type.starts_with("image/png")) return "png";
  if (type.starts_with("image/webp")) return "webp";
  return std::nullopt;
}

asio::awaitable<std::vector<SourcedImage>> source_site_images(const SiteImageSource& source,
                                                              const SiteDesignPlan& plan) {
  std::vector<SourcedImage> images;
  if (!source.fetch) co_return images;
  for (const std::string& query : plan.image_queries) {
    auto sourcing = source_one(source, plan, query);
    std::expected<SourcedImage, std::string> got = co_await std::move(sourcing);
    if (got)
      images.push_back(std::move(*got));
    else
      log::out(fmt::format("[site_design] no image for \"{}\": {}", query, got.error()));
  }
  co_return images;
}

asio::awaitable<std::optional<std::string>> decide_site_design(std::string goal,
                                                               std::optional<fs::path> artifact,
                                                               std::optional<SiteImageSource> source) {
  const std::optional<SiteDesignPlan> plan = plan_site_design(goal, artifact);
  if (!plan) co_return std::nullopt;
  log::out(
      fmt::format("[site_design] {} (site_shaped={})", site_design_subject_line(*plan), plan->site_shaped));
  std::vector<SourcedImage> images;
  if (source && !plan->image_queries.empty()) {
    auto sourcing = source_site_images(*source, *plan);
    images = co_await std::move(sourcing);
  }
  co_return site_design_block(*plan, images);
}

}  // namespace sivo::operator_::kernel
