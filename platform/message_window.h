// The owner thread's "hidden window": a target for messages that are delivered later from that
// thread's event loop, in the order posted, never inside Post(), and never after the window has
// been destroyed (messages still pending then are dropped).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

constexpr unsigned WM_USER = 0x0400;

class TMessageWindow {
 public:
  using Handler = std::function<void(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam)>;

  explicit TMessageWindow(Handler handler);
  ~TMessageWindow();
  TMessageWindow(const TMessageWindow&) = delete;
  TMessageWindow& operator=(const TMessageWindow&) = delete;

  void Post(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
