// crash_verifier: after the server was killed and restarted, reads every id
// of the inserted-ids log back and compares its content with a regenerated
// copy; passes only when every logged insert survived byte for byte.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "crash/crash.h"
#include "harness.h"
#include "labels.h"
#include "phases.h"

using harness::Client;

namespace {

namespace shown = harness::labels::crash_verifier;

// The log's non-empty lines, or nothing (after a line on standard error) when
// it cannot be read.
std::optional<std::vector<std::string>> readLog(const std::string& path) {
  // A directory opens as a stream on Linux and would read as an empty log,
  // which would pass vacuously.
  std::error_code ec;
  std::ifstream in;
  if (!std::filesystem::is_directory(path, ec)) in.open(path);
  if (!in.is_open()) {
    std::cerr << "ERROR: could not open log file " << path << "\n";
    return std::nullopt;
  }
  std::vector<std::string> loggedIds;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) loggedIds.push_back(line);
  }
  if (in.bad()) {
    std::cerr << "ERROR: could not read log file " << path << "\n";
    return std::nullopt;
  }
  return loggedIds;
}

struct Verified {
  harness::Verification tally;
  uint64_t parseErrors = 0;
  int64_t ms = 0;
};

// Reads every logged id back and compares its content with a regenerated copy.
Verified verifyLogged(Client& client, const std::vector<std::string>& loggedIds, int docBytes) {
  const harness::SteadyTime start = harness::now();
  Verified result;
  for (size_t p = 0; p < loggedIds.size(); ++p) {
    const std::string& entry = loggedIds[p];
    const std::optional<int> k = harness::loggedDocumentNumber(entry);
    if (!k) {
      ++result.parseErrors;
      continue;
    }
    const harness::ReadBackResult read = harness::readBack(client, "crash", entry, [&](const nlohmann::json& document) {
      return harness::contentTextEquals(document, crash::crashContent(*k, docBytes));
    });
    result.tally.count(read.outcome, entry);
    // A missing document, or one without content, shows no progress line.
    const bool settled = read.outcome == harness::ReadBack::kNotFound ||
                         (read.outcome == harness::ReadBack::kMismatched &&
                          (!read.document->is_object() || !read.document->contains("content")));
    if (!settled && p != 0 && p % 1000 == 0) {
      std::cout << result.tally.progressLine(harness::elapsedMs(start), 6, static_cast<int64_t>(p), 7,
                                             static_cast<int64_t>(loggedIds.size()))
                << std::flush;
    }
  }
  result.ms = harness::elapsedMs(start);
  return result;
}

void printSummary(size_t logged, const Verified& verified) {
  const harness::Verification& tally = verified.tally;
  std::cout << "\n=== Verify summary ===\n"
            << shown::kElapsed << verified.ms << " ms\n"
            << shown::kLogged << logged << "\n"
            << shown::kMatched << tally.matched << "\n"
            << "  Mismatched:      " << tally.mismatched << "\n"
            << shown::kNotFound << tally.notFound << "\n"
            << "  Parse errors:    " << verified.parseErrors << "\n"
            << "  Read errors:     " << tally.readErrors << "\n";
  if (!tally.firstMismatched.empty()) {
    std::cout << "\nFirst content-mismatched ids:";
    for (const auto& id : tally.firstMismatched) std::cout << " " << id;
    std::cout << "\n";
  }
  if (!tally.firstNotFound.empty()) {
    std::cout << "First not-found ids:";
    for (const auto& id : tally.firstNotFound) std::cout << " " << id;
    std::cout << "\n";
  }
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "Usage: " << argv[0] << " <logged_ids_file> [doc_bytes_inner=1500]\n";
    return 1;
  }
  const std::string path = argv[1];
  const int docBytes = harness::intArgument(argc, argv, 2, 1500, "doc_bytes_inner");
  const std::optional<std::vector<std::string>> loggedIds = readLog(path);
  if (!loggedIds) return 1;

  harness::printBanner("tarnwick-database v1.7.0 load test — crash verify", 16,
                       {{"Server", harness::kServerAddress},
                        {"Logged IDs", std::to_string(loggedIds->size())},
                        {"Doc bytes", "~" + std::to_string(docBytes)}});
  if (loggedIds->empty()) {
    std::cout << "no IDs to verify — inserter never logged any successful writes\n";
    return harness::Criteria::verdict("PASS (vacuously — nothing to check)", 0);
  }

  Client client(harness::serverConfig(5000));
  harness::connectOrExit(client, "ERROR: connect failed — server may still be refusing writes");
  const Verified verified = verifyLogged(client, *loggedIds, docBytes);
  printSummary(loggedIds->size(), verified);

  const harness::Verification& tally = verified.tally;
  const bool pass = tally.notFound == 0 && verified.parseErrors == 0 && tally.readErrors == 0 &&
                    tally.mismatched == 0 && tally.matched == loggedIds->size();
  return harness::Criteria::passFailVerdict(pass, "every logged insert recovered byte-exactly",
                                           "durability broke across crash boundary", 2);
}

}  // namespace

// Exceptions raised outside the per-id try, such as a failed allocation while the log is loaded,
// end in one error line and status 1.
int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
