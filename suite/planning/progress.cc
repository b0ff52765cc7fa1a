// Progress-line parsers, one per line format.
#include "progress.h"

#include <cstdlib>
#include <sstream>

#include "labels.h"

namespace suite {

namespace labels = harness::labels;

// Turns a program's printed output into charts by reading its progress lines and collecting points
// of time and value into series. Each chart function splits the output, tries its line format on
// the lines and passes over those that do not fit, so other output may stand between them. A chart
// comes back even when nothing was read, and hasData tells whether there is anything to draw.
// placeMarks comes afterwards and uses the origin stored in the chart to put events on the chart's
// own time axis.
bool Chart::hasData() const {
  for (const Series& s : series) {
    if (!s.points.empty()) return true;
  }
  return false;
}

// Looks at the first occurrence of the key only and leaves *value alone on failure. Reading stops
// where the number ends, so "inserted 3000/3000" with the key "inserted" gives 3000.
bool numberAfter(const std::string& line, const std::string& key, double* value) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return false;
  size_t i = at + key.size();
  while (i < line.size() && line[i] == ' ') ++i;
  char* end = nullptr;
  const double parsed = std::strtod(line.c_str() + i, &end);
  if (end == line.c_str() + i) return false;
  *value = parsed;
  return true;
}

namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "pressure=     high  87%": the percent after the level word.
bool pressurePercent(const std::string& line, double* value) {
  // The level word stands between label and number, so numberAfter cannot read it. The scan goes
  // from the '%' back over the digits instead: in "high  87%" it stops at the blank before 87.
  // Only whole percentages are read.
  const size_t at = line.find(labels::kPressure);
  if (at == std::string::npos) return false;
  const size_t percent = line.find('%', at);
  if (percent == std::string::npos) return false;
  size_t start = percent;
  while (start > at && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
  if (start == percent) return false;
  *value = std::atof(line.substr(start, percent - start).c_str());
  return true;
}

// Adds one point per named value of a line; a line missing any value is skipped.
struct ProgressLineFormat {
  std::string timeKey;  // "[t=" or "[t+"
  std::vector<std::pair<std::string, std::string>> keys;  // (series name, key); key "pressure" is the percent

  // `series` has to come from seriesFor with the same format, since values are placed by position.
  // Points are added only once each value has been read, so the series stay equally long and the
  // last point of the first one holds this line's time.
  bool read(const std::string& line, std::vector<Series>& series) const {
    double t = 0;
    if (!numberAfter(line, timeKey, &t)) return false;
    std::vector<double> values;
    for (const auto& [name, key] : keys) {
      double v = 0;
      const bool ok = key == "pressure" ? pressurePercent(line, &v) : numberAfter(line, key, &v);
      if (!ok) return false;
      values.push_back(v);
    }
    for (size_t i = 0; i < values.size(); ++i) series[i].points.push_back({t, values[i]});
    return true;
  }
};

std::vector<Series> seriesFor(const ProgressLineFormat& reader) {
  std::vector<Series> series;
  for (const auto& key : reader.keys) series.push_back({key.first, {}});
  return series;
}

// Marks start empty and are filled by placeMarks. The origin is the moment, on the clock of the
// marks, at which this chart's time begins.
Chart chartOf(const std::string& title, const std::string& yLabel, std::vector<Series> series, double originMs = 0) {
  return Chart{title, yLabel, std::move(series), {}, originMs};
}

// The length of a phase as the program reports it: the number before "ms"
// after `key` on the first line holding `lineStart` (0 when absent).
double reportedPhaseMs(const std::vector<std::string>& lines, const std::string& lineStart, const std::string& key) {
  // Only the first line holding `lineStart` counts, even if its number cannot be read.
  for (const auto& line : lines) {
    if (line.find(lineStart) == std::string::npos) continue;
    double ms = 0;
    // Takes the last occurrence because the key may come earlier too: in "6000 inserted, 0 failed,
    // 3075ms" the key ", " stands twice, and the first would give 0 instead of 3075.
    const size_t at = line.rfind(key);
    if (at != std::string::npos && numberAfter(line.substr(at), key, &ms) && ms >= 0) return ms;
    return 0;
  }
  return 0;
}

}  // namespace

std::vector<Chart> insertAndSettleCharts(const std::string& out) {
  const std::vector<std::string> lines = linesOf(out);
  const ProgressLineFormat inserting{labels::kSinceStart, {{"pressure %", "pressure"}, {"inserted", labels::kInserted}}};
  const ProgressLineFormat settling{labels::kSinceStart, {{"live", labels::kLive}, {"evicted", labels::kEvicted}}};
  std::vector<Series> a = seriesFor(inserting), b = seriesFor(settling);
  for (const auto& line : lines) {
    // The blank before the label keeps out lines where it is merely the tail of a longer word.
    if (line.find(std::string(" ") + labels::kInserted) != std::string::npos) inserting.read(line, a);
    if (line.find(std::string(" ") + labels::kLive) != std::string::npos) settling.read(line, b);
  }
  // "Phase 1 done: 6000 inserted, 0 failed, 3075ms": settling starts then.
  const double settlingStartMs = reportedPhaseMs(lines, labels::integrity::kInsertDone, ", ");
  // a[0] and a[1] follow the order of the format's keys. Only the settling chart gets an origin,
  // as its times count from a later start; it moves the marks, not the points.
  return {chartOf("Phase 1: memory pressure while inserting", "percent", {a[0]}),
          chartOf("Phase 1: documents inserted", "documents", {a[1]}),
          chartOf("Phase 2: live documents and evicted stubs while settling", "documents", b, settlingStartMs)};
}

std::vector<Chart> pinnedAndBulkCharts(const std::string& out) {
  namespace pinned = labels::pinned;
  const ProgressLineFormat reader{labels::kSinceStart, {{"pressure %", "pressure"},
                              {"settings live", pinned::kSettingsLiveEvicted},
                              {"bulk live", pinned::kBulkLiveEvicted}}};
  std::vector<Series> s = seriesFor(reader);
  Series settingsEvicted{"settings evicted", {}}, bulkEvicted{"bulk evicted", {}};
  for (const auto& line : linesOf(out)) {
    if (!reader.read(line, s)) continue;
    // read has just added this line's points, so the last one holds its time.
    double t = s[0].points.back().first, v = 0;
    const std::string settingsKey = pinned::kSettingsLiveEvicted, bulkKey = pinned::kBulkLiveEvicted;
    // The search starts behind the key, so a slash within the key is not taken for the one between
    // the counts. For "12/3" the reader has taken 12 as live, and the number after the slash, 3,
    // is evicted.
    const size_t settingsSlash = line.find('/', line.find(settingsKey) + settingsKey.size());
    const size_t bulkSlash = line.find('/', line.find(bulkKey) + bulkKey.size());
    if (numberAfter(line.substr(settingsSlash), "/", &v)) settingsEvicted.points.push_back({t, v});
    if (numberAfter(line.substr(bulkSlash), "/", &v)) bulkEvicted.points.push_back({t, v});
  }
  return {chartOf("Memory pressure under bulk writers", "percent", {s[0]}),
          chartOf("Pinned settings: live and evicted", "documents", {s[1], settingsEvicted}),
          chartOf("Bulk: live and evicted", "documents", {s[2], bulkEvicted})};
}

std::vector<Chart> readWriteRateCharts(const std::string& out) {
  // The rates sit in parentheses after each count.
  Series pressure{"pressure %", {}}, inserts{"inserts/s", {}}, reads{"reads/s", {}};
  for (const auto& line : linesOf(out)) {
    double t = 0, p = 0, ir = 0, rr = 0;
    // A line has to give time, pressure and both rates before anything is added, so the three
    // series share their times.
    if (!numberAfter(line, labels::kSinceStart, &t) || !pressurePercent(line, &p)) continue;
    // When the label is missing, the inner find gives npos and the outer search from there gives
    // npos too, which the test below catches. From "1200 (400/s)" the rate read is 400.
    const size_t first = line.find(" (", line.find(labels::mixed_rw::kInsertsSoFar));
    const size_t second = line.find(" (", line.find(labels::mixed_rw::kReadsSoFar));
    if (first == std::string::npos || second == std::string::npos) continue;
    if (!numberAfter(line.substr(first), "(", &ir) || !numberAfter(line.substr(second), "(", &rr)) continue;
    pressure.points.push_back({t, p});
    inserts.points.push_back({t, ir});
    reads.points.push_back({t, rr});
  }
  return {chartOf("Insert and read rates", "operations per second", {inserts, reads}),
          chartOf("Memory pressure", "percent", {pressure})};
}

std::vector<Chart> followerCatchUpCharts(const std::string& out) {
  const std::vector<std::string> lines = linesOf(out);
  const ProgressLineFormat reader{labels::kSinceStart, {{"documents on the follower", labels::replication::kFollowerHas}}};
  std::vector<Series> s = seriesFor(reader);
  for (const auto& line : lines) reader.read(line, s);
  // "  inserted 3000/3000 in 1742ms (0 failed)": polling starts then.
  const double pollingStartMs =
      reportedPhaseMs(lines, labels::replication::kInsertedOnLeader, labels::replication::kInsertedIn);
  // The origin is the reported insert time, or 0 when that line is absent, which leaves marks
  // unshifted.
  return {chartOf("Follower catching up", "documents", s, pollingStartMs)};
}

std::vector<Chart> followerEvictionCharts(const std::string& out) {
  const ProgressLineFormat reader{labels::kSinceSettling, {{"live", labels::kLive}, {"evicted", labels::kEvicted}}};
  std::vector<Series> s = seriesFor(reader);
  Series pressure{"pressure %", {}};
  for (const auto& line : linesOf(out)) {
    if (!reader.read(line, s)) continue;
    const size_t open = line.find(" (");
    double p = 0;
    // Pressure is optional here: a line without it keeps its live and evicted points, so this
    // series may be shorter than the others.
    if (open != std::string::npos && numberAfter(line.substr(open), "(", &p)) {
      pressure.points.push_back({s[0].points.back().first, p});
    }
  }
  return {chartOf("Follower: live documents and evicted stubs", "documents", s),
          chartOf("Follower memory pressure", "percent", {pressure})};
}

std::vector<Chart> loggedInsertCharts(const std::string& out) {
  const ProgressLineFormat reader{labels::kSinceStart, {{"logged inserts", labels::kInserted}}};
  std::vector<Series> s = seriesFor(reader);
  for (const auto& line : linesOf(out)) reader.read(line, s);
  return {chartOf("Logged inserts across the crash", "documents", s)};
}

void placeMarks(Chart& chart, const std::vector<Mark>& marks) {
  // A mark at 5000 ms on a chart with origin 3075 lands at 1925; one from before the origin gets a
  // negative time and is kept. Marks are appended, so a second call with the same list doubles
  // them.
  for (const Mark& mark : marks) chart.marks.push_back({mark.atMs - chart.originMs, mark.label});
}

}  // namespace suite
