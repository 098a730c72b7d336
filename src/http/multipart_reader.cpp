#include "http/multipart_reader.h"

#include "core/text.h"

namespace sivo::http {
namespace {

bool boundary_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Splits "a; b=1; c=\"x;y\"" into its parameters, honouring quoted strings and their escapes.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t name_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string name = text::ascii_lower(text::trim(value.substr(name_start, i - name_start)));
    std::string parameter;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        ++i;
        while (i < value.size() && value[i] != '"') {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          parameter.push_back(value[i++]);
        }
        if (i < value.size()) ++i;  // the closing quote
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        const size_t start = i;
        while (i < value.size() && value[i] != ';') ++i;
        parameter = std::string(text::trim(value.substr(start, i - start)));
      }
    }
    if (!name.empty()) out.emplace_back(std::move(name), std::move(parameter));
    if (i >= value.size() || value[i] != ';') break;
  }
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string_view media = text::trim(content_type.substr(0, content_type.find(';')));
  if (text::ascii_lower(media) != "multipart/form-data") return std::nullopt;
  for (auto& [name, value] : header_parameters(content_type)) {
    if (name != "boundary") continue;
    if (value.empty() || value.size() > 70 || value.back() == ' ') return std::nullopt;
    for (char c : value) {
      if (!boundary_char(c)) return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

MultipartReader::MultipartReader(std::string boundary, Handler handler)
    : delimiter_("\r\n--" + std::move(boundary)), handler_(std::move(handler)) {
  // The first delimiter may open the body without a line break before it: the preamble is read
  // as if the body began with one.
  buffer_ = "\r\n";
}

Status MultipartReader::fail(std::string message) {
  state_ = State::failed;
  error_ = std::move(message);
  buffer_.clear();
  return std::unexpected(Error{error_});
}

Status MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::failed) return std::unexpected(Error{error_});
  if (state_ == State::done) return {};  // the epilogue is ignored
  buffer_.append(bytes);
  return step();
}

Status MultipartReader::finish() {
  if (state_ == State::failed) return std::unexpected(Error{error_});
  if (state_ != State::done) return fail("multipart body ended before its closing boundary");
  return {};
}

Status MultipartReader::parse_head(std::string_view head) {
  MultipartPartHead part;
  bool disposition = false;
  for (std::string_view line : text::split_lines(head)) {
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("malformed part header");
    const std::string name = text::ascii_lower(text::trim(line.substr(0, colon)));
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (text::ascii_lower(text::trim(value.substr(0, value.find(';')))) != "form-data") {
        return fail("part is not form-data");
      }
      disposition = true;
      for (auto& [key, parameter] : header_parameters(value)) {
        if (key == "name") part.name = parameter;
        if (key == "filename") part.filename = parameter;
      }
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) return fail("part without Content-Disposition");
  if (handler_.on_part) handler_.on_part(part);
  return {};
}

Status MultipartReader::step() {
  for (;;) {
    switch (state_) {
      case State::preamble: {
        const size_t at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep only what could still begin the delimiter.
          if (buffer_.size() > delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size());
          return {};
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        break;
      }
      case State::after_delimiter: {
        if (buffer_.size() < 2) return {};
        if (buffer_.starts_with("--")) {
          state_ = State::done;
          buffer_.clear();
          return {};
        }
        // Transport padding (blanks) may follow a delimiter before its line break.
        const size_t line_end = buffer_.find("\r\n");
        if (line_end == std::string::npos) {
          if (buffer_.find_first_not_of(" \t") != std::string::npos) return fail("malformed boundary line");
          return {};
        }
        if (buffer_.find_first_not_of(" \t") != line_end) return fail("malformed boundary line");
        buffer_.erase(0, line_end + 2);
        state_ = State::head;
        break;
      }
      case State::head: {
        if (buffer_.starts_with("\r\n")) {  // a part with no header lines at all
          return fail("part without Content-Disposition");
        }
        const size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buffer_.size() > kMaxHeadBytes) return fail("part header too large");
          return {};
        }
        if (end > kMaxHeadBytes) return fail("part header too large");
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        if (auto parsed = parse_head(head); !parsed) return parsed;
        state_ = State::data;
        break;
      }
      case State::data: {
        // The part's data ends where "\r\n--boundary" begins; an empty part's data begins with
        // it. Everything before the last bytes that could start the delimiter is handed out.
        const size_t at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          if (buffer_.size() > delimiter_.size()) {
            const size_t safe = buffer_.size() - delimiter_.size();
            if (handler_.on_data) handler_.on_data(std::string_view(buffer_).substr(0, safe));
            buffer_.erase(0, safe);
          }
          return {};
        }
        if (at > 0 && handler_.on_data) handler_.on_data(std::string_view(buffer_).substr(0, at));
        if (handler_.on_part_end) handler_.on_part_end();
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        break;
      }
      case State::done:
      case State::failed:
        return {};
    }
  }
}

MultipartForm read_multipart_form(std::string_view body, const std::string& boundary) {
  MultipartForm form;
  std::optional<MultipartField> current;
  MultipartReader reader(boundary, {.on_part =
                                        [&](const MultipartPartHead& head) {
                                          current = MultipartField{head, {}};
                                          form.part_begun = true;
                                        },
                                    .on_data = [&](std::string_view data) { current->data.append(data); },
                                    .on_part_end =
                                        [&] {
                                          form.fields.push_back(std::move(*current));
                                          current.reset();
                                        }});
  auto fed = reader.feed(body);
  if (fed) fed = reader.finish();
  if (!fed) {
    form.error = fed.error().message;
    if (current) form.broken = std::move(current->head);
  }
  return form;
}

}  // namespace sivo::http
