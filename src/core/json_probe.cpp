// JSON probe: a validating single-pass scanner that copies out only the probed values.
#include "core/json_probe.h"

#include <bit>
#include <stdexcept>

#include "core/text.h"

namespace sivo {
namespace {

// nlohmann's parser has no depth limit; deeper texts are left to it rather than risking the stack.
constexpr size_t kMaxDepth = 64;
// A number with more digits than this, or an exponent of three digits or more, could overflow a
// double, which nlohmann refuses; such numbers are left to it. Below both bounds none can.
constexpr size_t kMaxMantissaDigits = 32;
constexpr size_t kMaxExponentDigits = 2;
constexpr size_t kMaxPaths = 32;
constexpr size_t kNotAnIndex = static_cast<size_t>(-1);

using Mask = uint32_t;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The array index a pointer token names, as pointer lookups read it: "0", or digits without a
// leading zero.
size_t token_index(std::string_view token) {
  if (token.empty() || token.size() > 9) return kNotAnIndex;
  if (token.size() > 1 && token[0] == '0') return kNotAnIndex;
  size_t n = 0;
  for (char c : token) {
    if (!is_digit(c)) return kNotAnIndex;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// Splits "/a/b~1c" into {"a", "b/c"} (~1 is "/", ~0 is "~").
std::vector<std::string> pointer_tokens(std::string_view pointer) {
  if (pointer.size() < 2 || pointer.front() != '/')
    throw std::invalid_argument("a probed path needs at least one token");
  std::vector<std::string> tokens;
  size_t start = 1;
  for (;;) {
    const size_t slash = pointer.find('/', start);
    const std::string_view raw =
        pointer.substr(start, slash == std::string_view::npos ? slash : slash - start);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    tokens.push_back(std::move(token));
    if (slash == std::string_view::npos) return tokens;
    start = slash + 1;
  }
}

}  // namespace

class JsonProbe::Scanner {
 public:
  Scanner(JsonProbe& probe, std::string_view text) : probe_(probe), s_(text) {}

  bool run() {
    skip_white_space();
    const bool object = at('{');
    const Mask all = probe_.paths_.size() == kMaxPaths ? ~Mask{0} : (Mask{1} << probe_.paths_.size()) - 1;
    if (!value(0, all)) return false;
    skip_white_space();
    if (pos_ != s_.size()) return false;
    probe_.root_is_object_ = object;
    return true;
  }

 private:
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // Steps over `c` when it comes next.
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }

  void skip_white_space() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // The value starting here; `mask` holds the paths whose first `depth` tokens lead to it.
  bool value(size_t depth, Mask mask) {
    Mask ends = 0;
    for (Mask m = mask; m != 0; m &= m - 1) {
      const auto p = static_cast<size_t>(std::countr_zero(m));
      if (probe_.paths_[p].size() == depth) ends |= Mask{1} << p;
    }
    const Mask continues = mask & ~ends;
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        mark(ends, ProbedValue::Kind::other);
        return object(depth, continues);
      case '[':
        mark(ends, ProbedValue::Kind::other);
        return array(depth, continues);
      case '"': {
        if (ends == 0) return string(nullptr);
        const auto first = static_cast<size_t>(std::countr_zero(ends));
        std::string& text = probe_.values_[first].text;
        text.clear();
        if (!string(&text)) return false;
        mark(ends, ProbedValue::Kind::string);
        for (Mask m = ends & (ends - 1); m != 0; m &= m - 1)
          probe_.values_[static_cast<size_t>(std::countr_zero(m))].text = text;
        return true;
      }
      case 't':
        mark(ends, ProbedValue::Kind::true_value);
        return literal("true");
      case 'f':
        mark(ends, ProbedValue::Kind::false_value);
        return literal("false");
      case 'n':
        mark(ends, ProbedValue::Kind::other);
        return literal("null");
      default:
        mark(ends, ProbedValue::Kind::other);
        return number();
    }
  }

  void mark(Mask ends, ProbedValue::Kind kind) {
    for (Mask m = ends; m != 0; m &= m - 1)
      probe_.values_[static_cast<size_t>(std::countr_zero(m))].kind = kind;
  }

  bool object(size_t depth, Mask mask) {
    if (depth >= kMaxDepth) return false;
    ++pos_;  // '{'
    skip_white_space();
    if (take('}')) return true;
    Mask seen = 0;  // probed keys met so far: a repeat would replace the earlier value
    for (;;) {
      if (!at('"')) return false;
      Mask child = 0;
      if (mask == 0) {
        if (!string(nullptr)) return false;
      } else {
        std::string_view key;
        if (!key_text(key)) return false;
        for (Mask m = mask; m != 0; m &= m - 1) {
          const auto p = static_cast<size_t>(std::countr_zero(m));
          if (probe_.paths_[p][depth] == key) child |= Mask{1} << p;
        }
        if ((child & seen) != 0) return false;
        seen |= child;
      }
      skip_white_space();
      if (!take(':')) return false;
      skip_white_space();
      if (!value(depth + 1, child)) return false;
      skip_white_space();
      if (!take(',')) return take('}');
      skip_white_space();
    }
  }

  bool array(size_t depth, Mask mask) {
    if (depth >= kMaxDepth) return false;
    ++pos_;  // '['
    skip_white_space();
    if (take(']')) return true;
    for (size_t index = 0;; ++index) {
      Mask child = 0;
      for (Mask m = mask; m != 0; m &= m - 1) {
        const auto p = static_cast<size_t>(std::countr_zero(m));
        if (probe_.indices_[p][depth] == index) child |= Mask{1} << p;
      }
      if (!value(depth + 1, child)) return false;
      skip_white_space();
      if (!take(',')) return take(']');
      skip_white_space();
    }
  }

  // A key: a view of the raw bytes when it holds no escape, else decoded into the scratch buffer.
  bool key_text(std::string_view& key) {
    const size_t start = pos_ + 1;
    const size_t end = s_.find_first_of("\"\\", start);
    if (end != std::string_view::npos && s_[end] == '"') {
      if (!string(nullptr)) return false;
      key = s_.substr(start, end - start);
      return true;
    }
    probe_.key_scratch_.clear();
    if (!string(&probe_.key_scratch_)) return false;
    key = probe_.key_scratch_;
    return true;
  }

  // A string at the opening quote; `out`, when given, receives the decoded text.
  bool string(std::string* out) {
    ++pos_;             // '"'
    size_t run = pos_;  // start of bytes not yet copied to `out`
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        if (out) out->append(s_.substr(run, pos_ - run));
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (out) out->append(s_.substr(run, pos_ - run));
        if (!escape(out)) return false;
        run = pos_;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++pos_;
      } else if (!utf8_sequence(c)) {
        return false;
      }
    }
    return false;
  }

  // One well-formed UTF-8 sequence starting with `lead` (>= 0x80), as nlohmann's lexer accepts.
  bool utf8_sequence(unsigned char lead) {
    auto byte = [&](size_t i, unsigned char lo, unsigned char hi) {
      if (pos_ + i >= s_.size()) return false;
      const auto b = static_cast<unsigned char>(s_[pos_ + i]);
      return b >= lo && b <= hi;
    };
    size_t len = 0;
    bool ok = false;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
      ok = byte(1, 0x80, 0xBF);
    } else if (lead == 0xE0) {
      len = 3;
      ok = byte(1, 0xA0, 0xBF) && byte(2, 0x80, 0xBF);
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      len = 3;
      ok = byte(1, 0x80, 0xBF) && byte(2, 0x80, 0xBF);
    } else if (lead == 0xED) {
      len = 3;
      ok = byte(1, 0x80, 0x9F) && byte(2, 0x80, 0xBF);
    } else if (lead == 0xF0) {
      len = 4;
      ok = byte(1, 0x90, 0xBF) && byte(2, 0x80, 0xBF) && byte(3, 0x80, 0xBF);
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      len = 4;
      ok = byte(1, 0x80, 0xBF) && byte(2, 0x80, 0xBF) && byte(3, 0x80, 0xBF);
    } else if (lead == 0xF4) {
      len = 4;
      ok = byte(1, 0x80, 0x8F) && byte(2, 0x80, 0xBF) && byte(3, 0x80, 0xBF);
    }
    if (!ok) return false;
    pos_ += len;
    return true;
  }

  bool hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return false;
    cp = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int d = text::hex_digit_value(s_[pos_ + i]);
      if (d < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(d);
    }
    pos_ += 4;
    return true;
  }

  // The escape at the backslash. A high surrogate must be followed by an escaped low one and a
  // low one must not stand alone, as nlohmann requires.
  bool escape(std::string* out) {
    ++pos_;  // '\'
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_++];
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
          pos_ += 2;
          uint32_t low = 0;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) text::append_utf8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  bool digits(size_t& count) {
    const size_t start = pos_;
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    count += pos_ - start;
    return pos_ > start;
  }

  bool number() {
    if (at('-')) ++pos_;
    size_t mantissa = 0;
    if (at('0')) {
      ++pos_;
      mantissa = 1;
    } else if (pos_ >= s_.size() || s_[pos_] < '1' || s_[pos_] > '9' || !digits(mantissa)) {
      return false;
    }
    if (at('.')) {
      ++pos_;
      if (!digits(mantissa)) return false;
    }
    if (mantissa > kMaxMantissaDigits) return false;
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      size_t exponent = 0;
      if (!digits(exponent) || exponent > kMaxExponentDigits) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  JsonProbe& probe_;
  std::string_view s_;
  size_t pos_ = 0;
};

JsonProbe::JsonProbe(const std::vector<std::string_view>& pointers) {
  if (pointers.size() > kMaxPaths) throw std::invalid_argument("too many probed paths");
  for (auto pointer : pointers) {
    paths_.push_back(pointer_tokens(pointer));
    std::vector<size_t> indices;
    for (const auto& token : paths_.back()) indices.push_back(token_index(token));
    indices_.push_back(std::move(indices));
  }
  values_.resize(paths_.size());
}

bool JsonProbe::read(std::string_view text) {
  for (auto& v : values_) {
    v.kind = ProbedValue::Kind::absent;
    v.text.clear();
  }
  root_is_object_ = false;
  return Scanner(*this, text).run();
}

}  // namespace sivo
