// Construction, destruction and the properties of TCustomSmtpClient that carry logic.
#include <array>
#include <chrono>

#include "smtp/smtp_engine_parts.h"

namespace {
// The platform's file share flag for each TSmtpShareMode, in enumeration order.
constexpr std::array<std::uint16_t, 5> ShareModeFlagValues = {0x00, 0x10, 0x20, 0x30, 0x40};

std::minstd_rand::result_type ClockSeed() {
  return static_cast<std::minstd_rand::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count());
}
}  // namespace

TCustomSmtpClient::TCustomSmtpClient() : d_(std::make_unique<Private>()) {
  d_->window_ = std::make_unique<TMessageWindow>([this](unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    HandleWindowMessage(msg, wParam, lParam);
  });
  d_->pipeline_ = std::make_unique<CommandPipeline>();
  d_->lineBuffer_ = std::make_unique<TLineBuffer>();
  d_->random_.seed(ClockSeed());
  // Called from the constructor, this virtual call reaches this class's SetContentType, never a
  // subclass override.
  SetContentType(smtpPlainText);
}

// The header spells these constants as 0x0400 + n; this check ties them to WM_USER + 1 and + 2 at
// compile time, so any drift fails the build instead of misrouting posted messages.
static_assert(WM_SMTP_REQUEST_DONE == WM_USER + 1 && WM_SMTP_DATA_NEXT == WM_USER + 2);

void TCustomSmtpClient::SetDataLine(std::string_view line) {
  // Clears any block of lines given earlier through SetDataLines, so the single line handed over
  // here is the only data held.
  d_->dataLines_.reset();
  d_->lineBuffer_->AssignWhole(line);
}

void TCustomSmtpClient::SetDataLines(std::string_view lines) { d_->dataLines_ = lines; }

TCustomSmtpClient::~TCustomSmtpClient() {
  // Whatever the socket still reports while it goes down must not reach a half-destroyed client.
  if (d_->socket_) {
    d_->socket_->OnDnsLookupDone = nullptr;
    d_->socket_->OnSessionConnected = nullptr;
    d_->socket_->OnSessionClosed = nullptr;
    d_->socket_->OnDataAvailable = nullptr;
    d_->socket_->OnDataSent = nullptr;
    d_->socket_.reset();
  }
  d_->window_.reset();  // drops a completion that is still posted
}

std::uint64_t TCustomSmtpClient::SocketBytesWritten() const { return d_->socket_ ? d_->socket_->BytesWritten() : 0; }

void TCustomSmtpClient::SetStatusCode(int code) { d_->statusCode_ = code; }

const std::string& TCustomSmtpClient::ContentTypeText() const { return d_->contentTypeText_; }

std::uint16_t TCustomSmtpClient::ShareModeFlags() const { return d_->shareModeFlags_; }

TSmtpShareMode TCustomSmtpClient::ShareMode() const {
  // Searches the table for the stored flags and returns the matching index as the enumeration
  // value; for example, 0x30 sits at index 3 and reads as smtpShareDenyRead.
  for (std::size_t mode = 0; mode < ShareModeFlagValues.size(); ++mode)
    if (ShareModeFlagValues[mode] == d_->shareModeFlags_) return static_cast<TSmtpShareMode>(mode);
  // Flags that appear nowhere in the table read as smtpShareDenyWrite.
  return smtpShareDenyWrite;
}

void TCustomSmtpClient::SetShareMode(TSmtpShareMode value) {
  const auto mode = static_cast<std::size_t>(value);
  // A value outside the table stores 0x20, the flags at index 2 (smtpShareDenyWrite), which is
  // also what ShareMode reports for unknown flags.
  d_->shareModeFlags_ = mode < ShareModeFlagValues.size() ? ShareModeFlagValues[mode] : 0x20;
}
