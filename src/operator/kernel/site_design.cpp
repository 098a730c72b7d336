#include "operator/kernel/site_design.h"

#include <array>
#include <vector>

#include "core/text.h"
#include "operator/gates/kernel_prompt_blocks.h"
#include "operator/text/kernel_words.h"

namespace sivo::operator_::kernel {

namespace {

using Words = std::vector<std::string_view>;

const std::array<Words, 9>& subject_keywords() {
  static const std::array<Words, 9> kKeywords = {
      Words{"coffee",    "roastery",   "roaster",  "roasting",   "cafe",    "espresso",    "bakery",
            "baker",     "restaurant", "bistro",   "pizzeria",   "pizza",   "brewery",     "brewing",
            "taproom",   "pub",        "deli",     "catering",   "caterer", "menu",        "patisserie",
            "tea room",  "tearoom",    "wine bar", "food truck", "butcher", "chocolatier", "ice cream",
            "juice bar", "kitchen",    "diner"},
      Words{"photographer", "photography", "photograph", "photo studio", "portfolio", "gallery", "painter",
            "painting", "illustrator", "illustration", "artist", "sculptor", "ceramics", "ceramicist",
            "printmaker", "videographer", "film maker", "filmmaker", "portraits"},
      Words{"plumber",      "plumbing",  "electrician", "electrical", "builder",          "roofer",
            "roofing",      "joiner",    "joinery",     "carpenter",  "carpentry",        "decorator",
            "decorating",   "plasterer", "plastering",  "tiler",      "tiling",           "landscaper",
            "gardener",     "gardening", "locksmith",   "glazier",    "heating engineer", "boiler",
            "drainage",     "handyman",  "scaffolder",  "removals",   "window cleaner",   "cleaning company",
            "pest control", "driveway",  "paving",      "gas safe",   "damp proofing"},
      Words{"app", "saas", "software", "dashboard", "tracker", "habit", "api", "developer tool", "platform",
            "extension", "plugin", "web app", "mobile app", "startup", "beta signup", "open source",
            "cli tool"},
      Words{"school",           "primary",      "secondary",  "academy", "college", "university",
            "nursery",          "preschool",    "pta",        "church",  "charity", "community centre",
            "community center", "village hall", "scouts",     "guides",  "library", "museum",
            "society",          "volunteer",    "youth club", "parish"},
      Words{"dentist",    "dental",        "doctor",           "gp surgery",   "clinic",
            "physio",     "physiotherapy", "chiropractor",     "osteopath",    "therapist",
            "therapy",    "counselling",   "counsellor",       "optician",     "pharmacy",
            "veterinary", "vets",          "wellbeing",        "yoga",         "pilates",
            "massage",    "gym",           "personal trainer", "nutritionist", "podiatrist"},
      Words{"shop", "store", "boutique", "florist", "bookshop", "jeweller", "jewellery", "jewelry",
            "furniture", "homeware", "gift shop", "farm shop", "garden centre", "bike shop", "record shop",
            "ecommerce", "e-commerce", "online store", "stockist"},
      Words{"solicitor",         "law firm",         "lawyer",        "accountant",
            "accountancy",       "consultancy",      "consultant",    "architect",
            "surveyor",          "estate agent",     "letting agent", "financial adviser",
            "financial advisor", "insurance broker", "recruitment",   "agency",
            "translator",        "bookkeeping",      "bookkeeper",    "mortgage broker"},
      Words{"wedding", "venue", "festival", "conference", "event", "party", "band", "theatre", "cinema",
            "nightclub", "gig", "exhibition", "tour dates", "ticketed"}};
  return kKeywords;
}

constexpr std::array<std::string_view, 9> kGameWords = {"game",   "games", "playable",   "arcade", "snake",
                                                        "tetris", "pong",  "platformer", "shooter"};
constexpr std::array<std::string_view, 8> kSitePhrases = {"website",       "web site",      "landing page",
                                                          "home page",     "homepage",      "brochure",
                                                          "one page site", "marketing page"};

struct Palette {
  std::string_view name, bg, surface, ink, ink_soft, accent, accent_ink, line, pairing;
};
constexpr std::array<Palette, 20> kPalettes = {{
    {"ember-and-oak", "#f5efe3", "#fbf7ee", "#241c13", "#57493a", "#a4471b", "#fff8f0", "#ded3c0",
     "Georgia over Segoe UI"},
    {"olive-and-linen", "#f4f1e8", "#fdfbf5", "#1d2117", "#4b543f", "#3f5a2a", "#f7fbf2", "#d9d6c6",
     "Palatino over Helvetica"},
    {"bone-and-ink", "#f3efe7", "#ffffff", "#1c1b18", "#55504a", "#6f5b3e", "#fdfaf4", "#ddd7cb",
     "Baskerville over Tahoma"},
    {"gallery-noir", "#121211", "#1e1d1b", "#f0ede6", "#b4ada1", "#d8b878", "#17150f", "#33312d",
     "Optima over Helvetica"},
    {"workshop-blue", "#f4f6f8", "#ffffff", "#12181d", "#47535d", "#10496b", "#ffffff", "#d5dce3",
     "Franklin over Segoe UI"},
    {"yard-green", "#f6f6f1", "#ffffff", "#1a1c16", "#4c5044", "#1f5c3d", "#f4fbf7", "#dcdcd1",
     "Trebuchet over Georgia"},
    {"signal-slate", "#f7f8fa", "#ffffff", "#14171c", "#4c545f", "#2f4fb8", "#ffffff", "#dde1e7",
     "Consolas over Segoe UI"},
    {"terminal-mint", "#0f1412", "#18211e", "#e6efe9", "#a3b3ab", "#57d3a0", "#0d1512", "#2a3733",
     "Gill Sans over Georgia"},
    {"school-forest", "#f5f7f3", "#ffffff", "#16201a", "#47554c", "#1f6b45", "#ffffff", "#d8dfd8",
     "Gill Sans over Georgia"},
    {"civic-brick", "#faf6f2", "#ffffff", "#201814", "#55463e", "#8c3a1f", "#fff6f1", "#e4dad1",
     "Cambria over Calibri"},
    {"clinic-teal", "#f2f7f7", "#ffffff", "#121c1e", "#425257", "#0f6470", "#ffffff", "#d3e0e1",
     "Verdana over Georgia"},
    {"calm-sage", "#f4f6f2", "#fbfcf9", "#1a2019", "#49544a", "#3d6b45", "#f6fbf6", "#dae0d8",
     "Palatino over Helvetica"},
    {"market-plum", "#faf7fa", "#ffffff", "#1e1620", "#574a5c", "#7a2d6b", "#fff7fd", "#e3d9e4",
     "Optima over Helvetica"},
    {"shelf-amber", "#fbf7ef", "#ffffff", "#201a10", "#554b3a", "#8a5a10", "#fffaf0", "#e6dcc8",
     "Trebuchet over Georgia"},
    {"chambers-navy", "#f5f6f8", "#ffffff", "#14181f", "#4a525e", "#1d3f6e", "#ffffff", "#dbdfe5",
     "Cambria over Calibri"},
    {"ledger-green", "#f6f7f4", "#ffffff", "#171b16", "#4c534a", "#2b5c46", "#f5fbf8", "#dde0d9",
     "Georgia over Segoe UI"},
    {"midnight-gold", "#131018", "#1e1a26", "#f2edf7", "#b6adc2", "#d9b45c", "#1a1509", "#332c40",
     "Baskerville over Tahoma"},
    {"confetti-rose", "#fdf5f4", "#ffffff", "#21181a", "#5a4a4d", "#a32e4e", "#fff6f8", "#ecd9d9",
     "Franklin over Segoe UI"},
    {"plain-paper", "#f7f6f3", "#ffffff", "#1a1a18", "#4e4d49", "#3a5a52", "#f6fbf9", "#e0ded8",
     "Georgia over Segoe UI"},
    {"slate-and-sun", "#f6f7f9", "#ffffff", "#17191d", "#4b5058", "#8f4a00", "#fffaf4", "#dee1e6",
     "Verdana over Georgia"},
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
  std::vector<std::pair<std::string_view, std::string_view>> sections;
};
const SectionOrder& section_order(size_t subject) {
  static const std::array<SectionOrder, 6> kOrders = {{
      {"a restaurant or cafe",
       {{"hero", "the name, one honest line about the place, and where it is"},
        {"what we serve", "real items at real prices, never lorem and never 'item one'"},
        {"story", "who makes it and how, in plain sentences"},
        {"photographs", "the room, the product and the people"},
        {"visit", "address, opening times, travel and parking"},
        {"contact", "phone, email and how to book"}}},
      {"a portfolio",
       {{"full-bleed opening image", "one photograph, the name, and what they shoot or make"},
        {"selected work", "a grid of frames, each captioned with what it is and where"},
        {"about", "who they are, where they work, the kit or the method"},
        {"services and rates", "what can be booked and what it costs"},
        {"enquiry", "email, phone and a short form"}}},
      {"a local trade or practice",
       {{"hero", "the trade, the town and the phone number, all visible without scrolling"},
        {"services", "the actual jobs done, each with a price, a range or a call-out fee"},
        {"areas covered", "the named districts, towns or postcodes, not 'and surrounding areas'"},
        {"proof", "years in the trade, the registration number, two dated reviews with real first names"},
        {"hours and emergencies", "opening hours, and what happens at two in the morning"},
        {"contact", "phone, email, address and a short form"}}},
      {"a software landing page",
       {{"hero", "one sentence for what it does, and one button"},
        {"the problem", "the user's own words for what goes wrong today"},
        {"how it works", "three steps, each one real screen of the product"},
        {"pricing", "real numbers, including the free tier if there is one"},
        {"questions", "the five things people actually ask before signing up"},
        {"sign up", "one form, one button, no second ask"}}},
      {"a school or community site",
       {{"welcome", "a short signed word from the head, the chair or the committee"},
        {"key information", "term dates, hours, admissions, uniform, and this year's dates"},
        {"what we teach or do", "the curriculum, clubs or activities, by group or age"},
        {"news and events", "dated entries, most recent first"},
        {"documents", "policies and forms, each link pointing at a file that exists"},
        {"contact and directions", "address, phone, office hours and how to get there"}}},
      {"a general business site",
       {{"hero", "who it is for and what they get, in one line"},
        {"what we do", "the services or the range, each with a plain description"},
        {"how it works", "the steps from first contact to finished"},
        {"who we are", "real people, a real place, a real number of years"},
        {"prices or quote", "a number, a range, or exactly how a quote is given"},
        {"contact", "phone, email, address and hours"}}},
  }};
  static constexpr std::array<size_t, 10> kBySubject = {0, 1, 2, 3, 4, 2, 5, 5, 5, 5};
  return kOrders[kBySubject[subject < kBySubject.size() ? subject : 9]];
}

bool keyword_matches(std::string_view normal, std::string_view padded, std::string_view keyword) {
  if (keyword.find(' ') != std::string_view::npos) return normal.find(keyword) != std::string_view::npos;
  const std::string word = " " + std::string(keyword) + " ";
  const std::string plural = " " + std::string(keyword) + "s ";
  return padded.find(word) != std::string_view::npos || padded.find(plural) != std::string_view::npos;
}

}  // namespace

size_t site_subject(std::string_view goal) {
  const std::string normal = normalize_words(goal);
  const std::string padded = " " + normal + " ";
  size_t best = 9, best_count = 0;
  for (size_t i = 0; i < subject_keywords().size(); ++i) {
    size_t count = 0;
    for (std::string_view k : subject_keywords()[i]) count += keyword_matches(normal, padded, k) ? 1 : 0;
    if (count > best_count) {
      best = i;
      best_count = count;
    }
  }
  return best;
}

std::optional<SiteDesign> decide_site_design(std::string_view goal,
                                             const std::optional<std::filesystem::path>& artifact) {
  if (!artifact) return std::nullopt;
  const std::string path = text::ascii_lower(artifact->string());
  if (!path.ends_with(".html") && !path.ends_with(".htm")) return std::nullopt;
  const std::string normal = normalize_words(goal);
  const std::string padded = " " + normal + " ";
  for (std::string_view w : kGameWords)
    if (padded.find(" " + std::string(w) + " ") != std::string::npos) return std::nullopt;
  SiteDesign d;
  d.subject = site_subject(goal);
  const Palette& p = kPalettes[d.subject * 2 + gates::stable_text_hash(goal) % 2];
  d.palette = std::string(p.name);
  d.type_pairing = std::string(p.pairing);
  d.site_shaped = d.subject != 9;
  if (!d.site_shaped)
    for (std::string_view phrase : kSitePhrases)
      if (normal.find(phrase) != std::string::npos) d.site_shaped = true;
  const FontStacks* fonts = &kFonts[0];
  for (const auto& f : kFonts)
    if (f.pairing == p.pairing) fonts = &f;

  std::string& b = d.block;
  b = "\n\nSITE DESIGN - already decided for you, before you write a line. Do NOT invent your own palette "
      "and do "
      "NOT reach for the dark navy default (#0b0d12 / #151922 / #6c8cff): that palette came out "
      "byte-identical on "
      "a plumber and a habit tracker, and it is why five different businesses looked like one website.\n";
  b += gates::design_brief_line(d.subject, p.name, p.pairing);
  b += "\nPaste these custom properties at the top of your stylesheet and build ONLY from them - every "
       "colour, "
       "font and gap on the page reads a var(--...) from this block:\n";
  b += ":root {\n  /* palette: " + d.palette + " */\n";
  const std::array<std::pair<std::string_view, std::string_view>, 7> colours = {
      {{"--bg", p.bg},
       {"--surface", p.surface},
       {"--ink", p.ink},
       {"--ink-soft", p.ink_soft},
       {"--accent", p.accent},
       {"--accent-ink", p.accent_ink},
       {"--line", p.line}}};
  for (const auto& [name, value] : colours) b += "  " + std::string(name) + ": " + std::string(value) + ";\n";
  b += "  --heading-font: " + std::string(fonts->heading) + ";\n";
  b += "  --body-font: " + std::string(fonts->body) + ";\n";
  for (std::string_view fixed : {"--space-1: 4px", "--space-2: 8px", "--space-3: 16px", "--space-4: 24px",
                                 "--space-5: 40px", "--space-6: 64px", "--radius: 14px", "--measure: 68ch"})
    b += "  " + std::string(fixed) + ";\n";
  b += "}\n";
  b +=
      "Body text is var(--ink) on var(--bg) or var(--surface); quiet text is var(--ink-soft); a filled "
      "button is "
      "var(--accent-ink) on var(--accent). Those pairs are already measured at 4.5:1 or better - use them as "
      "they are, do not lighten them.\n";
  if (d.site_shaped) {
    const SectionOrder& order = section_order(d.subject);
    b += "\nSECTION ORDER for " + std::string(order.label) +
         " - use these sections, in this order, instead of the generic hero / three cards / testimonials / "
         "pricing / call-to-action shape:\n";
    for (size_t i = 0; i < order.sections.size(); ++i)
      b += std::to_string(i + 1) + ". " + std::string(order.sections[i].first) + " - " +
           std::string(order.sections[i].second) + "\n";
  }
  // No photographs are sourced for the build.
  b += "\nPHOTOGRAPHS: none could be sourced for this build. Where a photograph would go, use a plain block "
       "filled with var(--surface) and a one-line caption in var(--ink-soft). Do NOT use an emoji as product "
       "photography, do NOT link a remote image URL, and do NOT use a placeholder service (placehold.co, "
       "picsum.photos, via.placeholder.com, dummyimage.com) - a page that links an image it did not download "
       "shows the words 'Image Unavailable' to the person who opens it.\n";
  return d;
}

}  // namespace sivo::operator_::kernel
