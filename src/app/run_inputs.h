#pragma once

#include <string>
#include <vector>

#include "common/proxy_route.h"
#include "fetch/retry_policy.h"
#include "product/location.h"

namespace jorv {

// What one run is asked to do, built once from the command line (ParseProgramOptions)
// and handed to the run; nothing of it is read again from the process's arguments.
struct TRunInputs {
  // Taken in once (LocationOf): the early descriptor request and the run use this value.
  TLocation Location;
  // Every present file is read and checked, whatever the verified-install record says.
  bool Verify = false;
  // How the descriptor's and the files' servers are waited out.
  TRetryPolicy Retry = ProcessRetryPolicy();
  // "--proxy URL" or "--no-proxy", deciding over the environment and the desktop.
  TProxyOverride Proxy;
  // The command line after the location: they go on to the application.
  std::vector<std::string> ApplicationArguments;
};

}  // namespace jorv
