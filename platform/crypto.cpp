/*
 * Computes HMAC-MD5 with QMessageAuthenticationCode, copying the key and message into QByteArrays
 * and returning the raw digest bytes.
 */
#include "platform/crypto.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

std::string HmacMd5(std::string_view key, std::string_view message) {
  // Qt takes the message first, then the key.
  const QByteArray mac = QMessageAuthenticationCode::hash(
      QByteArray(message.data(), static_cast<qsizetype>(message.size())),
      QByteArray(key.data(), static_cast<qsizetype>(key.size())), QCryptographicHash::Md5);
  return mac.toStdString();
}
