// The format rules, one table per family: a well-formed fixture passes, and each way a placeholder,
// truncated, mislabelled or empty file breaks gives its message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "artifacts/artifact_file.h"
#include "artifacts/artifact_fixtures.h"
#include "artifacts/artifact_rules.h"
#include "core/base64.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"

namespace sivo::artifacts::rules {
namespace {

namespace fx = fixtures;
using sivo::testing::TempDir;

struct Case {
  std::string name;
  std::string extension;
  std::string bytes;
  std::optional<std::string> message;  // none: valid
};

// Each case through the dispatch, as the file's own extension would send it.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(check_artifact_contents(c.extension, c.bytes, c.bytes.size(), "/nowhere/file." + c.extension),
              c.message)
        << c.name;
  }
}

std::string replaced(std::string s, size_t at, std::string_view with) {
  s.replace(at, with.size(), with);
  return s;
}

const std::string kAsciiStl =
    "solid cube\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n   vertex 0 1 0\n  "
    "endloop\n "
    "endfacet\nendsolid cube\n";

std::string ply_ascii(std::string_view body, int vertices = 3, int faces = 1) {
  return "ply\nformat ascii 1.0\nelement vertex " + std::to_string(vertices) +
         "\nproperty float x\nproperty float y\nproperty float z\nelement face " + std::to_string(faces) +
         "\nproperty list uchar int vertex_indices\nend_header\n" + std::string(body);
}

std::string blend(std::string_view rest) { return "BLENDER-v300" + std::string(rest) + std::string(24, '.'); }

const std::string kStep =
    "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('part'),'2;1');\nFILE_SCHEMA(('AP214'));\nENDSEC;\nDATA;\n#1 "
    "= "
    "CARTESIAN_POINT('',(0.,0.,0.));\nENDSEC;\nEND-ISO-10303-21;\n";

std::string iges_line(char section) { return std::string(72, ' ') + section + "0000001\n"; }
std::string iges(std::string_view sections) {
  std::string s;
  for (char c : sections) s += iges_line(c);
  return s;
}

const std::string kAsciiDxf = "0\nSECTION\n2\nENTITIES\n0\nLINE\n8\nLAYER0\n0\nENDSEC\n0\nEOF\n";

std::string dxf_string(int16_t code, std::string_view value) {
  return fx::le16(uint16_t(code)) + std::string(value) + std::string(1, '\0');
}
const std::string kDxfSentinel("AutoCAD Binary DXF\r\n\x1a\x00", 22);
const std::string kBinaryDxf = kDxfSentinel + dxf_string(0, "SECTION") + dxf_string(2, "ENTITIES") +
                               dxf_string(0, "LINE") + fx::le16(10) + std::string(8, '\0') +
                               dxf_string(0, "ENDSEC") + dxf_string(0, "EOF");

TEST(MeshFormats, StlObjPly) {
  std::string late_facets = "solid big\n" + std::string(600, ' ') + " facet normal 0 0 1\nendsolid big\n";
  expect_cases({
      {"ascii stl", "stl", kAsciiStl, std::nullopt},
      {"ascii stl with facets after the head", "stl", late_facets, std::nullopt},
      {"zero triangles", "stl", fx::binary_stl(0, 84), "binary STL reports zero triangles"},
      {"exact binary stl", "stl", fx::binary_stl(10, 584), std::nullopt},
      {"truncated binary stl", "stl", fx::binary_stl(10, 583),
       "binary STL is truncated: 583 bytes for 10 triangle(s)"},
      {"largest count", "stl", fx::binary_stl(0xFFFFFFFF, 200),
       "binary STL is truncated: 200 bytes for 4294967295 triangle(s)"},
      {"solid word alone is binary", "stl", "solid" + std::string(90, 'x'),
       "binary STL is truncated: 95 bytes for 2021161080 triangle(s)"},
      {"obj", "obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", std::nullopt},
      {"obj indented vertices", "obj", "  v 0 0 0\r\n\tv 1 0 0\r\nl 1 2\r\n", std::nullopt},
      {"obj without vertices", "obj", "# nothing\nf 1 2 3\n", "OBJ has no vertex records"},
      {"obj without elements", "obj", "v 0 0 0\nv 1 1 1\n", "OBJ has no face/line/point element records"},
      {"ply ascii", "ply", ply_ascii("0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"), std::nullopt},
      {"ply face of two", "ply", ply_ascii("0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n2 0 1\n", 3, 2),
       "PLY face row has fewer than three vertices"},
      {"ply one row short", "ply", ply_ascii("0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", 3, 2),
       "PLY ASCII data is truncated: 4 row(s) for 5 declared element row(s)"},
      {"ply bad vertex", "ply", ply_ascii("0 0\n1 0 0\n0 1 0\n3 0 1 2\n"),
       "PLY vertex row is missing x/y/z coordinates"},
      {"ply no magic", "ply", "xply\n" + ply_ascii("").substr(4), "PLY magic header is missing"},
      {"ply no end", "ply", "ply\nformat ascii 1.0\nelement vertex 3\nelement face 1\nproperty x\n",
       "PLY end_header marker is missing"},
      {"ply odd format", "ply",
       "ply\nformat utf16 1.0\nelement vertex 3\nelement face 1\nend_header\n1 2 3\n",
       "PLY format line is missing or unsupported"},
      {"ply no vertices", "ply", ply_ascii("3 0 1 2\n", 0, 1), "PLY has no vertex element records"},
      {"ply no faces", "ply", ply_ascii("0 0 0\n1 0 0\n0 1 0\n", 3, 0),
       "PLY has no face/edge mesh element records"},
      {"ply nothing after header", "ply", ply_ascii(" \r\n\t"), "PLY has no data after header"},
      {"ply binary short", "ply",
       "ply\nformat binary_little_endian 1.0\nelement vertex 3\nelement face 1\nend_header\n" +
           std::string(15, 'b'),
       "PLY binary payload is too small for declared mesh data"},
      {"ply binary", "ply",
       "ply\nformat binary_little_endian 1.0\nelement vertex 3\nelement face 1\nend_header\n" +
           std::string(16, 'b'),
       std::nullopt},
  });
}

TEST(MeshFormats, StlSizeComesFromTheFileSystem) {
  // A file that shrank after its size was read is judged by the size first reported.
  EXPECT_EQ(check_stl(fx::binary_stl(10, 100), 584), std::nullopt);
  EXPECT_EQ(check_stl(fx::binary_stl(10, 100), 100), "binary STL is truncated: 100 bytes for 10 triangle(s)");
  EXPECT_EQ(check_stl(std::string(50, '\0'), 100), "binary STL header is incomplete");
}

TEST(MeshFormats, FbxAndBlend) {
  const std::string binary_fbx = std::string("Kaydara FBX Binary  \x00\x1a\x00", 23) + std::string(64, '\0');
  const std::string ascii_fbx =
      "; FBX 7.4.0\nFBXHeaderExtension:  {\n}\nObjects:  {\n  Model: \"Cube\" {\n }\n}\n";
  const std::string zstd_head("\x28\xb5\x2f\xfd", 4);
  const std::string footer("\xb1\xea\x92\x8f", 4);
  expect_cases({
      {"binary fbx", "fbx", binary_fbx, std::nullopt},
      {"ascii fbx", "fbx", ascii_fbx, std::nullopt},
      {"fbx placeholder", "fbx", std::string(80, 'x'),
       "FBX is missing binary signature or ASCII FBX object structure"},
      {"fbx without geometry", "fbx", "FBXHeaderExtension: {}\nObjects: {}\n" + std::string(40, ' '),
       "FBX is missing binary signature or ASCII FBX object structure"},
      {"blend", "blend", blend("DNA1....ENDB"), std::nullopt},
      {"blend no endb", "blend", blend("DNA1"), "BLEND file is missing ENDB terminator"},
      {"blend no dna", "blend", blend("ENDB"), "BLEND file is missing DNA1 structure data"},
      {"blend pointer marker", "blend", replaced(blend("DNA1ENDB"), 7, "x"),
       "BLEND header has invalid pointer-size marker"},
      {"blend endian marker", "blend", replaced(blend("DNA1ENDB"), 8, "x"),
       "BLEND header has invalid endian marker"},
      {"blend version", "blend", replaced(blend("DNA1ENDB"), 10, "a"),
       "BLEND header has invalid version marker"},
      {"blend placeholder", "blend", std::string(40, 'B'), "BLEND header is missing"},
      {"gzip blend 1023", "blend", "\x1f\x8b" + std::string(1021, 'z'),
       "compressed BLEND is too small to contain a Blender scene"},
      {"gzip blend 1024", "blend", "\x1f\x8b" + std::string(1022, 'z'), std::nullopt},
      {"zstd blend", "blend", zstd_head + std::string(1020, 'z') + footer, std::nullopt},
      {"zstd blend without seek table", "blend", zstd_head + std::string(1024, 'z'),
       "compressed BLEND ends without its seek table, so the file is incomplete"},
      {"small zstd blend", "blend", zstd_head + std::string(100, 'z') + footer,
       "compressed BLEND is too small to contain a Blender scene"},
  });
}

TEST(CadFormats, StepIgesDxf) {
  std::string no_schema = kStep;
  no_schema.replace(no_schema.find("FILE_SCHEMA"), 11, "FILE_SCHEMX");
  std::string no_entity = kStep;
  no_entity.replace(no_entity.find("#1 ="), 4, "P1 :");
  std::string blocks_only =
      "0\nSECTION\n2\nBLOCKS\n0\nLINE\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n";
  expect_cases({
      {"step", "step", kStep, std::nullopt},
      {"stp lower case", "stp", sivo::text::ascii_lower(kStep), std::nullopt},
      {"step without schema", "step", no_schema, "STEP is missing required marker FILE_SCHEMA"},
      {"step without entities", "step", no_entity, "STEP data section has no entity records"},
      {"iges", "iges", iges("SGDDPT"), std::nullopt},
      {"iges one directory line", "igs", iges("SGDPT"),
       "IGES is missing required S/G/D/P/T fixed-width record sections"},
      {"ascii dxf", "dxf", kAsciiDxf, std::nullopt},
      {"ascii dxf entity only in blocks", "dxf", blocks_only, std::nullopt},
      {"ascii dxf few lines", "dxf", "0\nSECTION\n0\nEOF\n" + std::string(40, ' '),
       "DXF has too few group-code/value records"},
      {"ascii dxf no eof", "dxf", "0\nSECTION\n2\nENTITIES\n0\nLINE\n0\nENDSEC\n999\nsome comment here\n",
       "DXF is missing required SECTION/ENTITIES/ENDSEC/EOF records"},
      {"ascii dxf no entity", "dxf", "0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n999\nno drawing here\n",
       "DXF ENTITIES section contains no drawable entity records"},
      {"binary dxf", "dxf", kBinaryDxf, std::nullopt},
      {"binary dxf without eof", "dxf",
       kDxfSentinel + dxf_string(0, "SECTION") + dxf_string(2, "ENTITIES") + dxf_string(0, "LINE") +
           dxf_string(0, "ENDSEC"),
       "binary DXF is missing required SECTION/ENTITIES/ENDSEC/EOF records"},
      {"binary dxf no entity", "dxf",
       kDxfSentinel + dxf_string(0, "SECTION") + dxf_string(2, "ENTITIES") + dxf_string(0, "ENDSEC") +
           dxf_string(0, "EOF"),
       "binary DXF ENTITIES section contains no drawable entity records"},
      {"binary dxf chunk at the end", "dxf",
       kDxfSentinel + dxf_string(0, "SECTION") + dxf_string(999, "a longer comment") + fx::le16(1004),
       "binary DXF chunk for group code 1004 is missing its length byte"},
      {"binary dxf string unterminated", "dxf", kDxfSentinel + fx::le16(0) + "SECTION" + std::string(20, 'x'),
       "binary DXF string for group code 0 is missing a null terminator"},
      {"binary dxf value truncated", "dxf",
       kDxfSentinel + dxf_string(999, std::string(20, 'c')) + fx::le16(10) + std::string(5, '\0'),
       "binary DXF value for group code 10 is truncated at byte 47"},
      {"binary dxf odd code", "dxf", kDxfSentinel + fx::le16(uint16_t(-100)) + std::string(30, '\0'),
       "binary DXF group code -100 has no supported value decoder"},
      {"binary dxf half a code", "dxf", kDxfSentinel + dxf_string(999, std::string(23, 'c')) + "\x01",
       "binary DXF has a truncated group code at byte 48"},
  });
}

TEST(GltfFormats, DocumentChecks) {
  const std::string b64 = base64_encode(std::string(36, '\x01'));
  const std::string data_buffer =
      "{\"byteLength\":36,\"uri\":\"data:application/octet-stream;base64," + b64 + "\"}";
  const std::string two_primitives =
      "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[" + data_buffer +
      "],\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],\"accessors\":[{\"bufferView\":0,"
      "\"componentType\":5126,"
      "\"type\":\"SCALAR\",\"count\":3},{\"bufferView\":0,\"componentType\":5126,\"type\":\"VEC3\",\"count\":"
      "3}],"
      "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}},{\"attributes\":{\"POSITION\":1}}]}]}";
  std::string no_asset = fx::gltf_json(data_buffer);
  no_asset.replace(no_asset.find("\"asset\""), 7, "\"asseX\"");
  std::string old_version = fx::gltf_json(data_buffer);
  old_version.replace(old_version.find("2.0"), 3, "1.0");
  std::string no_position = fx::gltf_json(data_buffer);
  no_position.replace(no_position.find("POSITION"), 8, "NORMAL__");
  expect_cases({
      {"embedded buffer", "gltf", fx::gltf_json(data_buffer), std::nullopt},
      {"two primitives, second holds", "gltf", two_primitives, std::nullopt},
      {"missing asset", "gltf", no_asset, "glTF asset.version is missing"},
      {"old version", "gltf", old_version, "glTF asset.version 1.0 is not supported"},
      {"data uri too small", "gltf",
       fx::gltf_json("{\"byteLength\":40,\"uri\":\"data:application/octet-stream;base64," + b64 + "\"}"),
       "glTF buffer 0 data URI is too small: 36 byte(s) for 40"},
      {"bad base64", "gltf", fx::gltf_json("{\"byteLength\":4,\"uri\":\"data:;base64,@@@@\"}"),
       "glTF buffer 0 base64 payload is invalid: invalid base64 character at offset 0"},
      {"data uri without comma", "gltf", fx::gltf_json("{\"byteLength\":4,\"uri\":\"data:abc\"}"),
       "glTF buffer 0 data URI has no payload"},
      {"plain data uri counts its text", "gltf",
       fx::gltf_json("{\"byteLength\":36,\"uri\":\"data:," + std::string(36, 'a') + "\"}"), std::nullopt},
      {"external url", "gltf", fx::gltf_json("{\"byteLength\":36,\"uri\":\"https://example.test/a.bin\"}"),
       "glTF buffer 0 uses an external URL, not a local file"},
      {"no byte length", "gltf", fx::gltf_json("{\"byteLength\":0,\"uri\":\"data:,a\"}"),
       "glTF buffer 0 has no byteLength"},
      {"no uri in a gltf", "gltf", fx::gltf_json("{\"byteLength\":36}"),
       "glTF buffer 0 is missing uri outside a GLB container"},
      {"view past buffer", "gltf", fx::gltf_json(data_buffer, 40), "glTF bufferView 0 exceeds buffer 0"},
      {"short view", "gltf",
       fx::gltf_json("{\"byteLength\":100,\"uri\":\"data:," + std::string(100, 'a') + "\"}", 100, 10),
       "glTF POSITION accessor is invalid: POSITION accessor 0 needs 120 byte(s), bufferView has 100"},
      {"scalar positions", "gltf", fx::gltf_json(data_buffer, 36, 3, "SCALAR"),
       "glTF POSITION accessor is invalid: POSITION accessor 0 has type SCALAR, expected VEC3"},
      {"zero count", "gltf", fx::gltf_json(data_buffer, 36, 0),
       "glTF POSITION accessor is invalid: POSITION accessor 0 has zero count"},
      {"no positions", "gltf", no_position, "glTF mesh primitives are missing POSITION attributes"},
      {"glb", "glb", fx::glb(fx::gltf_json("{\"byteLength\":36}"), std::string(36, '\0')), std::nullopt},
      {"glb small bin", "glb", fx::glb(fx::gltf_json("{\"byteLength\":12}", 12, 1), std::string(8, '\0')),
       "GLB BIN chunk is too small for buffer 0: 8 byte(s) for 12"},
      {"glb relative uri", "glb", fx::glb(fx::gltf_json("{\"byteLength\":36,\"uri\":\"mesh.bin\"}"), ""),
       "glTF buffer 0 external URI cannot be verified"},
      {"glb version 1", "glb", fx::glb(fx::gltf_json("{\"byteLength\":36}"), std::string(36, '\0'), 1),
       "GLB version 1 is not supported"},
      {"glb magic", "glb", "GLTF" + std::string(40, '\0'), "GLB magic header is missing"},
      {"glb declared too long", "glb", replaced(fx::glb("{}", ""), 8, fx::le32(999)),
       "GLB declared length exceeds file size"},
      {"glb first chunk", "glb", replaced(fx::glb("{}", ""), 16, "BIN"), "GLB first chunk is not JSON"},
      {"glb json cut", "glb", replaced(fx::glb("{}  ", ""), 12, fx::le32(200)),
       "GLB JSON chunk is truncated"},
  });
}

TEST(GltfFormats, ExternalBuffersNextToTheDocument) {
  TempDir dir;
  dir.write("mesh.bin", std::string(20, '\0'));
  std::filesystem::create_directories(dir.path() / "folder.bin");
  const auto small = dir.write("small.gltf", fx::gltf_json("{\"byteLength\":36,\"uri\":\"mesh.bin\"}"));
  EXPECT_EQ(validate_artifact_file(small, {"gltf"}), "glTF buffer 0 file is too small: 20 byte(s) for 36");
  const auto fits = dir.write("fits.gltf", fx::gltf_json("{\"byteLength\":20,\"uri\":\"mesh.bin\"}", 20, 1));
  EXPECT_EQ(validate_artifact_file(fits, {"gltf"}), std::nullopt);
  const auto folder = dir.write("folder.gltf", fx::gltf_json("{\"byteLength\":20,\"uri\":\"folder.bin\"}"));
  EXPECT_EQ(validate_artifact_file(folder, {"gltf"}), "glTF buffer 0 path is not a file");
  const auto gone = dir.write("gone.gltf", fx::gltf_json("{\"byteLength\":20,\"uri\":\"gone.bin\"}"));
  EXPECT_EQ(validate_artifact_file(gone, {"gltf"}),
            "glTF buffer 0 file is unavailable: No such file or directory");
}

TEST(GltfFormats, GlbChunkWalk) {
  // A chunk header after the JSON whose payload runs past the end.
  std::string json = fx::gltf_json("{\"byteLength\":36}");
  while (json.size() % 4) json += ' ';
  const std::string body =
      fx::le32(uint32_t(json.size())) + "JSON" + json + fx::le32(64) + "XTRA" + std::string(8, 'x');
  const std::string cut = "glTF" + fx::le32(2) + fx::le32(uint32_t(12 + body.size())) + body;
  EXPECT_EQ(check_glb(cut), "GLB chunk is truncated");
  // Unknown chunks are skipped on the way to BIN.
  const std::string skipped_body = fx::le32(uint32_t(json.size())) + "JSON" + json + fx::le32(4) + "XTRA" +
                                   "xxxx" + fx::le32(36) + std::string("BIN\0", 4) + std::string(36, '\0');
  EXPECT_EQ(check_glb("glTF" + fx::le32(2) + fx::le32(uint32_t(12 + skipped_body.size())) + skipped_body),
            std::nullopt);
  // NUL padding after the JSON text is dropped before parsing.
  std::string padded = json + std::string(4, '\0');
  const std::string nul_body = fx::le32(uint32_t(padded.size())) + "JSON" + padded + fx::le32(36) +
                               std::string("BIN\0", 4) + std::string(36, '\0');
  EXPECT_EQ(check_glb("glTF" + fx::le32(2) + fx::le32(uint32_t(12 + nul_body.size())) + nul_body),
            std::nullopt);
}

TEST(GltfFormats, JsonThatDoesNotParse) {
  const struct {
    std::string extension, bytes, prefix;
  } cases[] = {
      {"gltf", "{\"asset\":", "glTF JSON is invalid: "},
      {"glb", fx::glb("{nope}", ""), "GLB JSON chunk is invalid: "},
  };
  for (const auto& c : cases) {
    const auto message = check_artifact_contents(c.extension, c.bytes, c.bytes.size(), "m." + c.extension);
    ASSERT_TRUE(message.has_value()) << c.extension;
    EXPECT_TRUE(message->starts_with(c.prefix)) << *message;
    EXPECT_GT(message->size(), c.prefix.size()) << "the parser's reason follows the colon";
  }
}

TEST(GltfFormats, DeepJsonIsRefusedByTheParseEntry) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const auto message = check_artifact_contents("gltf", deep, deep.size(), "deep.gltf");
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->starts_with("glTF JSON is invalid: ")) << *message;
}

TEST(RasterFormats, PngAndIco) {
  const std::string iend_data = fx::png("xy", "abcd");
  const std::string no_idat = fx::kPngSignature + fx::png_chunk("IHDR", fx::png_ihdr()) +
                              fx::png_chunk("IDAT", "") + fx::png_chunk("IEND", "");
  const std::string full = fx::png();
  const std::string without_iend = fx::kPngSignature + fx::png_chunk("IHDR", fx::png_ihdr()) +
                                   fx::png_chunk("IDAT", "xy") + fx::png_chunk("tEXt", "comment");
  expect_cases({
      {"png", "png", full, std::nullopt},
      {"png zero idat", "png", no_idat, "PNG contains no image data chunk"},
      {"png iend with data", "png", iend_data, "PNG IEND chunk has invalid length"},
      {"png cut inside idat", "png", full.substr(0, 8 + 25 + 9), "PNG chunk is truncated"},
      {"png signature", "png", "\x89PNX" + full.substr(4), "PNG signature is missing"},
      {"png first chunk", "png",
       fx::kPngSignature + fx::png_chunk("IDAT", "xy") + fx::png_chunk("IHDR", fx::png_ihdr()),
       "PNG first chunk is not IHDR"},
      {"png zero width", "png",
       fx::kPngSignature + fx::png_chunk("IHDR", fx::png_ihdr(0, 1)) + fx::png_chunk("IEND", ""),
       "PNG IHDR reports zero width or height"},
      {"png colour", "png", replaced(full, 8 + 8 + 9, "\x05"), "PNG IHDR color type is invalid"},
      {"png interlace", "png", replaced(full, 8 + 8 + 12, "\x02"),
       "PNG IHDR compression/filter/interlace fields are invalid"},
      {"png second ihdr", "png",
       fx::kPngSignature + fx::png_chunk("IHDR", fx::png_ihdr()) + fx::png_chunk("IHDR", fx::png_ihdr()),
       "PNG IHDR chunk appears after the first chunk"},
      {"png without iend", "png", without_iend, "PNG IEND marker is missing"},
      {"ico png entry", "ico", fx::ico({{.payload = full}}), std::nullopt},
      {"ico broken dib then png", "ico", fx::ico({{.payload = fx::dib(16, 0)}, {.payload = full}}),
       std::nullopt},
      {"ico png without iend", "ico", fx::ico({{.payload = without_iend}}),
       "ICO contains no valid image entry: entry 0 PNG payload: PNG IEND marker is missing"},
      {"ico 256 dib", "ico", fx::ico({{.width = 0, .height = 0, .payload = fx::dib(256, 256)}}),
       std::nullopt},
      {"ico doubled height", "ico", fx::ico({{.width = 32, .height = 32, .payload = fx::dib(32, 64)}}),
       std::nullopt},
      {"ico wrong height", "ico", fx::ico({{.width = 32, .height = 32, .payload = fx::dib(32, 48)}}),
       "ICO contains no valid image entry: entry 0 DIB payload: ICO DIB height does not match its directory "
       "entry"},
      {"ico entries joined", "ico",
       fx::ico({{.payload = fx::dib(16, 16, 7)}, {.width = 8, .payload = fx::dib(16, 16)}}),
       "ICO contains no valid image entry: entry 0 DIB payload: ICO DIB bits-per-pixel value is unsupported; "
       "entry 1 DIB payload: ICO DIB width does not match its directory entry"},
      {"ico dib without pixels", "ico", fx::ico({{.payload = fx::dib(16, 16, 32, 0)}}),
       "ICO contains no valid image entry: entry 0 DIB payload: ICO DIB contains no image bytes"},
      {"ico type", "ico", replaced(fx::ico({{.payload = full}}), 2, fx::le16(3)),
       "ICO type is not icon or cursor"},
      {"ico count", "ico", replaced(fx::ico({{.payload = full}}), 4, fx::le16(0)),
       "ICO image count is invalid"},
      {"ico directory cut", "ico", replaced(fx::ico({{.payload = "x"}}), 4, fx::le16(3)),
       "ICO directory entries are truncated"},
      {"ico payload cut", "ico", fx::ico({{.payload = full}}).substr(0, 40),
       "ICO contains no valid image entry: entry 0 image data is truncated"},
  });
}

TEST(RasterFormats, JpegGifBmp) {
  expect_cases({
      {"jpeg", "jpg", fx::jpeg(), std::nullopt},
      {"jpeg no eoi", "jpeg", fx::jpeg("\x12\x34\x56", false), "JPEG EOI marker is missing"},
      {"jpeg soi", "jpg", "\xFF\xD9" + fx::jpeg().substr(2), "JPEG SOI marker is missing"},
      {"jpeg dqt runs past", "jpg", "\xFF\xD8\xFF\xDB" + fx::be16(200) + std::string(30, '\0'),
       "JPEG segment 0xDB is truncated"},
      {"jpeg bad length", "jpg", "\xFF\xD8\xFF\xE0" + fx::be16(1) + std::string(30, '\0'),
       "JPEG segment 0xE0 has invalid length"},
      {"jpeg length cut", "jpg", "\xFF\xD8" + fx::jpeg_frame() + "\xFF\xFF\xFF\xFF\xFF\xFF\xE1\x00",
       "JPEG segment 0xE1 length is truncated"},
      {"jpeg sync", "jpg", "\xFF\xD8" + std::string(30, 'j'), "JPEG marker sync missing at byte 2"},
      {"jpeg stuffed early", "jpg", std::string("\xFF\xD8\xFF\x00", 4) + std::string(30, 'j'),
       "JPEG contains stuffed data before scan data"},
      {"jpeg no frame", "jpg", "\xFF\xD8" + fx::kJpegScan + "\x11\x22\xFF\xD9" + std::string(4, '\0'),
       "JPEG start-of-frame marker is missing"},
      {"jpeg zero size frame", "jpg", "\xFF\xD8" + fx::jpeg_frame(0, 8) + fx::kJpegScan + "\x11\xFF\xD9",
       "JPEG frame reports zero width or height"},
      {"jpeg five components", "jpg", "\xFF\xD8" + fx::jpeg_frame(8, 8, 5) + fx::kJpegScan + "\x11\xFF\xD9",
       "JPEG frame has invalid component count"},
      {"jpeg empty scan", "jpg", "\xFF\xD8" + fx::jpeg_frame() + fx::kJpegScan + "\xFF\xD9",
       "JPEG scan contains no image bytes"},
      {"jpeg frame only", "jpg", "\xFF\xD8\xFF\xE0" + fx::be16(6) + "JFIF" + fx::jpeg_frame() + "\xFF\xD9",
       "JPEG scan data is missing"},
      {"gif", "gif", fx::gif(fx::gif_image()), std::nullopt},
      {"gif extension then image", "gif",
       fx::gif("!\xF9" + std::string("\x04\x00\x00\x00\x00\x00", 6) + fx::gif_image()), std::nullopt},
      {"gif unterminated image", "gif", fx::gif(fx::gif_image(std::string_view("\x02\x4c\x01", 3)), false),
       "GIF image data sub-blocks are missing a terminator"},
      {"gif sub-block cut", "gif", fx::gif(fx::gif_image(std::string_view("\x09\x4c\x01", 3)), false),
       "GIF image data sub-block is truncated"},
      {"gif zero marker", "gif", fx::gif(std::string(1, '\0') + fx::gif_image()),
       "GIF contains unexpected block marker 0x00"},
      {"gif no image", "gif", fx::gif(std::string("!\xFE\x01x\x00", 5)), "GIF contains no image descriptor"},
      {"gif empty image", "gif", fx::gif(fx::gif_image(std::string_view("\x00", 1))),
       "GIF image contains no data sub-blocks"},
      {"gif no trailer", "gif", fx::gif(fx::gif_image(), false), "GIF trailer is missing"},
      {"gif header", "gif", "GIF90a" + fx::gif(fx::gif_image()).substr(6), "GIF header is missing"},
      {"gif zero screen", "gif", replaced(fx::gif(fx::gif_image()), 6, fx::le16(0)),
       "GIF logical screen reports zero width or height"},
      {"gif colour table cut", "gif", replaced(fx::gif(fx::gif_image()), 10, "\x87"),
       "GIF global color table is truncated"},
      {"gif lzw size", "gif", fx::gif(replaced(fx::gif_image(), 10, "\x0c")),
       "GIF LZW minimum code size is invalid"},
      {"bmp", "bmp", fx::bmp(), std::nullopt},
      {"bmp header", "bmp", "BX" + fx::bmp().substr(2), "BMP file header is missing"},
      {"bmp declared size", "bmp", replaced(fx::bmp(), 2, fx::le32(500)),
       "BMP declared file size is invalid or truncated"},
      {"bmp offset", "bmp", replaced(fx::bmp(), 10, fx::le32(58)), "BMP pixel data offset is invalid"},
      {"bmp dib", "bmp", replaced(fx::bmp(), 14, fx::le32(12)), "BMP DIB header is missing or unsupported"},
      {"bmp dib overlaps", "bmp", replaced(fx::bmp(), 14, fx::le32(41)),
       "BMP DIB header overlaps pixel data"},
      {"bmp zero width", "bmp", replaced(fx::bmp(), 18, fx::le32(0)), "BMP reports zero width or height"},
      {"bmp planes", "bmp", replaced(fx::bmp(), 26, fx::le16(2)), "BMP color plane count is invalid"},
      {"bmp bits", "bmp", fx::bmp(12), "BMP bits-per-pixel value is unsupported"},
      {"bmp compression", "bmp", fx::bmp(24, 7), "BMP compression mode is unsupported"},
      {"bmp no pixels", "bmp", replaced(fx::bmp(), 2, fx::le32(54)), "BMP contains no pixel bytes"},
  });
}

TEST(RasterFormats, TiffAndWebp) {
  const std::string vp8x = fx::riff_chunk("VP8X", std::string(10, '\0'));
  expect_cases({
      {"little tiff", "tif", fx::tiff(true), std::nullopt},
      {"big tiff with inline long", "tiff", fx::tiff(false), std::nullopt},
      {"tiff zero width", "tiff", fx::tiff(true, 4, 0), "TIFF reports zero or missing image width/height"},
      {"tiff strip past end", "tiff", fx::tiff(true, 4).substr(0, 64) + std::string(0, 'x'),
       "TIFF strip/tile image data is truncated"},
      {"tiff order", "tiff", "XX" + fx::tiff(true).substr(2), "TIFF byte-order marker is missing"},
      {"tiff magic", "tiff", replaced(fx::tiff(true), 2, fx::le16(43)),
       "TIFF magic number is missing or unsupported"},
      {"tiff ifd", "tiff", replaced(fx::tiff(true), 4, fx::le32(4)), "TIFF first IFD offset is invalid"},
      {"tiff no entries", "tiff", replaced(fx::tiff(true), 8, fx::le16(0)), "TIFF first IFD has no entries"},
      {"tiff entries cut", "tiff", replaced(fx::tiff(true), 8, fx::le16(9)),
       "TIFF IFD entries are truncated"},
      {"tiff no byte count", "tiff", fx::tiff(true, 0) + std::string(8, '\0'),
       "TIFF contains no strip/tile byte count"},
      {"webp vp8", "webp", fx::webp(fx::riff_chunk("VP8 ", fx::vp8_payload())), std::nullopt},
      {"webp vp8l", "webp", fx::webp(fx::riff_chunk("VP8L", "\x2f" + std::string(9, '\0'))), std::nullopt},
      {"webp zero frame", "webp", fx::webp(fx::riff_chunk("VP8 ", fx::vp8_payload(0, 0))),
       "WebP VP8 frame reports zero width or height"},
      {"webp only vp8x and alpha", "webp", fx::webp(vp8x + fx::riff_chunk("ALPH", "abc")),
       "WebP contains no VP8/VP8L image chunk"},
      {"webp key frame", "webp", fx::webp(fx::riff_chunk("VP8 ", std::string(10, '\0'))),
       "WebP VP8 key-frame header is missing"},
      {"webp vp8l header", "webp", fx::webp(fx::riff_chunk("VP8L", std::string(10, '\0'))),
       "WebP VP8L header is missing"},
      {"webp vp8x short", "webp", fx::webp(fx::riff_chunk("VP8X", std::string(4, '\0')) + vp8x),
       "WebP VP8X header is truncated"},
      {"webp header", "webp", "RIFX" + fx::webp(vp8x).substr(4), "WebP RIFF/WEBP header is missing"},
      {"webp riff size", "webp", replaced(fx::webp(vp8x), 4, fx::le32(2)), "WebP RIFF size is invalid"},
      {"webp riff cut", "webp", replaced(fx::webp(vp8x), 4, fx::le32(400)), "WebP RIFF payload is truncated"},
      {"webp chunk cut", "webp", replaced(fx::webp(vp8x), 16, fx::le32(40)), "WebP chunk is truncated"},
  });
}

TEST(PackageFormats, ZipAnd3mfAndOoxml) {
  const std::vector<std::string> eight = {"../1", "../2", "../3", "../4", "../5", "../6", "../7", "../8"};
  expect_cases({
      {"zip", "zip", fx::zip({"docs/", "docs/readme.txt"}), std::nullopt},
      {"zip escape", "zip", fx::zip({"../evil.txt"}), "ZIP contains unsafe entry path(s): ../evil.txt"},
      {"zip empty part and drive", "zip", fx::zip({"ok.txt", "a//b.txt", "C:\\x.txt"}),
       "ZIP contains unsafe entry path(s): a//b.txt, C:\\x.txt"},
      {"zip absolute", "zip", fx::zip({"/etc/passwd", "./x", "x/./y"}),
       "ZIP contains unsafe entry path(s): /etc/passwd, ./x, x/./y"},
      {"zip eight unsafe", "zip", fx::zip(eight),
       "ZIP contains unsafe entry path(s): ../1, ../2, ../3, ../4, ../5"},
      {"zip folders only", "zip", fx::zip({"a/", "a/b/"}), "ZIP contains no safe file entries"},
      {"zip no local header", "zip", fx::zip({"a.txt"}).substr(4 + 26 + 5),
       "ZIP local file header is missing"},
      {"zip no central", "zip", "PK\x03\x04" + std::string(60, '\0') + "PK\x05\x06",
       "ZIP central directory is missing"},
      {"zip no end", "zip", "PK\x03\x04" + std::string(60, '\0') + "PK\x01\x02",
       "ZIP end-of-central-directory is missing"},
      {"zip central cut", "zip",
       "PK\x03\x04" + std::string(40, '\0') + "PK\x05\x06" + std::string(10, '\0') + "PK\x01\x02" +
           std::string(10, '\0'),
       "ZIP central directory has no readable entries"},
      {"3mf", "3mf", fx::zip({"[Content_Types].xml", "3D/3dmodel.model"}), std::nullopt},
      {"3mf without model", "3mf", fx::zip({"[Content_Types].xml", "Metadata/thumb.png"}),
       "3MF package is missing a 3D/*.model part"},
      {"3mf without content types", "3mf", fx::zip({"3D/3dmodel.model", "_rels/.rels"}),
       "3MF package is missing [Content_Types].xml"},
      {"3mf unsafe", "3mf", fx::zip({"[Content_Types].xml", "3D/../../x.model"}),
       "3MF package contains unsafe ZIP entry path(s): 3D/../../x.model"},
      {"docx", "docx", fx::zip({"[Content_Types].xml", "word/document.xml"}), std::nullopt},
      {"docx mixed case", "docx", fx::zip({"[Content_Types].xml", "Word/Document.xml"}), std::nullopt},
      {"docx missing part", "docx", fx::zip({"[Content_Types].xml", "word/styles.xml"}),
       "OOXML package is missing required part word/document.xml"},
      {"xlsx missing part", "xlsx", fx::zip({"[Content_Types].xml", "word/document.xml"}),
       "OOXML package is missing required part xl/workbook.xml"},
      {"pptx", "pptx", fx::zip({"[Content_Types].xml", "ppt/presentation.xml"}), std::nullopt},
      {"pptx unsafe lower-cased", "pptx", fx::zip({"[Content_Types].xml", "PPT/../X.xml"}),
       "OOXML package contains unsafe ZIP entry path(s): ppt/../x.xml"},
      {"docx without content types", "docx", fx::zip({"word/document.xml", "docProps/app.xml"}),
       "OOXML package is missing [Content_Types].xml"},
  });
}

TEST(PackageFormats, ZipEntryNames) {
  EXPECT_EQ(normalize_zip_entry_name("  a\\b\\c.txt \n"), "a/b/c.txt");
  const struct {
    std::string name;
    bool safe;
  } cases[] = {{"a/b.txt", true},     {"dir/", true},  {"", false},       {"/", false},
               {"/abs", false},       {"..", false},   {"a/../b", false}, {"a\\..\\b", false},
               {"c:x", false},        {"a//b", false}, {"./a", false},    {std::string("a\0b", 3), false},
               {" spaced.txt ", true}};
  for (const auto& c : cases) EXPECT_EQ(is_safe_zip_entry(c.name), c.safe) << c.name;
  EXPECT_EQ(zip_entry_names(fx::zip({"one", "two/three"})), (std::vector<std::string>{"one", "two/three"}));
  // A record whose name runs past the end stops the scan.
  std::string cut = fx::zip({"one"});
  cut += "PK\x01\x02" + std::string(24, '\0') + fx::le16(200) + std::string(16, '\0') + "short";
  EXPECT_EQ(zip_entry_names(cut), std::vector<std::string>{"one"});
}

TEST(PackageFormats, PdfSvgMp4) {
  std::string no_catalog = fx::kPdf;
  no_catalog.replace(no_catalog.find("/Catalog"), 8, "/Catalox");
  std::string startxref_only = fx::kPdf;
  startxref_only.replace(startxref_only.find("\nxref"), 5, "\nyref");
  std::string no_xref = startxref_only;
  no_xref.replace(no_xref.find("startxref"), 9, "startxxxx");
  const std::string svg_open = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">";
  expect_cases({
      {"pdf", "pdf", fx::kPdf, std::nullopt},
      {"pdf with bom", "pdf", "\xEF\xBB\xBF" + fx::kPdf, std::nullopt},
      {"pdf startxref only", "pdf", startxref_only, std::nullopt},
      {"pdf catalog upper", "pdf", replaced(fx::kPdf, fx::kPdf.find("/Catalog"), "/CATALOG"), std::nullopt},
      {"pdf no catalog", "pdf", no_catalog, "PDF catalog is missing"},
      {"pdf no xref", "pdf", no_xref, "PDF cross-reference marker is missing"},
      {"pdf header", "pdf", "hello " + fx::kPdf, "PDF header is missing"},
      {"pdf eof", "pdf", fx::kPdf.substr(0, fx::kPdf.size() - 6) + std::string(10, ' '),
       "PDF EOF marker is missing"},
      {"pdf objects", "pdf", "%PDF-1.4\n/Catalog startxref " + std::string(60, ' ') + "%%EOF",
       "PDF has no object records"},
      {"svg", "svg", fx::kSvg, std::nullopt},
      {"svg width and height", "svg", "<svg width=\"4\" height=\"4\"><circle r=\"1\"/></svg>", std::nullopt},
      {"svg only width", "svg", "<svg width=\"4\"><circle r=\"1\"/></svg>" + std::string(10, ' '),
       "SVG root is missing viewBox or width/height dimensions"},
      {"svg root missing", "svg", "<html><body>not a drawing at all</body></html>",
       "SVG root element is missing"},
      {"svg root open", "svg", "<svg viewBox=\"0 0 1 1\" " + std::string(40, ' '),
       "SVG root element is not closed"},
      {"svg no close", "svg", svg_open + "<rect width=\"1\" height=\"1\"/>",
       "SVG closing root element is missing"},
      {"svg script", "svg", svg_open + "<script>alert(1)</script><rect/></svg>",
       "SVG contains script or inline event handlers"},
      {"svg spaced onclick", "svg", svg_open + "<rect onclick = \"x()\"/></svg>",
       "SVG contains script or inline event handlers"},
      {"svg bare one attribute", "svg", svg_open + "<rect one/></svg>", std::nullopt},
      {"svg url with space and quote", "svg",
       svg_open + "<rect style=\"fill:url( 'https://x.test/p.svg#a')\"/></svg>",
       "SVG references an external resource that cannot be verified"},
      {"svg href protocol relative", "svg", svg_open + "<image href=\"//x.test/a.png\"/><rect/></svg>",
       "SVG references an external resource that cannot be verified"},
      {"svg local references", "svg",
       svg_open + "<rect style=\"fill:url(#grad)\"/><image href=\"data:image/png;base64,AA==\"/><use "
                  "href=\"#a\"/></svg>",
       std::nullopt},
      {"svg nothing drawn", "svg", svg_open + "<g></g><defs></defs></svg>",
       "SVG has no drawable vector element"},
      {"mp4", "mp4", fx::mp4(), std::nullopt},
      {"mp4 quicktime brand", "mp4", fx::mp4("qt  "), "MP4 ftyp box has no compatible MP4 brand"},
      {"mp4 mdat to end before moov", "mp4",
       fx::mp4_box("ftyp", "isom" + std::string(4, '\0')) + fx::be32(0) + "mdat" + "data" +
           fx::mp4_box("moov", std::string(8, '\0')),
       "MP4 moov metadata box is missing or empty"},
      {"mp4 moov after mdat", "mp4",
       fx::mp4_box("ftyp", "mp42" + std::string(4, '\0')) + fx::mp4_box("mdat", "data") +
           fx::mp4_box("moov", std::string(8, '\0')),
       std::nullopt},
      {"mp4 no ftyp", "mp4",
       fx::mp4_box("moov", std::string(8, '\0')) + fx::mp4_box("mdat", std::string(20, 'd')),
       "MP4 ftyp box is missing"},
      {"mp4 small ftyp", "mp4", fx::mp4_box("ftyp", "isom") + fx::mp4_box("moov", std::string(20, '\0')),
       "MP4 ftyp box is too small"},
      {"mp4 empty mdat", "mp4",
       fx::mp4_box("ftyp", "isom" + std::string(4, '\0')) + fx::mp4_box("moov", std::string(8, '\0')) +
           fx::mp4_box("mdat", ""),
       "MP4 media data box is missing or empty"},
      {"mp4 box cut", "mp4", fx::mp4() + fx::be32(100) + "free", "MP4 box free is truncated"},
      {"mp4 size below header", "mp4", fx::mp4() + fx::be32(4) + "free", "MP4 box free has invalid size 4"},
      {"mp4 extended size cut", "mp4", fx::mp4() + fx::be32(1) + "wide" + "1234",
       "MP4 extended-size box wide is truncated"},
      {"mp4 extended size overflow", "mp4", fx::mp4() + fx::be32(1) + "wide" + std::string(8, '\xff'),
       "MP4 box size overflowed"},
  });
}

// Every cut of a valid file and a run of seeded noise, through every rule: each answer is a
// verdict (never a fault or an exception), and a cut file never passes where the format frames
// its end.
TEST(ArtifactRules, CutsAndNoiseAlwaysGetAnAnswer) {
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"stl", fx::binary_stl(2, 184)},
      {"ply", ply_ascii("0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")},
      {"blend", blend("DNA1....ENDB")},
      {"dxf", kBinaryDxf},
      {"glb", fx::glb(fx::gltf_json("{\"byteLength\":36}"), std::string(36, '\0'))},
      {"png", fx::png()},
      {"ico", fx::ico({{.payload = fx::dib(16, 16)}, {.payload = fx::png()}})},
      {"jpg", fx::jpeg()},
      {"gif", fx::gif(fx::gif_image())},
      {"bmp", fx::bmp()},
      {"tiff", fx::tiff(false)},
      {"webp", fx::webp(fx::riff_chunk("VP8 ", fx::vp8_payload()))},
      {"zip", fx::zip({"a.txt", "b/c.txt"})},
      {"3mf", fx::zip({"[Content_Types].xml", "3D/3dmodel.model"})},
      {"docx", fx::zip({"[Content_Types].xml", "word/document.xml"})},
      {"pdf", fx::kPdf},
      {"svg", fx::kSvg},
      {"mp4", fx::mp4()},
      {"gltf", fx::gltf_json("{\"byteLength\":36,\"uri\":\"data:," + std::string(36, 'a') + "\"}")},
  };
  // Formats whose framing says where the file ends: a cut one must fail.
  const std::set<std::string> framed = {"glb", "png", "gif", "jpg", "webp", "mp4", "svg", "gltf"};
  std::vector<std::string> extensions;
  for (const auto& [ext, bytes] : valid) {
    extensions.push_back(ext);
    ASSERT_EQ(check_artifact_contents(ext, bytes, bytes.size(), "/nowhere/f." + ext), std::nullopt) << ext;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      const std::string part = bytes.substr(0, cut);
      std::optional<std::string> verdict;
      EXPECT_NO_THROW(verdict = check_artifact_contents(ext, part, part.size(), "/nowhere/f." + ext))
          << ext << " cut at " << cut;
      if (framed.contains(ext)) {
        EXPECT_TRUE(verdict.has_value()) << ext << " cut at " << cut;
      }
    }
  }
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 400; ++round) {
    // Noise after a real start, so the rules get past their magic numbers.
    const auto& [ext, bytes] = valid[next() % valid.size()];
    std::string noisy = bytes.substr(0, next() % (bytes.size() + 1));
    for (size_t n = next() % 200; n > 0; --n) noisy += static_cast<char>(next() & 0xFF);
    for (const auto& e : extensions)
      EXPECT_NO_THROW((void)check_artifact_contents(e, noisy, noisy.size(), "/nowhere/f." + e)) << e;
  }
}

}  // namespace
}  // namespace sivo::artifacts::rules
