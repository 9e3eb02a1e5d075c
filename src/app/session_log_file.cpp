#include "app/session_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/write_all.h"

namespace jorv {

namespace {

std::string Stem(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

std::string SafeName(std::string_view text) {
  std::string safe;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    safe += plain ? c : '_';
  }
  // Neither hidden nor "..", and short enough for any file system.
  while (!safe.empty() && safe.front() == '.') safe.erase(safe.begin());
  if (safe.size() > 120) safe.resize(120);
  return safe.empty() ? std::string("jorv") : safe;
}

}  // namespace

std::string SessionLogName(const TLocation& location) {
  std::string_view text = location.Text;
  // Also a link whose scheme is mistyped is named after its server.
  if (location.Kind == utHttp || text.find("://") != std::string_view::npos) {
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd != std::string_view::npos) text.remove_prefix(schemeEnd + 3);
    const std::size_t pathStart = text.find_first_of("/?#");
    std::string_view host = text.substr(0, pathStart);
    // A link's own user and password name no file.
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
      host.remove_prefix(at + 1);
    std::string_view path =
        pathStart == std::string_view::npos ? std::string_view() : text.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    const std::string document = Stem(path);
    return SafeName(std::string(host) + (document.empty() ? "" : "-" + document));
  }
  return SafeName(Stem(text));
}

TSessionLogFile::TSessionLogFile(const std::string& folder, const std::string& name)
    : folder_(folder.empty() || folder.back() == '/' ? folder : folder + "/"), name_(name) {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  ::chmod(folder_.c_str(), 0700);
  Open();
}

std::string TSessionLogFile::NumberedPath(int number) const {
  return folder_ + name_ + (number == 0 ? "" : "." + std::to_string(number)) + ".log";
}

void TSessionLogFile::Open() {
  file_ = TOwnedFd();
  path_.clear();
  size_ = 0;
  std::error_code ignored;
  std::filesystem::remove(NumberedPath(kKeptFiles - 1), ignored);
  for (int number = kKeptFiles - 2; number >= 0; --number) {
    std::filesystem::rename(NumberedPath(number), NumberedPath(number + 1), ignored);
  }
  const std::string path = NumberedPath(0);
  // Never through a link someone left in its place.
  TOwnedFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
  if (file.Get() < 0) return;
  file_ = std::move(file);
  path_ = path;
}

void TSessionLogFile::Write(std::string_view line) {
  if (file_.Get() < 0) return;
  std::string record(line);
  record += '\n';
  if (!WriteAll(file_.Get(), record.data(), record.size())) {
    file_ = TOwnedFd();
    return;
  }
  size_ += static_cast<std::int64_t>(record.size());
  if (size_ >= kMaxBytes) Open();
}

}  // namespace jorv
