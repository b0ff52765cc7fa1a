// What a client call throws, as text, for tests that compare error texts.
#pragma once

#include <functional>
#include <string>

#include "client.h"

namespace testing_support {

// The what() of the ClientError `call` threw, or "(no error)".
inline std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const tarnwick::database::ClientError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace testing_support
