// For the library's own files: the client together with the parts of its engine that its
// installed header only names (the message window, the line buffer, the command pipeline) and
// the address helpers.
#pragma once

#include "platform/message_window.h"
#include "smtp/smtp_address.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_client_private.h"
#include "smtp/smtp_exchanges.h"
#include "smtp/smtp_line_buffer.h"
#include "smtp/smtp_pipeline.h"
