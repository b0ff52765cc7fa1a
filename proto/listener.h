// Serves the wire protocol on one address: a thread per client connection,
// each reading a request, calling the service and writing its reply.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace apache::thrift {
class TProcessorFactory;
namespace server {
class TThreadedServer;
}
}  // namespace apache::thrift

namespace tarnwick::wire {

class ServingEvents;

class Listener {
 public:
  Listener();
  ~Listener();  // stop() with no grace, then join()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on "host:port" ("[v6]:port"; port 0 picks a free one) and serves
  // each connection with a processor of `processors` until stop(). False,
  // with the reason, when it cannot listen.
  bool start(const std::string& address, std::shared_ptr<apache::thrift::TProcessorFactory> processors,
             std::string* error);
  // The port it listens on, once started.
  int port() const { return port_; }
  // Takes no more connections and ends the open ones as their calls are
  // answered, waiting up to `grace` for that.
  void stop(std::chrono::milliseconds grace);
  // Waits for every connection thread to end; after stop().
  void join();

 private:
  std::unique_ptr<apache::thrift::server::TThreadedServer> server_;
  std::shared_ptr<ServingEvents> events_;
  std::promise<void> listening_;
  std::thread serving_;
  std::future<void> served_;
  int port_ = 0;
};

}  // namespace tarnwick::wire
