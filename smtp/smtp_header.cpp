// Composition of the message header.
#include "smtp/smtp_client.h"

void TCustomSmtpClient::FireProcessHeader(std::vector<std::string>& hdrLines) {
  if (OnProcessHeader) OnProcessHeader(*this, hdrLines);
}

void TCustomSmtpClient::FireHeaderLine(char* msg, int size) {
  if (OnHeaderLine) OnHeaderLine(*this, msg, size);
}

void TCustomSmtpClient::SetContentType(TSmtpContentType value) {
  if (value == contentType_) return;
  contentType_ = value;
  contentTypeText_ = value == smtpHtml ? "text/html" : "text/plain";
}
