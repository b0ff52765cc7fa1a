// How both ends of a connection carry the wire protocol: Thrift's binary
// protocol in frames, with the limits of this system's messages.
#pragma once

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>
#include <utility>

namespace tarnwick::wire {

// A document may be 16 MiB, more than Thrift's default frame (16,384,000
// bytes); a request or a reply carries one, or a follower's batch of changes.
constexpr int kMaxMessageBytes = 64 * 1024 * 1024;

inline std::shared_ptr<apache::thrift::TConfiguration> messageLimits() {
  return std::make_shared<apache::thrift::TConfiguration>(kMaxMessageBytes, kMaxMessageBytes);
}

// The buffer below the frames; its count of bytes read starts again, as the
// frames' does, with every message.
class ReadAhead final : public apache::thrift::transport::TBufferedTransport {
 public:
  ReadAhead(std::shared_ptr<apache::thrift::transport::TTransport> connection, uint32_t readBytes,
            uint32_t writeBytes)
      : TBufferedTransport(std::move(connection), readBytes, writeBytes, messageLimits()) {}
  void messageRead() { resetConsumedMessageSize(); }
};

// Frames over a read-ahead buffer, so that one receive usually takes a whole
// message, its length and its body, where the frames alone read each apart.
//
// Thrift 0.17's framed transport counts what a connection reads against the
// limit of one message and never starts the count again once a message has
// been read: a connection that lives long enough dies with "MaxMessageSize
// reached" (THRIFT-5371). Here the count starts again with every message.
class FramedTransport final : public apache::thrift::transport::TFramedTransport {
 public:
  explicit FramedTransport(std::shared_ptr<apache::thrift::transport::TTransport> connection)
      : FramedTransport(std::make_shared<ReadAhead>(std::move(connection), kReadAheadBytes, kBufferedWriteBytes)) {}

  uint32_t readEnd() override {
    const uint32_t bytes = TFramedTransport::readEnd();
    resetConsumedMessageSize();
    readAhead_->messageRead();
    return bytes;
  }

  // The connection below the frames and the read-ahead.
  std::shared_ptr<apache::thrift::transport::TTransport> connection() const { return readAhead_->getUnderlyingTransport(); }

 private:
  static constexpr uint32_t kReadAheadBytes = 64 * 1024;
  // A frame is written whole by the layer above: the buffer below only passes it on.
  static constexpr uint32_t kBufferedWriteBytes = 512;

  explicit FramedTransport(std::shared_ptr<ReadAhead> readAhead)
      : TFramedTransport(readAhead, messageLimits()), readAhead_(std::move(readAhead)) {}

  std::shared_ptr<ReadAhead> readAhead_;
};

// What a client of the wire protocol speaks over a connection it opened.
inline std::shared_ptr<apache::thrift::protocol::TProtocol> protocolOver(
    std::shared_ptr<apache::thrift::transport::TTransport> connection) {
  return std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
      std::make_shared<FramedTransport>(std::move(connection)));
}

class FramedTransportFactory final : public apache::thrift::transport::TTransportFactory {
 public:
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> connection) override {
    return std::make_shared<FramedTransport>(std::move(connection));
  }
};

}  // namespace tarnwick::wire
