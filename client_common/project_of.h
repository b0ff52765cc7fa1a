// The project a client library works in: revision 1 of the interface always
// works in "default", revision 2 in Config::project. For the implementations
// of tarnwick::database::Client; a pure function.
#pragma once

#include <string>

#include "client.h"

namespace tarnwick::database {

inline const std::string& projectOf(const Client::Config& config) {
#if TARNWICK_CLIENT_REVISION >= 2
  return config.project;
#else
  (void)config;
  static const std::string kDefault = "default";
  return kDefault;
#endif
}

}  // namespace tarnwick::database
