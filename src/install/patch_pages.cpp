#include "install/patch_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/owned_fd.h"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#endif

namespace jorv {

namespace {

// What comes in or goes out at once: a few pages, so that a patch that touches
// one byte here and one there brings in little besides.
constexpr std::size_t kChunk = std::size_t{16} << 10;

// The most chunks brought in at once, for a span read or written in order.
constexpr std::size_t kMostAhead = 64;

std::size_t RoundUp(std::size_t size) { return (size + kChunk - 1) / kChunk * kChunk; }

// Reads up to size bytes at offset, as many as the file holds, and zeros after
// them; returns how many were read.
std::size_t ReadAt(int fd, char* to, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t read = ::pread(fd, to + done, size - done, static_cast<off_t>(offset + done));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    done += static_cast<std::size_t>(read);
  }
  std::memset(to + done, 0, size - done);
  return done;
}

// 0, or the errno of the failed write.
int WriteAt(int fd, const char* from, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written =
        ::pwrite(fd, from + done, size - done, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

struct TPatchPages::TState {
  int EarlierFd = -1;
  int ResultFd = -1;
  std::size_t EarlierSize = 0;
  std::size_t ResultSize = 0;
  std::size_t Budget = 0;
  // One anonymous mapping: the earlier version, the result, one chunk of zeros
  // that the decoder's wide copies may read into.
  char* Base = nullptr;
  std::size_t EarlierSpan = 0;
  std::size_t Mapped = 0;

  // What went wrong on the way; Finish reports it.
  std::atomic<bool> EarlierShort{false};
  bool ResultShort = false;
  int ResultError = 0;

  // Paging: the fault server's state, its own until it has been joined.
  TOwnedFd Faults;
  TOwnedFd Wakeup;
  std::thread Server;
  std::vector<bool> Resident;     // by chunk
  std::vector<bool> WrittenBack;  // by chunk of the result
  std::deque<std::size_t> Order;  // resident chunks, the oldest first
  std::size_t ResidentCount = 0;
  // Where each span (the earlier version, the result) was last walked to.
  struct TWalk {
    std::size_t Next = 0;
    std::size_t Ahead = 1;
  };
  TWalk Walks[2];
  std::vector<char> Buffer;
  bool Abandoned = false;  // the range was handed back to the kernel

  ~TState() {
    StopServing();
    if (Base) ::munmap(Base, Mapped);
  }

  bool IsResult(std::size_t chunk) const {
    return chunk * kChunk >= EarlierSpan && chunk * kChunk < EarlierSpan + RoundUp(ResultSize);
  }

  // The bytes a chunk holds, when it is brought in.
  void Fill(std::size_t chunk, char* to) {
    const std::size_t at = chunk * kChunk;
    if (at < EarlierSpan) {
      const std::size_t wanted = at < EarlierSize ? std::min(kChunk, EarlierSize - at) : 0;
      if (ReadAt(EarlierFd, to, wanted, at) < wanted) EarlierShort = true;
    } else if (IsResult(chunk) && WrittenBack[(at - EarlierSpan) / kChunk]) {
      const std::size_t from = at - EarlierSpan;
      const std::size_t wanted = std::min(kChunk, ResultSize - from);
      if (ReadAt(ResultFd, to, wanted, from) < wanted) ResultShort = true;
    } else {
      std::memset(to, 0, kChunk);
    }
  }

  // A result chunk goes to its file; either chunk leaves memory.
  void WriteBack(std::size_t chunk) {
    const std::size_t from = chunk * kChunk - EarlierSpan;
    const int error =
        WriteAt(ResultFd, Base + chunk * kChunk, std::min(kChunk, ResultSize - from), from);
    if (error != 0 && ResultError == 0) ResultError = error;
    WrittenBack[from / kChunk] = true;
  }

#if defined(__linux__)
  bool StartPaging() {
    // Polled, so non-blocking: the kernel reports an error to a poll of a blocking one.
    constexpr int kFlags = O_CLOEXEC | O_NONBLOCK;
    int fd = static_cast<int>(::syscall(SYS_userfaultfd, kFlags | UFFD_USER_MODE_ONLY));
    if (fd < 0 && errno == EINVAL) fd = static_cast<int>(::syscall(SYS_userfaultfd, kFlags));
    if (fd < 0) return false;
    Faults = TOwnedFd(fd);
    uffdio_api api{};
    api.api = UFFD_API;
    uffdio_register range{};
    range.range = {reinterpret_cast<std::uint64_t>(Base), Mapped};
    range.mode = UFFDIO_REGISTER_MODE_MISSING;
    Wakeup = TOwnedFd(::eventfd(0, EFD_CLOEXEC));
    if (::ioctl(Faults.Get(), UFFDIO_API, &api) != 0 ||
        ::ioctl(Faults.Get(), UFFDIO_REGISTER, &range) != 0 || Wakeup.Get() < 0) {
      Faults.Close();
      return false;
    }
    Resident.assign(Mapped / kChunk, false);
    WrittenBack.assign(RoundUp(ResultSize) / kChunk, false);
    Buffer.resize(kMostAhead * kChunk);
    Server = std::thread([this] { Serve(); });
    return true;
  }

  void Serve() {
    pollfd watched[2] = {{Faults.Get(), POLLIN, 0}, {Wakeup.Get(), POLLIN, 0}};
    for (;;) {
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Abandon();
      }
      if (watched[1].revents != 0) return;
      if ((watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Abandon();
      if ((watched[0].revents & POLLIN) == 0) continue;
      uffd_msg message{};
      const ssize_t read = ::read(Faults.Get(), &message, sizeof message);
      if (read < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (read != static_cast<ssize_t>(sizeof message)) return Abandon();
      if (message.event == UFFD_EVENT_PAGEFAULT && !BringIn(message.arg.pagefault.address)) {
        return Abandon();
      }
    }
  }

  bool Wake(std::size_t chunk, std::size_t count) {
    uffdio_range range{reinterpret_cast<std::uint64_t>(Base + chunk * kChunk), count * kChunk};
    return ::ioctl(Faults.Get(), UFFDIO_WAKE, &range) == 0;
  }

  // Serves a fault at address: only here does a chunk come or go, and only while
  // the thread that touched it waits. A fault just past what the last one in the
  // same span brought in brings in twice as much (up to kMostAhead chunks), so a
  // patch that walks a file costs few faults; one that jumps about, a chunk each.
  bool BringIn(std::uint64_t address) {
    const std::size_t chunk = (address - reinterpret_cast<std::uint64_t>(Base)) / kChunk;
    if (chunk >= Resident.size()) return false;
    // A fault told twice (a signal interrupted the touch): the thread already runs on.
    if (Resident[chunk]) return Wake(chunk, 1);
    const bool inEarlier = chunk * kChunk < EarlierSpan;
    TWalk& walk = Walks[inEarlier ? 0 : 1];
    walk.Ahead = chunk == walk.Next ? std::min(walk.Ahead * 2, kMostAhead) : 1;
    const std::size_t spanEnd = inEarlier ? EarlierSpan / kChunk : Resident.size();
    std::size_t count = 0;
    while (count < std::min(walk.Ahead, Budget / kChunk / 4) && chunk + count < spanEnd &&
           !Resident[chunk + count]) {
      ++count;
    }
    walk.Next = chunk + count;
    while ((ResidentCount + count) * kChunk > Budget && !Order.empty()) {
      const std::size_t oldest = Order.front();
      Order.pop_front();
      if (IsResult(oldest)) WriteBack(oldest);
      if (::madvise(Base + oldest * kChunk, kChunk, MADV_DONTNEED) != 0) return false;
      Resident[oldest] = false;
      --ResidentCount;
    }
    for (std::size_t i = 0; i < count; ++i) Fill(chunk + i, Buffer.data() + i * kChunk);
    std::size_t copied = 0;
    for (int attempt = 0; copied < count * kChunk; ++attempt) {
      uffdio_copy copy{};
      copy.dst = reinterpret_cast<std::uint64_t>(Base + chunk * kChunk + copied);
      copy.src = reinterpret_cast<std::uint64_t>(Buffer.data() + copied);
      copy.len = count * kChunk - copied;
      copy.mode = UFFDIO_COPY_MODE_DONTWAKE;
      if (::ioctl(Faults.Get(), UFFDIO_COPY, &copy) == 0) break;
      // The mappings moved meanwhile: the rest again.
      if (errno != EAGAIN || attempt == 100) return false;
      if (copy.copy > 0) copied += static_cast<std::size_t>(copy.copy);
    }
    for (std::size_t i = 0; i < count; ++i) {
      Resident[chunk + i] = true;
      Order.push_back(chunk + i);
    }
    ResidentCount += count;
    return Wake(chunk, count);
  }

  // The server cannot go on: the range goes back to the kernel, so that a waiting
  // or later touch gets zeros (a result that cannot match) instead of waiting for ever.
  void Abandon() {
    Abandoned = true;
    uffdio_range range{reinterpret_cast<std::uint64_t>(Base), Mapped};
    ::ioctl(Faults.Get(), UFFDIO_UNREGISTER, &range);
    ::ioctl(Faults.Get(), UFFDIO_WAKE, &range);
  }

  void StopServing() {
    if (!Server.joinable()) return;
    const std::uint64_t one = 1;
    while (::write(Wakeup.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    Server.join();
    uffdio_range range{reinterpret_cast<std::uint64_t>(Base), Mapped};
    ::ioctl(Faults.Get(), UFFDIO_UNREGISTER, &range);
  }
#else
  bool StartPaging() { return false; }
  void StopServing() {}
#endif
};

TPatchPages::TPatchPages(int earlierFd, std::size_t earlierSize, int resultFd,
                         std::size_t resultSize, std::size_t budget, bool mayPage)
    : state_(std::make_unique<TState>()) {
  TState& state = *state_;
  state.EarlierFd = earlierFd;
  state.ResultFd = resultFd;
  state.EarlierSize = earlierSize;
  state.ResultSize = resultSize;
  state.Budget = std::max(budget, 4 * kChunk);
  state.EarlierSpan = RoundUp(earlierSize);
  state.Mapped = state.EarlierSpan + RoundUp(resultSize) + kChunk;
  void* address = ::mmap(nullptr, state.Mapped, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (address == MAP_FAILED) {
    throw EInOutError(std::string("Unable to reserve memory for patching: ") +
                      std::strerror(errno));
  }
  state.Base = static_cast<char*>(address);
#if defined(MADV_NOHUGEPAGE)
  ::madvise(state.Base, state.Mapped, MADV_NOHUGEPAGE);  // chunks come and go whole
#endif
  if (mayPage && state.StartPaging()) return;
  if (state.Mapped > state.Budget) {
    throw Error("The patch is not applied: the earlier version and the result take " +
                std::to_string(state.Mapped >> 20) + " MiB, more than the " +
                std::to_string(state.Budget >> 20) +
                " MiB it may hold, and the system pages no memory in for it (userfaultfd).");
  }
  if (ReadAt(earlierFd, state.Base, earlierSize, 0) < earlierSize) state.EarlierShort = true;
}

TPatchPages::~TPatchPages() = default;

const char* TPatchPages::Earlier() const { return state_->Base; }

char* TPatchPages::Result() const { return state_->Base + state_->EarlierSpan; }

bool TPatchPages::Paged() const { return state_->Server.joinable(); }

void TPatchPages::CheckEarlier() const {
  if (state_->EarlierShort) {
    throw Error("The earlier version was cut short while the patch was applied.");
  }
}

void TPatchPages::Finish() {
  TState& state = *state_;
  if (Paged()) {
    state.StopServing();
    for (std::size_t chunk = 0; chunk < state.Resident.size(); ++chunk) {
      if (state.Resident[chunk] && state.IsResult(chunk)) state.WriteBack(chunk);
    }
  } else if (const int error = WriteAt(state.ResultFd, Result(), state.ResultSize, 0)) {
    state.ResultError = error;
  }
  if (state.ResultError != 0) {
    throw EInOutError(std::string("Unable to write the patched file: ") +
                      std::strerror(state.ResultError));
  }
  CheckEarlier();
  if (state.ResultShort) throw Error("The patched file was cut short while it was made.");
  if (state.Abandoned) throw Error("The patch cannot be applied: paging failed.");
}

}  // namespace jorv
