// Widget texts at the boundary. The request's texts are UTF-8, as Qt and the command line give
// them, so the fields round-trip every character. The program's own messages are
// Windows-1252 bytes.
#pragma once

#include <QString>
#include <string>
#include <string_view>

// A request text (UTF-8) in a field, and back.
QString ToWidgetText(std::string_view utf8);
std::string FromWidgetText(const QString& text);

// A message of the program (Windows-1252) as a widget shows it.
QString MessageWidgetText(std::string_view windows1252);

// text with each line break (CR LF, or a lone CR) as the LF that Qt's widgets break lines at.
QString WithLfLineBreaks(QString text);
