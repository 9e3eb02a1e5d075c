/*
 * Runs HTTP GET requests over one libcurl easy handle. The constructor fixes the handle's options
 * and points curl's body, header and progress callbacks at TState. Perform follows redirects
 * itself, and PerformRouted tries each proxy route and offers proxy credentials. The callbacks
 * record per-transfer flags, which Perform turns into EHTTPClient after curl returns. Get collects
 * a bounded body into a string. GetBody may ask for the bytes after HeldBytes, checks the server's
 * Content-Range, and streams the body to the caller's Begin and Append.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <map>

#include "common/errors.h"
#include "common/logger.h"
#include "common/proxy_credentials.h"
#include "common/proxy_environment.h"
#include "common/proxy_route.h"
#include "common/strings.h"

namespace jorv {

namespace {

void InitCurlOnce() {
  // The static local is initialised once, and thread-safely, by C++ rules. A failed result is
  // kept, so every later client construction throws again.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    throw EHTTPClient(std::string("Unable to initialise libcurl: ") + curl_easy_strerror(result));
  }
}

// An https address hands its secrets (the nonce, what is asked for) only to another
// https address: a redirect to plain http or any other scheme is refused.
bool IsRedirectAllowed(std::string_view from, std::string_view to) {
  return !StartsStr("https://", AsciiLowerCase(from.substr(0, 8))) ||
         StartsStr("https://", AsciiLowerCase(to.substr(0, 8)));
}

bool IsFollowedRedirect(long status) {
  // 300, 305 and 306 are not followed; they reach IsAccepted and fail as a status.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Groups curl's result codes into the failure kinds callers branch on; any code not listed becomes
// hfOther.
THttpFailure FailureOf(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      return THttpFailure::hfConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return THttpFailure::hfTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return THttpFailure::hfTls;
    default:
      return THttpFailure::hfOther;
  }
}

// The connection fault of a failed transfer.
THttpCause CauseOf(CURLcode result, long osErrno) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return THttpCause::hcHostNotFound;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return THttpCause::hcProxyNotFound;
    case CURLE_COULDNT_CONNECT:
      // The OS errno separates "no route" from "refused", since curl reports both as
      // CURLE_COULDNT_CONNECT.
      if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH) return THttpCause::hcNoRoute;
      return THttpCause::hcRefused;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return THttpCause::hcReset;
    case CURLE_GOT_NOTHING:
      return THttpCause::hcClosedWithoutAnswer;
    case CURLE_PARTIAL_FILE:
      return THttpCause::hcCutShort;
    case CURLE_OPERATION_TIMEDOUT:
      return THttpCause::hcNoAnswerInTime;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return THttpCause::hcBadAddress;
    default:
      return THttpCause::hcNone;
  }
}

std::string FirstLine(const char* data, std::size_t size) {
  const std::string_view text(data, size);
  // Without a line end, find_first_of gives npos, and substr then takes the whole text.
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

// The first byte position of "bytes first-last/total", -1 when it is none.
std::int64_t ContentRangeStart(const std::string& value) {
  const std::string_view prefix = "bytes ";
  if (!StartsStr(prefix, value)) return -1;
  std::int64_t start = 0;
  const char* begin = value.data() + prefix.size();
  const char* end = value.data() + value.size();
  const auto [next, error] = std::from_chars(begin, end, start);
  if (error != std::errc() || next == begin || next == end || *next != '-') return -1;
  return start;
}

// Seconds, or an HTTP date; none when the text is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(const std::string& value) {
  if (value.empty()) return std::nullopt;
  long long seconds = 0;
  const auto [next, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error == std::errc() && next == value.data() + value.size()) {
    // A negative number becomes 0, and "120" gives 120 s. Text with anything after the digits
    // falls through to date parsing.
    return std::chrono::seconds(std::max(0LL, seconds));
  }
  const time_t when = curl_getdate(value.c_str(), nullptr);
  // curl_getdate returns -1 for text it cannot read, and a date already past yields 0 seconds.
  if (when < 0) return std::nullopt;
  return std::chrono::seconds(std::max<long long>(0, when - std::time(nullptr)));
}

// Where the body of an accepted response goes; it throws to abort the transfer.
using TBodySink = std::function<void(const char* data, std::size_t size)>;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using TClock = std::chrono::steady_clock;

// A proxy's 407 page is read and dropped; a longer one is no login page.
constexpr std::size_t kMaxProxyRefusalBody = 64 * 1024;

// Failures before a connection stood, after which the next route of a list may serve;
// a server that is merely slow to answer is not tried again another way.
bool IsRouteUnreachable(CURL* handle, CURLcode result) {
  // Resolve and connect failures always count. A timeout counts only when curl reports a connect
  // time of 0, meaning no connection was ever made.
  if (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_RESOLVE_HOST ||
      result == CURLE_COULDNT_CONNECT) {
    return true;
  }
  curl_off_t connected = 0;
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
  return result == CURLE_OPERATION_TIMEDOUT && connected == 0;
}

}  // namespace

struct THttpClient::TState {
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl writes its detail here through CURLOPT_ERRORBUFFER. ResetTransfer empties it so that an
  // earlier attempt's text is never reported.
  char errorText[CURL_ERROR_SIZE] = {};
  TSpeedFloor floor;
  std::function<bool()> shouldAbort;
  bool direct = false;  // GoDirect
  TProxyPrompt prompt;  // SetProxyPrompt

  // Per transfer.
  TBodySink sink;
  // This makes a 206 acceptable; it is true only while GetBody asks for a range.
  bool rangeAsked = false;
  std::exception_ptr failure;
  bool refusedStatus = false;
  bool stalled = false;
  bool aborted = false;
  // Perform uses this to tell a header line over the limit from other memory failures, and
  // PerformRouted uses it to keep a route that already answered.
  bool bodyBegun = false;  // the headers are over
  std::size_t proxyRefusalBytes = 0;
  TClock::time_point windowStart;
  curl_off_t windowStartBytes = 0;
  // Headers of the latest response, names lower-cased.
  std::map<std::string, std::string> responseHeaders;

  static std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<TState*>(self)->Write(data, size * count);
  }

  static std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<TState*>(self)->Header(std::string_view(data, size * count));
    // The full count is always returned, so header lines never abort a transfer.
    return size * count;
  }

  // A non-zero return makes curl abort the transfer.
  static int Progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    return static_cast<TState*>(self)->CheckProgress(received);
  }

  void Header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // Clearing at each status line means ResponseHeader sees only the final response. For a 302
      // followed by a 200, only the 200's headers remain.
      responseHeaders.clear();  // a new response: a redirect's or an interim one's go
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // A repeated header keeps its last value.
    responseHeaders[AsciiLowerCase(TrimmedBlanks(line.substr(0, colon)))] =
        TrimmedBlanks(line.substr(colon + 1));
  }

  std::string ResponseHeader(const std::string& name) const {
    const auto found = responseHeaders.find(name);
    return found == responseHeaders.end() ? std::string() : found->second;
  }

  int CheckProgress(curl_off_t received) {
    if (shouldAbort && shouldAbort()) {
      aborted = true;
      return 1;
    }
    const TClock::time_point now = TClock::now();
    // Nothing is judged until a whole window has passed. For example, with a 30 s window and 100
    // bytes per second, at least 3000 bytes must arrive in each window.
    if (now - windowStart < floor.Window) return 0;
    const auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(floor.Window);
    if (received - windowStartBytes < floor.BytesPerSecond * windowMs.count() / 1000) {
      stalled = true;
      return 1;
    }
    // The window slides forward only when the floor was met.
    windowStart = now;
    windowStartBytes = received;
    return 0;
  }

  bool IsAccepted(long status) const { return status == 200 || (rangeAsked && status == 206); }

  std::size_t Write(const char* data, std::size_t size) {
    bodyBegun = true;
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
      // No status line: curl hands the raw answer over as an HTTP/0.9 body.
      const std::string firstLine = FirstLine(data, size);
      failure = std::make_exception_ptr(EHTTPClient(
          "Invalid protocol version in response: \"" + firstLine + "\"",
          firstLine.empty() ? THttpFailure::hfEmptyStatus : THttpFailure::hfNoStatusLine));
      // Returning less than size makes curl stop with a write error. Perform rethrows the stored
      // failure before it looks at curl's result.
      return 0;
    }
    // Redirect bodies are read and dropped instead of ending the transfer.
    if (IsFollowedRedirect(status)) return size;  // discarded, keeps the connection usable
    if (status == 407) {  // the proxy's login page: the caller decides after the transfer
      proxyRefusalBytes += size;
      // Once more than 64 KiB of a 407 page has come, the transfer stops.
      return proxyRefusalBytes > kMaxProxyRefusalBody ? 0 : size;
    }
    if (!IsAccepted(status)) {
      // refusedStatus makes Perform pass over curl's write error and report the status itself.
      refusedStatus = true;  // the status is the error; its page is not worth reading
      return 0;
    }
    try {
      sink(data, size);
    } catch (...) {
      failure = std::current_exception();
      return 0;
    }
    return size;
  }

  // Returns the final status, one that IsAccepted.
  long Perform(const std::string& url, TBodySink bodySink);

  // This runs before every curl_easy_perform, including retries with new credentials and tries of
  // another route.
  void ResetTransfer() {
    failure = nullptr;
    refusedStatus = false;
    stalled = false;
    aborted = false;
    bodyBegun = false;
    proxyRefusalBytes = 0;
    windowStart = TClock::now();
    windowStartBytes = 0;
    responseHeaders.clear();
    errorText[0] = '\0';
  }

  bool ProxyRefused() const {
    long status = 0;
    long connectStatus = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle.get(), CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    // A 407 may answer the request itself or the CONNECT that opens a tunnel.
    return status == 407 || connectStatus == 407;
  }

  // One request for url along its routes, in their order: the next route is tried
  // only when the last could not be reached at all. Through a proxy that asks for
  // credentials, they are offered from source after source until it lets the request
  // through. Returns curl's result for the route that answered.
  CURLcode PerformRouted(const std::string& url);
};

CURLcode THttpClient::TState::PerformRouted(const std::string& url) {
  CURL* curl = handle.get();
  const std::vector<TProxyRoute> routes =
      direct ? std::vector<TProxyRoute>{TProxyRoute{}} : ProxyRoutesFor(url, shouldAbort);
  CURLcode result = CURLE_OK;
  for (std::size_t index = 0; index < routes.size(); ++index) {
    const TProxyRoute& route = routes[index];
    // An empty proxy string makes curl go without a proxy.
    curl_easy_setopt(curl, CURLOPT_PROXY, route.Direct() ? "" : route.Proxy.c_str());
    std::optional<TProxyLogin> login;
    if (!route.Direct()) {
      MainLogger().Add("GET " + url + " " + DescribeRoute(route));
      login.emplace(route, prompt);
    }
    for (;;) {
      ResetTransfer();
      // There are three states here. A null pointer means no login, and curl receives nullptr. An
      // empty optional means empty strings. Otherwise the current user and password are sent.
      const std::optional<TProxyCredentials>* credentials = login ? &login->Current() : nullptr;
      // Empty credentials still let curl answer Negotiate with the user's ticket.
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME,
                       credentials ? (*credentials ? (*credentials)->User.c_str() : "") : nullptr);
      curl_easy_setopt(
          curl, CURLOPT_PROXYPASSWORD,
          credentials ? (*credentials ? (*credentials)->Password.c_str() : "") : nullptr);
      result = curl_easy_perform(curl);
      // The loop ends for a direct route, a callback failure, an abort, or any answer other than
      // 407. Otherwise the same route is tried again with the next credentials.
      if (!login || failure || aborted || !ProxyRefused()) break;
      if (!login->Refused()) {
        throw EHTTPClient("GET " + url + " failed: " + ProxyLoginNeededMessage(route.Proxy),
                          THttpFailure::hfStatus, 407);
      }
    }
    // The credentials are cleared so that the next route or request does not inherit them.
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, nullptr);
    // A route counts as unreachable only when no body arrived and no callback stopped the
    // transfer. On the last route, even an unreachable result is returned.
    const bool unreachable = !bodyBegun && !failure && !aborted && IsRouteUnreachable(curl, result);
    if (unreachable && index + 1 < routes.size()) {
      MainLogger().Add("GET " + url + " could not go " + DescribeRoute(route) + ": " +
                       (errorText[0] ? errorText : curl_easy_strerror(result)) +
                       "; trying the next way");
      continue;
    }
    // The login is told of its success only when the route actually answered.
    if (login && !unreachable) {
      const std::string warning = login->Accepted();
      if (!warning.empty()) MainLogger().Add(warning);
    }
    if (!direct) RecordRouteTaken(url, route.Proxy);
    return result;
  }
  // This is reached only with an empty route list, when nothing was performed.
  return result;
}

THttpClient::THttpClient(int connectTimeoutMs, int ioTimeoutMs)
    : state_(std::make_unique<TState>()) {
  InitCurlOnce();
  state_->handle.reset(curl_easy_init());
  CURL* handle = state_->handle.get();
  if (!handle) throw EHTTPClient("Unable to create an HTTP client handle");
  // The value is rounded up to whole seconds, with at least 1: 1500 ms gives 2 and 0 gives 1.
  // Together with a low-speed limit of 1 byte per second, an idle stretch that long ends the
  // transfer with a timeout.
  const long stallSeconds = std::max(1L, (static_cast<long>(ioTimeoutMs) + 999) / 1000);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, state_->errorText);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed and counted in Perform: curl would also follow 300, 305 and 306.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Lets a response without a status line reach Write, which names its first line.
  curl_easy_setopt(handle, CURLOPT_HTTP09_ALLOWED, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 128L * 1024L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &TState::WriteBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, state_.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &TState::WriteHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, state_.get());
  // The speed floor and the abort check run in the progress callback, which curl
  // calls at least once a second, also while nothing arrives.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &TState::Progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, state_.get());
  // libcurl reads no CA variable itself; OpenSSL's is how a trust store is swapped.
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, caFile);
  }
  // The route of each request is chosen per address (PerformRouted); curl's own
  // reading of the proxy variables would overrule it.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  // This lets curl choose the proxy's authentication scheme, Negotiate included.
  curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
}

THttpClient::~THttpClient() = default;

void THttpClient::AddHeader(std::string_view name, std::string_view value) {
  const std::string line = std::string(name) + ": " + std::string(value);
  // curl_slist_append returns the head of the list. Releasing before reset keeps the list just
  // appended to from being freed, and on failure the old list stays in place.
  curl_slist* appended = curl_slist_append(state_->headers.get(), line.c_str());
  if (!appended) throw EHTTPClient("Unable to add the request header " + std::string(name));
  state_->headers.release();
  state_->headers.reset(appended);
  // The handle is pointed at the list again because the head changes when the first header is
  // added.
  curl_easy_setopt(state_->handle.get(), CURLOPT_HTTPHEADER, appended);
}

void THttpClient::GoDirect() { state_->direct = true; }

void THttpClient::SetSpeedFloor(const TSpeedFloor& floor) { state_->floor = floor; }

void THttpClient::SetProxyPrompt(TProxyPrompt prompt) { state_->prompt = std::move(prompt); }

void THttpClient::SetAbortCheck(std::function<bool()> shouldAbort) {
  state_->shouldAbort = std::move(shouldAbort);
}

long THttpClient::TState::Perform(const std::string& url, TBodySink bodySink) {
  CURL* curl = handle.get();
  sink = std::move(bodySink);
  std::string current = url;
  // The throw comes at redirect number kMaxRedirects+1, so at most kMaxRedirects redirects are
  // followed.
  for (int redirects = 0;; ++redirects) {
    // HTTPGET is set again on each hop so that every request is a GET.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    const CURLcode result = PerformRouted(current);
    // Order matters here: a callback's own error comes before the abort, the stall and curl's
    // error, which would otherwise report only the write failure that the callback caused.
    if (failure) std::rethrow_exception(failure);
    if (aborted) throw EHTTPClient("GET " + current + " was stopped", THttpFailure::hfCancelled);
    if (stalled) {
      const auto seconds = std::chrono::duration<double>(floor.Window).count();
      char window[32];
      std::snprintf(window, sizeof window, "%g", seconds);
      throw EHTTPClient("GET " + current + " failed: Operation too slow. Less than " +
                            std::to_string(floor.BytesPerSecond) +
                            " bytes/sec transferred the last " + window + " seconds",
                        THttpFailure::hfTimeout, 0, current, THttpCause::hcStalled);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl has no code of its own for a header line above its limit.
    if (result == CURLE_OUT_OF_MEMORY && !bodyBegun) {
      throw EHTTPClient("GET " + current + " failed: the server sent a header line longer than " +
                            std::to_string(kMaxHeaderLine) + " bytes",
                        THttpFailure::hfHeaderTooLarge, 0, current);
    }
    // When refusedStatus is set, curl's write error is skipped here and the status is reported by
    // IsAccepted below.
    if (result != CURLE_OK && !refusedStatus) {
      long osErrno = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
      throw EHTTPClient(
          "GET " + current + " failed: " + (errorText[0] ? errorText : curl_easy_strerror(result)),
          FailureOf(result), 0, current, CauseOf(result, osErrno));
    }
    char* location = nullptr;
    // This is the Location curl would follow, resolved against current; it is null when there is
    // none.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (IsFollowedRedirect(status) && location) {
      if (redirects == kMaxRedirects) {
        throw EHTTPClient("Too many redirects (more than " + std::to_string(kMaxRedirects) +
                          ") from " + url);
      }
      // The check uses the current address, not the first one. So for http to https to http, the
      // last hop is refused.
      if (!IsRedirectAllowed(current, location)) {
        throw EHTTPClient("Refused the redirect from " + current + " to " + location +
                          ": an https address is only followed to another https address");
      }
      current = location;
      continue;
    }
    if (!IsAccepted(status))
      throw EHTTPClient(
          "Unexpected response status code: " + std::to_string(status) + " (" + current + ")",
          THttpFailure::hfStatus, status, current);
    return status;
  }
}

std::string THttpClient::Get(const std::string& url, std::size_t maxBodySize) {
  std::string body;
  // Clears any range left set on the handle, so Get always asks for the whole body.
  state_->rangeAsked = false;
  curl_easy_setopt(state_->handle.get(), CURLOPT_RANGE, nullptr);
  state_->Perform(url, [&](const char* data, std::size_t size) {
    // The subtraction form keeps the default bound from overflowing.
    if (size > maxBodySize - body.size()) {
      throw EHTTPClient(
          "The response from " + url + " is larger than " + std::to_string(maxBodySize) + " bytes",
          THttpFailure::hfTooLarge);
    }
    body.append(data, size);
  });
  return body;
}

void THttpClient::GetBody(const std::string& url, const TBodyRequest& request) {
  TState& state = *state_;
  CURL* curl = state.handle.get();
  // A range is asked only when bytes are held and a validator is known. A 200 reply then means the
  // body starts again from zero.
  state.rangeAsked = request.HeldBytes > 0 && !request.IfRange.empty();
  // For example, HeldBytes 1000 gives "1000-".
  const std::string range = std::to_string(request.HeldBytes) + "-";
  curl_easy_setopt(curl, CURLOPT_RANGE, state.rangeAsked ? range.c_str() : nullptr);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (state.rangeAsked) {
    // The request's own headers follow the client's, on a copy of the list.
    for (curl_slist* item = state.headers.get(); item; item = item->next) {
      curl_slist* appended = curl_slist_append(headers.get(), item->data);
      if (!appended) throw EHTTPClient("Unable to add the request headers for " + url);
      headers.release();
      headers.reset(appended);
    }
    const std::string ifRange = "If-Range: " + request.IfRange;
    curl_slist* appended = curl_slist_append(headers.get(), ifRange.c_str());
    if (!appended) throw EHTTPClient("Unable to add the request headers for " + url);
    headers.release();
    headers.reset(appended);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  }
  bool begun = false;
  std::int64_t total = 0;
  // Whatever happens, later requests go out with the client's headers and no range.
  struct TRestore {
    TState& state;
    ~TRestore() {
      curl_easy_setopt(state.handle.get(), CURLOPT_HTTPHEADER, state.headers.get());
      curl_easy_setopt(state.handle.get(), CURLOPT_RANGE, nullptr);
      state.rangeAsked = false;
    }
  } restore{state};

  const auto begin = [&] {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    total = 0;
    // On a 206, Content-Range must start at HeldBytes, and total then counts from there. With 1000
    // bytes held, "bytes 1000-1999/2000" fits, while "bytes 0-1999/2000" throws.
    if (status == 206) {
      const std::string contentRange = state.ResponseHeader("content-range");
      if (ContentRangeStart(contentRange) != request.HeldBytes) {
        throw EHTTPClient("GET " + url + " failed: the server sent the range \"" + contentRange +
                          "\" instead of bytes " + std::to_string(request.HeldBytes) + " on");
      }
      total = request.HeldBytes;
    }
    std::string validator = state.ResponseHeader("etag");
    // ETag is preferred, with Last-Modified as the fallback, as the validator passed to Begin.
    if (validator.empty()) validator = state.ResponseHeader("last-modified");
    begun = true;
    if (request.Begin) request.Begin(total, validator);
  };
  state.Perform(url, [&](const char* data, std::size_t size) {
    if (!begun) begin();
    // total includes the held bytes, so MaxSize bounds the whole file and not only this response.
    if (static_cast<std::int64_t>(size) > request.MaxSize - total) {
      throw EHTTPClient("The response from " + url + " is larger than " +
                            std::to_string(request.MaxSize) + " bytes",
                        THttpFailure::hfTooLarge);
    }
    total += static_cast<std::int64_t>(size);
    if (request.Append) request.Append(data, size);
  });
  // An empty body never reaches the sink, so Begin is called here instead; after a successful
  // Perform, Begin has then been called once.
  if (!begun) begin();  // an empty body
}

std::optional<std::chrono::seconds> THttpClient::RetryAfter() const {
  // This reads the headers of the latest response, which remain after Perform throws on a refused
  // status.
  return ParseRetryAfter(state_->ResponseHeader("retry-after"));
}

}  // namespace jorv
