/*
 * Converts between the program's Windows-1252 bytes and Qt strings, through UTF-8 both ways.
 */
#include "app/widget_text.h"

#include "app/windows1252.h"

QString ToWidgetText(std::string_view windows1252) {
  const std::string utf8 = Windows1252ToUtf8(windows1252);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string FromWidgetText(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // The count of ill-formed sequences is dropped; only the bytes return.
  return Utf8ToWindows1252(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))).bytes;
}
