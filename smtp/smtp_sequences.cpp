// The sequences Open and Mail, their driver, and Abort.
#include "smtp/smtp_client.h"

void TCustomSmtpClient::RunNextStep() { throw SmtpException("Sequences are not available yet"); }

void TCustomSmtpClient::Abort() { throw SmtpException("Abort is not available yet"); }

void TCustomSmtpClient::Open() { throw SmtpException("Open is not available yet"); }

void TCustomSmtpClient::Mail() { throw SmtpException("Mail is not available yet"); }
