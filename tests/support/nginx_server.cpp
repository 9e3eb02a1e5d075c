/*
 * Runs nginx in the foreground for one test. The constructor writes the caller's server text plus
 * a generated nginx.conf that includes it, with pid, logs and temporary paths kept inside the
 * folder. It then starts nginx as a background program and polls the port until it accepts or 30 s
 * pass. The destructor stops nginx, and AccessLog reads the log in the method, path and status
 * format set in nginx.conf.
 */
#include "support/nginx_server.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/free_port.h"
#include "support/scratch_dir.h"

namespace jorv::test {

namespace {

// Workers of a master started as root would run as "nobody", who cannot read the
// test's private folders: they keep the test's own user.
std::string UserLine() {
  // Without root, nginx does not switch users, so no user directive is needed.
  if (::geteuid() != 0) return "";
  const passwd* user = ::getpwuid(::geteuid());
  const group* group = ::getgrgid(::getegid());
  // When either name cannot be looked up, the line is left out and nginx's default applies.
  if (user == nullptr || group == nullptr) return "";
  return "user " + std::string(user->pw_name) + " " + group->gr_name + ";\n";
}

}  // namespace

std::string TNginxServer::Program() { return "/usr/sbin/nginx"; }

TNginxServer::TNginxServer(const std::string& folder, const std::string& serverConfiguration,
                           int port)
    : folder_(folder.back() == '/' ? folder : folder + "/") {
  if (!std::filesystem::exists(Program())) {
    throw std::runtime_error(Program() + " is missing: scripts/bootstrap installs nginx-light");
  }
  std::filesystem::create_directories(folder_ + "temp");
  WriteFile(folder_ + "server.conf", serverConfiguration);
  const std::string temp = folder_ + "temp/";
  WriteFile(folder_ + "nginx.conf",
            UserLine() + "worker_processes 1;\npid " + folder_ + "nginx.pid;\nerror_log " +
                folder_ + "error.log notice;\nevents { worker_connections 256; }\nhttp {\n" +
                "  log_format requests '$request_method $uri $status';\n" + "  access_log " +
                folder_ + "access.log requests;\n" + "  client_body_temp_path " + temp +
                "body;\n  proxy_temp_path " + temp + "proxy;\n  fastcgi_temp_path " + temp +
                "fastcgi;\n  uwsgi_temp_path " + temp + "uwsgi;\n  scgi_temp_path " + temp +
                "scgi;\n  include " + folder_ + "server.conf;\n}\n");
  // -p sets the prefix, -e sends early errors to the same log before the configuration is read,
  // and -g "daemon off;" keeps nginx attached to the background program that owns it.
  nginx_ = std::make_unique<TBackgroundProgram>(
      std::vector<std::string>{Program(), "-p", folder_, "-c", folder_ + "nginx.conf", "-e",
                               folder_ + "error.log", "-g", "daemon off;"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms. error.log is read only after the deadline, and a missing log just leaves
  // that part of the message empty.
  while (!PortAccepts(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::string log;
      try {
        log = ReadFile(folder_ + "error.log");
      } catch (const std::runtime_error&) {
      }
      throw std::runtime_error("nginx did not start on port " + std::to_string(port) + ": " +
                               nginx_->Output() + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TNginxServer::~TNginxServer() { nginx_->Stop(); }

// Empty before nginx has logged any request, because the file may not exist yet.
std::string TNginxServer::AccessLog() const {
  try {
    return ReadFile(folder_ + "access.log");
  } catch (const std::runtime_error&) {
    return "";
  }
}

}  // namespace jorv::test
