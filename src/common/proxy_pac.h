#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/proxy_route.h"

namespace jorv {

// Bounds on a PAC file and on the helper process that runs it.
inline constexpr std::size_t kMaxPacFileSize = 1 << 20;       // a larger file is refused
inline constexpr std::chrono::seconds kPacFetchDeadline{10};  // to read the file
inline constexpr std::chrono::seconds kPacDeadline{5};        // per question to the helper
inline constexpr std::size_t kMaxPacAnswer = 64 << 10;        // one answer line
inline constexpr std::size_t kMaxPacRoutes = 16;              // routes kept of one answer
// Where WPAD looks by name (the DNS alias "wpad" of the local domain).
inline constexpr std::string_view kWpadAddress = "http://wpad/wpad.dat";

// Main thread, before any request: the program that runs PAC files (protocol in
// docs/proxy-helper.md). Unset, it is the running program's own path with "-pac"
// appended, so that a program finds the helper installed beside it.
void SetPacHelperProgram(const std::string& path);

// The routes that the PAC file at pacUrl (http, https or file) gives for url, in its
// order; source is what DescribeRoute names. The file is read once per process, never
// through a proxy, and refused above kMaxPacFileSize; it runs in the helper process,
// which limits its own memory and CPU time and is killed past kPacDeadline. When the
// file cannot be had or run, or its answer cannot be read, one line in the session log
// says why, and this and every later request go direct, as they would without a PAC
// file. Any thread; throws EHTTPClient (hfCancelled) as soon as shouldAbort says so.
std::vector<TProxyRoute> RoutesFromPacFile(const std::string& pacUrl, const std::string& url,
                                           TProxySource source,
                                           const std::function<bool()>& shouldAbort);

// The routes of a PAC answer ("PROXY a:3128; SOCKS b:1080; DIRECT"), in its order: PROXY
// and HTTP are http proxies, HTTPS https ones, SOCKS and SOCKS5 socks5, SOCKS4 socks4;
// an entry of another kind, or whose address is no plain host and port, is skipped. At
// most kMaxPacRoutes; empty when no entry serves.
std::vector<TProxyRoute> ParsePacAnswer(std::string_view answer, TProxySource source);

}  // namespace jorv
