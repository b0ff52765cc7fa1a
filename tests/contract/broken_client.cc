// A small client library over Redis for the tests of the client contract
// kit, built for both interface revisions like any client library. It keeps
// the contract unless TARNWICK_BROKEN_CLIENT names one way to break it:
//
//   insert-overwrites          an insert of an existing id with another body replaces it
//   get-throws-on-missing      get of a missing document throws NOT_FOUND
//   connect-throws             connect() throws where it should return false
//   stats-without-collections  getMemoryStats lists no collection
//   errors-not-client-errors   failures are std::runtime_error, not ClientError
//   blocks-past-deadline       every call but connect() waits for its reply without a deadline
//   ignores-project            revision 2 works in "default" whatever Config::project says
//   insert-needs-collection    an insert into a collection nobody created is NOT_FOUND
//   never-retries              a call that met UNAVAILABLE is not tried again
//
// It speaks the Redis protocol over a plain socket and needs only client.h
// and client_common/ besides nlohmann/json, so that it also builds from an
// installed tree alone, as a server maker's library would. Keys: fx:projects
// (SET), fx:c:<project> (HASH collection -> residency), fx:d:<project>:<collection>
// (HASH id -> document), fx:r:<project>:<collection> (HASH id -> revision),
// fx:revision (the counter). Documents never expire: the server never evicts.
#include "client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "client_common/project_of.h"
#include "client_common/retry_pauses.h"
#include "client_common/rules.h"

namespace tarnwick::database {
namespace {

bool brokenBy(const char* breakage) {
  const char* chosen = std::getenv("TARNWICK_BROKEN_CLIENT");
  return chosen != nullptr && std::strcmp(chosen, breakage) == 0;
}

// A failed step, turned into the library's exception at the interface.
struct Failure {
  std::string status;
  std::string message;
};

[[noreturn]] void raise(const Failure& failure) {
  const std::string text = failure.status + ": " + failure.message;
  if (brokenBy("errors-not-client-errors")) throw std::runtime_error(text);
  throw ClientError(text);
}

struct Reply {
  char type = 0;          // '+', '-', ':', '$', '*'
  bool nil = false;
  std::string text;
  long long integer = 0;
  std::vector<Reply> elements;
};

// One connection, opened on first use and dropped after any failure.
class Connection {
 public:
  explicit Connection(const Client::Config& config) : config_(config) {}
  ~Connection() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffered_.clear();
  }

  // `patient`: wait for the reply without the deadline.
  Reply run(const std::vector<std::string>& words, bool patient) {
    open();
    std::string request = "*" + std::to_string(words.size()) + "\r\n";
    for (const auto& word : words) request += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n";
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) fail("UNAVAILABLE", "connection to " + config_.address + " failed: " + std::strerror(errno));
      sent += static_cast<size_t>(n);
    }
    Reply reply = read(patient);
    if (reply.type == '-') {
      const std::string word = reply.text.substr(0, reply.text.find(' '));
      if (word == "READONLY") throw Failure{"FAILED_PRECONDITION", reply.text};
      if (word == "LOADING" || word == "MASTERDOWN" || word == "BUSY") throw Failure{"UNAVAILABLE", reply.text};
      throw Failure{"UNKNOWN", reply.text};
    }
    return reply;
  }

 private:
  [[noreturn]] void fail(const std::string& status, const std::string& message) {
    close();
    throw Failure{status, message};
  }

  void open() {
    if (fd_ >= 0) return;
    const size_t colon = config_.address.rfind(':');
    if (colon == std::string::npos) fail("INVALID_ARGUMENT", "address '" + config_.address + "' is not host:port");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(config_.address.substr(0, colon).c_str(), config_.address.substr(colon + 1).c_str(), &hints,
                      &found) != 0) {
      fail("UNAVAILABLE", "cannot resolve " + config_.address);
    }
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd_ >= 0 && ::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) close();
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) fail("UNAVAILABLE", "cannot connect to " + config_.address);
  }

  // Reads until `buffered_` holds a line; waits at most the deadline unless patient.
  std::string line(bool patient) {
    while (buffered_.find("\r\n") == std::string::npos) more(patient);
    const size_t end = buffered_.find("\r\n");
    std::string text = buffered_.substr(0, end);
    buffered_.erase(0, end + 2);
    return text;
  }

  void more(bool patient) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, patient ? -1 : std::max(1, config_.timeoutMs));
    if (ready == 0) {
      fail("DEADLINE_EXCEEDED",
           "no reply from " + config_.address + " within " + std::to_string(config_.timeoutMs) + " ms");
    }
    char chunk[65536];
    const ssize_t n = ready < 0 ? -1 : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) fail("UNAVAILABLE", "connection to " + config_.address + " closed");
    buffered_.append(chunk, static_cast<size_t>(n));
  }

  Reply read(bool patient) {
    Reply reply;
    const std::string head = line(patient);
    reply.type = head.empty() ? 0 : head[0];
    const std::string rest = head.empty() ? "" : head.substr(1);
    switch (reply.type) {
      case '+':
      case '-':
        reply.text = rest;
        break;
      case ':':
        reply.integer = std::stoll(rest);
        break;
      case '$': {
        const long long length = std::stoll(rest);
        reply.nil = length < 0;
        while (!reply.nil && buffered_.size() < static_cast<size_t>(length) + 2) more(patient);
        if (!reply.nil) {
          reply.text = buffered_.substr(0, static_cast<size_t>(length));
          buffered_.erase(0, static_cast<size_t>(length) + 2);
        }
        break;
      }
      case '*': {
        const long long count = std::stoll(rest);
        reply.nil = count < 0;
        for (long long i = 0; i < count; ++i) reply.elements.push_back(read(patient));
        break;
      }
      default:
        fail("INTERNAL", "unexpected reply '" + printable(head) + "'");
    }
    return reply;
  }

  const Client::Config& config_;
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace

struct Client::Impl {
  explicit Impl(const Config& ownerConfig) : config(ownerConfig), connection(ownerConfig) {}

  const Config& config;
  Connection connection;
  std::mt19937 jitterEngine{std::random_device{}()};
  bool connecting = false;  // connect() keeps its deadline whatever the breakage

  std::string project() const {
    return brokenBy("ignores-project") ? std::string("default") : projectOf(config);
  }

  Reply run(const std::vector<std::string>& words) {
    return connection.run(words, brokenBy("blocks-past-deadline") && !connecting);
  }

  // `step` with the configured retries on UNAVAILABLE; failures leave as the library's exception.
  template <typename Step>
  auto call(Step step) -> decltype(step()) {
    RetryPauses pauses(config, jitterEngine);
    const int retries = brokenBy("never-retries") ? 0 : std::max(0, config.maxRetries);
    for (int attempt = 0;; ++attempt) {
      try {
        return step();
      } catch (const Failure& failure) {
        if (failure.status != "UNAVAILABLE" || attempt >= retries) raise(failure);
      }
      connection.close();
      pauses.sleep();
    }
  }

  void requireProject(const std::string& name) {
    if (name != "default" && run({"SISMEMBER", "fx:projects", name}).integer == 0) {
      throw Failure{"NOT_FOUND", "project '" + name + "' does not exist"};
    }
  }

  void requireNames(const std::string& collection) {
    if (!isValidName(project())) throw Failure{"INVALID_ARGUMENT", "project name '" + printable(project()) + "'"};
    if (!isValidName(collection)) throw Failure{"INVALID_ARGUMENT", "collection name '" + printable(collection) + "'"};
  }

  std::string write(bool insert, const std::string& collection, const nlohmann::json& document, const std::string& id) {
    return call([&] {
      requireNames(collection);
      const std::string p = project();
      requireProject(p);
      if (brokenBy("insert-needs-collection") && insert && run({"HEXISTS", "fx:c:" + p, collection}).integer == 0) {
        throw Failure{"NOT_FOUND", "collection '" + collection + "' does not exist"};
      }
      run({"HSETNX", "fx:c:" + p, collection, "evictable"});
      const std::string documents = "fx:d:" + p + ":" + collection, revisions = "fx:r:" + p + ":" + collection;
      const std::string body = document.dump();
      if (insert && run({"HSETNX", documents, id, body}).integer == 0) {
        if (run({"HGET", documents, id}).text == body) return run({"HGET", revisions, id}).text;
        if (!brokenBy("insert-overwrites")) {
          throw Failure{"ALREADY_EXISTS", "document '" + id + "' already exists in collection '" + collection +
                                              "' with a different body"};
        }
      }
      run({"HSET", documents, id, body});
      const std::string revision = std::to_string(run({"INCR", "fx:revision"}).integer);
      run({"HSET", revisions, id, revision});
      return revision;
    });
  }
};

Client::Client(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>(config_)) {}
Client::~Client() = default;

bool Client::connect() {
  impl_->connecting = true;
  impl_->connection.close();
  try {
    const bool answered = impl_->call([&] { return impl_->run({"PING"}).text == "PONG"; });
    impl_->connecting = false;
    return answered;
  } catch (...) {
    impl_->connecting = false;
    if (brokenBy("connect-throws")) throw;
    return false;
  }
}

bool Client::createCollection(const std::string& name, unsigned, bool pinned, unsigned ttlSeconds, unsigned flags) {
  return impl_->call([&] {
    if (ttlSeconds != 0 || flags != 0) throw Failure{"UNIMPLEMENTED", "collection expiry and flags"};
    impl_->requireNames(name);
    impl_->requireProject(impl_->project());
    return impl_->run({"HSETNX", "fx:c:" + impl_->project(), name, pinned ? "pinned" : "evictable"}).integer == 1;
  });
}

void Client::createProject(const std::string& name) {
  impl_->call([&] {
    if (!isValidName(name)) throw Failure{"INVALID_ARGUMENT", "project name '" + printable(name) + "'"};
    impl_->run({"SADD", "fx:projects", name});
  });
}

std::string Client::insert(const std::string& collection, const nlohmann::json& document, const std::string& id,
                           unsigned, const std::string&) {
  return impl_->write(true, collection, document, id);
}

std::string Client::upsert(const std::string& collection, const nlohmann::json& document, const std::string& id,
                           unsigned, const std::string&) {
  return impl_->write(false, collection, document, id);
}

std::optional<nlohmann::json> Client::get(const std::string& collection, const std::string& id) {
  const Reply reply = impl_->call([&] {
    impl_->requireNames(collection);
    return impl_->run({"HGET", "fx:d:" + impl_->project() + ":" + collection, id});
  });
  if (reply.nil && brokenBy("get-throws-on-missing")) raise({"NOT_FOUND", "no document '" + id + "'"});
  if (reply.nil) return std::nullopt;
  return nlohmann::json::parse(reply.text);
}

std::vector<std::string> Client::listCollections() {
  return impl_->call([&] {
    impl_->requireProject(impl_->project());
    std::vector<std::string> names;
    for (const Reply& name : impl_->run({"HKEYS", "fx:c:" + impl_->project()}).elements) names.push_back(name.text);
    return names;
  });
}

Client::MemoryStats Client::getMemoryStats() {
  return impl_->call([&] {
    impl_->requireProject(impl_->project());
    MemoryStats stats;
    stats.pressureLevel = "normal";
    if (brokenBy("stats-without-collections")) return stats;
    const Reply residencies = impl_->run({"HGETALL", "fx:c:" + impl_->project()});
    for (size_t i = 0; i + 1 < residencies.elements.size(); i += 2) {
      const std::string& name = residencies.elements[i].text;
      const long long documents = impl_->run({"HLEN", "fx:d:" + impl_->project() + ":" + name}).integer;
      stats.collections.push_back({name, static_cast<uint64_t>(documents), 0, 0, residencies.elements[i + 1].text});
    }
    return stats;
  });
}

}  // namespace tarnwick::database
