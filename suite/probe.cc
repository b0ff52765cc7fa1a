// tarnwick_probe ADDRESS: prints a server's memory as the client library
// reports it, so that the runner can add what the server holds to a
// program's evidence. It loads whichever client library the runner puts
// first, so it asks every target through that target's own library.
#include <cstdint>
#include <iostream>

#include "client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tarnwick_probe HOST:PORT\n";
    return 2;
  }
  tarnwick::database::Client::Config config;
  config.address = argv[1];
  config.maxRetries = 1;
  tarnwick::database::Client client(config);
  if (!client.connect()) {
    std::cerr << "connect failed at " << argv[1] << "\n";
    return 1;
  }
  try {
    const auto stats = client.getMemoryStats();
    uint64_t stubs = 0;
    for (const auto& c : stats.collections) stubs += c.evictedStubCount;
    std::cout << "residentBytes: " << stats.residentBytes << "\ncapBytes: " << stats.capBytes
              << "\nevictedStubs: " << stubs << "\n";
  } catch (const tarnwick::database::ClientError& e) {
    std::cerr << "getMemoryStats failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
