/*
 * Converts UTF-8 strings and Windows-1252 messages to QString and back, and normalises line breaks
 * to LF.
 */
#include "app/window/widget_text.h"

#include "app/text/windows1252.h"

QString ToWidgetText(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string FromWidgetText(const QString& text) { return text.toUtf8().toStdString(); }

QString MessageWidgetText(std::string_view windows1252) { return ToWidgetText(Windows1252ToUtf8(windows1252)); }

QString WithLfLineBreaks(QString text) {
  // CR LF goes first; replacing lone CRs first would turn each CR LF into two LFs.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}
