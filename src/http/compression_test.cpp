#include "http/compression.h"

#include <brotli/decode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>

namespace sivo::http {
namespace {

std::string inflate_zlib(std::string_view data, int window_bits) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, window_bits), Z_OK);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

std::string decode(Encoding encoding, std::string_view data) {
  switch (encoding) {
    case Encoding::gzip:
      return inflate_zlib(data, 15 + 16);
    case Encoding::deflate:
      return inflate_zlib(data, 15);
    case Encoding::br: {
      std::string out(1 << 20, '\0');
      size_t size = out.size();
      EXPECT_EQ(BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                                        reinterpret_cast<uint8_t*>(out.data())),
                BROTLI_DECODER_RESULT_SUCCESS);
      out.resize(size);
      return out;
    }
    case Encoding::zstd: {
      std::string out(1 << 20, '\0');
      const size_t size = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
      EXPECT_FALSE(ZSTD_isError(size));
      out.resize(ZSTD_isError(size) ? 0 : size);
      return out;
    }
  }
  return {};
}

TEST(Compression, EncodingChoiceByQuality) {
  using E = Encoding;
  const std::pair<const char*, std::optional<Encoding>> cases[] = {
      {"", std::nullopt},
      {"gzip", E::gzip},
      {"GZip", E::gzip},
      {"x-gzip", E::gzip},
      {"gzip, deflate, br, zstd", E::br},  // equal weights: our preference
      {"gzip, deflate, zstd", E::zstd},
      {"deflate;q=0.9, zstd;q=0.9", E::zstd},
      {"gzip;q=1.0, br;q=0.5", E::gzip},
      {" zstd ; q=0.7 , gzip;q=0.6", E::zstd},
      {"br;q=0, gzip", E::gzip},
      {"gzip;q=0", std::nullopt},
      {"*", E::br},
      {"*, br;q=0", E::zstd},
      {"*;q=0.5, gzip;q=0.8", E::gzip},
      {"*;q=0", std::nullopt},
      {"identity", std::nullopt},
      {"identity;q=1, gzip;q=0.5", std::nullopt},
      {"gzip;q=0.5, identity;q=0.5", E::gzip},
      {"gzip, identity;q=0", E::gzip},
      {"compress, sdch", std::nullopt},
      {"gzip;q=abc", std::nullopt},
      {"gzip;q=1.5", std::nullopt},
      {"gzip;q=0.5, gzip;q=abc, deflate;q=0.4", E::gzip},
      {",,gzip,,", E::gzip},
  };
  for (const auto& [header, expected] : cases)
    EXPECT_EQ(choose_encoding(header), expected) << "'" << header << "'";
}

Response with_type(std::string type, size_t size) {
  Response r = Response::text(200, std::string(size, 'a'), std::move(type));
  return r;
}

TEST(Compression, WhatMayBeCompressed) {
  struct Case {
    const char* name;
    Response response;
    bool compressible;
  };
  Response encoded = with_type("text/plain", 100);
  encoded.headers.set("Content-Encoding", "br");
  Response partial = with_type("text/plain", 100);
  partial.status = 206;
  partial.headers.set("content-range", "bytes 0-99/1000");
  Response file;
  file.headers.set("content-type", "text/javascript");
  file.file = FileBody{"/nonexistent", 0, 1000};
  Response small_file = file;
  small_file.file->length = 31;
  const Case cases[] = {
      {"31 bytes", with_type("text/plain", 31), false},
      {"32 bytes", with_type("text/plain", 32), true},
      {"json", with_type("application/json", 500), true},
      {"png", with_type("image/png", 500), false},
      {"PNG upper case", with_type("IMAGE/PNG", 500), false},
      {"svg", with_type("image/svg+xml", 500), true},
      {"svg with charset", with_type("image/svg+xml; charset=utf-8", 500), true},
      {"event stream", with_type("text/event-stream", 500), false},
      {"grpc", with_type("application/grpc+proto", 500), false},
      // Only those three kinds of type are left alone: other formats are compressed whatever they
      // hold, and a type is compared by its first characters only.
      {"woff2", with_type("font/woff2", 500), true},
      {"zip", with_type("application/zip", 500), true},
      {"video", with_type("video/mp4", 500), true},
      {"audio", with_type("Audio/Mpeg", 500), true},
      {"an image type longer than the compared characters",
       with_type("Image/PNG; name=\"" + std::string(90, 'a') + "\"", 500), false},
      {"svg with long parameters", with_type("image/svg+xml; name=\"" + std::string(90, 'a') + "\"", 500),
       true},
      {"ttf font", with_type("font/ttf", 500), true},
      {"zip-like name in a text type", with_type("text/x-zip-notes", 500), true},
      {"no content type", Response{.status = 200, .headers = {}, .body = std::string(100, 'a'), .file = {}},
       true},
      {"already encoded", encoded, false},
      {"partial content", partial, false},
      {"file body", file, true},
      {"small file body", small_file, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_compressible(c.response), c.compressible) << c.name;
}

TEST(Compression, EveryEncodingRoundTrips) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of a compressible body\n";
  for (Encoding e : {Encoding::gzip, Encoding::deflate, Encoding::br, Encoding::zstd}) {
    Request request;
    request.headers.add("Accept-Encoding", std::string(encoding_name(e)));
    Response response = Response::text(200, text);
    response.headers.set("content-length", std::to_string(text.size()));
    response.headers.set("accept-ranges", "bytes");
    compress_response(request, response);
    EXPECT_EQ(response.headers.get("content-encoding"), encoding_name(e));
    EXPECT_EQ(response.headers.get("vary"), "accept-encoding");
    EXPECT_FALSE(response.headers.has("content-length"));
    EXPECT_FALSE(response.headers.has("accept-ranges"));
    EXPECT_LT(response.body_bytes().size(), text.size());
    EXPECT_EQ(decode(e, response.body_bytes()), text) << encoding_name(e);
  }
}

TEST(Compression, HeadersAcrossSeveralLinesAndVaryKeepsOthers) {
  Request request;
  request.headers.add("accept-encoding", "gzip;q=0.5");
  request.headers.add("Accept-Encoding", "zstd");
  Response response = Response::text(200, std::string(200, 'z'));
  response.headers.set("Vary", "Origin");
  compress_response(request, response);
  EXPECT_EQ(response.headers.get("content-encoding"), "zstd");
  EXPECT_EQ(response.headers.get("vary"), "Origin, accept-encoding");

  // A vary that already names the encoding, in any case, or everything, stays as it is.
  for (const char* held : {"Origin, Accept-Encoding", " * "}) {
    Response named = Response::text(200, std::string(200, 'z'));
    named.headers.set("Vary", held);
    compress_response(request, named);
    EXPECT_EQ(named.headers.get("vary"), held);
  }
}

TEST(Compression, UnacceptedOrSkippedResponsesStayAsTheyAre) {
  Request plain_client;
  Response response = Response::text(200, std::string(200, 'p'));
  compress_response(plain_client, response);
  EXPECT_EQ(response.body_bytes(), std::string(200, 'p'));
  EXPECT_FALSE(response.headers.has("content-encoding"));
  EXPECT_EQ(response.headers.get("vary"), "accept-encoding");  // it would differ for another client

  Request gzip_client;
  gzip_client.headers.add("accept-encoding", "gzip");
  Response events = Response::text(200, std::string(200, 'e'), "text/event-stream");
  compress_response(gzip_client, events);
  EXPECT_FALSE(events.headers.has("content-encoding"));
  EXPECT_FALSE(events.headers.has("vary"));
}

TEST(Compression, SmallFilesAreCompressedLargeOnesStreamed) {
  const auto dir = std::filesystem::temp_directory_path() / ("sivo_compress_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "function f" + std::to_string(i % 50) + "() {}\n";
  std::ofstream(dir / "app.js", std::ios::binary) << content;
  { std::ofstream big(dir / "big.bin", std::ios::binary); }
  std::filesystem::resize_file(dir / "big.bin", kMaxCompressFileBytes + 1);

  Request request;
  request.headers.add("accept-encoding", "gzip");
  Response small;
  small.headers.set("content-type", "text/javascript");
  small.file = FileBody{dir / "app.js", 100, content.size() - 200};
  compress_response(request, small);
  EXPECT_FALSE(small.file.has_value());
  EXPECT_EQ(small.headers.get("content-encoding"), "gzip");
  EXPECT_EQ(decode(Encoding::gzip, small.body_bytes()), content.substr(100, content.size() - 200));

  Response big;
  big.headers.set("content-type", "application/octet-stream");
  big.file = FileBody{dir / "big.bin", 0, kMaxCompressFileBytes + 1};
  compress_response(request, big);
  EXPECT_TRUE(big.file.has_value());
  EXPECT_FALSE(big.headers.has("content-encoding"));

  std::filesystem::remove_all(dir);
}

Response compressed_file_response(CompressedVariantCache& cache, const std::filesystem::path& path,
                                  std::string_view encoding) {
  Request request;
  request.headers.add("accept-encoding", std::string(encoding));
  Response r;
  r.headers.set("content-type", "text/html");
  r.file = FileBody{path, 0, std::filesystem::file_size(path)};
  compress_response(request, r, &cache);
  return r;
}

TEST(Compression, CachedVariantsFollowTheFileAndTheEncoding) {
  const auto dir = std::filesystem::temp_directory_path() / ("sivo_variants_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto page = dir / "page.html";
  std::ofstream(page, std::ios::binary) << std::string(2000, 'a');
  CompressedVariantCache cache;

  const Response first = compressed_file_response(cache, page, "gzip");
  EXPECT_FALSE(first.file.has_value());
  EXPECT_EQ(decode(Encoding::gzip, first.body_bytes()), std::string(2000, 'a'));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(compressed_file_response(cache, page, "gzip").body_bytes(), first.body_bytes());
  const Response other = compressed_file_response(cache, page, "br");
  EXPECT_EQ(other.headers.get("content-encoding"), "br");
  EXPECT_EQ(decode(Encoding::br, other.body_bytes()), std::string(2000, 'a'));
  EXPECT_EQ(cache.size(), 2u);

  // Same length and the same modification time, moved over the old file: a new inode, new bytes.
  struct stat before {};
  ASSERT_EQ(::stat(page.c_str(), &before), 0);
  const auto fresh = dir / "fresh.html";
  std::ofstream(fresh, std::ios::binary) << std::string(2000, 'b');
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
  std::filesystem::rename(fresh, page);
  EXPECT_EQ(decode(Encoding::gzip, compressed_file_response(cache, page, "gzip").body_bytes()),
            std::string(2000, 'b'));
  EXPECT_EQ(cache.size(), 3u);

  // A byte range is not the whole file: never cached.
  Request request;
  request.headers.add("accept-encoding", "gzip");
  Response part;
  part.headers.set("content-type", "text/html");
  part.file = FileBody{page, 10, 1000};
  compress_response(request, part, &cache);
  EXPECT_EQ(decode(Encoding::gzip, part.body_bytes()), std::string(1000, 'b'));
  EXPECT_EQ(cache.size(), 3u);

  // A body with a strong entity tag is kept under the tag; a weak tag is not a name.
  auto tagged = [&](std::string tag, char fill) {
    Response r;
    r.headers.set("content-type", "text/css");
    r.headers.set("etag", std::move(tag));
    r.body = std::string(500, fill);
    compress_response(request, r, &cache);
    return r;
  };
  const Response strong = tagged("\"v1\"", 'c');
  EXPECT_EQ(cache.size(), 4u);
  // The same tag names the same bytes, so the kept form answers (it was made from the 'c' body).
  EXPECT_EQ(decode(Encoding::gzip, tagged("\"v1\"", 'c').body_bytes()), std::string(500, 'c'));
  EXPECT_EQ(decode(Encoding::gzip, tagged("W/\"v1\"", 'd').body_bytes()), std::string(500, 'd'));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(decode(Encoding::gzip, strong.body_bytes()), std::string(500, 'c'));
  std::filesystem::remove_all(dir);
}

TEST(Compression, VariantCacheStartsOverPastItsBudget) {
  CompressedVariantCache cache(1000);
  cache.insert("a", Encoding::gzip, std::make_shared<const std::string>(600, 'a'));
  EXPECT_TRUE(cache.find("a", Encoding::gzip));
  cache.insert("b", Encoding::gzip, std::make_shared<const std::string>(600, 'b'));
  EXPECT_FALSE(cache.find("a", Encoding::gzip));
  EXPECT_TRUE(cache.find("b", Encoding::gzip));
  cache.insert("c", Encoding::gzip, std::make_shared<const std::string>(2000, 'c'));
  EXPECT_FALSE(cache.find("c", Encoding::gzip)) << "a body larger than the whole budget is not kept";
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace sivo::http
