#pragma once

#include <exception>
#include <string>

namespace jorv {

// What a failure means to a user and what to try, in plain words and without the
// names of error classes: "cannot reach 127.0.0.1:8080: connection refused — is the
// server running?". fileName is the listed file being brought in, when any.
std::string PlainReasonOf(const std::exception& error, const std::string& fileName = {});

// "host:port" of an http(s) address, the port given or the scheme's own; the
// address itself when it is none.
std::string HostAndPortText(const std::string& url);

}  // namespace jorv
