/*
 * Works out the HTTP answer for a request to one release file: its headers, its status and which
 * bytes to send, but not the bytes themselves. AnswerForFile always sets the ETag, Last-Modified
 * and Accept-Ranges headers, returns 304 when If-None-Match matches, and otherwise uses
 * RangeApplies to decide whether to honour a Range header. When it does, ParseRange reduces the
 * header to a whole-file, partial or unsatisfiable answer. The caller gets First and Length to
 * serve, and for the whole file Status keeps the value TFileAnswer gives it.
 */
#include "tools/publish/file_answer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace jorv::publish {

namespace {

struct TByteRange {
  std::int64_t First = 0;
  std::int64_t Last = 0;  // inclusive
};

// The whole text must be a non-negative decimal number. from_chars accepts a leading '-', which
// the sign test rejects, and it reports overflow as an error.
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
  // A list of ranges, or any unit other than bytes, yields the whole file.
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
    // For size 1000, "bytes=-300" gives 700 to 999, "bytes=-5000" gives 0 to 999, and "bytes=-0"
    // is unsatisfiable.
    range = {std::max<std::int64_t>(0, size - *suffix), size - 1};
    return TRangeKind::rkPart;
  }
  const auto from = Number(first);
  // An open end such as "bytes=200-" becomes INT64_MAX and is clipped to size-1 below.
  const auto to = last.empty() ? std::optional<std::int64_t>(INT64_MAX) : Number(last);
  if (!from || !to || *to < *from) return TRangeKind::rkWhole;
  // For size 1000, "bytes=1000-" is unsatisfiable, while "bytes=900-2000" becomes 900 to 999.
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
bool RangeApplies(const TFileRequest& request, const TReleaseFile& file) {
  if (!request.IfRange) return true;
  const std::string condition(Trimmed(*request.IfRange));
  return condition.starts_with("W/")   ? false
         : condition.starts_with("\"") ? condition == file.ETag
                                       : condition == file.LastModified;
}

}  // namespace

TFileAnswer AnswerForFile(const TReleaseFile& file, const TFileRequest& request,
                          const std::string& cacheControl) {
  TFileAnswer answer;
  // These headers go out on every answer, including 304 and 416.
  answer.Headers = {
      {"ETag", file.ETag}, {"Last-Modified", file.LastModified}, {"Accept-Ranges", "bytes"}};
  if (!cacheControl.empty()) answer.Headers.emplace_back("Cache-Control", cacheControl);
  // If-None-Match is checked before any Range, so a matching tag always gives 304 with no body.
  if (request.IfNoneMatch && ListMatches(*request.IfNoneMatch, file.ETag)) {
    answer.Status = 304;
    return answer;
  }
  // The whole file by default. For size 0 this is {0, -1}, which gives Length 0.
  TByteRange range{0, file.Size - 1};
  if (request.Range && RangeApplies(request, file)) {
    switch (ParseRange(*request.Range, file.Size, range)) {
      case TRangeKind::rkWhole:
        // A header ParseRange cannot use is ignored, and the whole file is sent.
        range = {0, file.Size - 1};
        break;
      case TRangeKind::rkPart:
        answer.Status = 206;
        answer.Headers.emplace_back("Content-Range", "bytes " + std::to_string(range.First) + "-" +
                                                         std::to_string(range.Last) + "/" +
                                                         std::to_string(file.Size));
        break;
      case TRangeKind::rkUnsatisfiable:
        answer.Status = 416;
        answer.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(file.Size));
        return answer;
    }
  }
  answer.First = range.First;
  // Last is inclusive, so 700 to 999 gives a Length of 300.
  answer.Length = range.Last + 1 - range.First;
  return answer;
}

}  // namespace jorv::publish
