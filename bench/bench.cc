// tarnwick_bench: measures the reference server and the load programs against
// this machine's transport ceiling, all in one run so that every figure can
// be read as a ratio. The ceiling is a bare unary call (Ping) with a trivial
// in-memory handler on the same server binary and the same transport.
//
// Workloads run closed-loop: every client thread owns one connection and issues
// its next call when the previous one returns, for a fixed time. Latencies
// are recorded per call. Every ratio follows one rule: calls/s divided by
// the mean of the bare call measured just before and just after the
// workload's group, printed with that ceiling. Where the PostgreSQL and Redis
// targets (targets/postgres.json, redis.json) can run, mixed_rw_check and
// multi_project_stress also run against them, durable and not, alternating
// rounds so that the comparison survives a noisy machine. Prints a table and
// writes JSON.
#include <signal.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "Database.h"
#include "client_common/address.h"
#include "companion.h"
#include "framing.h"
#include "power_cut.h"
#include "process.h"
#include "scenarios.h"
#include "topology.h"

namespace wire = tarnwick::wire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kMeasure = std::chrono::seconds(3);
const std::string kDocument = "{\"i\":1,\"content\":\"" + std::string(1000, 'c') + "\"}";

struct Figures {
  std::string workload;
  int threads = 0;
  double callsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  uint64_t errors = 0;
  double ceiling = 0;  // calls/s of the bare call this row is divided by
  double ratio = 0;
};

const char* const kRatioRule =
    "x ceiling = calls/s / the mean of the bare call (same thread count) measured just before and just after the "
    "row's group";

double percentileUs(std::vector<int64_t>& ns, double q) {
  if (ns.empty()) return 0;
  const size_t index = std::min(ns.size() - 1, static_cast<size_t>(q * static_cast<double>(ns.size())));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(index), ns.end());
  return static_cast<double>(ns[index]) / 1000.0;
}

using Stub = wire::DatabaseClient;

// A connection of its own per thread, as the client library has ("host:port").
std::unique_ptr<Stub> stubFor(const std::string& address) {
  const tarnwick::database::HostAndPort server = tarnwick::database::hostAndPort(address).value();
  auto socket = std::make_shared<apache::thrift::transport::TSocket>(server.host, server.port);
  socket->setRecvTimeout(10000);
  socket->open();
  return std::make_unique<Stub>(wire::protocolOver(socket));
}

// Runs `call(stub, thread, n)` closed-loop on `threads` threads for kMeasure.
template <typename Call>
Figures measure(const std::string& workload, const std::string& address, int threads, Call call) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> errors{0};
  std::vector<std::vector<int64_t>> latencies(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto stub = stubFor(address);
      auto& mine = latencies[static_cast<size_t>(t)];
      mine.reserve(200000);
      for (uint64_t n = 0; !stop; ++n) {
        const auto start = Clock::now();
        if (!call(*stub, t, n)) errors.fetch_add(1);
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(kMeasure);
  stop = true;
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<int64_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f{workload, threads, static_cast<double>(all.size()) / seconds, 0, 0, errors.load()};
  f.p50Us = percentileUs(all, 0.5);
  f.p99Us = percentileUs(all, 0.99);
  return f;
}

// Each call: true when it was answered as asked.
bool ping(Stub& stub) {
  try {
    wire::PingReply reply;
    stub.ping(reply);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool insert(Stub& stub, const std::string& id) {
  wire::WriteRequest request;
  request.collection = "bench";
  request.id = id;
  request.document = kDocument;
  try {
    (void)stub.insert(request);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool get(Stub& stub, const std::string& id) {
  wire::GetRequest request;
  request.collection = "bench";
  request.id = id;
  try {
    wire::GetReply reply;
    stub.get(reply, request);
    return reply.found;
  } catch (const std::exception&) {
    return false;
  }
}

// A server of its own in a fresh folder, on a free port; on `layer`, the
// folder is a lossyfs mount (the power-cut layer) over a backing folder.
struct BenchServer {
  enum class Disk { kPlain, kLossyfs };
  BenchServer(const std::string& dir, const std::string& name, int capMb, const std::string& sync = "",
              Disk disk = Disk::kPlain) {
    suite::ServerSettings settings;
    settings.listen = "127.0.0.1:0";
    settings.name = name;
    settings.dataDir = dir + "/" + name;
    settings.logDir = dir;
    settings.memoryCapMb = capMb;
    settings.sync = sync;
    if (disk == Disk::kLossyfs) {
      std::filesystem::create_directories(settings.dataDir);
      std::filesystem::create_directories(settings.dataDir + "-backing");
      layer = std::make_unique<suite::LossyMount>(settings.dataDir, settings.dataDir + "-backing", dir);
    }
    server = std::make_unique<suite::RefServer>(settings);
    server->start();
  }
  std::unique_ptr<suite::LossyMount> layer;  // declared first: unmounted after the server stops
  std::unique_ptr<suite::RefServer> server;
  const std::string& address() const { return server->address(); }
};

void preload(const std::string& address, int count) {
  std::vector<std::thread> loaders;
  for (int t = 0; t < 4; ++t) {
    loaders.emplace_back([&, t] {
      auto stub = stubFor(address);
      for (int i = t; i < count; i += 4) (void)insert(*stub, "doc-" + std::to_string(i));
    });
  }
  for (auto& l : loaders) l.join();
}


using ProgramRunner = std::function<std::string(const suite::Target&, const suite::TopologyOptions&,
                                                const std::string&, const std::vector<std::string>&, long*)>;

// The server changes of the target's healthy configuration for `program`.
suite::Template healthyServerArgs(const suite::Target& target, const std::string& program) {
  for (const suite::Configuration& c : target.healthyConfigurations) {
    if (c.program == program) return c.server.extraArgs;
  }
  return {};
}

// The two programs the suite judges on rates, each against refserver and
// against PostgreSQL and Redis at the same durability, the servers taking
// turns round by round; each row's ratio (refserver / the other) is the
// median of its rounds' ratios, for inserts and for reads.
struct Comparison {
  std::string target;        // "postgres" or "redis"
  std::string durability;    // "durable" or "not durable"
  suite::Template refserverArgs;
  suite::Template otherArgs;
};

// The configurations side by side: durable is every acknowledged insert
// synced before its reply (refserver --sync full, PostgreSQL fsync on,
// Redis appendfsync always, the configuration the target's crash pair judges
// durable); not durable is written to the kernel but synced only now and
// then or never (refserver --sync normal, PostgreSQL fsync=off, Redis
// without persistence, as the target judges multi_project_stress).
std::vector<Comparison> comparisonsWith(const suite::Target& target) {
  if (target.name == "postgres") {
    return {{"postgres", "durable", {"--sync", "full"}, {}},
            {"postgres", "not durable", {"--sync", "normal"}, {"-c", "fsync=off"}}};
  }
  return {{"redis", "durable", {"--sync", "full"}, healthyServerArgs(target, "crash_verifier")},
          {"redis", "not durable", {"--sync", "normal"}, healthyServerArgs(target, "multi_project_stress")}};
}

struct ProgramRates {
  double inserts = 0;
  double reads = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

nlohmann::json compareWithOtherServers(const std::string& folder, const ProgramRunner& runProgram) {
  std::vector<suite::Target> others;
  nlohmann::json skipped = nlohmann::json::object();
  for (const char* name : {"postgres", "redis"}) {
    std::string missing;
    try {
      suite::Target target = suite::findTarget(name);  // as the suite judges it
      missing = suite::whyTargetCannotRun(target);
      if (missing.empty()) others.push_back(std::move(target));
    } catch (const suite::TargetError& e) {
      missing = e.what();
    }
    if (!missing.empty()) {
      std::printf("\n%s comparison skipped: %s\n", name, missing.c_str());
      skipped[name] = missing;
    }
  }
  struct Program {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Program> programs = {{"mixed_rw_check", {"10", "3", "5", "2048"}},
                                         {"multi_project_stress", {"10", "2", "3"}}};
  struct Row {
    std::string program;
    Comparison comparison;
    std::vector<ProgramRates> refserver, other;
    std::vector<double> insertRatios, readRatios;
  };
  std::vector<Row> rows;
  for (const Program& program : programs) {
    for (const suite::Target& target : others) {
      for (const Comparison& c : comparisonsWith(target)) rows.push_back({program.name, c, {}, {}, {}, {}});
    }
  }
  // A target's server may run as a user of its own (PostgreSQL's), who must
  // reach its data folder below this one: searchable, not listable.
  std::filesystem::permissions(folder, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  int run = 0;
  auto rates = [&](const suite::Target& target, const Program& program, const suite::Template& extraArgs) {
    suite::TopologyOptions topology;
    topology.folder = folder + "/compare-" + std::to_string(++run);
    topology.serverCapMb = 1024;  // no eviction on either side
    topology.server.extraArgs = extraArgs;
    std::filesystem::create_directories(topology.folder + "/server-data");
    const std::string out = runProgram(target, topology, program.name, program.args, nullptr);
    return ProgramRates{suite::programFigure(program.name, "insert rate", out).value_or(0),
                        suite::programFigure(program.name, "read rate", out).value_or(0)};
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  constexpr int kRounds = 3;
  std::printf("\nrefserver beside PostgreSQL and Redis: each program's inserts/s and reads/s, in alternating rounds\n");
  for (const Row& row : rows) {
    std::printf("  %-22s %-9s %-12s refserver %s; %s %s\n", row.program.c_str(), row.comparison.target.c_str(),
                row.comparison.durability.c_str(), suite::shellLine(row.comparison.refserverArgs).c_str(),
                row.comparison.target.c_str(),
                row.comparison.otherArgs.empty() ? "(as the target starts it)"
                                                 : suite::shellLine(row.comparison.otherArgs).c_str());
  }
  for (int round = 1; round <= kRounds; ++round) {
    for (Row& row : rows) {
      const Program& program = *std::find_if(programs.begin(), programs.end(),
                                             [&](const Program& p) { return p.name == row.program; });
      const suite::Target& other = *std::find_if(others.begin(), others.end(),
                                                 [&](const suite::Target& t) { return t.name == row.comparison.target; });
      row.refserver.push_back(rates(suite::defaultTarget(), program, row.comparison.refserverArgs));
      row.other.push_back(rates(other, program, row.comparison.otherArgs));
      row.insertRatios.push_back(ratio(row.refserver.back().inserts, row.other.back().inserts));
      row.readRatios.push_back(ratio(row.refserver.back().reads, row.other.back().reads));
      std::printf("  round %d, %-22s %-9s %-12s inserts %6.0f | %6.0f x%.2f   reads %6.0f | %6.0f x%.2f\n", round,
                  row.program.c_str(), row.comparison.target.c_str(), row.comparison.durability.c_str(),
                  row.refserver.back().inserts, row.other.back().inserts, row.insertRatios.back(),
                  row.refserver.back().reads, row.other.back().reads, row.readRatios.back());
      std::fflush(stdout);
    }
  }
  nlohmann::json result = {{"rows", nlohmann::json::array()}, {"skipped", skipped}};
  for (const Row& row : rows) {
    nlohmann::json refserver = nlohmann::json::array(), other = nlohmann::json::array();
    for (const ProgramRates& r : row.refserver) refserver.push_back({{"inserts", r.inserts}, {"reads", r.reads}});
    for (const ProgramRates& r : row.other) other.push_back({{"inserts", r.inserts}, {"reads", r.reads}});
    result["rows"].push_back({{"program", row.program}, {"target", row.comparison.target},
                              {"durability", row.comparison.durability},
                              {"refserverArgs", row.comparison.refserverArgs}, {"otherArgs", row.comparison.otherArgs},
                              {"refserverPerSecond", refserver}, {"otherPerSecond", other},
                              {"insertRatios", row.insertRatios}, {"readRatios", row.readRatios},
                              {"medianInsertRatio", median(row.insertRatios)},
                              {"medianReadRatio", median(row.readRatios)}});
  }
  return result;
}

// refserver must match PostgreSQL at each durability; Redis, an in-memory
// server, sets the bar at half its rate where nothing is synced.
const char* comparisonTarget(const nlohmann::json& row) {
  if (row["target"] == "postgres") return ">= 1.00";
  if (row["durability"] == "not durable") return ">= 0.50";
  return "";
}

void printComparisonSummary(const nlohmann::json& comparison) {
  if (comparison["rows"].empty()) return;
  std::printf("\nrefserver / the other server, median of the rounds' ratios\n%-22s %-9s %-12s %9s %9s %8s\n", "program",
              "server", "durability", "inserts", "reads", "target");
  for (const auto& row : comparison["rows"]) {
    std::printf("%-22s %-9s %-12s %8.2fx %8.2fx %8s\n", row["program"].get<std::string>().c_str(),
                row["target"].get<std::string>().c_str(), row["durability"].get<std::string>().c_str(),
                row["medianInsertRatio"].get<double>(), row["medianReadRatio"].get<double>(), comparisonTarget(row));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool comparisonOnly = !args.empty() && args.front() == "--comparison-only";
  if (comparisonOnly) args.erase(args.begin());
  const std::string first = args.empty() ? "" : args.front();
  if (args.size() > 1 || first.rfind("-", 0) == 0) {
    const bool help = args.size() == 1 && (first == "--help" || first == "-h");
    (help ? std::cout : std::cerr)
        << "usage: tarnwick_bench [--comparison-only] [RESULTS_FOLDER]\n"
           "  measures the servers and the programs against this machine's bare call,\n"
           "  writing bench-*.json under RESULTS_FOLDER (default: results);\n"
           "  --comparison-only: only the programs beside PostgreSQL and Redis\n";
    return help ? 0 : 2;
  }
  const std::string resultsRoot = args.empty() ? "results" : first;
  suite::TempDir dir("tarnwick-bench");
  auto writeReport = [&](const nlohmann::json& report) {
    std::filesystem::create_directories(resultsRoot);
    const std::string path = resultsRoot + "/bench-" + std::to_string(std::time(nullptr)) + ".json";
    std::ofstream(path) << report.dump(2) << "\n";
    std::printf("JSON: %s\n", path.c_str());
  };
  // Runs `program` against the servers already up; its output.
  auto runAgainstServers = [&](const suite::Target& target, const std::string& program,
                               const std::vector<std::string>& args, long* peakRssKb) {
    const suite::Program* row = suite::findProgram(program);
    if (!row) throw std::invalid_argument("no program '" + program + "' in the scenario table");
    std::vector<std::string> argv = {suite::builtProgramPath(*row)};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* current = std::getenv("LD_LIBRARY_PATH");
    suite::Process process(argv, {dir.path() + "/" + program + ".out", dir.path() + "/" + program + ".err", false, ""},
                           {"LD_LIBRARY_PATH=" + suite::libraryPath(target, current ? current : "")});
    process.wait(std::chrono::minutes(5));
    if (peakRssKb) *peakRssKb = process.maxRssKb();
    return suite::readFileText(dir.path() + "/" + program + ".out");
  };
  auto runProgram = [&](const suite::Target& target, const suite::TopologyOptions& topology,
                        const std::string& program, const std::vector<std::string>& args, long* peakRssKb) {
    const auto servers = suite::startTopology(target, suite::Topology::kSingle, topology);
    return runAgainstServers(target, program, args, peakRssKb);
  };
  if (comparisonOnly) {
    const nlohmann::json comparison = compareWithOtherServers(dir.path(), runProgram);
    printComparisonSummary(comparison);
    writeReport({{"comparison", comparison}});
    return 0;
  }
  const std::vector<int> threadCounts = {1, 5, 15};
  std::vector<Figures> rows;
  // Prints a row as it is measured; its ratio comes in the summary, once the ceiling after its group is known.
  auto show = [&](const Figures& f) {
    rows.push_back(f);
    std::printf("%-26s %7d %11.0f %9.0f %9.0f %7llu\n", f.workload.c_str(), f.threads, f.callsPerSecond, f.p50Us,
                f.p99Us, static_cast<unsigned long long>(f.errors));
    std::fflush(stdout);
  };
  std::printf("%-26s %7s %11s %9s %9s %7s\n", "workload", "threads", "calls/s", "p50 us", "p99 us", "errors");

  // The ceiling drifts on shared machines: it is measured again beside every
  // group of workloads of the same thread count, and each ratio uses the mean
  // of the measurements taken before and after its group.
  BenchServer ceilingServer(dir.path(), "ceiling", 32);
  auto measureCeiling = [&](int threads) {
    return measure("bare call (ceiling)", ceilingServer.address(), threads,
                   [](Stub& s, int, uint64_t) { return ping(s); });
  };
  // Closes a group: the ceiling after it, and every row of the group divided by the mean.
  auto closeGroup = [&](int threads, const Figures& before, size_t groupStart) {
    const Figures after = measureCeiling(threads);
    const double mean = (before.callsPerSecond + after.callsPerSecond) / 2;
    std::printf("%-26s %7d %11.0f   (before the group %.0f; the group's ceiling is the mean, %.0f)\n",
                "bare call (ceiling)", threads, after.callsPerSecond, before.callsPerSecond, mean);
    for (size_t i = groupStart; i < rows.size(); ++i) {
      rows[i].ceiling = mean;
      rows[i].ratio = rows[i].callsPerSecond / mean;
    }
    return mean;
  };
  const std::string lossyfsMissing = suite::LossyMount::whyUnavailable();
  if (!lossyfsMissing.empty()) std::printf("(inserts on lossyfs skipped: %s)\n", lossyfsMissing.c_str());
  for (int threads : threadCounts) {
    const Figures before = measureCeiling(threads);
    show(before);
    const size_t groupStart = rows.size();
    auto inserts = [&](const std::string& workload, const std::string& sync, BenchServer::Disk disk) {
      BenchServer server(dir.path(), "insert-" + sync + "-" + std::to_string(threads) +
                                         (disk == BenchServer::Disk::kLossyfs ? "-lossyfs" : ""),
                         1024, sync, disk);
      show(measure(workload, server.address(), threads, [](Stub& s, int t, uint64_t n) {
        return insert(s, "t" + std::to_string(t) + "-" + std::to_string(n));
      }));
    };
    inserts("insert, sync normal", "normal", BenchServer::Disk::kPlain);
    inserts("insert, sync full", "full", BenchServer::Disk::kPlain);
    // What the power-loss nemesis's layer costs a server that syncs every commit.
    if (lossyfsMissing.empty()) inserts("insert, sync full, lossyfs", "full", BenchServer::Disk::kLossyfs);
    {
      BenchServer server(dir.path(), "get-resident-" + std::to_string(threads), 256);
      preload(server.address(), 5000);
      show(measure("get, resident", server.address(), threads, [](Stub& s, int t, uint64_t n) {
        return get(s, "doc-" + std::to_string((n * 7919 + static_cast<uint64_t>(t) * 104729) % 5000));
      }));
    }
    {
      // 20000 documents of ~1 KB under a 1 MB cap: nearly every get pages a stub in.
      BenchServer server(dir.path(), "get-stub-" + std::to_string(threads), 1);
      preload(server.address(), 20000);
      show(measure("get, stub (page-in)", server.address(), threads, [](Stub& s, int t, uint64_t n) {
        return get(s, "doc-" + std::to_string((n * 7919 + static_cast<uint64_t>(t) * 104729) % 20000));
      }));
    }
    closeGroup(threads, before, groupStart);
  }

  // Reads while writers run: 5 readers alone, then with 3 writers beside them,
  // then with 3 bare callers in the writers' place. The last is the control:
  // on two cores any 3 busy callers slow the readers by taking CPU, so only
  // what the writers add beyond it can be waiting behind a commit.
  double readP99Alone = 0, readP99Mixed = 0, readP99Control = 0;
  {
    BenchServer server(dir.path(), "mixed", 32);
    preload(server.address(), 5000);
    auto reader = [](Stub& s, int t, uint64_t n) {
      return get(s, "doc-" + std::to_string((n * 7919 + static_cast<uint64_t>(t) * 104729) % 5000));
    };
    const Figures alone = measure("get, 5 readers alone", server.address(), 5, reader);
    show(alone);
    // Measures the readers while 3 threads run `call` closed-loop beside them.
    auto beside = [&](const std::string& workload, const std::function<bool(Stub&, int, uint64_t)>& call) {
      std::atomic<bool> stop{false};
      std::vector<std::thread> callers;
      for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&, c] {
          auto stub = stubFor(server.address());
          for (uint64_t n = 0; !stop; ++n) (void)call(*stub, c, n);
        });
      }
      const Figures figures = measure(workload, server.address(), 5, reader);
      stop = true;
      for (auto& c : callers) c.join();
      show(figures);
      return figures;
    };
    const Figures mixed = beside("get, 5 readers + 3 writers", [](Stub& s, int c, uint64_t n) {
      return insert(s, "w" + std::to_string(c) + "-" + std::to_string(n));
    });
    const Figures control = beside("get, 5 readers + 3 pings", [](Stub& s, int, uint64_t) {
      return ping(s);
    });
    readP99Alone = alone.p99Us;
    readP99Mixed = mixed.p99Us;
    readP99Control = control.p99Us;
  }
  auto printReadP99 = [&] {
    std::printf("read p99 with 5 readers: alone %.0f us, with 3 writers %.0f us: x%.2f (target <= 2.00); "
                "with 3 pings in the writers' place %.0f us: x%.2f\n",
                readP99Alone, readP99Mixed, readP99Alone > 0 ? readP99Mixed / readP99Alone : 0, readP99Control,
                readP99Alone > 0 ? readP99Control / readP99Alone : 0);
  };
  printReadP99();

  // The programs' own rates at their default thread counts, on the fixed port,
  // each as a group of one between two measurements of the ceiling.
  nlohmann::json programs = nlohmann::json::object();
  int programRuns = 0;
  auto onRefserver = [&](const std::string& program, const std::vector<std::string>& args, long* peakRssKb) {
    suite::TopologyOptions topology;
    topology.folder = dir.path() + "/" + program + "-" + std::to_string(++programRuns);
    return runProgram(suite::defaultTarget(), topology, program, args, peakRssKb);
  };
  auto programRow = [&](const std::string& workload, int threads, const std::function<double()> run) {
    const Figures before = measureCeiling(threads);
    Figures f{workload, threads, run()};
    show(f);
    return closeGroup(threads, before, rows.size() - 1);
  };
  double mixedInserts = 0, mixedReads = 0, stressInserts = 0;
  const double ceiling8 = programRow("mixed_rw_check 10 (ins+get)", 8, [&] {
    const std::string out = onRefserver("mixed_rw_check", {"10"}, nullptr);
    mixedInserts = suite::programFigure("mixed_rw_check", "insert rate", out).value_or(0);
    mixedReads = suite::programFigure("mixed_rw_check", "read rate", out).value_or(0);
    return mixedInserts + mixedReads;
  });
  const double ceiling6 = programRow("multi_project_stress 10", 6, [&] {
    const std::string out = onRefserver("multi_project_stress", {"10"}, nullptr);
    return stressInserts = suite::programFigure("multi_project_stress", "insert rate", out).value_or(0);
  });
  programs["mixed_rw_check"] = {{"insertsPerSecond", mixedInserts}, {"readsPerSecond", mixedReads},
                                {"ceiling8", ceiling8}, {"ratioToCeiling8", (mixedInserts + mixedReads) / ceiling8}};
  programs["multi_project_stress"] = {{"insertsPerSecond", stressInserts}, {"ceiling6", ceiling6},
                                      {"ratioToCeiling6", stressInserts / ceiling6}};

  // What the open-loop probe costs the programs beside which the runner
  // starts it: their rates alone and with the probe, in alternating rounds.
  auto probeRound = [&](const std::string& program, bool withProbe) {
    suite::TopologyOptions topology;
    topology.folder = dir.path() + "/" + program + "-" + std::to_string(++programRuns);
    const auto servers = suite::startTopology(suite::defaultTarget(), suite::Topology::kSingle, topology);
    std::unique_ptr<suite::Process> probe;
    if (withProbe) {
      probe = std::make_unique<suite::Process>(
          suite::latencyProbeCommand(1000, topology.folder + "/probe.timeline"),
          suite::Process::Options{topology.folder + "/probe.out", topology.folder + "/probe.err", false, ""});
    }
    const std::string out = runAgainstServers(suite::defaultTarget(), program, {"10"}, nullptr);
    if (probe) {
      probe->signal(SIGTERM);
      probe->wait(std::chrono::seconds(30), false);
    }
    // Every call the program made: inserts, and reads where it reads.
    return suite::programFigure(program, "insert rate", out).value_or(0) +
           suite::programFigure(program, "read rate", out).value_or(0);
  };
  nlohmann::json probeCost = nlohmann::json::array();
  constexpr int kProbeRounds = 3;
  std::printf("\nthe open-loop probe's cost: the program's calls/s (inserts + reads), 10 s, alone | with the "
              "probe, alternating\n");
  for (const char* program : {"mixed_rw_check", "multi_project_stress"}) {
    std::vector<double> alone, beside;
    for (int round = 1; round <= kProbeRounds; ++round) {
      alone.push_back(probeRound(program, false));
      beside.push_back(probeRound(program, true));
      std::printf("  round %d, %-22s %6.0f | %6.0f\n", round, program, alone.back(), beside.back());
      std::fflush(stdout);
    }
    double sumAlone = 0, sumBeside = 0;
    for (int i = 0; i < kProbeRounds; ++i) sumAlone += alone[i], sumBeside += beside[i];
    const double change = sumAlone > 0 ? (sumBeside - sumAlone) / sumAlone * 100 : 0;
    std::printf("  %-31s mean %6.0f | %6.0f: %+.1f %% (target > -5 %%)\n", program, sumAlone / kProbeRounds,
                sumBeside / kProbeRounds, change);
    probeCost.push_back({{"program", program}, {"callsPerSecondAlone", alone},
                         {"callsPerSecondWithProbe", beside}, {"changePercent", change}});
  }

  const nlohmann::json comparison = compareWithOtherServers(dir.path(), runProgram);

  // Memory: the program's peak over a short and a long run, and the server's
  // peak after writing five times its cap.
  long rssShort = 0, rssLong = 0;
  onRefserver("mixed_rw_check", {"5"}, &rssShort);
  onRefserver("mixed_rw_check", {"30"}, &rssLong);
  std::printf("peak RSS mixed_rw_check: 5 s run %ld KB, 30 s run %ld KB\n", rssShort, rssLong);
  long serverRss = 0;
  {
    BenchServer server(dir.path(), "memory", 8);
    preload(server.address(), 40000);  // ~40 MB of documents into an 8 MB cap
    server.server->stop();
    serverRss = server.server->maxRssKb();
  }
  std::printf("peak RSS refserver with an 8 MB cap after 40 MB written: %ld KB\n", serverRss);

  // The ratios with the ceilings they used, and the targets.
  std::printf("\n%s\n%-26s %7s %11s %11s %10s %8s\n", kRatioRule, "workload", "threads", "calls/s", "ceiling",
              "x ceiling", "target");
  for (const Figures& f : rows) {
    if (f.ratio <= 0) continue;
    const char* target = "";
    if (f.threads == 15 && f.workload == "insert, sync full") target = ">= 0.75";
    if (f.threads == 15 && f.workload == "get, resident") target = ">= 0.90";
    if (f.threads == 15 && f.workload == "get, stub (page-in)") target = ">= 0.80";
    if (f.threads == 6 && f.workload.rfind("multi_project_stress", 0) == 0) target = ">= 0.70";
    std::printf("%-26s %7d %11.0f %11.0f %10.2f %8s\n", f.workload.c_str(), f.threads, f.callsPerSecond, f.ceiling,
                f.ratio, target);
  }
  printReadP99();
  printComparisonSummary(comparison);

  nlohmann::json report = {{"workloads", nlohmann::json::array()},
                           {"readP99AloneUs", readP99Alone},
                           {"readP99WithWritersUs", readP99Mixed},
                           {"readP99WithPingsUs", readP99Control},
                           {"programs", programs},
                           {"comparison", comparison},
                           {"probeCost", probeCost},
                           {"peakRssKb", {{"mixed_rw_check_5s", rssShort}, {"mixed_rw_check_30s", rssLong},
                                          {"refserver_8mb_cap_40mb_written", serverRss}}}};
  for (const Figures& f : rows) {
    report["workloads"].push_back({{"workload", f.workload}, {"threads", f.threads},
                                   {"callsPerSecond", f.callsPerSecond}, {"p50Us", f.p50Us}, {"p99Us", f.p99Us},
                                   {"errors", f.errors}, {"ceiling", f.ceiling},
                                   {"ratioToCeiling", f.ratio}});
  }
  writeReport(report);
  return 0;
}
