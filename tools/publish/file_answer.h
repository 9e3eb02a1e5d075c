#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>

#include "tools/publish/release.h"

namespace jorv::publish {

// Answers a GET or HEAD of one file of a release the way file servers do: ETag and
// Last-Modified, 304 on a matching If-None-Match, one byte range (206, or 416 when it
// lies past the end) unless If-Range names another version; several ranges get the
// whole file. The release is kept alive while the body streams.
void AnswerWithFile(const std::shared_ptr<const TRelease>& release, const TReleaseFile& file,
                    const httplib::Request& request, httplib::Response& response);

// The body bytes this thread's last file answer has written so far.
std::uint64_t FileBytesSent();
void ResetFileBytesSent();

}  // namespace jorv::publish
