// TSmtpCli: the SMTP client that sends the message text and, as MIME multipart, files.
#pragma once

#include "smtp/smtp_client.h"

class TSmtpCli : public TCustomSmtpClient {
 public:
  TSmtpCli() = default;
};
