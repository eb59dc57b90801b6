/*
 * Checks that the content type comes only from the text after the last dot of the file name,
 * compared without regard to case. A name with no extension, with an empty one or with one not in
 * the table gives application/octet-stream.
 */
#include <gtest/gtest.h>

#include "mime/mime_utils.h"

namespace {

TEST(ContentType, ComesFromTheLastExtensionWhateverItsCase) {
  struct Case {
    std::string_view fileName;
    std::string_view type;
  } cases[] = {
      {"index.htm", "text/html"},
      {"REPORT.HTM", "text/html"},
      {"page.Html", "text/html"},
      {"logo.gif", "image/gif"},
      {"scan.bmp", "image/bmp"},
      {"PHOTO.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {".txt", "text/plain"},
      {"archive.tar.txt", "text/plain"},
      {"notes.txt.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"ends.in.a.dot.", "application/octet-stream"},
      {".", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"photo.jpgx", "application/octet-stream"},
      {"photo.jp", "application/octet-stream"},
      {"old.dir/README", "application/octet-stream"},
      {"caf\xe9.TXT", "text/plain"},
  };
  // "notes.txt.gz" and "ends.in.a.dot." show that only the last dot counts. "photo.jp" and
  // "photo.jpgx" show that the match must be exact.
  for (const auto& c : cases) EXPECT_EQ(ContentTypeForFileName(c.fileName), c.type) << c.fileName;
}

}  // namespace
