// A temporary folder to write test files into.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <string>

class TemporaryFilesTest : public ::testing::Test {
 protected:
  // Writes bytes to a file of the temporary folder; returns its name (UTF-8, as the request
  // holds it).
  std::string Write(const QString& utf8Name, const std::string& bytes) {
    QFile file(dir.filePath(utf8Name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return dir.filePath(utf8Name).toUtf8().toStdString();
  }

  QTemporaryDir dir;
};
