// The MIME content type of an attached file, from the extension of its name.
#include <array>

#include "mime/ascii_text.h"
#include "mime/mime_utils.h"

namespace {

struct ExtensionType {
  std::string_view extension;  // lower case, without the full stop
  std::string_view contentType;
};

constexpr std::array<ExtensionType, 7> kTypes{{
    {"htm", "text/html"},
    {"html", "text/html"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"txt", "text/plain"},
}};
constexpr std::string_view kDefaultType = "application/octet-stream";

}  // namespace

std::string ContentTypeForFileName(std::string_view fileName) {
  // Only the last extension counts. A full stop alone is no extension; a folder separator after
  // the last full stop leaves an "extension" that matches nothing below either.
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return std::string(kDefaultType);
  const std::string extension = ascii::Lower(fileName.substr(dot + 1));
  for (const auto& entry : kTypes) {
    if (entry.extension == extension) return std::string(entry.contentType);
  }
  return std::string(kDefaultType);
}
