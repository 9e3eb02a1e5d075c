#pragma once

#include <spawn.h>

#include <string>
#include <string_view>

namespace jorv {

// Throws EInOutError "Unable to start "<executable>": <reason>".
[[noreturn]] void ThrowStartError(const std::string& executable, std::string_view reason);
// For the posix_spawn calls, which return an error number instead of setting errno:
// throws as ThrowStartError does unless result is 0.
void CheckSpawnCall(int result, const std::string& executable);

// The file actions of one posix_spawn. Every call throws as ThrowStartError does.
class TSpawnFileActions {
 public:
  explicit TSpawnFileActions(const std::string& executable);
  ~TSpawnFileActions();
  TSpawnFileActions(const TSpawnFileActions&) = delete;
  TSpawnFileActions& operator=(const TSpawnFileActions&) = delete;

  void Dup2(int fd, int target);
  // Standard input, output and error stay as they are (see CloseFrom).
  void KeepStandardHandles();
  // Closes every descriptor from lowest up in the child: it inherits only what it is
  // given. On macOS the attributes' POSIX_SPAWN_CLOEXEC_DEFAULT does it, which closes
  // 0 to 2 as well unless they are dup'ed or kept. Where the spawn has no close-from
  // action, our own descriptors from lowest up are marked close-on-exec instead.
  void CloseFrom(int lowest);
  void ChangeDirectory(const std::string& directory);
  const posix_spawn_file_actions_t* Get() const { return &actions_; }

 private:
  const std::string& executable_;
  posix_spawn_file_actions_t actions_;
};

// One past the highest descriptor a sweep over all of them visits where no call closes a
// range: the open-files limit, capped so that a huge limit is not a long loop.
// Async-signal-safe.
int DescriptorSweepEnd() noexcept;

// No blocked signals and every signal at its default action (the launcher itself
// ignores SIGPIPE); a process group of its own when asked.
class TSpawnAttributes {
 public:
  TSpawnAttributes(const std::string& executable, bool ownProcessGroup);
  ~TSpawnAttributes();
  TSpawnAttributes(const TSpawnAttributes&) = delete;
  TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;

  const posix_spawnattr_t* Get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace jorv
