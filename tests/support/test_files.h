// Files a test writes for the code under test to read.
#pragma once

#include <QFile>
#include <QString>
#include <string_view>

// Writes bytes to the file at path, made or emptied first; false when it could not be written whole.
inline bool WriteFileBytes(const QString& path, std::string_view bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
         file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}
