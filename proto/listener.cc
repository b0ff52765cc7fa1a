#include "listener.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>

#include "framing.h"

namespace tarnwick::wire {

namespace {

// Tells the starting thread that the socket listens (preServe comes right after listen()).
class ReadySignal final : public apache::thrift::server::TServerEventHandler {
 public:
  explicit ReadySignal(std::promise<void>& listening) : listening_(listening) {}
  void preServe() override { listening_.set_value(); }

 private:
  std::promise<void>& listening_;
};

}  // namespace

Listener::Listener() = default;

Listener::~Listener() {
  stop(std::chrono::milliseconds(0));
  join();
}

bool Listener::start(const std::string& address, std::shared_ptr<apache::thrift::TProcessorFactory> processors,
                     std::string* error) {
  const size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const int port = colon == std::string::npos ? -1 : std::atoi(address.c_str() + colon + 1);
  if (host.empty() || port < 0 || port > 65535) {
    *error = "the address is not host:port";
    return false;
  }
  auto socket = std::make_shared<apache::thrift::transport::TServerSocket>(host, port);
  server_ = std::make_unique<apache::thrift::server::TThreadedServer>(
      std::move(processors), socket, std::make_shared<FramedTransportFactory>(),
      std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
  std::future<void> listened = listening_.get_future();
  server_->setServerEventHandler(std::make_shared<ReadySignal>(listening_));
  std::packaged_task<void()> serve([this] {
    try {
      server_->serve();
    } catch (...) {
      // Before it listened: the reason goes to start(); after, serving ended.
      try {
        listening_.set_exception(std::current_exception());
      } catch (const std::future_error&) {
      }
      throw;
    }
  });
  served_ = serve.get_future();
  serving_ = std::thread(std::move(serve));
  try {
    listened.get();
  } catch (const std::exception& e) {
    *error = e.what();
    serving_.join();
    server_.reset();
    return false;
  }
  port_ = socket->getPort();
  return true;
}

void Listener::stop(std::chrono::milliseconds grace) {
  if (!server_) return;
  server_->stop();
  (void)served_.wait_for(grace);
}

void Listener::join() {
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

}  // namespace tarnwick::wire
