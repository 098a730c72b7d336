#include "http/multipart_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sivo::http {
namespace {

const std::string kFormBoundary = "----form7MA4YWxk";

std::string two_field_body() {
  return "preamble to ignore\r\n"
         "------form7MA4YWxk\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "Content-Type: text/plain; charset=ISO-8859-1\r\n"
         "\r\n"
         "Caf\xE9 notes\r\n"
         "------form7MA4YWxk\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".txt\"\r\n"
         "\r\n"
         "line one\r\n--not the boundary\r\nline three\r\n"
         "------form7MA4YWxk--\r\n"
         "epilogue";
}

TEST(MultipartReader, ReadsFieldsWhateverSizeThePiecesArrive) {
  const std::string body = two_field_body();
  for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(19), body.size()}) {
    std::vector<MultipartField> fields;
    MultipartReader reader(kFormBoundary,
                           {.on_part =
                                [&](const MultipartPartHead& head) {
                                  fields.push_back({head, {}});
                                },
                            .on_data = [&](std::string_view data) { fields.back().data.append(data); },
                            .on_part_end = [] {}});
    for (size_t at = 0; at < body.size(); at += piece) {
      ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, piece))) << piece;
    }
    ASSERT_TRUE(reader.finish()) << piece;
    ASSERT_EQ(fields.size(), 2u) << piece;
    EXPECT_EQ(fields[0].head.name, "title");
    EXPECT_FALSE(fields[0].head.filename.has_value());
    EXPECT_EQ(fields[0].head.content_type, "text/plain; charset=ISO-8859-1");
    EXPECT_EQ(fields[0].data, "Caf\xE9 notes");
    EXPECT_EQ(fields[1].head.name, "file");
    EXPECT_EQ(fields[1].head.filename, "a \"b\".txt");
    EXPECT_EQ(fields[1].data, "line one\r\n--not the boundary\r\nline three") << piece;
  }
}

TEST(MultipartReader, MalformedBodiesStopWithAnErrorAndKeepEarlierFields) {
  // `broken`: the name of the part whose data the error cut short; none when a head failed.
  struct Case {
    const char* what;
    std::string body;
    size_t fields_before_error;
    std::optional<std::string> broken;
  };
  const std::string first = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n";
  const std::vector<Case> cases = {
      {"no closing delimiter", first, 0, "a"},
      {"part without disposition", first + "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", 1, {}},
      {"header line without colon", first + "--b\r\nbroken header\r\n\r\nx\r\n--b--", 1, {}},
      {"not form-data", first + "--b\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nx\r\n--b--", 1, {}},
      {"oversized head",
       first + "--b\r\nContent-Disposition: form-data; name=\"" +
           std::string(MultipartReader::kMaxHeadBytes + 10, 'n') + "\"\r\n\r\nx\r\n--b--",
       1, {}},
      {"garbage after delimiter", "--bxyz\r\n", 0, {}},
      {"second part cut in its data",
       first + "--b\r\nContent-Disposition: form-data; name=\"c\"; filename=\"c.txt\"\r\n\r\nCC", 1, "c"},
  };
  for (const auto& c : cases) {
    const MultipartForm form = read_multipart_form(c.body, "b");
    EXPECT_TRUE(form.error.has_value()) << c.what;
    EXPECT_EQ(form.fields.size(), c.fields_before_error) << c.what;
    EXPECT_EQ(form.broken ? std::optional(form.broken->name) : std::nullopt, c.broken) << c.what;
  }
  // An empty part and a body that is just the closing delimiter are both well-formed.
  const MultipartForm empty_part =
      read_multipart_form("--b\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--b--", "b");
  ASSERT_FALSE(empty_part.error.has_value()) << *empty_part.error;
  ASSERT_EQ(empty_part.fields.size(), 1u);
  EXPECT_EQ(empty_part.fields[0].data, "");
  EXPECT_FALSE(read_multipart_form("--b--\r\n", "b").error.has_value());
}

TEST(MultipartReader, BoundaryComesOnlyFromAFormDataContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=\"a b:c\""), "a b:c");
  EXPECT_EQ(multipart_boundary("multipart/form-data; charset=utf-8; boundary=x-1"), "x-1");
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary="));
  EXPECT_FALSE(multipart_boundary("multipart/mixed; boundary=abc"));
  EXPECT_FALSE(multipart_boundary("application/json"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=\"a\x01\""));
}

}  // namespace
}  // namespace sivo::http
