#include "fetch/downloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "common/byte_count.h"
#include "common/confined_dir.h"
#include "common/confined_path.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/random.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "common/write_all.h"
#include "common/zip_reader.h"
#include "install/destination_names.h"
#include "install/file_choice.h"
#include "install/file_digests.h"
#include "install/staging.h"
#include "install/unzip_lazily.h"
#include "product/location.h"

namespace jorv {

namespace {

constexpr std::chrono::milliseconds kProgressInterval{100};
constexpr std::int64_t kProgressStep = 1 << 20;
constexpr std::size_t kMaxValidatorSize = 1024;
constexpr std::size_t kMaxValidatorFileSize = 8192;
// A part is worth resuming from this size on; a smaller one is fetched again whole,
// which spares small files the validator's file.
constexpr std::int64_t kResumableSize = 1 << 20;

std::string FileLine(int index, const std::string& name) {
  char number[16];
  std::snprintf(number, sizeof number, "#%.2d ", index);
  return number + name;
}

// Whether the file at name matches the digests listed for file, read once; a file
// that is not there is read as empty input.
bool MatchesAt(const TConfinedDir& folder, const std::string& name, const TFileEntry& file) {
  TListedDigests digests(file);
  const TOwnedFd bytes = folder.OpenForRead(name);
  if (bytes.Get() >= 0) digests.UpdateFromFile(bytes.Get(), folder.PathOf(name));
  return digests.FinishMatches();
}

// Whether a present file matches its listed digests, and its identity when the
// read saw it unchanged from start to end.
struct TDigested {
  bool Matches = false;
  std::optional<TFileIdentity> Identity;
  std::string Sha256;  // of what was read, when the entry lists patches
};
TDigested DigestWithIdentity(const TConfinedDir& folder, const std::string& name,
                             const TFileEntry& entry, const TDigestProgress& progress) {
  const TOwnedFd file = folder.OpenForRead(name);
  if (file.Get() < 0) return {false, std::nullopt, {}};
  struct stat before {};
  const bool known = ::fstat(file.Get(), &before) == 0;
  TListedDigests digests(entry, !entry.Patches.empty());
  digests.UpdateFromFile(file.Get(), folder.PathOf(name), progress);
  TDigested digested{digests.FinishMatches(), std::nullopt, digests.ReadSha256()};
  struct stat after {};
  if (known && ::fstat(file.Get(), &after) == 0 && IdentityOf(before) == IdentityOf(after)) {
    digested.Identity = IdentityOf(after);
  }
  return digested;
}

// Whether two identities name the same bytes: a mode change moves the change time only.
bool SameContent(const TFileIdentity& left, const TFileIdentity& right) {
  return left.Device == right.Device && left.Inode == right.Inode && left.Size == right.Size &&
         left.ModifiedNs == right.ModifiedNs;
}

// A staged part's validator file: the base its bytes came from, a line feed, then the
// ETag or Last-Modified they came with. A file without a line feed was written before
// there were mirrors: its bytes came from the descriptor's base, firstBase.
struct THeldValidator {
  std::string Base;
  std::string Value;
};

THeldValidator ReadValidator(const TConfinedDir& folder, const std::string& name,
                             const std::string& firstBase = {}) {
  const TOwnedFd file = folder.OpenForRead(name);
  if (file.Get() < 0) return {};
  std::string text(kMaxValidatorFileSize, '\0');
  const ssize_t read = ::read(file.Get(), text.data(), text.size());
  if (read <= 0) return {};
  text.resize(static_cast<std::size_t>(read));
  const std::size_t feed = text.find('\n');
  if (feed == std::string::npos) return {firstBase, text};
  return {text.substr(0, feed), text.substr(feed + 1)};
}

TStagedPart StagedPartAt(const TConfinedDir& folder, const TStagingNames& staging,
                         bool hasValidator) {
  TStagedPart part;
  if (const auto status = folder.Status(staging.Part)) {
    part = {true, S_ISREG(status->st_mode), status->st_size, hasValidator};
  }
  return part;
}

// What is at file's name and its staging part, as far as their status tells.
TPresentFile PresentFileAt(const TConfinedDir& folder, const TFileEntry& file) {
  TPresentFile present;
  if (const auto status = folder.Status(file.Name); status && S_ISREG(status->st_mode)) {
    present.Regular = true;
    present.Identity = IdentityOf(*status);
  }
  const TStagingNames staging = StagingNamesOf(file);
  present.Part =
      StagedPartAt(folder, staging, !ReadValidator(folder, staging.Validator).Value.empty());
  return present;
}

EInOutError WriteError(const TConfinedDir& folder, const std::string& name) {
  const int error = errno;
  return EInOutError(
      "Unable to write file \"" + folder.PathOf(name) + "\": " + std::strerror(error), error);
}

// Without a validator file the part is not resumed; a base that cannot be written
// on one line leaves none.
void WriteValidator(TConfinedDir& folder, const std::string& name, const std::string& base,
                    const std::string& value) {
  folder.Remove(name);
  if (value.empty() || value.size() > kMaxValidatorSize ||
      base.size() + 1 + value.size() > kMaxValidatorFileSize ||
      base.find('\n') != std::string::npos) {
    return;
  }
  const std::string text = base + "\n" + value;
  TOwnedFd file = folder.CreateFile(name, 0600);
  if (!WriteAll(file.Get(), text.data(), text.size()) || file.Close() != 0) {
    throw WriteError(folder, name);
  }
}

}  // namespace

// Reports the bytes of the file in hand as they arrive, throttled. The last byte
// is kept for the file's closing event, so that the run's sum reaches its total
// only once every file is verified; a restarted transfer reports nothing until it
// passes what was reported before.
class TDownloader::TFileProgress {
 public:
  TFileProgress(TDownloader& owner, std::int64_t size) : owner_(owner), size_(size) {}

  // state is dsReceiving; dsChecking while a present file is read; dsResumed where a
  // transfer goes on from held bytes: of those, what this run received before the break
  // is reported as received, only the rest as resumed, at once.
  void At(std::int64_t position, TState state = dsReceiving) {
    const std::int64_t reportable = std::min(position, size_ - 1);
    if (state == dsResumed) {
      Fire(dsReceiving, std::min(reportable, received_));
      Fire(dsResumed, reportable);
      return;
    }
    if (state == dsReceiving) received_ = std::max(received_, reportable);
    if (reportable <= reported_) return;
    if (reportable - reported_ < kProgressStep &&
        std::chrono::steady_clock::now() - last_ < kProgressInterval) {
      return;
    }
    Fire(state, reportable);
  }

  // What the file's closing event carries.
  std::int64_t Rest() const { return size_ - reported_; }

 private:
  void Fire(TState state, std::int64_t upTo) {
    if (upTo <= reported_) return;
    owner_.FireProgressEvent(state, upTo - reported_);
    reported_ = upTo;
    last_ = std::chrono::steady_clock::now();
  }

  TDownloader& owner_;
  const std::int64_t size_;
  std::int64_t reported_ = 0;
  std::int64_t received_ = 0;  // the furthest position this run's bytes reached
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

TDownloader::TDownloader(std::shared_ptr<const TVerifiedDescriptor> descriptor, TFileSource source,
                         TFileDispenser& files, int index)
    : descriptor_(std::move(descriptor)),
      source_(std::move(source)),
      files_(files),
      index_(index),
      worker_(
          [this] { Execute(); },
          [this](TState state, std::int64_t value) { FireProgressEventSynchronized(state, value); },
          dsFailed, 0) {}

TDownloader::~TDownloader() = default;

void TDownloader::Start() {
  worker_.Through(Services.Log, Services.Post);
  worker_.Start();
}

void TDownloader::Stop() { worker_.Thread().Terminate(); }

void TDownloader::PickFileSynchronized() {
  AssertRunningInMainThread();
  const std::optional<std::size_t> next = files_.Next();
  currentFile_ = next ? &descriptor_->Files.at(*next) : nullptr;
  if (currentFile_) claimed_.push_back(currentFile_->Name);
}

const TRecordedFile* TDownloader::RecordedFileOf(const std::string& name) const {
  if (!Record) return nullptr;
  const auto recorded = Record->Files.find(name);
  return recorded == Record->Files.end() ? nullptr : &recorded->second;
}

void TDownloader::FireVerifiedEvent(const TConfinedDir& destination, const TFileEntry& file,
                                    const std::optional<TFileIdentity>& seen) {
  const auto status = destination.Status(file.Name);
  if (!seen || !status || !SameContent(*seen, IdentityOf(*status))) return;
  const TRecordedFile recorded{StrongestDigestOf(file), IdentityOf(*status), {}};
  worker_.Post([this, name = file.Name, recorded] {
    AssertRunningInMainThread();
    if (OnVerified) OnVerified(*this, name, recorded);
  });
}

void TDownloader::FireFileDone(const std::string& name, TFileOutcome outcome,
                               std::int64_t bytesMoved, const std::string& mirror) {
  worker_.Post([this, name, outcome, bytesMoved, mirror] {
    AssertRunningInMainThread();
    if (OnFileDone) OnFileDone(*this, name, outcome, bytesMoved, mirror);
  });
}

void TDownloader::FireProgressEvent(TState state, std::int64_t value) {
  worker_.Report(state, value);
}

void TDownloader::FireProgressEventSynchronized(TState state, std::int64_t value) {
  // Files are done in the order they were claimed.
  if ((state == dsFetched || state == dsSkipped) && !claimed_.empty()) claimed_.pop_front();
  if (OnProgress) OnProgress(*this, state, value);
}

void TDownloader::Unpack(TConfinedDir& destination, const TFileEntry& file) {
  if (file.UnpackJreIf != JorvLauncherPlatform()) return;
  TUnpackOptions options;
  options.Record = Record;
  options.ArchiveDigest = StrongestDigestOf(file);
  options.BeforeUnpacking = [&](const std::vector<std::string>& names) {
    std::string collision;
    Synchronize([&] {
      AssertRunningInMainThread();
      collision = files_.ClaimUnpackedNames(descriptor_->Files, file.Name, names);
    });
    if (!collision.empty()) throw EZipError(collision);
  };
  std::optional<TRuntimeStore> store;
  if (!RuntimeStoreFolder.empty()) options.Store = &store.emplace(RuntimeStoreFolder);
  TUnpacked unpacked = UnpackArchive(destination.PathOf(file.Name), destination, options);
  worker_.Post([this, files = std::move(unpacked.Files)] {
    AssertRunningInMainThread();
    if (!OnVerified) return;
    for (const auto& [name, recorded] : files) OnVerified(*this, name, recorded);
  });
}

// A present file with the right digest is in place once its archive (if it is
// one for this platform) is unpacked and its mode applied, in that order.
bool TDownloader::IsInPlace(TConfinedDir& destination, const TFileEntry& file) {
  Unpack(destination, file);
  if (file.Chmod != "+x") return true;
  try {
    destination.AddExecuteBits(file.Name);
    return true;
  } catch (const EInOutError&) {
    return false;
  }
}

bool TDownloader::WaitBeforeRetry(std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (worker_.Thread().GetTerminated()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
  return !worker_.Thread().GetTerminated();
}

TDownloader::TTransferred TDownloader::Transfer(THttpClient& client, TConfinedDir& destination,
                                                const TFileEntry& file, const std::string& base,
                                                TFileProgress& progress, bool& rangeAsked) {
  const TStagingNames staging = StagingNamesOf(file);
  const THeldValidator heldValidator =
      ReadValidator(destination, staging.Validator, source_.Bases->First());
  const TResumePoint resume =
      ResumePointOf(StagedPartAt(destination, staging, !heldValidator.Value.empty()), file);
  if (resume.DiscardPart) {
    destination.Remove(staging.Validator);
    destination.RemoveTree(staging.Part);
  }
  // Bytes another base sent are never resumed here: a mirror's copy may differ under
  // the same validator. They stay until this base begins a body, so that a base that
  // fails before costs them nothing.
  const std::int64_t held = heldValidator.Base == base ? resume.From : 0;
  if (held > 0 && held == file.Size) {
    progress.At(held, dsResumed);
    // Complete from an earlier attempt or run: only the digest is left.
    return {true, MatchesAt(destination, staging.Part, file)};
  }
  TOwnedFd part = destination.OpenForAppend(staging.Part, 0644);
  bool resumed = false;
  TListedDigests digests(file);  // of the part's bytes, fed as they are written
  std::int64_t position = 0;
  TBodyRequest request;
  request.HeldBytes = held;
  request.IfRange = held > 0 ? heldValidator.Value : std::string();
  request.MaxSize = file.Size;
  rangeAsked = held > 0;
  std::string validator;  // of a whole body, recorded once it is worth resuming
  request.Begin = [&](std::int64_t from, const std::string& answered) {
    if (from == 0 && resume.From > 0) {
      // The validator goes first, so that a part never lies beside another body's.
      destination.Remove(staging.Validator);
      if (::ftruncate(part.Get(), 0) != 0) throw WriteError(destination, staging.Part);
    }
    if (from == 0) validator = answered;
    if (from > 0) {
      const TOwnedFd heldBytes = destination.OpenForRead(staging.Part);
      if (heldBytes.Get() < 0) throw WriteError(destination, staging.Part);
      digests.UpdateFromFile(heldBytes.Get(), destination.PathOf(staging.Part));
    }
    resumed = from > 0;
    position = from;
    if (resumed) {
      Services.Log->Add("resuming " + file.Name + " at " +
                        ByteCountText(static_cast<double>(from)));
    }
    progress.At(position, dsResumed);
  };
  request.Append = [&](const char* data, std::size_t size) {
    if (!validator.empty() && position + static_cast<std::int64_t>(size) >= kResumableSize) {
      WriteValidator(destination, staging.Validator, base, validator);
      validator.clear();
    }
    if (!WriteAll(part.Get(), data, size)) throw WriteError(destination, staging.Part);
    bytesMoved_ += static_cast<std::int64_t>(size);
    digests.Update(data, size);
    position += static_cast<std::int64_t>(size);
    progress.At(position);
  };
  const std::string url =
      PathDelimiterWeb(base) + "/" + PercentEncodePath(PathDelimiterWeb(file.Name));
  client.GetBody(url, request);
  if (part.Close() != 0) throw WriteError(destination, staging.Part);
  return {resumed, digests.FinishMatches()};
}

bool TDownloader::StageFromPackage(TConfinedDir& destination, const TFileEntry& file) {
  const TStagingNames staging = StagingNamesOf(file);
  destination.RemoveTree(staging.FromPackage);
  destination.CreateDirs(staging.FromPackage);
  if (!packageReader_) packageReader_ = std::make_unique<TZipReader>(source_.PackagePath);
  const std::string entryName = PathDelimiterWeb(file.Name);
  const auto& entries = packageReader_->Entries();
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const TZipEntry& e) { return e.Name == entryName; });
  // Bytes of another size cannot match the digest: they are not even unpacked.
  if (entry != entries.end() && entry->Size != static_cast<std::uint64_t>(file.Size)) {
    destination.RemoveTree(staging.FromPackage);
    throw EFailure({TFailureKind::fkDigestMismatch, file.Name, {}, {}},
                   "New fetched file hash does not match.");
  }
  packageReader_->Extract({entryName}, destination.PathOf(staging.FromPackage));
  const std::string extracted = staging.FromPackage + "/" + entryName;
  const bool found = destination.IsRegularFile(extracted);
  if (found) destination.Rename(extracted, staging.Part);
  destination.RemoveTree(staging.FromPackage);
  if (worker_.Thread().GetTerminated()) return false;
  if (!found) throw EFailure({TFailureKind::fkNotInPackage, file.Name, {}, {}}, "Unable to fetch.");
  const bool matches = MatchesAt(destination, staging.Part, file);
  if (worker_.Thread().GetTerminated()) return false;
  if (!matches) {
    destination.Remove(staging.Part);
    throw EFailure({TFailureKind::fkDigestMismatch, file.Name, {}, {}},
                   "New fetched file hash does not match.");
  }
  return true;
}

void TDownloader::Execute() {
  // Posted last, also when the thread's last line of defence has to report.
  struct TEndedReport {
    TDownloader& owner;
    ~TEndedReport() {
      owner.worker_.Post([&owner = owner] {
        AssertRunningInMainThread();
        if (owner.OnEnded) owner.OnEnded(owner);
      });
    }
  } endedReport{*this};
  std::string line;
  try {
    const std::unique_ptr<THttpClient> ownClient =
        Services.HttpClient(ConnectTimeoutMs, IoTimeoutMs);
    THttpClient& client = *ownClient;
    client.SetSpeedFloor(SpeedFloor);
    client.SetAbortCheck([this] { return worker_.Thread().GetTerminated(); });
    const bool fromPackage = source_.Kind == TFileSource::fsPackage;
    std::unique_ptr<TConfinedDir> destination;  // opened with the first file

    while (!worker_.Thread().GetTerminated()) {
      Synchronize([this] { PickFileSynchronized(); });
      if (!currentFile_) return;
      const TFileEntry& file = *currentFile_;
      line = FileLine(index_, file.Name);

      const TConfinedPath confined = ConfineToFolder(file.Name);
      if (!confined.Refusal.empty()) {
        const std::string refusal =
            "Refused file name \"" + file.Name + "\": " + confined.Refusal + ".";
        throw EFailure({TFailureKind::fkFileRefused, file.Name, {}, refusal}, refusal);
      }
      if (const std::string refusal = ListedFileRefusal(file); !refusal.empty()) {
        throw EFailure({TFailureKind::fkFileRefused, file.Name, {}, refusal}, refusal);
      }
      if (!destination) {
        destination = std::make_unique<TConfinedDir>(descriptor_->Folder.Root());
      }

      TFileProgress progress(*this, file.Size);
      TPresentFile present = PresentFileAt(*destination, file);
      std::optional<TFileIdentity> seen;  // of a present file read unchanged, or vouched for
      const TRecordedFile* recorded = RecordedFileOf(file.Name);
      TFileChoice choice = ChooseFile(present, recorded, file, fromPackage);
      if (choice.Action == TFileAction::faCheck) {
        // A long read moves the bar, and a stop ends it within a block.
        const TDigested read =
            DigestWithIdentity(*destination, file.Name, file,
                               [&](std::int64_t done) { progress.At(done, dsChecking); });
        if (worker_.Thread().GetTerminated()) return;
        present.Read = TReadDigests{read.Matches, read.Sha256};
        seen = read.Identity;
        choice = ChooseFile(present, recorded, file, fromPackage);
      } else if (choice.Action == TFileAction::faKeep) {
        seen = present.Identity;
      }
      if (choice.Action == TFileAction::faKeep) {
        if (IsInPlace(*destination, file)) {
          FireVerifiedEvent(*destination, file, seen);
          FireFileDone(file.Name, foKept, 0);
          FireProgressEvent(dsSkipped, progress.Rest());
          Services.Log->Add(line + " Hash Matched. Skip.");
          continue;
        }
        present.ModeRefused = true;
        choice = ChooseFile(present, recorded, file, fromPackage);
      }
      if (choice.Replaces && OptimisticStart) {
        destination->Remove(file.Name);
        throw EFailure(
            {TFailureKind::fkInstalledChanged, file.Name, {}, {}},
            "ERROR: Hash does not match. Killing the process. Please run Launcher again.");
      }
      // The wrong file stays until verified bytes replace it. A patched file says so
      // instead: it is not fetched again.
      const std::string replacing = " WARNING: Hash does not match. Re-downloading.";
      if (choice.Replaces && choice.Action != TFileAction::faPatch) line += replacing;
      if (choice.RefusedPatch) {
        Services.Log->Add("WARNING: " + FileLine(index_, file.Name) + " - the patch \"" +
                          choice.RefusedPatch->Name + "\" is refused; fetching the whole file.");
      }

      bytesMoved_ = 0;
      resumed_ = false;
      servedBy_.clear();
      const bool patched =
          choice.Action == TFileAction::faPatch &&
          StageFromPatch(client, *destination, file, *choice.Patch, line, progress);
      if (worker_.Thread().GetTerminated()) return;
      bool staged = patched;
      if (!staged) {
        if (choice.Action == TFileAction::faPatch) line += replacing;
        staged = fromPackage ? StageFromPackage(*destination, file)
                             : StageFromServer(client, *destination, file, line, progress);
      }
      if (!staged) return;
      const TStagingNames staging = StagingNamesOf(file);
      if (file.Chmod == "+x") {
        try {
          destination->AddExecuteBits(staging.Part);
        } catch (const EInOutError&) {
          throw Error("Cannot apply chmod " + file.Chmod + ".");
        }
      }
      destination->Rename(staging.Part, file.Name);
      destination->Remove(staging.Validator);
      Unpack(*destination, file);
      if (const auto fetched = destination->Status(file.Name)) {
        FireVerifiedEvent(*destination, file, IdentityOf(*fetched));
      }
      if (patched) line += PatchedText(*choice.Patch, file);
      const TFileBases& bases = *source_.Bases;
      if (!fromPackage && bases.HasMirrors()) line += " (from " + servedBy_ + ")";
      Services.Log->Add(line);
      FireFileDone(file.Name,
                   patched    ? foPatched
                   : resumed_ ? foResumed
                              : foFetched,
                   fromPackage ? file.Size : bytesMoved_,
                   !fromPackage && bases.IsMirror(servedBy_) ? servedBy_ : std::string());
      FireProgressEvent(dsFetched, progress.Rest());
    }
  } catch (const std::exception& error) {
    if (worker_.Thread().GetTerminated()) return;
    Services.Log->Add(line + "\r\n ^ FAILED: " + error.what());
    failure_ = FailureOf(error, currentFile_ ? currentFile_->Name : std::string());
    FireProgressEvent(dsFailed, 0);
  } catch (...) {
    if (worker_.Thread().GetTerminated()) return;
    Services.Log->Add(line + "\r\n ^ FAILED: Unknown exception");
    failure_ = {TFailureKind::fkUnknown, currentFile_ ? currentFile_->Name : std::string(), {}, {}};
    FireProgressEvent(dsFailed, 0);
  }
}

}  // namespace jorv
