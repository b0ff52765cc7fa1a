// crash_verifier: after the server was killed and restarted, reads every id
// of the inserted-ids log back and compares its content with a regenerated
// copy; passes only when every logged insert survived byte for byte.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "crash/crash.h"
#include "harness.h"

using harness::Client;

namespace {

// Loads the whole log into memory, then fetches the ids one after another through a single client
// and compares each document's content with crash::crashContent for the number in its id. Every
// entry ends in exactly one of five counters, and the verdict is drawn from them after the last
// entry, so one bad document does not stop the run. The doc_bytes_inner argument must give the
// same number of 9-byte blocks as the inserter's docBytes, or intact documents count as
// mismatches.
int run(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "Usage: " << argv[0] << " <logged_ids_file> [doc_bytes_inner=1500]\n";
    return 1;
  }
  const std::string path = argv[1];
  const int docBytes = harness::intArgument(argc, argv, 2, 1500, "doc_bytes_inner");

  // A directory opens as a stream on Linux and would read as an empty log,
  // which would pass vacuously.
  std::error_code ec;
  std::ifstream in;
  // For a directory the stream is never opened, so the is_open() test below reports it just like a
  // missing file.
  if (!std::filesystem::is_directory(path, ec)) in.open(path);
  if (!in.is_open()) {
    std::cerr << "ERROR: could not open log file " << path << "\n";
    return 1;
  }
  std::vector<std::string> loggedIds;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) loggedIds.push_back(line);
  }
  // getline ends the loop on a read error as well as at the end of the file. Without this test a
  // log read only in part would be judged as if it were complete.
  if (in.bad()) {
    std::cerr << "ERROR: could not read log file " << path << "\n";
    return 1;
  }

  harness::printBanner("tarnwick-database v1.7.0 load test — crash verify", 16,
                       {{"Server", harness::kServerAddress},
                        {"Logged IDs", std::to_string(loggedIds.size())},
                        {"Doc bytes", "~" + std::to_string(docBytes)}});
  // Decided before any connection is made, so an empty log gets its verdict even when no server is
  // running.
  if (loggedIds.empty()) {
    std::cout << "no IDs to verify — inserter never logged any successful writes\n";
    return harness::Criteria::verdict("PASS (vacuously — nothing to check)", 0);
  }

  Client client(harness::serverConfig(5000));
  harness::connectOrExit(client, "ERROR: connect failed — server may still be refusing writes");

  const harness::SteadyTime start = harness::now();
  uint64_t matchedCount = 0, mismatchCount = 0, notFoundCount = 0, parseErrorCount = 0, readErrorCount = 0;
  std::vector<std::string> mismatchIds, notFoundIds;
  // Counts every mismatch but keeps only the first ten ids, which bounds the summary's length;
  // not-found ids are capped the same way below.
  auto noteMismatch = [&](const std::string& id) {
    ++mismatchCount;
    if (mismatchIds.size() < 10) mismatchIds.push_back(id);
  };
  for (size_t p = 0; p < loggedIds.size(); ++p) {
    const std::string& entry = loggedIds[p];
    // The number only serves to regenerate the content; the lookup below uses the whole entry as
    // the id.
    const std::optional<int> k = harness::loggedDocumentNumber(entry);
    if (!k) {
      ++parseErrorCount;
      continue;
    }
    try {
      // An absent document comes back as an empty optional and counts as lost, while a failed call
      // throws and counts as a read error.
      const std::optional<nlohmann::json> document = client.get("crash", entry);
      if (!document) {
        ++notFoundCount;
        if (notFoundIds.size() < 10) notFoundIds.push_back(entry);
        continue;
      }
      if (!document->is_object() || !document->contains("content")) {
        noteMismatch(entry);
        continue;
      }
      // get_ref throws when "content" is not a string, so such a document is counted by the catch
      // below as a read error, not as a mismatch.
      const std::string& content = (*document)["content"].get_ref<const std::string&>();
      // For crash-7 and 1500 bytes the expected text is "doc-7-crash-" followed by 1500 / 9 = 166
      // blocks, from "00007000-" to "00007165-".
      if (content == crash::crashContent(*k, docBytes)) {
        ++matchedCount;
      } else {
        noteMismatch(entry);
      }
    } catch (const std::exception&) {
      ++readErrorCount;
    }
    if (p != 0 && p % 1000 == 0) {
      std::cout << "  [t=" << harness::rightAligned(harness::elapsedMs(start), 6)
                << "ms] verified=" << harness::rightAligned(p, 7) << "/" << loggedIds.size()
                << " matched=" << matchedCount << " mismatch=" << mismatchCount << " not-found=" << notFoundCount
                << " errors=" << readErrorCount << "\n"
                << std::flush;
    }
  }
  const int64_t elapsed = harness::elapsedMs(start);

  std::cout << "\n=== Verify summary ===\n"
            << "Elapsed:           " << elapsed << " ms\n"
            << "Total logged IDs:  " << loggedIds.size() << "\n"
            << "  Matched content: " << matchedCount << "\n"
            << "  Mismatched:      " << mismatchCount << "\n"
            << "  Not found:       " << notFoundCount << "\n"
            << "  Parse errors:    " << parseErrorCount << "\n"
            << "  Read errors:     " << readErrorCount << "\n";
  if (!mismatchIds.empty()) {
    std::cout << "\nFirst content-mismatched ids:";
    for (const auto& id : mismatchIds) std::cout << " " << id;
    std::cout << "\n";
  }
  if (!notFoundIds.empty()) {
    std::cout << "First not-found ids:";
    for (const auto& id : notFoundIds) std::cout << " " << id;
    std::cout << "\n";
  }
  // The last condition follows from the others while each entry is counted once; it makes the run
  // fail if a new path through the loop forgets to count. An id logged twice is checked and
  // counted twice, so the totals still agree.
  const bool pass = notFoundCount == 0 && parseErrorCount == 0 && readErrorCount == 0 && mismatchCount == 0 &&
                    matchedCount == loggedIds.size();
  return harness::Criteria::passFailVerdict(pass, "every logged insert recovered byte-exactly",
                                           "durability broke across crash boundary", 2);
}

}  // namespace

// Exceptions raised outside the per-id try, such as a failed allocation while the log is loaded,
// end in one error line and status 1.
int main(int argc, char** argv) {
  return harness::runGuarded(argv[0], [&] { return run(argc, argv); });
}
