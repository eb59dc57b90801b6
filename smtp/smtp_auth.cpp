// Authentication (AUTH PLAIN, LOGIN, CRAM-MD5).
#include "smtp/smtp_client.h"

void TCustomSmtpClient::Auth() { throw SmtpException("Authentication is not available yet"); }
