// Widget texts at the boundary: the program's texts are Windows-1252 bytes, Qt's are Unicode.
// A character that Windows-1252 cannot hold becomes "?".
#pragma once

#include <QString>
#include <string>
#include <string_view>

QString ToWidgetText(std::string_view windows1252);
std::string FromWidgetText(const QString& text);
