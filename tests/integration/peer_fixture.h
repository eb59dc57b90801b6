// A test of the built program against the peer: the peer started with the test's options, its
// address as the program's server parameter, and a temporary folder for the files the program
// is given.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <utility>

#include "tests/integration/smtp_peer.h"
#include "tests/support/test_files.h"

class PeerFixture : public ::testing::Test {
 protected:
  void StartPeer(SmtpPeer::Options options = {}) {
    peer = std::make_unique<SmtpPeer>(std::move(options));
    ASSERT_TRUE(peer->Start()) << peer->Failure();
    server = QString::fromStdString(peer->Host() + ":" + peer->Port());
  }

  // Writes bytes to a file of the temporary folder; returns its path.
  QString File(const char* name, const std::string& bytes) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return path;
  }

  QTemporaryDir dir;
  std::unique_ptr<SmtpPeer> peer;
  QString server;
};
