// refserver: a reference document-database server that keeps the promises
// the load-test programs check (durable acknowledged writes, a memory cap
// with eviction to stubs, pinned collections, isolated projects,
// replication), and can break each of them on purpose with --fault.
#include <signal.h>
#include <thrift/Thrift.h>

#include <iostream>
#include <random>

#include "engine.h"
#include "Database.h"
#include "faults.h"
#include "listener.h"
#include "options.h"
#include "service.h"

namespace {

const char* const kUsage =
    "usage: refserver [--listen HOST:PORT] [--data-dir DIR] [--memory-cap-mb N] [--config FILE]\n"
    "                 [--follow LEADER_HOST:PORT] [--sync normal|full] [--fault NAME[=VALUE]]...\n"
    "\n"
    "  --listen         address to serve on (default 127.0.0.1:9005; port 0 picks a free port)\n"
    "  --data-dir       folder of the store (default ./refserver-data), created if missing\n"
    "  --memory-cap-mb  resident memory cap in MB (default 32)\n"
    "  --config         JSON file: {\"memoryCapMb\": N, \"migrationsDir\": DIR, \"dataDir\": DIR},\n"
    "                   folders relative to the file; flags given on the command line win\n"
    "  --follow         run as a read-only follower replicating from this leader\n"
    "  --sync           full (default): every commit synced, durable across a machine crash;\n"
    "                   normal: synced only at checkpoints, durable across a process kill only\n"
    "\n";

// Gives 64 random bits as 16 hex digits, lowest four bits first, so bits ending in 0x2f start the
// id with "f2". The id is drawn anew at each start. DatabaseService::replicate compares it with
// the id a follower sends, and refuses a server that was told to follow itself.
std::string randomInstanceId() {
  std::random_device source;
  // The cast must come before the shift: the source yields 32-bit numbers, and shifting one of
  // those by 32 is undefined.
  std::mt19937_64 engine((static_cast<uint64_t>(source()) << 32) ^ source());
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  uint64_t bits = engine();
  for (int i = 0; i < 16; ++i, bits >>= 4) id.push_back(kHex[bits & 15]);
  return id;
}

bool isLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address.rfind("localhost:", 0) == 0 || address.rfind("[::1]:", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  apache::thrift::GlobalOutput.setOutputFunction(
      [](const char* message) { std::cerr << "refserver: transport: " << message << "\n"; });
  refserver::Options options;
  bool help = false;
  // Exit status 2 means a usage error; 1, further down, means that the store, the migrations or
  // the listener failed.
  if (auto error = refserver::parseOptions(argc, argv, &options, &help)) {
    std::cerr << "refserver: " << *error << "\n";
    return 2;
  }
  if (help) {
    std::cout << kUsage << refserver::faultHelp();
    return 0;
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Has to run before the engine, listener and follower are built, as a thread started earlier
  // would keep the signals unblocked and could be ended by them. A SIGTERM during start-up stays
  // pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection whose peer has gone then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  for (const std::string& line : options.faults.describe()) std::cerr << "refserver: FAULT ON: " << line << "\n";
  if (!isLoopback(options.listen)) {
    std::cerr << "refserver: warning: listening on " << options.listen
              << " beyond loopback; the server has no authentication\n";
  }

  // Declared ahead of the decorator, service, listener and follower, which refer to it: locals are
  // destroyed in reverse order, so the engine goes last.
  std::unique_ptr<refserver::Engine> engine;
  try {
    engine = std::make_unique<refserver::Engine>(options, refserver::engineSeamsFor(options));
    // Done before the listener starts, so the first call already finds the migrated collections.
    if (!options.migrationsDir.empty()) engine->applyMigrations(options.migrationsDir);
  } catch (const std::exception& e) {
    std::cerr << "refserver: " << e.what() << "\n";
    return 1;
  }

  const std::string instanceId = randomInstanceId();
  const std::unique_ptr<refserver::DocumentApi> faultyDocuments = refserver::apiFaultsAround(*engine, options.faults);
  const std::unique_ptr<refserver::ChangeFilter> faultyChanges = refserver::changeFaultsFor(options.faults);
  // Document calls go through the fault decorator if there is one, while replicate reads the
  // engine directly: API faults do not touch what a follower is sent.
  auto service = std::make_shared<refserver::DatabaseService>(faultyDocuments ? *faultyDocuments : *engine, *engine,
                                                              instanceId, !options.follow.empty());
  tarnwick::wire::Listener listener;
  auto processors = std::make_shared<tarnwick::wire::DatabaseProcessorFactory>(
      std::make_shared<tarnwick::wire::DatabaseIfSingletonFactory>(service));
  if (std::string why; !listener.start(options.listen, processors, &why)) {
    std::cerr << "refserver: cannot listen on " << options.listen << " (" << why << ")\n";
    engine->stop();
    return 1;
  }

  std::unique_ptr<refserver::Follower> follower;
  if (!options.follow.empty()) {
    // The filter is passed as a bare pointer, null when no replication fault is on; faultyChanges
    // keeps owning it and has to outlive the follower's thread.
    follower = std::make_unique<refserver::Follower>(*engine, options.follow, instanceId, faultyChanges.get());
    follower->start();
  }

  const std::string host = options.listen.substr(0, options.listen.rfind(':'));
  std::cerr << "refserver: memory cap " << options.memoryCapMb << " MB, data in " << options.dataDir
            << (options.follow.empty() ? "" : ", following " + options.follow) << "\n";
  // Prints the port actually bound, which matters when port 0 was asked for. endl flushes, so a
  // program reading this through a pipe sees the line at once.
  std::cout << "listening on " << host << ":" << listener.port() << std::endl;

  int signalNumber = 0;
  sigwait(&stopSignals, &signalNumber);
  std::cerr << "refserver: stopping on signal " << signalNumber << "\n";
  // Goes first because it joins the thread that applies changes to the engine; none is still being
  // applied when the engine stops.
  if (follower) follower->stop();
  // The calls being answered get up to 2 s; then what is still waiting for
  // the engine is answered by its stop.
  listener.stop(std::chrono::seconds(2));
  engine->stop();
  listener.join();
  return 0;
}
