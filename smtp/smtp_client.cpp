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

TCustomSmtpClient::TCustomSmtpClient()
    : window_(std::make_unique<TMessageWindow>(
          [this](unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
            HandleWindowMessage(msg, wParam, lParam);
          })),
      pipeline_(std::make_unique<CommandPipeline>()),
      lineBuffer_(std::make_unique<TLineBuffer>()),
      random_(ClockSeed()) {
  SetContentType(smtpPlainText);
}

static_assert(WM_SMTP_REQUEST_DONE == WM_USER + 1 && WM_SMTP_DATA_NEXT == WM_USER + 2);

void TCustomSmtpClient::SetDataLine(std::string_view line) { lineBuffer_->AssignWhole(line); }

TCustomSmtpClient::~TCustomSmtpClient() {
  // Whatever the socket still reports while it goes down must not reach a half-destroyed client.
  if (socket_) {
    socket_->OnDnsLookupDone = nullptr;
    socket_->OnSessionConnected = nullptr;
    socket_->OnSessionClosed = nullptr;
    socket_->OnDataAvailable = nullptr;
    socket_->OnDataSent = nullptr;
    socket_.reset();
  }
  window_.reset();  // drops a completion that is still posted
}

TSmtpShareMode TCustomSmtpClient::ShareMode() const {
  for (std::size_t mode = 0; mode < ShareModeFlagValues.size(); ++mode)
    if (ShareModeFlagValues[mode] == shareModeFlags_) return static_cast<TSmtpShareMode>(mode);
  return smtpShareDenyWrite;
}

void TCustomSmtpClient::SetShareMode(TSmtpShareMode value) {
  const auto mode = static_cast<std::size_t>(value);
  shareModeFlags_ = mode < ShareModeFlagValues.size() ? ShareModeFlagValues[mode] : 0x20;
}
