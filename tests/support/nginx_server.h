#pragma once

#include <memory>
#include <string>

#include "support/background_program.h"

namespace jorv::test {

// Debian's nginx running in the foreground from a folder of its own: a main
// configuration made here (pid, logs and temporary files in that folder, one worker)
// that includes serverConfiguration, the http-level text under test. Stopped (SIGTERM)
// when the object goes.
class TNginxServer {
 public:
  // Starts nginx and waits until it accepts connections on port; throws
  // std::runtime_error with nginx's own output when it does not start.
  TNginxServer(const std::string& folder, const std::string& serverConfiguration, int port);
  ~TNginxServer();
  TNginxServer(const TNginxServer&) = delete;
  TNginxServer& operator=(const TNginxServer&) = delete;

  // The access log so far, one line per request: "METHOD PATH STATUS".
  std::string AccessLog() const;

  // The nginx program: /usr/sbin/nginx (scripts/bootstrap installs nginx-light).
  static std::string Program();

 private:
  std::string folder_;
  std::unique_ptr<TBackgroundProgram> nginx_;
};

}  // namespace jorv::test
