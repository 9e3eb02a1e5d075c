// jorv-launcher-pac: runs a PAC file for the launcher, in a process of its own, so that a
// hostile file can hang or fill only this process. It limits itself before it reads a
// byte of the file: 256 MiB of address space, a few seconds of CPU per question, a
// wall-clock alarm; the launcher also kills it past its own deadline.
//
// It speaks over standard input and output (docs/proxy-helper.md):
//   in:  "PAC <size>\n" and that many bytes of the file, once;
//        then per question "<host> <url>\n"
//   out: "READY\n" once the file is read, or "ERROR <text>\n" and the end;
//        per question "ANSWER <what FindProxyForURL returned>\n" or "ERROR <text>\n".
#include <pacparser.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr rlim_t kAddressSpace = 256u << 20;
constexpr std::size_t kMaxPacSize = 1u << 20;
constexpr std::size_t kMaxQuestion = 16u << 10;
constexpr std::size_t kMaxAnswer = 64u << 10;
// CPU seconds one question may take; the alarm is the bound when the launcher is gone.
constexpr rlim_t kCpuSecondsPerQuestion = 4;
constexpr unsigned kAlarmSeconds = 6;

std::string lastError;

int KeepError(const char* format, va_list arguments) {
  char text[512];
  const int written = std::vsnprintf(text, sizeof text, format, arguments);
  // pacparser's own lines only name its functions; the script's error is the news.
  if (std::strncmp(text, "pacparser.c: ", 13) != 0 && lastError.size() < 512) lastError += text;
  return written;
}

// The last error pacparser reported, on one line.
std::string ErrorText() {
  std::string text;
  for (char c : lastError) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (c != ' ' || (!text.empty() && text.back() != ' ')) text += c;
  }
  lastError.clear();
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "the PAC file failed" : text.substr(0, 400);
}

void Limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  if (::setrlimit(resource, &limit) != 0) {
    std::perror("setrlimit");
    std::exit(3);
  }
}

// The next question's CPU budget on top of what the earlier ones used (the limit counts
// whole seconds of the total: the budget is rounded up to the next one).
void AllowCpuForOneQuestion() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const long long microseconds = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                                 usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  const rlim_t used = static_cast<rlim_t>((microseconds + 999999) / 1000000);
  rlimit current{};
  ::getrlimit(RLIMIT_CPU, &current);
  Limit(RLIMIT_CPU, std::min(used + kCpuSecondsPerQuestion, current.rlim_max), current.rlim_max);
}

void Say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One line of standard input without its line feed; false at the end or past max bytes.
bool ReadLine(std::string& line, std::size_t max) {
  line.clear();
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    if (c == '\n') return true;
    if (line.size() == max) return false;
    line += static_cast<char>(c);
  }
  return false;
}

std::string OneLine(const char* text) {
  std::string line(text, ::strnlen(text, kMaxAnswer + 1));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

}  // namespace

int main() {
  rlimit space{};
  ::getrlimit(RLIMIT_AS, &space);
  Limit(RLIMIT_AS, std::min(kAddressSpace, space.rlim_max),
        std::min(kAddressSpace, space.rlim_max));
  Limit(RLIMIT_CORE, 0, 0);
  AllowCpuForOneQuestion();
  pacparser_set_error_printer(KeepError);

  std::string line;
  std::size_t size = 0;
  char extra = 0;
  if (!ReadLine(line, 64) || std::sscanf(line.c_str(), "PAC %zu%c", &size, &extra) != 1 ||
      size > kMaxPacSize) {
    Say("ERROR the launcher sent no PAC file");
    return 2;
  }
  std::string pac(size, '\0');
  if (std::fread(pac.data(), 1, size, stdin) != size) {
    Say("ERROR the PAC file ended early");
    return 2;
  }
  if (pac.find('\0') != std::string::npos) {
    Say("ERROR the PAC file holds a NUL byte");
    return 0;
  }
  ::alarm(kAlarmSeconds);
  if (!pacparser_init() || !pacparser_parse_pac_string(pac.c_str())) {
    Say("ERROR " + ErrorText());
    return 0;
  }
  ::alarm(0);
  Say("READY");

  while (ReadLine(line, kMaxQuestion)) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      Say("ERROR no host and url");
      continue;
    }
    const std::string host = line.substr(0, blank);
    const std::string url = line.substr(blank + 1);
    AllowCpuForOneQuestion();
    ::alarm(kAlarmSeconds);
    const char* answer = pacparser_find_proxy(url.c_str(), host.c_str());
    ::alarm(0);
    if (!answer) {
      Say("ERROR " + ErrorText());
    } else {
      const std::string text = OneLine(answer);
      Say(text.size() > kMaxAnswer ? "ERROR the answer is longer than 64 KiB" : "ANSWER " + text);
    }
  }
  return 0;
}
