// Transmission of the message data (DATA, the header and body lines, the final ".").
#include "smtp/smtp_client.h"

void TCustomSmtpClient::Data() { throw SmtpException("Data is not available yet"); }

// Without a handler there is no further body line.
void TCustomSmtpClient::FireGetData(int lineNum, char* msgLine, int maxLen, bool& more) {
  if (OnGetData)
    OnGetData(*this, lineNum, msgLine, maxLen, more);
  else
    more = false;
}

void TCustomSmtpClient::SendNextLine() {}
