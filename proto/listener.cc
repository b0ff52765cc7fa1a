#include "listener.h"

#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <mutex>
#include <set>

#include "client_common/address.h"
#include "framing.h"

namespace tarnwick::wire {

// Tells the starting thread that the socket listens (preServe comes right
// after listen()), and keeps the open connections' sockets, so that stop()
// can end them. Thrift could end them itself, but only with a poll before
// every read of every connection (its "interruptable children").
class ServingEvents final : public apache::thrift::server::TServerEventHandler {
 public:
  explicit ServingEvents(std::promise<void>& listening) : listening_(listening) {}

  void preServe() override { listening_.set_value(); }

  void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol> input,
                      std::shared_ptr<apache::thrift::protocol::TProtocol>) override {
    const int fd = socketOf(*input);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::shutdown(fd, SHUT_RD);
    } else {
      open_.insert(fd);
    }
    return nullptr;
  }

  // Called before the connection's socket is closed: its number is not yet anyone else's.
  void deleteContext(void*, std::shared_ptr<apache::thrift::protocol::TProtocol> input,
                     std::shared_ptr<apache::thrift::protocol::TProtocol>) override {
    const int fd = socketOf(*input);
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(fd);
  }

  // Every connection's next read ends it; a call being answered still gets its reply.
  void endConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RD);
  }

 private:
  static int socketOf(apache::thrift::protocol::TProtocol& protocol) {
    auto* framed = dynamic_cast<FramedTransport*>(protocol.getTransport().get());
    auto socket =
        framed ? std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(framed->connection()) : nullptr;
    return socket ? socket->getSocketFD() : -1;
  }

  std::promise<void>& listening_;
  std::mutex mutex_;  // guards open_ and stopping_
  std::set<int> open_;
  bool stopping_ = false;
};

Listener::Listener() = default;

Listener::~Listener() {
  stop(std::chrono::milliseconds(0));
  join();
}

bool Listener::start(const std::string& address, std::shared_ptr<apache::thrift::TProcessorFactory> processors,
                     std::string* error) {
  const std::optional<tarnwick::database::HostAndPort> listen = tarnwick::database::hostAndPort(address, 0);
  if (!listen) {
    *error = "the address is not host:port";
    return false;
  }
  auto socket = std::make_shared<apache::thrift::transport::TServerSocket>(listen->host, listen->port);
  socket->setInterruptableChildren(false);  // ServingEvents ends them
  server_ = std::make_unique<apache::thrift::server::TThreadedServer>(
      std::move(processors), socket, std::make_shared<FramedTransportFactory>(),
      std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
  std::future<void> listened = listening_.get_future();
  events_ = std::make_shared<ServingEvents>(listening_);
  server_->setServerEventHandler(events_);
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
  events_->endConnections();
  (void)served_.wait_for(grace);
}

void Listener::join() {
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

}  // namespace tarnwick::wire
