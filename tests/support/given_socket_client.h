// A client of any kind (TCustomSmtpClient, TSmtpCli, ...) that connects through the socket it
// was given instead of making its own: a FakeSocket, or a socket a test scripts itself.
#pragma once

#include <memory>
#include <utility>

#include "platform/async_socket.h"

template <class Client>
class GivenSocketClient : public Client {
 public:
  explicit GivenSocketClient(std::unique_ptr<TAsyncSocket> socket) : socket_(std::move(socket)) {}

 protected:
  std::unique_ptr<TAsyncSocket> CreateSocket() override { return std::move(socket_); }

 private:
  std::unique_ptr<TAsyncSocket> socket_;
};
