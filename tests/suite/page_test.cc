// The run's page: progress lines become chart series, and a real browser
// renders every chart of a quick run.
#include <gtest/gtest.h>

#include <filesystem>

#include "page.h"
#include "crash_log_guard.h"
#include "process.h"
#include "progress.h"

namespace {

// Checks the run's charts in three stages: printed progress lines parsed into series, fault marks
// placed on those charts, and the finished page drawn by headless Chromium. The first two tests
// feed literal output and hand-filled results to programCharts and chartsWithMarks, so they start
// no server. The last one runs the real suite, reads the page's path from its output and counts
// the charts in the browser's DOM, so its steps depend on each other in order.
TEST(ProgressLines, EachFormatBecomesSeries) {
  struct Case {
    const char* program;
    std::string out;
    size_t charts;
    size_t chart;        // which chart to look at
    size_t series;       // which series of it
    double lastX, lastY;  // its last point
  };
  // The integrity_check rows expect 3 charts from insert lines alone and from live/evicted lines
  // alone, so a chart without points still counts. In the first row, chart 1, series 0 must end at
  // its second line's values, (1005, 4242).
  const Case cases[] = {
      {"integrity_check",
       "  [t=  502ms] pressure=   normal  46% inserted=  1969/6000 fails=0\n"
       "  [t= 1005ms] pressure=     high  88% inserted=  4242/6000 fails=0\n",
       3, 1, 0, 1005, 4242},
      {"integrity_check", "  [t=  500ms] pressure=     high  86% live=  3491 evicted=  2509\n", 3, 2, 1, 500, 2509},
      {"pinned_check",
       "[t=  503ms] pressure= elevated  74% settings(live/evicted)=200/0 bulk(live/evicted)=1520/230 bulk_inserts=1750\n",
       3, 2, 1, 503, 230},
      {"mixed_rw_check",
       "[t=  515ms] pressure=   normal  16% inserts=    163 (  320/s) reads=    347 (  681/s) not-found=0\n", 2, 0, 1,
       515, 681},
      {"replication_check", "  [t=38ms] follower has 258/300 docs\n  [t=290ms] follower has 300/300 docs\n", 1, 0, 0,
       290, 300},
      {"replica_eviction_check", "  [t+500ms] follower pressure=high (88%) live=910 evicted=1090\n", 2, 1, 0, 500, 88},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.out.substr(0, 40));
    const auto charts = suite::programCharts(c.program, c.out);
    // Fatal, because the chart index below is not bounds-checked.
    ASSERT_EQ(charts.size(), c.charts);
    const auto& points = charts[c.chart].series.at(c.series).points;
    // Calling back() on an empty vector is undefined, so an unparsed line must stop the test here.
    ASSERT_FALSE(points.empty());
    EXPECT_DOUBLE_EQ(points.back().first, c.lastX);
    EXPECT_DOUBLE_EQ(points.back().second, c.lastY);
  }
  suite::Result inserter;
  inserter.plan.program = "crash_inserter";
  inserter.out = "  [t=   501ms] inserted=   1700/6000 fails=   0 rate=3393 ops/s\n";
  inserter.marks = {{620, "kill -9"}, {700, "restart"}};
  const auto crash = suite::chartsWithMarks(inserter);
  ASSERT_EQ(crash.size(), 1u);
  // Both marks stay although 620 and 700 ms lie beyond the only point, at 501 ms.
  EXPECT_EQ(crash[0].marks.size(), 2u);
  EXPECT_DOUBLE_EQ(crash[0].series[0].points.at(0).second, 1700);
  // A program without progress charts gives an empty list whatever its output says.
  EXPECT_TRUE(suite::programCharts("multi_project_stress", "anything").empty());
}

// A later phase's lines count from that phase's start: a nemesis mark (ms
// since the program started) sits on its chart shifted by the phases before
// it, as the program reports them; one from before that phase, left of 0.
TEST(ProgressLines, MarksOfALaterPhaseCountFromItsStart) {
  suite::Result replication;
  replication.plan.program = "replication_check";
  // The 1742ms on the insert line is the length of the phase before polling, and so the amount
  // each mark is shifted by.
  replication.out = "  inserted 3000/3000 in 1742ms (0 failed)\n\n  [t=38ms] follower has 258/3000 docs\n";
  replication.marks = {{500, "kill -9"}, {2000, "restart"}};
  const auto polling = suite::chartsWithMarks(replication);
  ASSERT_EQ(polling.size(), 1u);
  ASSERT_EQ(polling[0].marks.size(), 2u);
  // 500 - 1742 = -1242: the mark keeps its negative time and is neither dropped nor clamped to 0.
  EXPECT_DOUBLE_EQ(polling[0].marks[0].atMs, -1242);
  EXPECT_EQ(polling[0].marks[1].label, "restart");
  EXPECT_DOUBLE_EQ(polling[0].marks[1].atMs, 258);

  suite::Result integrity;
  integrity.plan.program = "integrity_check";
  // The same marks land differently per chart: the live/evicted chart subtracts phase 1's 3075 ms,
  // so 500 becomes -2575 and 3575 becomes 500.
  integrity.out = "  [t=  502ms] pressure=   normal  46% inserted=  1969/6000 fails=0\n"
                  "Phase 1 done: 6000 inserted, 0 failed, 3075ms\n"
                  "  [t=  500ms] pressure=     high  86% live=  3491 evicted=  2509\n";
  integrity.marks = {{500, "pause"}, {3575, "continue"}};
  const auto charts = suite::chartsWithMarks(integrity);
  ASSERT_EQ(charts.size(), 3u);
  ASSERT_EQ(charts[1].marks.size(), 2u);  // phase 1 counts from the program's start
  EXPECT_DOUBLE_EQ(charts[1].marks[1].atMs, 3575);
  ASSERT_EQ(charts[2].marks.size(), 2u);
  EXPECT_DOUBLE_EQ(charts[2].marks[0].atMs, -2575);
  EXPECT_DOUBLE_EQ(charts[2].marks[1].atMs, 500);
}

TEST(RunPage, EveryChartRendersInABrowser) {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "Chromium is not installed (scripts/install-deps.sh --with-browser installs it)";
  }
  testing_support::CrashLogGuard usersLog;
  suite::TempDir results("tarnwick-page");
  const auto run = suite::run({suite::binDir() + "/tarnwick_suite", "--quick", "--only",
                               "integrity_check,pinned_check,mixed_rw_check,crash_inserter,replication_check,"
                               "replica_eviction_check",
                               "--results", results.path()},
                              std::chrono::minutes(5));
  // Only the last 4000 characters are shown; the size test keeps the unsigned subtraction from
  // wrapping on short output.
  ASSERT_EQ(run.status, 0) << run.out.substr(run.out.size() > 4000 ? run.out.size() - 4000 : 0);
  const size_t at = run.out.find("suite: the run's page: ");
  ASSERT_NE(at, std::string::npos);
  // 23 is the length of the searched prefix, so the path runs from just after it to the end of
  // that line. Change both together.
  const std::string page = run.out.substr(at + 23, run.out.find('\n', at) - at - 23);
  // Both browser calls share these arguments. The profile lives in the temporary results folder,
  // apart from the user's own.
  const std::vector<std::string> browser = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                            "--disable-quic", "--no-first-run", "--disable-background-networking",
                                            "--disable-component-update", "--disable-sync",
                                            "--user-data-dir=" + results.path() + "/profile"};
  auto dumpArgs = browser;
  dumpArgs.insert(dumpArgs.end(), {"--dump-dom", "file://" + page});
  const auto dom = suite::run(dumpArgs, std::chrono::seconds(60));
  ASSERT_EQ(dom.status, 0) << dom.err;
  // integrity 3, pinned 3, mixed 2 and its open-loop probe's 1, crash 1, replication 1, replica eviction 2.
  size_t charts = 0, withData = 0;
  for (size_t pos = dom.out.find("<svg"); pos != std::string::npos; pos = dom.out.find("<svg", pos + 1)) {
    ++charts;
    const size_t end = dom.out.find("</svg>", pos);
    // The search stays within one svg element, so a path in a later chart cannot count for an
    // empty one.
    if (dom.out.substr(pos, end - pos).find("<path") != std::string::npos) ++withData;
  }
  EXPECT_EQ(charts, 13u);
  EXPECT_EQ(withData, charts);
  // The angle brackets require the label to be an element's whole text.
  EXPECT_NE(dom.out.find(">kill -9<"), std::string::npos);
  const std::string shot = std::string(TARNWICK_TEST_OUTPUT_DIR) + "/suite-report.png";
  std::filesystem::create_directories(TARNWICK_TEST_OUTPUT_DIR);
  // Copied from the shared arguments, not from dumpArgs, so that --dump-dom is not passed along.
  auto shotArgs = browser;
  // A headless screenshot covers just the window, hence the great height for a long page.
  shotArgs.insert(shotArgs.end(), {"--window-size=1200,4200", "--screenshot=" + shot, "file://" + page});
  const auto screenshot = suite::run(shotArgs, std::chrono::seconds(60));
  EXPECT_EQ(screenshot.status, 0) << screenshot.err;
  EXPECT_TRUE(std::filesystem::exists(shot));
  std::cout << "screenshot: " << shot << "\n";
}

}  // namespace
