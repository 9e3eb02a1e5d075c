#include "tools/publish/file_answer.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace jorv::publish {

namespace {

constexpr std::size_t kFileChunkSize = 256 * 1024;

// httplib writes a body on the thread that handled its request, so the count of
// one answer stays on one thread.
thread_local std::uint64_t tFileBytesSent = 0;

struct TByteRange {
  std::int64_t First = 0;
  std::int64_t Last = 0;  // inclusive
};

std::optional<std::int64_t> Number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

enum class TRangeKind { rkWhole, rkPart, rkUnsatisfiable };

// One "bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX" against size; anything
// else (several ranges, other units, nonsense) is the whole file.
TRangeKind ParseRange(std::string_view header, std::int64_t size, TByteRange& range) {
  if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos) {
    return TRangeKind::rkWhole;
  }
  const std::string_view asked = Trimmed(header.substr(6));
  const std::size_t dash = asked.find('-');
  if (dash == std::string_view::npos) return TRangeKind::rkWhole;
  const std::string_view first = asked.substr(0, dash);
  const std::string_view last = asked.substr(dash + 1);
  if (first.empty()) {
    const auto suffix = Number(last);
    if (!suffix) return TRangeKind::rkWhole;
    if (*suffix == 0 || size == 0) return TRangeKind::rkUnsatisfiable;
    range = {std::max<std::int64_t>(0, size - *suffix), size - 1};
    return TRangeKind::rkPart;
  }
  const auto from = Number(first);
  const auto to = last.empty() ? std::optional<std::int64_t>(INT64_MAX) : Number(last);
  if (!from || !to || *to < *from) return TRangeKind::rkWhole;
  if (*from >= size) return TRangeKind::rkUnsatisfiable;
  range = {*from, std::min(*to, size - 1)};
  return TRangeKind::rkPart;
}

// Whether one of the entity tags of a list ("a", W/"b", *) matches, weakly.
bool ListMatches(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = Trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

// A Range is honoured only for the version If-Range names, compared strongly.
bool RangeApplies(const httplib::Request& request, const TReleaseFile& file) {
  if (!request.has_header("If-Range")) return true;
  const std::string condition(Trimmed(request.get_header_value("If-Range")));
  return condition.starts_with("W/")   ? false
         : condition.starts_with("\"") ? condition == file.ETag
                                       : condition == file.LastModified;
}

}  // namespace

std::uint64_t FileBytesSent() { return tFileBytesSent; }
void ResetFileBytesSent() { tFileBytesSent = 0; }

void AnswerWithFile(const std::shared_ptr<const TRelease>& release, const TReleaseFile& file,
                    const httplib::Request& request, httplib::Response& response) {
  // Ranges are answered here; httplib's own reading of the Range header knows no If-Range.
  // The request object is httplib's own, not const.
  const_cast<httplib::Request&>(request).ranges.clear();
  response.set_header("ETag", file.ETag);
  response.set_header("Last-Modified", file.LastModified);
  response.set_header("Accept-Ranges", "bytes");
  if (request.has_header("If-None-Match") &&
      ListMatches(request.get_header_value("If-None-Match"), file.ETag)) {
    response.status = 304;
    return;
  }
  TByteRange range{0, file.Size - 1};
  response.status = 200;
  if (request.has_header("Range") && RangeApplies(request, file)) {
    switch (ParseRange(request.get_header_value("Range"), file.Size, range)) {
      case TRangeKind::rkWhole:
        range = {0, file.Size - 1};
        break;
      case TRangeKind::rkPart:
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(range.First) + "-" +
                                                 std::to_string(range.Last) + "/" +
                                                 std::to_string(file.Size));
        break;
      case TRangeKind::rkUnsatisfiable:
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(file.Size));
        return;
    }
  }
  if (file.Size == 0) {
    response.set_content("", "application/octet-stream");
    return;
  }
  const std::int64_t first = range.First;
  const int fd = file.Fd.Get();
  response.set_content_provider(
      static_cast<std::size_t>(range.Last + 1 - range.First), "application/octet-stream",
      [release, fd, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::vector<char> buffer(std::min(length, kFileChunkSize));
        const ssize_t read = ::pread(fd, buffer.data(), buffer.size(),
                                     static_cast<off_t>(first + static_cast<std::int64_t>(offset)));
        if (read <= 0 || !sink.write(buffer.data(), static_cast<std::size_t>(read))) return false;
        tFileBytesSent += static_cast<std::uint64_t>(read);
        return true;
      });
}

}  // namespace jorv::publish
