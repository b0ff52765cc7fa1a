# Sourced by the test scripts. These tests judge speed against fixed rates, or
# render the run's page in Chromium: they run in the plain build only, since
# instrumented code runs several times slower. Every other test runs in the
# AddressSanitizer + UBSan build, and the threaded ones also under
# ThreadSanitizer.
plain_only_tests='MixedRwCheck.PassesOnAHealthyServerWithEviction|MultiProjectStress.PassesOnAHealthyServer|SuiteRunner.QuickSuiteAndFaultMatrixEndAsExpected|RunPage\.'
