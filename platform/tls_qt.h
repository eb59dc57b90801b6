// The TLS side of the Qt-backed socket: the configuration a client handshake runs with, and the
// texts that say why a handshake failed.
#pragma once

#include <QList>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <string>
#include <variant>

// A client configuration that verifies the server: the system's trust store, plus the
// certificates of caFile (PEM) when one is named. The failure text when caFile cannot be used.
std::variant<QSslConfiguration, std::string> ClientTlsConfiguration(const std::string& caFile);

// Why the server's certificate was refused, from the errors Qt found while verifying it:
// "the server's certificate is not trusted (<Qt's texts>)", "... is for another host name (...)".
std::string DescribeCertificateErrors(const QList<QSslError>& errors);

// A handshake that failed for another reason (the server speaks no TLS, closed, ...).
std::string DescribeHandshakeFailure(const QString& qtText);
