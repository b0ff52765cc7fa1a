// Keeps a user's inserted-ids log out of a test's way and puts it back when
// the test ends, whatever the test's crash runs left at the fixed path.
#pragma once

#include <filesystem>
#include <string>

#include "common.h"
#include "process.h"

namespace testing_support {

class CrashLogGuard {
 public:
  CrashLogGuard() : saved_(suite::moveAside(harness::crashLogPath())) {}
  ~CrashLogGuard() {
    std::error_code ec;
    const std::string log = harness::crashLogPath();
    std::filesystem::remove(log, ec);
    if (!saved_.empty()) std::filesystem::rename(saved_, log, ec);
  }
  CrashLogGuard(const CrashLogGuard&) = delete;
  CrashLogGuard& operator=(const CrashLogGuard&) = delete;

 private:
  std::string saved_;
};

}  // namespace testing_support
