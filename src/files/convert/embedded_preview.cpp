#include "files/convert/embedded_preview.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/result.h"
#include "core/text.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;

// Best first.
constexpr std::array<std::string_view, 9> kPreviewNames = {"quicklook/preview.pdf",
                                                           "preview.pdf",
                                                           "quicklook/thumbnail.jpg",
                                                           "quicklook/thumbnail.jpeg",
                                                           "quicklook/thumbnail.png",
                                                           "preview.jpg",
                                                           "preview.jpeg",
                                                           "preview.png",
                                                           "preview-web.jpg"};

struct Entry {
  std::string name;
  uint16_t method = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
};

uint16_t u16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
uint32_t u32(const char* p) { return u16(p) | (static_cast<uint32_t>(u16(p + 2)) << 16); }

bool read_at(std::ifstream& in, uint64_t offset, char* out, size_t count) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out, static_cast<std::streamsize>(count));
  return static_cast<size_t>(in.gcount()) == count;
}

// The entries of the central directory, or why the file is no ZIP archive.
std::variant<std::vector<Entry>, std::string> central_directory(std::ifstream& in, uint64_t file_size) {
  const uint64_t tail_size = std::min<uint64_t>(file_size, 65'557);
  std::string tail(tail_size, '\0');
  if (tail_size < 22 || !read_at(in, file_size - tail_size, tail.data(), tail_size))
    return std::string("not a zip archive");
  size_t end = std::string::npos;
  for (size_t i = tail_size - 22 + 1; i-- > 0;)
    if (u32(tail.data() + i) == 0x06054b50) {
      end = i;
      break;
    }
  if (end == std::string::npos) return std::string("not a zip archive: no end of central directory");
  const uint16_t count = u16(tail.data() + end + 10);
  const uint32_t dir_size = u32(tail.data() + end + 12);
  const uint32_t dir_offset = u32(tail.data() + end + 16);
  if (static_cast<uint64_t>(dir_offset) + dir_size > file_size)
    return std::string("broken zip central directory");
  std::string dir(dir_size, '\0');
  if (!read_at(in, dir_offset, dir.data(), dir_size)) return std::string("broken zip central directory");
  std::vector<Entry> entries;
  size_t at = 0;
  for (uint16_t n = 0; n < count; ++n) {
    if (at + 46 > dir.size() || u32(dir.data() + at) != 0x02014b50)
      return std::string("broken zip central directory");
    const size_t name_length = u16(dir.data() + at + 28);
    const size_t skip = name_length + u16(dir.data() + at + 30) + u16(dir.data() + at + 32);
    if (at + 46 + skip > dir.size()) return std::string("broken zip central directory");
    entries.push_back({.name = dir.substr(at + 46, name_length),
                       .method = u16(dir.data() + at + 10),
                       .compressed = u32(dir.data() + at + 20),
                       .size = u32(dir.data() + at + 24),
                       .local_offset = u32(dir.data() + at + 42)});
    at += 46 + skip;
  }
  return entries;
}

// The rank of an entry's name (0 best), or none.
std::optional<size_t> rank_of(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  name = text::ascii_lower(name);
  for (size_t r = 0; r < kPreviewNames.size(); ++r)
    if (name == kPreviewNames[r] || name.ends_with("/" + std::string(kPreviewNames[r]))) return r;
  return std::nullopt;
}

// The entry's bytes, at most limit + 1 of them, or why not.
Result<std::string> read_entry(std::ifstream& in, const Entry& e, uint64_t file_size) {
  std::array<char, 30> local{};
  if (!read_at(in, e.local_offset, local.data(), local.size()) || u32(local.data()) != 0x04034b50)
    return fail("broken zip entry header");
  const uint64_t data_at = e.local_offset + 30 + u16(local.data() + 26) + u16(local.data() + 28);
  if (data_at + e.compressed > file_size) return fail("broken zip entry");
  // What is held never passes the limit by more than a chunk, whatever sizes the archive records.
  if (e.method == 0) {
    std::string stored(std::min<uint64_t>(e.compressed, kEmbeddedPreviewLimit + 1), '\0');
    if (!read_at(in, data_at, stored.data(), stored.size())) return fail("could not read the zip entry");
    return stored;
  }
  if (e.method != 8) return fail("unsupported zip compression method");
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("could not start inflating");
  std::string out;
  out.reserve(std::min<uint64_t>(e.size, kEmbeddedPreviewLimit));
  std::array<char, 65'536> packed{};
  std::array<char, 65'536> chunk{};
  uint64_t fed = 0;
  int rc = Z_OK;
  while (rc == Z_OK && out.size() <= kEmbeddedPreviewLimit) {
    if (z.avail_in == 0 && fed < e.compressed) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(packed.size(), e.compressed - fed));
      if (!read_at(in, data_at + fed, packed.data(), take)) {
        inflateEnd(&z);
        return fail("could not read the zip entry");
      }
      fed += take;
      z.next_in = reinterpret_cast<Bytef*>(packed.data());
      z.avail_in = static_cast<uInt>(take);
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
    // Inflate asks for more input: the next chunk of the entry, while there is one.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed < e.compressed) rc = Z_OK;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END && rc != Z_OK) return fail("the zip entry does not inflate");
  if (out.size() > kEmbeddedPreviewLimit + 1) out.resize(kEmbeddedPreviewLimit + 1);
  return out;
}

}  // namespace

EmbeddedPreviewResult extract_embedded_preview(const fs::path& package) {
  std::ifstream in(package, std::ios::binary);
  if (!in) return std::string(std::strerror(errno));
  std::error_code ec;
  const uint64_t file_size = fs::file_size(package, ec);
  if (ec) return ec.message();
  auto listed = central_directory(in, file_size);
  if (auto* why = std::get_if<std::string>(&listed)) return *why;
  const Entry* best = nullptr;
  size_t best_rank = kPreviewNames.size();
  for (const Entry& e : std::get<std::vector<Entry>>(listed)) {
    if (e.name.ends_with('/') || e.name.ends_with('\\') || e.size > kEmbeddedPreviewLimit) continue;
    const auto rank = rank_of(e.name);
    if (rank && *rank < best_rank) {
      best = &e;
      best_rank = *rank;
    }
  }
  if (best == nullptr) return NoEmbeddedPreview{};
  const std::string lower = text::ascii_lower(best->name);
  std::string type;
  if (lower.ends_with(".pdf"))
    type = "application/pdf";
  else if (lower.ends_with(".png"))
    type = "image/png";
  else if (lower.ends_with(".jpg") || lower.ends_with(".jpeg"))
    type = "image/jpeg";
  else
    return NoEmbeddedPreview{};
  auto read = read_entry(in, *best, file_size);
  if (!read) return read.error().message;
  std::string bytes = std::move(*read);
  if (bytes.size() > kEmbeddedPreviewLimit) return std::string("Embedded preview is too large");
  const std::string_view signature = type == "application/pdf" ? std::string_view("%PDF")
                                     : type == "image/png"     ? std::string_view("\x89PNG\r\n\x1a\n", 8)
                                                               : std::string_view("\xff\xd8", 2);
  if (!std::string_view(bytes).starts_with(signature))
    return std::string("Embedded preview has an invalid file signature");
  return EmbeddedPreview{std::move(bytes), std::move(type)};
}

}  // namespace sivo::files
