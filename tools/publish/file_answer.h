#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/publish/release.h"

namespace jorv::publish {

// The headers of a request that decide how a file is answered; absent ones are empty.
struct TFileRequest {
  std::optional<std::string> Range;
  std::optional<std::string> IfRange;
  std::optional<std::string> IfNoneMatch;
};

// How to answer for a file: status, headers, and the bytes [First, First + Length)
// of the file as the body.
struct TFileAnswer {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::int64_t First = 0;
  std::int64_t Length = 0;
};

// Answers a GET or HEAD of one file of a release the way file servers do: ETag and
// Last-Modified, 304 on a matching If-None-Match, one byte range (206, or 416 when it
// lies past the end) unless If-Range names another version; several ranges get the
// whole file. cacheControl, when not empty, goes with every answer.
TFileAnswer AnswerForFile(const TReleaseFile& file, const TFileRequest& request,
                          const std::string& cacheControl);

}  // namespace jorv::publish
