#include "operator/code_checks/lsp_symbols.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/child_process.h"
#include "core/json.h"
#include "core/process.h"
#include "core/sigpipe_guard.h"
#include "core/text.h"
#include "operator/code_checks/check_report.h"
#include "operator/verify/persistent_verifier.h"

namespace sivo::operator_::code_checks {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr size_t kMaxRustFiles = 80;
constexpr int kMaxMessagesPerWait = 80;

// Framed reads from the server's output, each wait bounded by the read limit.
class LspReader {
 public:
  LspReader(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}

  Result<json> read_response(int64_t expected_id) {
    for (int seen = 0; seen < kMaxMessagesPerWait; ++seen) {
      auto message = read_message();
      if (!message) return std::unexpected(message.error());
      if (message->is_object() && message->contains("id") && (*message)["id"].is_number_integer() &&
          (*message)["id"].get<int64_t>() == expected_id) {
        return message;
      }
    }
    return fail("timed out waiting for lsp response id " + std::to_string(expected_id));
  }

 private:
  // Fills the buffer by at least one byte; false at the end of the stream or the time limit.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit_.count()));
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  Result<json> read_message() {
    std::optional<size_t> length;
    while (true) {
      size_t eol = buffer_.find('\n');
      while (eol == std::string::npos) {
        if (!fill()) return fail("lsp stream ended before headers");
        eol = buffer_.find('\n');
      }
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty()) break;
      if (line.starts_with("Content-Length:")) {
        const std::string value(text::trim(std::string_view(line).substr(15)));
        if (!value.empty() &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            value.size() < 12) {
          length = std::stoull(value);
        }
      }
    }
    if (!length) return fail("lsp message missing Content-Length");
    while (buffer_.size() < *length) {
      if (!fill()) return fail("lsp stream ended inside a message body");
    }
    const std::string body = buffer_.substr(0, *length);
    buffer_.erase(0, *length);
    return parse_json(body);
  }

  int fd_;
  std::chrono::milliseconds limit_;
  std::string buffer_;
};

bool write_lsp_message(int fd, const json& message) {
  const std::string body = dump_json(message);
  return verify::write_all_to_service(fd,
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

uint64_t line_at(const json& value, std::initializer_list<const char*> keys) {
  const json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object() || !at->contains(key)) return 1;
    at = &(*at)[key];
  }
  return at->is_number_unsigned() || at->is_number_integer() ? at->get<uint64_t>() + 1 : 1;
}

void add_symbol(std::string_view file_text, std::string name, uint64_t line,
                std::vector<SourceSymbol>& symbols) {
  if (symbols.size() >= kMaxSymbolsPerFile) return;
  for (const auto& s : symbols) {
    if (s.name == name) return;
  }
  const auto lines = text::split_lines(file_text);
  const std::string signature =
      line >= 1 && line <= lines.size() ? text::utf8_prefix_chars(text::trim(lines[line - 1]), 180) : "";
  symbols.push_back({std::move(name), signature, "lsp", line});
}

int64_t since(const Clock& clock, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
}

}  // namespace

std::string file_uri(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string out;
  for (const char c : p) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  const bool drive = out.size() >= 2 && out[1] == ':' &&
                     ((out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z'));
  return "file://" + std::string(drive ? "/" : "") + out;
}

void collect_rust_files(const fs::path& root, const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (out.size() >= kMaxRustFiles) return;
    std::error_code status_ec;
    if (it->is_symlink(status_ec)) continue;
    const std::string name = it->path().filename().string();
    if (it->is_directory(status_ec)) {
      if (!is_skipped_source_folder(name) && !name.starts_with('.'))
        collect_rust_files(root, it->path(), out);
      continue;
    }
    if (it->path().extension() == ".rs" && it->path().string().starts_with(root.string()))
      out.push_back(it->path());
  }
}

void collect_document_symbols(std::string_view file_text, const json& symbol,
                              std::vector<SourceSymbol>& symbols) {
  if (!symbol.is_object()) return;
  const auto name = leading_identifier(symbol.value("name", std::string()));
  if (!name) return;
  const uint64_t line = symbol.contains("selectionRange")
                            ? line_at(symbol, {"selectionRange", "start", "line"})
                            : line_at(symbol, {"range", "start", "line"});
  add_symbol(file_text, *name, line, symbols);
  if (symbol.contains("children") && symbol["children"].is_array()) {
    for (const auto& child : symbol["children"]) collect_document_symbols(file_text, child, symbols);
  }
}

LspSymbolsResult collect_lsp_symbols(const Env& env, const Clock& clock, const fs::path& root,
                                     std::chrono::milliseconds read_limit) {
  const auto start = clock.steady_now();
  const std::string server = env::non_blank(env, "RUST_ANALYZER").value_or("rust-analyzer");
  ordered_json events = ordered_json::array();
  ordered_json methods = ordered_json::array();
  size_t discovered = 0, opened = 0, requests = 0, responses = 0, symbol_count = 0;
  LspSymbolsResult result;
  const auto finish = [&](std::string status, std::optional<std::string> failure) {
    result.report = ordered_json::object();
    result.report["status"] = status;
    result.report["failure"] = failure ? ordered_json(*failure) : ordered_json(nullptr);
    result.report["transport"] = "stdio-jsonrpc";
    result.report["server"] = server;
    result.report["total_ms"] = since(clock, start);
    result.report["files_discovered"] = discovered;
    result.report["files_opened"] = opened;
    result.report["document_symbol_requests"] = requests;
    result.report["responses_seen"] = responses;
    result.report["symbols"] = symbol_count;
    result.report["methods_sent"] = methods;
    result.report["events"] = events;
    return std::move(result);
  };
  std::error_code ec;
  if (!fs::is_regular_file(root / "Cargo.toml", ec)) return finish("skipped", "missing Cargo.toml");
  std::vector<fs::path> files;
  collect_rust_files(root, root, files);
  discovered = files.size();
  if (files.empty()) return finish("skipped", "no Rust files");

  const auto program = find_program(server, env);
  if (!program) return finish("unavailable", "rust-analyzer spawn failed");
  ChildSpec spec;
  spec.program = *program;
  spec.working_dir = root;
  spec.allow_listed_env = true;
  spec.pipe_stdio = true;
  auto child = ChildProcess::spawn(spec);
  if (!child) return finish("unavailable", "rust-analyzer spawn failed");
  UniqueFd in = (*child)->take_stdin();
  UniqueFd out = (*child)->take_stdout();
  UniqueFd err = (*child)->take_stderr();
  // The server's log is read and dropped, so it never blocks on a full pipe.
  std::thread drain([fd = err.get()] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  });
  const auto close_session = [&] {
    (*child)->kill_and_wait(std::chrono::milliseconds(200));
    drain.join();
  };
  if (!in.valid()) {
    close_session();
    return finish("failed", "missing rust-analyzer stdin");
  }
  if (!out.valid()) {
    close_session();
    return finish("failed", "missing rust-analyzer stdout");
  }
  LspReader reader(out.get(), read_limit);
  const auto send = [&](const json& message, ordered_json event) {
    methods.push_back(message["method"].get<std::string>());
    const bool written = write_lsp_message(in.get(), message);
    event["ms"] = since(clock, start);
    events.push_back(std::move(event));
    return written;
  };
  const std::string root_uri = file_uri(fs::absolute(root).string());
  // The project's build scripts and procedural macros are its own code: the server runs neither.
  const json initialize = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "initialize"},
      {"params",
       {{"processId", nullptr},
        {"rootUri", root_uri},
        {"capabilities",
         {{"textDocument", {{"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}}}}}},
        {"initializationOptions",
         {{"cargo", {{"buildScripts", {{"enable", false}}}}}, {"procMacro", {{"enable", false}}}}}}}};
  if (!send(initialize, {{"dir", "send"}, {"method", "initialize"}, {"id", 1}})) {
    close_session();
    return finish("failed", "initialize write failed");
  }
  auto init_answer = reader.read_response(1);
  if (!init_answer) {
    close_session();
    return finish("failed", "initialize response failed");
  }
  ++responses;
  events.push_back({{"dir", "recv"},
                    {"id", 1},
                    {"has_result", init_answer->contains("result")},
                    {"has_error", init_answer->contains("error")},
                    {"ms", since(clock, start)}});
  send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}},
       {{"dir", "send"}, {"method", "initialized"}});

  int64_t id = 2;
  for (const auto& path : files) {
    std::error_code rel_ec;
    const fs::path rel = fs::relative(path, root, rel_ec);
    if (rel_ec || rel.empty()) continue;
    const std::string rel_text = rel.generic_string();
    std::string read_error;
    const auto text_bytes = read_check_file(path, read_error);
    if (!text_bytes || !text::is_valid_utf8(*text_bytes)) continue;
    const std::string uri = file_uri(fs::absolute(path).string());
    const bool open_written = send(
        {{"jsonrpc", "2.0"},
         {"method", "textDocument/didOpen"},
         {"params",
          {{"textDocument", {{"uri", uri}, {"languageId", "rust"}, {"version", 1}, {"text", *text_bytes}}}}}},
        {{"dir", "send"}, {"method", "textDocument/didOpen"}, {"path", rel_text}});
    if (open_written) ++opened;
    ++requests;
    const bool asked =
        send({{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "textDocument/documentSymbol"},
              {"params", {{"textDocument", {{"uri", uri}}}}}},
             {{"dir", "send"}, {"method", "textDocument/documentSymbol"}, {"id", id}, {"path", rel_text}});
    std::vector<SourceSymbol> symbols;
    if (asked) {
      auto answer = reader.read_response(id);
      if (answer) {
        ++responses;
        const bool array = answer->contains("result") && (*answer)["result"].is_array();
        events.push_back({{"dir", "recv"},
                          {"id", id},
                          {"path", rel_text},
                          {"has_result", answer->contains("result")},
                          {"has_error", answer->contains("error")},
                          {"result_len", array ? (*answer)["result"].size() : 0},
                          {"ms", since(clock, start)}});
        if (array) {
          for (const auto& element : (*answer)["result"]) {
            if (element.is_object() && element.contains("location")) {
              if (auto name = leading_identifier(element.value("name", std::string()))) {
                add_symbol(*text_bytes, *name, line_at(element, {"location", "range", "start", "line"}),
                           symbols);
              }
            } else {
              collect_document_symbols(*text_bytes, element, symbols);
            }
          }
        }
      }
    }
    ++id;
    if (!symbols.empty() && fs::is_regular_file(path, rel_ec)) {
      SourceFileSymbols file{rel_text, {}, std::move(symbols), "rs"};
      for (const auto& s : file.symbols) file.names.push_back(s.name);
      symbol_count += file.symbols.size();
      result.files.push_back(std::move(file));
    }
  }
  send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "shutdown"}, {"params", nullptr}},
       {{"dir", "send"}, {"method", "shutdown"}, {"id", id}});
  close_session();
  return finish("ok", std::nullopt);
}

}  // namespace sivo::operator_::code_checks
