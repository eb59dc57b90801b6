// The Winsock-style codes (winsock_codes.h) the Qt-backed socket reports for Qt's socket errors.
#pragma once

#include <QAbstractSocket>
#include <QString>
#include <cstdint>

// The code for an error Qt reported; text is Qt's (untranslated) error text, which alone tells
// apart the system errors Qt folds into NetworkError.
std::uint16_t WinsockCode(QAbstractSocket::SocketError error, const QString& text);

// The code for an error on an established connection. Qt reports a connection reset like an
// orderly close from the server; the errno left by the failed receive or send, still set when Qt
// emits the error, tells the two apart: 0 for an orderly close, 10054 for a reset.
std::uint16_t PeerCloseCode(QAbstractSocket::SocketError error, int errnoAtSignal,
                            const QString& text);
