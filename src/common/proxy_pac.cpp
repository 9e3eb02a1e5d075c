#include "common/proxy_pac.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/errors.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "common/owned_fd.h"
#include "common/strings.h"

namespace jorv {

namespace {

using TClock = std::chrono::steady_clock;
// How often a wait looks at the caller's abort check.
constexpr std::chrono::milliseconds kAbortPoll{50};

TProxyRoute DirectRoute(TProxySource source) {
  TProxyRoute route;
  route.Source = source;
  return route;
}

// url as a PAC file is asked about it: without a user and password, which the file
// could otherwise hand to anyone through a name it resolves.
std::string WithoutUserInfo(const std::string& url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string::npos) return url;
  const std::size_t start = separator + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start || end == start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// Why the PAC file is given up for the run, worded to follow "The PAC file URL ".
struct TPacFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::mutex programMutex;
std::string helperProgram;

std::string HelperProgram() {
  {
    const std::lock_guard lock(programMutex);
    if (!helperProgram.empty()) return helperProgram;
  }
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) throw TPacFailure("cannot run: the launcher does not know its own path");
  return std::string(path, static_cast<std::size_t>(length)) + "-pac";
}

[[noreturn]] void ThrowCancelled(const std::string& url) {
  throw EHTTPClient("GET " + url + " was stopped", THttpFailure::hfCancelled);
}

// Waits until fd is ready for events, deadline passes (false) or shouldAbort says so.
bool WaitReady(int fd, short events, TClock::time_point deadline,
               const std::function<bool()>& shouldAbort, const std::string& url) {
  for (;;) {
    if (shouldAbort && shouldAbort()) ThrowCancelled(url);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kAbortPoll).count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read or write that follows says why
  }
}

// The helper process and the socket it reads its questions from and answers on.
class TPacHelper {
 public:
  ~TPacHelper() { Stop(); }

  bool Running() const { return pid_ > 0; }

  // Starts the helper and hands it the file; returns once it has read it.
  void Start(const std::string& pac, const std::function<bool()>& shouldAbort,
             const std::string& url) {
    const std::string program = HelperProgram();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw TPacFailure(std::string("cannot run: no socket for its helper: ") +
                        std::strerror(errno));
    TOwnedFd ours(ends[0]);
    TOwnedFd theirs(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, theirs.Get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, theirs.Get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A group of its own: a Ctrl-C in the terminal is the launcher's to handle.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const environment[] = {nullptr};  // nothing of the launcher's, credentials least
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, arguments, environment);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      throw TPacFailure("cannot run: its helper " + program +
                        " does not start: " + std::strerror(spawned));
    }
    pid_ = pid;
    socket_ = std::move(ours);
    buffered_.clear();
    const TClock::time_point deadline = TClock::now() + kPacDeadline;
    Send("PAC " + std::to_string(pac.size()) + "\n" + pac, deadline, shouldAbort, url);
    const std::string answer = Receive(deadline, shouldAbort, url);
    if (answer == "READY") return;
    if (StartsStr("ERROR ", answer)) throw TPacFailure("does not run: " + answer.substr(6));
    throw TPacFailure("does not run: its helper answered something else than READY");
  }

  // What FindProxyForURL returned for url.
  std::string Ask(const std::string& url, const std::string& host,
                  const std::function<bool()>& shouldAbort) {
    const TClock::time_point deadline = TClock::now() + kPacDeadline;
    Send(host + " " + url + "\n", deadline, shouldAbort, url);
    const std::string answer = Receive(deadline, shouldAbort, url);
    if (StartsStr("ANSWER ", answer)) return answer.substr(7);
    if (StartsStr("ERROR ", answer))
      throw TPacFailure("failed for " + url + ": " + answer.substr(6));
    throw TPacFailure("gave an answer that is neither ANSWER nor ERROR");
  }

  // Kills the helper if it still runs and reaps it; returns its wait status, or -1.
  int Stop() {
    socket_.Close();
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  void Send(const std::string& text, TClock::time_point deadline,
            const std::function<bool()>& shouldAbort, const std::string& url) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      if (!WaitReady(socket_.Get(), POLLOUT, deadline, shouldAbort, url)) TimedOut();
      const ssize_t written = ::send(socket_.Get(), text.data() + sent, text.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written > 0) {
        sent += static_cast<std::size_t>(written);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Ended();
      }
    }
  }

  // One line of the helper's, without its line feed.
  std::string Receive(TClock::time_point deadline, const std::function<bool()>& shouldAbort,
                      const std::string& url) {
    for (;;) {
      if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      if (buffered_.size() > kMaxPacAnswer + 16)
        throw TPacFailure("gave an answer longer than " + std::to_string(kMaxPacAnswer / 1024) +
                          " KiB");
      if (!WaitReady(socket_.Get(), POLLIN, deadline, shouldAbort, url)) TimedOut();
      char block[16384];
      const ssize_t got = ::recv(socket_.Get(), block, sizeof block, MSG_DONTWAIT);
      if (got > 0) {
        buffered_.append(block, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        Ended();
      }
    }
  }

  [[noreturn]] void TimedOut() {
    Stop();
    throw TPacFailure("ran past its time limit (" + std::to_string(kPacDeadline.count()) +
                      " s) and was stopped");
  }

  // The helper went away: says how it ended.
  [[noreturn]] void Ended() {
    const int status = Stop();
    if (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
      throw TPacFailure("used up its CPU time and was stopped");
    if (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      throw TPacFailure("ran past its time limit and was stopped");
    if (status >= 0 && WIFSIGNALED(status)) {
      throw TPacFailure("ended its helper with signal " + std::to_string(WTERMSIG(status)) +
                        " (out of memory, say: it may use 256 MiB)");
    }
    throw TPacFailure("ended its helper before it answered");
  }

  pid_t pid_ = -1;
  TOwnedFd socket_;
  std::string buffered_;
};

// Reads a local PAC file (file:///path), refused above kMaxPacFileSize.
std::string ReadLocalPac(const std::string& path) {
  TOwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0)
    throw TPacFailure(std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw TPacFailure("is no regular file");
  if (static_cast<std::size_t>(status.st_size) > kMaxPacFileSize)
    throw TPacFailure("is larger than 1 MiB and is not used");
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(file.Get(), text.data() + done, text.size() - done);
    if (got <= 0) throw TPacFailure("cannot be read completely");
    done += static_cast<std::size_t>(got);
  }
  return text;
}

std::string FetchPac(const std::string& pacUrl, const std::function<bool()>& shouldAbort,
                     const std::string& url) {
  const std::string lower = AsciiLowerCase(pacUrl);
  if (StartsStr("file://", lower)) return ReadLocalPac(pacUrl.substr(7));
  if (!StartsStr("http://", lower) && !StartsStr("https://", lower))
    throw TPacFailure("is neither an http, an https nor a file address");
  const auto milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kPacFetchDeadline).count());
  THttpClient client(milliseconds, milliseconds);
  client.GoDirect();
  const TClock::time_point deadline = TClock::now() + kPacFetchDeadline;
  bool late = false;
  client.SetAbortCheck([&] {
    late = TClock::now() > deadline;
    return late || (shouldAbort && shouldAbort());
  });
  try {
    return client.Get(pacUrl, kMaxPacFileSize);
  } catch (const EHTTPClient& error) {
    if (error.Failure() == THttpFailure::hfTooLarge)
      throw TPacFailure("is larger than 1 MiB and is not used");
    if (error.Failure() == THttpFailure::hfCancelled && !late) ThrowCancelled(url);
    if (late) {
      throw TPacFailure("could not be read within " + std::to_string(kPacFetchDeadline.count()) +
                        " s");
    }
    throw TPacFailure(std::string("could not be read: ") + error.what());
  }
}

// The PAC file of the process: its text, read once, and the helper that runs it.
class TPacRunner {
 public:
  std::vector<TProxyRoute> Routes(const std::string& pacUrl, const std::string& url,
                                  TProxySource source, const std::function<bool()>& shouldAbort) {
    // Another thread may be waiting on the helper: this one still listens to its own abort check.
    std::unique_lock lock(mutex_, std::defer_lock);
    while (!lock.try_lock_for(kAbortPoll)) {
      if (shouldAbort && shouldAbort()) ThrowCancelled(url);
    }
    if (pacUrl != pacUrl_) {
      helper_.Stop();
      pacUrl_ = pacUrl;
      pac_.reset();
      failed_ = false;
    }
    const std::vector<TProxyRoute> direct = {DirectRoute(source)};
    if (failed_) return direct;
    try {
      const std::string host = HostAndPortOf(url).Host;
      if (host.empty() || std::any_of(url.begin(), url.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
          })) {
        return direct;  // no address a PAC file is asked about
      }
      if (!pac_) pac_ = FetchPac(pacUrl, shouldAbort, url);
      if (!helper_.Running()) helper_.Start(*pac_, shouldAbort, url);
      std::vector<TProxyRoute> routes =
          ParsePacAnswer(helper_.Ask(WithoutUserInfo(url), host, shouldAbort), source);
      return routes.empty() ? direct : routes;
    } catch (const TPacFailure& failure) {
      helper_.Stop();
      failed_ = true;
      MainLogger().Add("WARNING: The PAC file " + pacUrl + " " + failure.what() +
                       "; requests go direct, as without it.");
      return direct;
    } catch (...) {
      helper_.Stop();  // stopped halfway through a question: the next one starts afresh
      throw;
    }
  }

 private:
  std::timed_mutex mutex_;
  std::string pacUrl_;
  std::optional<std::string> pac_;
  bool failed_ = false;
  TPacHelper helper_;
};

TPacRunner& Runner() {
  static TPacRunner* runner = new TPacRunner;  // never destroyed: workers may outlive statics
  return *runner;
}

}  // namespace

void SetPacHelperProgram(const std::string& path) {
  const std::lock_guard lock(programMutex);
  helperProgram = path;
}

std::vector<TProxyRoute> RoutesFromPacFile(const std::string& pacUrl, const std::string& url,
                                           TProxySource source,
                                           const std::function<bool()>& shouldAbort) {
  return Runner().Routes(pacUrl, url, source, shouldAbort);
}

std::vector<TProxyRoute> ParsePacAnswer(std::string_view answer, TProxySource source) {
  std::vector<TProxyRoute> routes;
  std::size_t start = 0;
  while (start <= answer.size() && routes.size() < kMaxPacRoutes) {
    std::size_t end = answer.find(';', start);
    if (end == std::string_view::npos) end = answer.size();
    const std::string entry = TrimmedBlanks(answer.substr(start, end - start));
    start = end + 1;
    const std::size_t blank = entry.find_first_of(" \t");
    const std::string keyword = AsciiUpperCase(entry.substr(0, blank));
    if (keyword.empty()) continue;
    if (keyword == "DIRECT") {
      if (blank == std::string::npos) routes.push_back(DirectRoute(source));
      continue;
    }
    if (blank == std::string::npos) continue;
    const std::string address = TrimmedBlanks(std::string_view(entry).substr(blank));
    // A plain host and port: no user, no path, nothing after it.
    if (address.empty() || address.find_first_of("@/?# \t\\") != std::string::npos) continue;
    std::string scheme;
    if (keyword == "PROXY" || keyword == "HTTP") {
      scheme = "http";
    } else if (keyword == "HTTPS") {
      scheme = "https";
    } else if (keyword == "SOCKS" || keyword == "SOCKS5") {
      scheme = "socks5";
    } else if (keyword == "SOCKS4") {
      scheme = "socks4";
    } else {
      continue;
    }
    try {
      routes.push_back(ParseProxyAddress(scheme + "://" + address, source));
    } catch (const Error&) {
      // Not a host and port curl can use: the next entry is tried.
    }
  }
  return routes;
}

}  // namespace jorv
