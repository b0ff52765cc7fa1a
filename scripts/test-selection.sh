# Sourced by the test scripts.
#
# These tests judge speed against fixed rates, or render the run's page in
# Chromium: they run in the plain build only, since instrumented code runs
# several times slower. Every other test runs in the AddressSanitizer + UBSan
# build.
plain_only_tests='MixedRwCheck.PassesOnAHealthyServerWithEviction|MultiProjectStress.PassesOnAHealthyServer|SuiteRunner.QuickSuiteAndFaultMatrixEndAsExpected|SuiteRunner.RedisQuickSuiteAndFaultMatrixEndAsExpected|RunPage\.'
# What the plain build makes for them: their test executables (which bring the
# programs, the server and the runner) and the benchmark, so that it keeps
# compiling.
plain_only_targets=(mixed_rw_e2e_test multi_project_e2e_test suite_runner_test suite_page_test tarnwick_bench)

# Under ThreadSanitizer: the kill loops (concurrent writers against every
# thread of the server and of a follower) and one run of each threaded program
# in which all its threads work. Their other tests stop before any thread
# starts or repeat the same threads against other faults.
thread_sanitizer_tests='KillLoop\.|IntegrityCheck.PassesWithEvictionUnderASmallCap|PinnedCheck.PassesWhileBulkIsEvicted|MixedRwCheck.FailsOnSlowOrFailingReads|CrashPair.EveryLoggedInsertSurvivesAKill|MultiProjectStress.EachBrokenPromiseFailsItsCriterion'
