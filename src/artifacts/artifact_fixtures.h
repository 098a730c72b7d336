// Small well-formed files of each checked format, built byte by byte, for the artifact tests to
// start from and break.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::artifacts::fixtures {

inline std::string le16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
inline std::string le32(uint32_t v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}
inline std::string be16(uint16_t v) { return {char(v >> 8), char(v & 0xFF)}; }
inline std::string be32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
inline std::string zeros(size_t n) { return std::string(n, '\0'); }

// A binary STL of `declared` triangles holding `bytes` bytes in all.
inline std::string binary_stl(uint32_t declared, size_t bytes) {
  std::string s = zeros(80) + le32(declared);
  s.resize(bytes, '\0');
  return s;
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  return be32(uint32_t(data.size())) + std::string(type) + std::string(data) + zeros(4);
}
inline std::string png_ihdr(uint32_t width = 1, uint32_t height = 1) {
  return be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
}
inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
inline std::string png(std::string_view idat = "xy", std::string_view iend = "") {
  return kPngSignature + png_chunk("IHDR", png_ihdr()) + png_chunk("IDAT", idat) + png_chunk("IEND", iend);
}

// An icon directory over the payloads, each entry declaring the given width and height bytes.
struct IcoEntry {
  uint8_t width = 16, height = 16;
  std::string payload;
};
inline std::string ico(const std::vector<IcoEntry>& entries) {
  std::string head = le16(0) + le16(1) + le16(uint16_t(entries.size()));
  uint32_t offset = uint32_t(6 + 16 * entries.size());
  std::string body;
  for (const auto& e : entries) {
    head += std::string{char(e.width), char(e.height), 0, 0} + le16(1) + le16(32) +
            le32(uint32_t(e.payload.size())) + le32(offset);
    offset += uint32_t(e.payload.size());
    body += e.payload;
  }
  return head + body;
}
// A BITMAPINFOHEADER payload of the given size, then `pixels` bytes.
inline std::string dib(int32_t width, int32_t height, uint16_t bits = 32, size_t pixels = 8) {
  return le32(40) + le32(uint32_t(width)) + le32(uint32_t(height)) + le16(1) + le16(bits) + le32(0) +
         zeros(20) + std::string(pixels, '\x7f');
}

inline std::string jpeg_frame(uint16_t height = 8, uint16_t width = 8, uint8_t components = 1) {
  std::string s = "\xFF\xC0" + be16(uint16_t(8 + 3 * components)) + std::string{8} + be16(height) +
                  be16(width) + std::string{char(components)};
  for (uint8_t i = 0; i < components; ++i) s += std::string{char(i + 1), 0x11, 0};
  return s;
}
inline const std::string kJpegScan = "\xFF\xDA" + be16(8) + std::string{1, 1, 0, 0, 0x3F, 0};
inline std::string jpeg(std::string_view scan_bytes = std::string_view("\x12\x34\xFF\x00\x56", 5),
                        bool eoi = true) {
  return "\xFF\xD8" + jpeg_frame() + kJpegScan + std::string(scan_bytes) + (eoi ? "\xFF\xD9" : "");
}

inline std::string gif_image(std::string_view sub_blocks = std::string_view("\x02\x4c\x01\x00", 4)) {
  return "," + le16(0) + le16(0) + le16(1) + le16(1) + std::string{0} + std::string{2} +
         std::string(sub_blocks);
}
inline std::string gif(std::string_view blocks, bool trailer = true) {
  return "GIF89a" + le16(1) + le16(1) + std::string{0, 0, 0} + std::string(blocks) + (trailer ? ";" : "");
}

inline std::string bmp(uint16_t bits = 24, uint32_t compression = 0, size_t pixels = 4) {
  const uint32_t total = uint32_t(54 + pixels);
  return "BM" + le32(total) + le32(0) + le32(54) + le32(40) + le32(1) + le32(1) + le16(1) + le16(bits) +
         le32(compression) + zeros(20) + std::string(pixels, '\x10');
}

// A TIFF in the given byte order: width, height, one strip of `strip` bytes at offset 8 + IFD.
inline std::string tiff(bool little, uint32_t strip_bytes = 4, uint32_t width = 1) {
  auto u16 = [&](uint16_t v) { return little ? le16(v) : be16(v); };
  auto u32 = [&](uint32_t v) { return little ? le32(v) : be32(v); };
  // A SHORT value sits in the first two of the entry's four value bytes.
  auto short_entry = [&](uint16_t tag, uint16_t v) { return u16(tag) + u16(3) + u32(1) + u16(v) + u16(0); };
  auto long_entry = [&](uint16_t tag, uint32_t v) { return u16(tag) + u16(4) + u32(1) + u32(v); };
  const uint32_t data_at = 8 + 2 + 4 * 12 + 4;
  std::string s = std::string(little ? "II" : "MM") + u16(42) + u32(8) + u16(4) +
                  short_entry(256, uint16_t(width)) + short_entry(257, 1) + long_entry(273, data_at) +
                  long_entry(279, strip_bytes) + u32(0);
  return s + std::string(strip_bytes, '\x55');
}

inline std::string riff_chunk(std::string_view fourcc, std::string_view payload) {
  std::string s = std::string(fourcc) + le32(uint32_t(payload.size())) + std::string(payload);
  if (payload.size() % 2) s += '\0';
  return s;
}
inline std::string webp(std::string_view chunks) {
  return "RIFF" + le32(uint32_t(4 + chunks.size())) + "WEBP" + std::string(chunks);
}
inline std::string vp8_payload(uint16_t width = 1, uint16_t height = 1) {
  return std::string{0, 0, 0, char(0x9d), 0x01, 0x2a} + le16(width) + le16(height);
}

// A ZIP holding empty entries with the given names: local headers, central directory, end record.
inline std::string zip(const std::vector<std::string>& names) {
  std::string local, central;
  for (const auto& name : names) {
    local += "PK\x03\x04" + zeros(22) + le16(uint16_t(name.size())) + le16(0) + name;
    central += "PK\x01\x02" + zeros(24) + le16(uint16_t(name.size())) + le16(0) + le16(0) + zeros(12) + name;
  }
  return local + central + "PK\x05\x06" + zeros(18);
}

inline std::string mp4_box(std::string_view type, std::string_view payload) {
  return be32(uint32_t(8 + payload.size())) + std::string(type) + std::string(payload);
}
inline std::string mp4(std::string_view major = "isom") {
  return mp4_box("ftyp", std::string(major) + zeros(4) + std::string(major)) + mp4_box("moov", zeros(8)) +
         mp4_box("mdat", "data");
}

inline const std::string kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect width=\"5\" height=\"5\"/></svg>";

inline const std::string kPdf =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\nxref\n0 1\ntrailer\n<< "
    ">>\nstartxref\n9\n%%EOF\n";

// A glTF document with one triangle of FLOAT positions in a 36-byte buffer given by `buffer`.
inline std::string gltf_json(std::string_view buffer, uint32_t view_length = 36, uint32_t count = 3,
                             std::string_view type = "VEC3") {
  return "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[" + std::string(buffer) +
         "],\"bufferViews\":[{\"buffer\":0,\"byteLength\":" + std::to_string(view_length) +
         "}],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"type\":\"" + std::string(type) +
         "\",\"count\":" + std::to_string(count) +
         "}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}]}";
}
// A GLB around the JSON text and, when not empty, a BIN chunk.
inline std::string glb(std::string json, std::string_view bin, uint32_t version = 2) {
  while (json.size() % 4) json += ' ';
  std::string body = le32(uint32_t(json.size())) + "JSON" + json;
  if (!bin.empty()) body += le32(uint32_t(bin.size())) + std::string("BIN\0", 4) + std::string(bin);
  return "glTF" + le32(version) + le32(uint32_t(12 + body.size())) + body;
}

}  // namespace sivo::artifacts::fixtures
