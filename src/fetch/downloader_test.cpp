/*
 * Runs TDownloader workers end to end against a local HTTP server and real folders, and checks
 * what they leave behind. DownloadRun shares one descriptor and one file dispenser among its
 * workers and wires each worker's events into recorded progress, verified files, failures, mirrors
 * and log lines. It then drains the main thread until every worker thread has finished.
 * DownloaderTest publishes nineteen files under /app/ for cold, warm and repair runs. Other tests
 * start their own servers to cover resumption, retries, mirrors, limits and failure messages.
 * Assertions compare sums and counts of progress events, logged lines, request counts and the
 * files on disk.
 */
#include "fetch/downloader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "common/confined_dir.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "fetch/verified_descriptor.h"
#include "install/staging.h"
#include "product/location.h"
#include "support/drain.h"
#include "support/free_port.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One recorded progress event: the worker's index, its state and its value. dsReceiving events are
// summed in DownloadRun and not kept here.
struct TEvent {
  int Index;
  TState State;
  std::int64_t Value;
};

// One published file: its name in the descriptor and its bytes.
struct TPublished {
  // Name as listed, with either slash. Add turns it into local form before it reaches the
  // descriptor.
  std::string Name;
  std::string Content;
  // Mode text as listed. "+x" makes the file executable. The case "755" shows that a bare number
  // is not taken as a mode change.
  std::string Chmod;
  // Platform word under which the file is unpacked as a runtime archive. Empty means the file is
  // never unpacked.
  std::string UnpackJreIf;
};

// Ten downloaders (or Workers) over one descriptor, run to their end on the test's main thread.
class DownloadRun {
 public:
  // Picks a package source when the location classifies as a package (a bare package path), and a
  // server source over base and mirrors otherwise. The mirrors are also copied into the
  // descriptor, so source and descriptor agree.
  DownloadRun(const std::string& destination, const std::string& base, const std::string& location,
              const std::vector<std::string>& mirrors = {})
      : source_(DetermineURLType(location) == utPackage ? TFileSource::Package(location)
                                                        : TFileSource::Server(base, mirrors)) {
    // The descriptor is filled before Start. Every worker shares it from Start on, so tests change
    // it only through Descriptor() before running.
    descriptor_->Destination = destination;
    descriptor_->Folder = TDestination(destination);
    descriptor_->Base = base;
    descriptor_->Mirrors = mirrors;
  }

  TVerifiedDescriptor& Descriptor() { return *descriptor_; }

  // An empty sha1 means the content's own SHA-1. Passing another value lets a case list a digest
  // the served bytes cannot match, for example Sha1Hex("something else").
  void Add(const TPublished& file, std::string sha1 = "") {
    // Names reach the downloader in local form, as the document reader stores them.
    descriptor_->Files.emplace_back(
        PathDelimiterLocalOS(file.Name), static_cast<std::int64_t>(file.Content.size()),
        sha1.empty() ? Sha1Hex(file.Content) : sha1, file.Chmod, file.UnpackJreIf);
    // TotalSize is the sum of the listed sizes. The cold-install check expects the fetched and
    // received bytes to add up to exactly this.
    descriptor_->TotalSize += static_cast<std::int64_t>(file.Content.size());
  }

  // Starts the ten downloaders and drains until every one has ended.
  void Run(int connectTimeoutMs = 5000) {
    // The ASSERT below returns only from Run on a time-out, not from the calling test. Checks made
    // after Run then see whatever partial state the workers left.
    Start(connectTimeoutMs);
    // Sixty seconds bounds even the retry cases. Their budget is 1.5 s unless a case raises it.
    ASSERT_TRUE(test::DrainUntil([&] { return AllEnded(); }, 60s));
    test::DrainFor(20ms);  // events queued just before the end
  }

  void Start(int connectTimeoutMs = 5000) {
    // Hooks the process-wide logger so each line logged during the run lands in lines_. The
    // destructor drops the hook because it captures this.
    MainLogger().OnRecordAdded = [this](TLog&, const std::string& line) { lines_.push_back(line); };
    // A fresh dispenser sized to the file count, so every file can be claimed once. Start is meant
    // to be called once per DownloadRun.
    files_ = std::make_unique<TFileDispenser>(descriptor_->Files.size());
    // Indices start at 1. With one worker, its lines begin "#01", as the mirror case expects.
    for (int index = 1; index <= Workers; ++index) {
      auto downloader = std::make_unique<TDownloader>(descriptor_, source_, *files_, index);
      downloader->ConnectTimeoutMs = connectTimeoutMs;
      // A 20 s I/O time-out keeps a stalled body from being ended by time-out. Such a body is
      // ended by the speed floor instead, as in the dripping and stalled cases.
      downloader->IoTimeoutMs = 20000;
      downloader->SpeedFloor = SpeedFloor;
      downloader->Retry = Retry;
      downloader->Record = Record;
      downloader->OptimisticStart = OptimisticStart;
      downloader->OnVerified = [this](TDownloader&, const std::string& name,
                                      const TRecordedFile& file) {
        // emplace returns false for a name already present, so a file reported verified twice
        // fails the expectation.
        EXPECT_TRUE(verified_.emplace(name, file).second) << name << " reported twice";
      };
      downloader->OnFileDone = [this](TDownloader&, const std::string& name, TFileOutcome,
                                      std::int64_t,
                                      const std::string& mirror) { servedBy_[name] = mirror; };
      downloader->OnProgress = [this](TDownloader& sender, TState state, std::int64_t value) {
        // Failure() is read on receipt of dsFailed because the worker writes it before sending
        // that report.
        if (state == dsFailed) failures_.push_back(sender.Failure());
        // In-flight bytes are summed rather than recorded. Events() therefore holds the closing
        // events plus dsChecking and dsResumed, which keeps the event counts small.
        if (state == dsReceiving) {
          EXPECT_GT(value, 0) << "in-flight bytes only ever add";
          received_ += value;
          return;
        }
        events_.push_back({sender.Index(), state, value});
      };
      downloaders_.push_back(std::move(downloader));
    }
    // Workers start only after all have been built and given their handlers. No worker can claim a
    // file while another still has no handlers.
    for (auto& downloader : downloaders_) downloader->Start();
  }

  bool AllEnded() {
    // A worker counts as ended when its thread has finished, not when it has sent OnEnded.
    return std::all_of(downloaders_.begin(), downloaders_.end(),
                       [](auto& d) { return d->Thread().Finished(); });
  }
  void StopAll() {
    for (auto& downloader : downloaders_) downloader->Stop();
  }

  // Destroying the downloaders stops and joins their threads first. The logger hook is dropped
  // only after that.
  ~DownloadRun() {
    downloaders_.clear();
    MainLogger().OnRecordAdded = nullptr;
  }

  // Every event but dsReceiving, whose values add up in Received.
  const std::vector<TEvent>& Events() const { return events_; }
  std::int64_t Received() const { return received_; }
  // Lines that begin with "WARNING: ".
  int Warnings() const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [](const std::string& l) {
      return l.starts_with("WARNING: ");
    }));
  }

  TSpeedFloor SpeedFloor;
  const TInstallRecord* Record = nullptr;
  bool OptimisticStart = false;
  int Workers = 10;
  // The failures reported, in order.
  const std::vector<TFailure>& Failures() const { return failures_; }
  // The mirror each file done came from, by name: empty when base served it or none.
  const std::map<std::string, std::string>& ServedBy() const { return servedBy_; }
  // The files reported verified, by name.
  const std::map<std::string, TRecordedFile>& Verified() const { return verified_; }
  // Short delays keep transient-fault cases fast: 10 ms first, 40 ms at most, 1.5 s in all. The
  // defaults checked in DefaultBoundsAndRetries are 1 s, 16 s and 60 s.
  TRetryPolicy Retry{.Budget = std::chrono::milliseconds(1500),
                     .FirstDelay = std::chrono::milliseconds(10),
                     .LongestDelay = std::chrono::milliseconds(40)};
  const std::vector<std::string>& Lines() const { return lines_; }

  // Total value of one state across all recorded events. For example, dsResumed sums to the held
  // bytes of resumed parts.
  std::int64_t Sum(TState state) const {
    std::int64_t sum = 0;
    for (const TEvent& e : events_) sum += e.State == state ? e.Value : 0;
    return sum;
  }
  // Number of recorded events with this state. Each closing state comes once per file, so this
  // counts files.
  int Count(TState state) const {
    return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                          [&](const TEvent& e) { return e.State == state; }));
  }
  // The one line whose file part (after "#NN ") begins with name.
  std::string LineOf(const std::string& name) const {
    // When several lines match, the last one wins.
    std::string found;
    for (const std::string& line : lines_) {
      // Name followed by a space: a skip, warning or "(from ...)" line. compare returns nonzero
      // when the line is too short, so short lines do not match.
      if (line.size() > 4 && line.compare(4, name.size() + 1, name + " ") == 0) found = line;
      // Bare name alone: a file fetched from a single base.
      if (line.size() > 4 && line.substr(4) == name) found = line;
      // Name followed by a line break: a failure line, whose "^ FAILED" text follows.
      if (line.size() > 4 && line.compare(4, name.size() + 2, name + "\r\n") == 0) found = line;
    }
    return found;
  }

 private:
  // Shared with every downloader through the constructor's shared_ptr, which converts to a pointer
  // to const.
  std::shared_ptr<TVerifiedDescriptor> descriptor_ = std::make_shared<TVerifiedDescriptor>();
  const TFileSource source_;
  std::unique_ptr<TFileDispenser> files_;
  std::vector<std::unique_ptr<TDownloader>> downloaders_;
  std::vector<TEvent> events_;
  std::int64_t received_ = 0;
  std::vector<std::string> lines_;
  std::map<std::string, TRecordedFile> verified_;
  std::vector<TFailure> failures_;
  std::map<std::string, std::string> servedBy_;
};

// A runtime archive whose files lie below root.
std::string RuntimeArchive(const std::string& path, const std::string& root) {
  // Two files under root are unpacked, matching kUnpackedFiles. The manifest lies outside root,
  // and the cold run checks that no META-INF folder appears.
  test::TZipBuilder()
      .Directory(root + "/bin")
      .File(root + "/bin/java", "#!/bin/sh\necho java\n", 0755)
      .File(root + "/lib/modules", std::string(5000, 'm'))
      .File("META-INF/MANIFEST.MF", "never unpacked")
      .Write(path);
  // The archive's bytes become the published file's content, so its listed SHA-1 is that of the
  // whole archive.
  return test::ReadFile(path);
}

bool IsExecutable(const std::string& path) {
  struct stat info {};
  // All three execute bits are required. A 0744 file would not count as executable.
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0111) == 0111;
}

// The files that the runtime archive for this platform unpacks.
constexpr std::size_t kUnpackedFiles = 2;

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seven named files, including three runtime archives whose platform words differ. The first
    // uses the platform word as is, the second uses "Windows", the third the lower-cased word.
    // Only the first matches exactly.
    published_ = {
        {"app/lib/main.jar", std::string(3000, 'a'), "", ""},
        {"app/bin/start", "#!/bin/sh\necho start\n", "+x", ""},
        {"numeric-mode.txt", "755 is not a mode change", "755", ""},
        {"runtime/jre.zip", RuntimeArchive(source_ / "jre.zip", "jre"), "", JorvLauncherPlatform()},
        {"runtime/other-jre.zip", RuntimeArchive(source_ / "other.zip", "other-jre"), "",
         "Windows"},
        {"runtime/lower-jre.zip", RuntimeArchive(source_ / "lower.zip", "lower-jre"), "",
         AsciiLowerCase(JorvLauncherPlatform())},
        {"deep\\win\\style.txt", "backslashes in the name", "", ""},
    };
    // Twelve small files of 100 to 111 bytes, so the ten workers each claim more than one file.
    for (int i = 0; i < 12; ++i) {
      published_.push_back(
          {"many/file" + std::to_string(i) + ".dat", std::string(100 + i, 'x'), "", ""});
    }
    for (const TPublished& file : published_) {
      // The name is turned into URL form, so "deep\win\style.txt" is served at deep/win/style.txt.
      const std::string onDisk = served_.Path() + PathDelimiterWeb(file.Name);
      fs::create_directories(fs::path(onDisk).parent_path());
      test::WriteFile(onDisk, file.Content);
    }
    server_.ServeFolder("/app/", served_.Path());
  }

  std::unique_ptr<DownloadRun> NewRun() {
    // The descriptor location uses a scheme that is not a package, so files come from the server
    // below /app.
    auto run = std::make_unique<DownloadRun>(destination_.Path() + "dest", server_.Url("/app"),
                                             "jorv-launcher://127.0.0.1/d.xml");
    for (const TPublished& file : published_) run->Add(file);
    return run;
  }

  int FileRequests() const {
    int count = 0;
    // rfind with position 0 is a prefix test. Only file requests under /app/ are counted.
    for (const auto& request : server_.Requests()) count += request.Path.rfind("/app/", 0) == 0;
    return count;
  }

  test::TScratchDir source_, served_, destination_;
  test::TTestServer server_;
  std::vector<TPublished> published_;
};

// One destination through three runs: a fresh install, a run with everything present, then a run
// with one file corrupted and one mode dropped.
TEST_F(DownloaderTest, ColdInstallThenWarmRunThenRepair) {
  const std::string dest = destination_.Path() + "dest/";
  {
    auto run = NewRun();
    run->Run();
    // With nothing present, each of the nineteen files ends in dsFetched.
    EXPECT_EQ(run->Count(dsFetched), static_cast<int>(published_.size()));
    EXPECT_EQ(run->Count(dsFailed), 0);
    // Received bytes plus the values of dsFetched give the declared total once, whatever share
    // each carried.
    EXPECT_EQ(run->Sum(dsFetched) + run->Received(), run->Descriptor().TotalSize);
    EXPECT_EQ(FileRequests(), static_cast<int>(published_.size())) << "every file fetched once";
    for (const TPublished& file : published_) {
      const std::string local = PathDelimiterLocalOS(file.Name);
      EXPECT_EQ(test::ReadFile(dest + local), file.Content) << file.Name;
      const std::string line = run->LineOf(local);
      // A file fetched from the only base logs just its name, with no "(from ...)" suffix.
      EXPECT_EQ(line.substr(4), local) << "fetched: the bare line";
      // The two digits after "#" come from the worker index.
      EXPECT_TRUE(line.starts_with("#") && std::isdigit(line[1]) && std::isdigit(line[2]));
    }
    EXPECT_EQ(server_.RequestCount("/app/deep/win/style.txt"), 1) << "backslashes become slashes";
    EXPECT_TRUE(IsExecutable(dest + "app/bin/start"));
    EXPECT_FALSE(IsExecutable(dest + "numeric-mode.txt"));
    EXPECT_TRUE(IsExecutable(dest + "jre/bin/java")) << "runtime for this platform unpacked";
    EXPECT_EQ(test::ReadFile(dest + "jre/lib/modules"), std::string(5000, 'm'));
    EXPECT_FALSE(fs::exists(dest + "META-INF"));
    // Only the archive for this platform word, exactly as written, is unpacked.
    EXPECT_FALSE(fs::exists(dest + "other-jre"));
    EXPECT_FALSE(fs::exists(dest + "lower-jre"));
  }
  // The unpacked runtime is removed so the warm run shows that a skipped archive still unpacks its
  // missing entries.
  fs::remove_all(dest + "jre");
  {
    auto run = NewRun();
    run->Run();
    // Every file is present and matches, so each is skipped and its value is its full size.
    EXPECT_EQ(run->Count(dsSkipped), static_cast<int>(published_.size()));
    EXPECT_EQ(run->Sum(dsSkipped), run->Descriptor().TotalSize);
    // The request count stays at nineteen, the cold run's total, because nothing is fetched again.
    EXPECT_EQ(FileRequests(), static_cast<int>(published_.size())) << "warm run fetches nothing";
    for (const TPublished& file : published_) {
      const std::string local = PathDelimiterLocalOS(file.Name);
      EXPECT_EQ(run->LineOf(local).substr(4), local + " Hash Matched. Skip.");
    }
    EXPECT_TRUE(IsExecutable(dest + "jre/bin/java")) << "skipped archive still unpacked lazily";
  }
  // A corrupted file is fetched again, and only it.
  test::WriteFile(dest + "app/lib/main.jar", "corrupted");
  ::chmod((dest + "app/bin/start").c_str(), 0644);  // +x on a correct file: set, not fetched
  {
    auto run = NewRun();
    run->Run();
    // Only the corrupted jar is fetched, so exactly one request is added: 19 + 1 = 20.
    EXPECT_EQ(run->Count(dsFetched), 1);
    EXPECT_EQ(FileRequests(), static_cast<int>(published_.size()) + 1);
    EXPECT_EQ(run->LineOf("app/lib/main.jar").substr(4),
              "app/lib/main.jar WARNING: Hash does not match. Re-downloading.");
    EXPECT_EQ(test::ReadFile(dest + "app/lib/main.jar"), std::string(3000, 'a'));
    // Its mode was dropped to 0644 while its bytes were kept, so it is made executable again in
    // place.
    EXPECT_TRUE(IsExecutable(dest + "app/bin/start"));
  }
}

// The record's promise, made visible: a file it vouches for is not read, so bytes
// changed behind a record that was made to match are kept; without a record they
// are caught. A change in place that restores size and modification time is
// caught by the change time.
TEST_F(DownloaderTest, ARecordedIdentityIsTrustedUnreadAndAnyChangeIsCaught) {
  const std::string dest = destination_.Path() + "dest/";
  const TConfinedDir folder(dest);
  // Identity of a destination file as the worker would record it, read through the confined
  // folder.
  const auto identity = [&](const std::string& name) { return IdentityOf(*folder.Status(name)); };
  TInstallRecord record;
  {
    auto run = NewRun();
    run->Run();
    // Each of the nineteen listed files plus the two entries unpacked from the platform's archive
    // is reported once.
    ASSERT_EQ(run->Verified().size(), published_.size() + kUnpackedFiles);
    for (const TPublished& file : published_) {
      const std::string local = PathDelimiterLocalOS(file.Name);
      ASSERT_TRUE(run->Verified().contains(local)) << local;
      // The digest is recorded with its algorithm as a prefix, here sha1 because only SHA-1 is
      // listed.
      EXPECT_EQ(run->Verified().at(local).Digest, "sha1:" + Sha1Hex(file.Content)) << local;
      EXPECT_EQ(run->Verified().at(local).Identity, identity(local)) << local;
    }
    // The reported files become the install record the next run trusts.
    record.Files = run->Verified();
  }
  const std::string jar = "app/lib/main.jar";
  test::WriteFile(dest + jar, std::string(3000, 'b'));
  // The record is changed to vouch for the new bytes' identity, so a trusting run has no reason to
  // read them.
  record.Files[jar].Identity = identity(jar);
  const int requestsBefore = FileRequests();
  {
    auto run = NewRun();
    run->Record = &record;
    run->Run();
    EXPECT_EQ(run->Count(dsSkipped), static_cast<int>(published_.size()));
    EXPECT_EQ(run->LineOf(jar).substr(4), jar + " Hash Matched. Skip.");
    EXPECT_EQ(test::ReadFile(dest + jar), std::string(3000, 'b')) << "vouched for, not read";
    EXPECT_EQ(FileRequests(), requestsBefore);
    // Files taken on the record's word are still reported as verified.
    EXPECT_EQ(run->Verified().size(), published_.size() + kUnpackedFiles);
  }
  {
    auto run = NewRun();  // no record, as with --verify: every present file is read
    run->Run();
    EXPECT_EQ(run->Count(dsFetched), 1);
    EXPECT_EQ(run->LineOf(jar).substr(4), jar + " WARNING: Hash does not match. Re-downloading.");
    EXPECT_EQ(test::ReadFile(dest + jar), std::string(3000, 'a'));
    // The record now vouches for the restored jar.
    record.Files = run->Verified();
  }
  struct stat before {};
  ASSERT_EQ(::stat((dest + jar).c_str(), &before), 0);
  test::WriteFile(dest + jar, std::string(3000, 'c'));
  // Access and modification times are put back after the rewrite. Size and modification time then
  // equal the recorded ones, and only the change time differs.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dest + jar).c_str(), times, 0), 0);
  ASSERT_EQ(identity(jar).Size, record.Files[jar].Identity.Size);
  ASSERT_EQ(identity(jar).ModifiedNs, record.Files[jar].Identity.ModifiedNs);
  {
    auto run = NewRun();
    run->Record = &record;
    run->Run();
    // The record's identity no longer matches, so the jar is read, its digest fails, and it is
    // fetched again.
    EXPECT_EQ(run->Count(dsFetched), 1);
    EXPECT_EQ(run->LineOf(jar).substr(4), jar + " WARNING: Hash does not match. Re-downloading.");
    EXPECT_EQ(test::ReadFile(dest + jar), std::string(3000, 'a'));
  }
}

// An unpacked file changed with its size and CRC-32 kept is restored from the
// verified archive, by a run trusting the record and by one reading everything.
TEST_F(DownloaderTest, AForgedUnpackedFileIsRestoredFromTheArchive) {
  const std::string dest = destination_.Path() + "dest/";
  const std::string modules = "jre/lib/modules";
  TInstallRecord record;
  {
    auto run = NewRun();
    run->Run();
    ASSERT_EQ(run->Count(dsFailed), 0);
    const std::string archive = test::ReadFile(source_ / "jre.zip");
    ASSERT_TRUE(run->Verified().contains(modules));
    // An unpacked entry records its own SHA-256 and, as FromArchive, the digest of the archive it
    // came from.
    EXPECT_EQ(run->Verified().at(modules).Digest, "sha256:" + Sha256Hex(std::string(5000, 'm')));
    EXPECT_EQ(run->Verified().at(modules).FromArchive, "sha1:" + Sha1Hex(archive));
    record.Files = run->Verified();
  }
  const struct {
    const char* what;
    bool withRecord;
  } cases[] = {{"a normal run", true}, {"a run with --verify", false}};
  test::WriteFile(source_ / "modules-original", std::string(5000, 'm'));
  for (const auto& c : cases) {
    // The forged bytes have the same length and the same CRC-32 as the original. The ASSERT below
    // confirms the CRC, so a check by size and CRC alone would pass them.
    const std::string forged = test::ForgeKeepingCrc32(std::string(5000, 'm'), 100, "EVIL");
    test::WriteFile(dest + modules, forged);
    ASSERT_EQ(FileCRC32(dest + modules), FileCRC32(source_ / "modules-original"));
    auto run = NewRun();
    if (c.withRecord) run->Record = &record;
    run->Run();
    EXPECT_EQ(run->Count(dsFailed), 0) << c.what;
    // All nineteen listed files are skipped, archive included, yet the forged entry is rewritten
    // from it.
    EXPECT_EQ(run->Count(dsSkipped), static_cast<int>(published_.size())) << c.what;
    EXPECT_EQ(test::ReadFile(dest + modules), std::string(5000, 'm')) << c.what;
    ASSERT_TRUE(run->Verified().contains(modules)) << c.what;
    EXPECT_EQ(run->Verified().at(modules).Identity, IdentityOf(*TConfinedDir(dest).Status(modules)))
        << c.what << ": the restored file's identity is the one reported";
    // The restored file's identity goes into the record used by the next case.
    record.Files = run->Verified();
  }
}

// The archive's names against the listed files and the other archives: a collision
// fails the run naming both, and the listed file keeps its verified bytes.
TEST(Downloader, AnArchiveEntryNeverOverwritesAListedFileOrAnotherArchivesEntry) {
  test::TScratchDir scratch, served;
  test::TTestServer server;
  server.ServeFolder("/app/", served.Path());
  // Each archive holds one harmless entry and one entry whose name is chosen to collide.
  const auto zip = [&](const std::string& name, const std::string& entry) {
    test::TZipBuilder().File("lib/fine-" + name, "fine").File(entry, "EVIL").Write(served / name);
    return test::ReadFile(served / name);
  };
  const struct {
    const char* what;
    std::vector<TPublished> files;
    // Two archives may be claimed by workers in either order, so either archive can be the one
    // named as overwriting.
    std::vector<std::string> expected;  // one of these fails the run
  } cases[] = {
      {"over a listed file",
       {{"bin/app.sh", "listed", "+x", ""},
        {"rt.zip", zip("rt.zip", "bin/app.sh"), "", JorvLauncherPlatform()}},
       {"The entry \"bin/app.sh\" of archive \"rt.zip\" would overwrite the listed file "
        "\"bin/app.sh\"."}},
      {"over another archive's entry",
       {{"a.zip", zip("a.zip", "lib/x"), "", JorvLauncherPlatform()},
        {"b.zip", zip("b.zip", "./lib/x"), "", JorvLauncherPlatform()}},
       {"The entry \"lib/x\" of archive \"b.zip\" would overwrite the entry \"lib/x\" of "
        "archive \"a.zip\".",
        "The entry \"lib/x\" of archive \"a.zip\" would overwrite the entry \"lib/x\" of "
        "archive \"b.zip\"."}},
  };
  for (const auto& c : cases) {
    for (const TPublished& file : c.files) {
      fs::create_directories(fs::path(served / file.Name).parent_path());
      test::WriteFile(served / file.Name, file.Content);
    }
    const std::string dest = scratch / (std::string(c.what) + "/");
    DownloadRun run(dest, server.Url("/app"), "jorv-launcher://127.0.0.1/d.xml");
    for (const TPublished& file : c.files) run.Add(file);
    run.Run();
    EXPECT_EQ(run.Count(dsFailed), 1) << c.what;
    bool named = false;
    for (const std::string& line : run.Lines()) {
      for (const std::string& message : c.expected) {
        named = named || line.ends_with("\r\n ^ FAILED: " + message);
      }
    }
    EXPECT_TRUE(named) << c.what << ":\n" << testing::PrintToString(run.Lines());
    // Whether the listed file got written depends on which claim came first. If it is present, its
    // bytes must be the listed ones.
    if (fs::exists(dest + "bin/app.sh")) {
      EXPECT_EQ(test::ReadFile(dest + "bin/app.sh"), "listed") << c.what;
    }
  }
}

// A file may list SHA-256 instead of SHA-1, or both; each listed digest must match,
// for fetched and present files alike.
TEST(Downloader, Sha256IsCheckedLikeSha1) {
  test::TScratchDir scratch, served;
  test::TTestServer server;
  server.ServeFolder("/app/", served.Path());
  const std::string content(70000, 's');
  test::WriteFile(served / "only256.bin", content);
  test::WriteFile(served / "both.bin", content);
  test::WriteFile(served / "wrong256.bin", content);
  const std::string dest = scratch / "dest/";
  // Entries are added directly rather than through Add, so a SHA-256 can be listed. TotalSize is
  // kept in step by hand.
  const auto newRun = [&](std::vector<TFileEntry> files) {
    auto run =
        std::make_unique<DownloadRun>(dest, server.Url("/app"), "jorv-launcher://127.0.0.1/d.xml");
    for (TFileEntry& file : files) {
      run->Descriptor().TotalSize += file.Size;
      run->Descriptor().Files.push_back(std::move(file));
    }
    return run;
  };
  const auto size = static_cast<std::int64_t>(content.size());
  // The sixth argument is the listed SHA-256, and the third is the SHA-1. An empty SHA-1 lists
  // SHA-256 alone.
  const TFileEntry only256("only256.bin", size, "", "", "", Sha256Hex(content));
  const TFileEntry both("both.bin", size, Sha1Hex(content), "", "", Sha256Hex(content));
  // The SHA-1 is right and the SHA-256 is not. Since every listed digest must match, the file
  // fails.
  const TFileEntry wrong256("wrong256.bin", size, Sha1Hex(content), "", "", Sha256Hex("other"));
  {
    auto run = newRun({only256, both});
    run->Run();
    EXPECT_EQ(run->Count(dsFetched), 2);
    EXPECT_EQ(test::ReadFile(dest + "only256.bin"), content);
    EXPECT_EQ(run->Verified().at("only256.bin").Digest, "sha256:" + Sha256Hex(content));
    // When both digests are listed, the SHA-256 is the one recorded.
    EXPECT_EQ(run->Verified().at("both.bin").Digest, "sha256:" + Sha256Hex(content))
        << "the strongest digest is recorded";
  }
  {
    auto run = newRun({only256, both});
    run->Run();
    EXPECT_EQ(run->Count(dsSkipped), 2) << "present files are checked against SHA-256";
  }
  {
    auto run = newRun({wrong256});
    run->Run();
    EXPECT_EQ(run->Count(dsFailed), 1);
    EXPECT_EQ(run->LineOf("wrong256.bin").substr(4),
              "wrong256.bin\r\n ^ FAILED: New fetched file hash does not match.");
    // The fetched bytes fail the digest, so nothing appears under the listed name.
    EXPECT_FALSE(fs::exists(dest + "wrong256.bin")) << "a wrong SHA-256 is never installed";
  }
  // Right SHA-1, wrong SHA-256: present bytes are not kept either.
  test::WriteFile(dest + "wrong256.bin", content);
  {
    auto run = newRun({wrong256});
    run->Run();
    EXPECT_EQ(run->Count(dsFailed), 1);
    // The present file is read, fails on SHA-256, is fetched again and fails again.
    EXPECT_TRUE(run->LineOf("wrong256.bin").find("WARNING: Hash does not match.") !=
                std::string::npos)
        << run->LineOf("wrong256.bin");
  }
}

TEST_F(DownloaderTest, OptimisticRunDeletesACorruptedFileAndFails) {
  const std::string dest = destination_.Path() + "dest/";
  // A normal install first, so the optimistic run finds every file present.
  NewRun()->Run();
  test::WriteFile(dest + "numeric-mode.txt", "corrupted!");
  auto run = NewRun();
  run->OptimisticStart = true;
  run->Run();
  EXPECT_EQ(run->Count(dsFailed), 1);
  EXPECT_EQ(run->LineOf("numeric-mode.txt").substr(4),
            "numeric-mode.txt\r\n ^ FAILED: ERROR: Hash does not match. Killing the process. "
            "Please run Launcher again.");
  // With an optimistic start the mismatched file is deleted, not replaced, and the run fails.
  EXPECT_FALSE(fs::exists(dest + "numeric-mode.txt"));
  for (const TEvent& e : run->Events()) {
    if (e.State == dsFailed) {
      EXPECT_EQ(e.Value, 0);
    }
  }
}

TEST(Downloader, NoFilesOrFewerFilesThanDownloadersEndQuietly) {
  test::TScratchDir folder;
  test::TTestServer server;
  server.Respond("/one.txt", "1");
  // No files at all: ten workers find nothing to claim, send no events and log no lines.
  DownloadRun empty(folder.Path() + "d", server.Url(""), "http://127.0.0.1/x.xml");
  empty.Run();
  EXPECT_TRUE(empty.Events().empty());
  EXPECT_TRUE(empty.Lines().empty());

  DownloadRun one(folder.Path() + "d", server.Url(""), "http://127.0.0.1/x.xml");
  // One file among ten workers: one worker fetches it, and the other nine end without an event or
  // a line.
  one.Add({"one.txt", "1", "", ""});
  one.Run();
  ASSERT_EQ(one.Events().size(), 1u);
  EXPECT_EQ(one.Events()[0].State, dsFetched);
  EXPECT_EQ(one.Lines().size(), 1u);
}

// Each failure ends its downloader with one FAILED line and dsFailed 0.
TEST(Downloader, FailuresNameTheirCause) {
  test::TScratchDir folder;
  test::TTestServer server;
  // Served as a runtime archive for this platform. Its digest matches, so the failure comes from
  // unpacking.
  const std::string corruptZip = "PK\x03\x04 this is no archive";
  server.Respond("/upper.txt", "upper");
  server.Respond("/corrupt-runtime.zip", corruptZip);
  // A plain file where the destination folder must go, so making the folder fails.
  test::WriteFile(folder / "blocker", "a file where a folder must go");

  struct Case {
    const char* what;
    TPublished file;
    std::string sha1;         // empty: the content's digest
    std::string destination;  // empty: a fresh folder
    std::string expectedMessage;
  };
  // Each case ends its only file with dsFailed 0. A case with an empty message checks only that
  // the failure line begins correctly.
  const Case cases[] = {
      {"status 404",
       {"missing.txt", "x", "", ""},
       "",
       "",
       "Unexpected response status code: 404 (" + server.Url("/missing.txt") + ")"},
      {"upper-case digest",
       {"upper.txt", "upper", "", ""},
       AsciiUpperCase(Sha1Hex("upper")),
       "",
       "New fetched file hash does not match."},
      {"folder cannot be made",
       {"sub/x.txt", "x", "", ""},
       "",
       folder / "blocker",
       "Unable to create directory: \"" + folder / "blocker" + "/\"."},
      {"archive cannot be unpacked",
       {"corrupt-runtime.zip", corruptZip, "", JorvLauncherPlatform()},
       "",
       "",
       ""},
      {"name outside the destination", {"../escape.txt", "x", "", ""}, "", "", ""},
      {"absolute name", {"/etc/escape.txt", "x", "", ""}, "", "", ""},
  };
  // Counts fresh destination folders, so no case sees files another case left.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string destination =
        c.destination.empty() ? folder / ("dest" + std::to_string(n++)) : c.destination;
    DownloadRun run(destination, server.Url(""), "http://127.0.0.1/x.xml");
    run.Add(c.file, c.sha1);
    run.Run();
    ASSERT_EQ(run.Events().size(), 1u);
    EXPECT_EQ(run.Events()[0].State, dsFailed);
    EXPECT_EQ(run.Events()[0].Value, 0);
    ASSERT_EQ(run.Lines().size(), 1u);
    // The two digits are copied from the line itself because which worker claims the file is not
    // fixed.
    const std::string prefix =
        "#" + std::string(run.Lines()[0].substr(1, 2)) + " " + c.file.Name + "\r\n ^ FAILED: ";
    EXPECT_TRUE(run.Lines()[0].starts_with(prefix)) << run.Lines()[0];
    if (!c.expectedMessage.empty()) {
      EXPECT_NE(run.Lines()[0].find(c.expectedMessage), std::string::npos) << run.Lines()[0];
    }
  }
  // Neither name that escapes the destination left a file behind, inside or outside it.
  EXPECT_FALSE(fs::exists(folder / "escape.txt"));
  EXPECT_FALSE(fs::exists("/etc/escape.txt"));
}

TEST(Downloader, FilesComeFromThePackageAndAMissingEntryCannotBeFetched) {
  test::TScratchDir folder;
  const std::string packagePath = folder / "app.JORV-PACKAGE";
  // The package holds a descriptor entry, a jar, and a tool stored with mode 0644.
  test::TZipBuilder()
      .File("META-INF/jorv-launch-descriptor.xml", "<jorv-launch-descriptor/>")
      .File("lib/app.jar", "jar bytes")
      .File("bin/tool", "#!/bin/sh\n", 0644)
      .Write(packagePath);
  {
    // An empty base with the package's path as location makes DownloadRun pick the package source.
    DownloadRun run(folder / "dest", "", packagePath);
    // The backslash name is found in the package under its slash form.
    run.Add({"lib\\app.jar", "jar bytes", "", ""});
    run.Add({"bin/tool", "#!/bin/sh\n", "+x", ""});
    run.Run();
    EXPECT_EQ(run.Count(dsFetched), 2);
    EXPECT_EQ(test::ReadFile(folder / "dest/lib/app.jar"), "jar bytes");
    // "+x" is applied to a file taken from the package, whatever mode the package stored.
    EXPECT_TRUE(IsExecutable(folder / "dest/bin/tool"));
  }
  {
    DownloadRun run(folder / "dest2", "", packagePath);
    run.Add({"not/in/package.txt", "x", "", ""});
    run.Run();
    ASSERT_EQ(run.Lines().size(), 1u);
    // substr(3) skips "#NN", whichever worker logged the line.
    EXPECT_EQ(run.Lines()[0].substr(3), " not/in/package.txt\r\n ^ FAILED: Unable to fetch.");
  }
  {
    DownloadRun run(folder / "dest3", "", folder / "absent.jorv-package");
    run.Add({"lib/app.jar", "jar bytes", "", ""});
    run.Run();
    ASSERT_EQ(run.Lines().size(), 1u);
    // A missing package fails the file, and the failure line names the package's path.
    EXPECT_NE(run.Lines()[0].find("absent.jorv-package"), std::string::npos) << run.Lines()[0];
    EXPECT_EQ(run.Count(dsFailed), 1);
  }
}

TEST(Downloader, StopDuringATransferEndsItAtOnceAndSilently) {
  test::TScratchDir folder;
  test::TTestServer server;
  const std::string body(20000, 's');
  // Responds slowly enough that the transfer is still running when StopAll is called.
  server.RespondSlowly("/slow.bin", body, {std::chrono::milliseconds(0), 60s});
  DownloadRun run(folder / "dest", server.Url(""), "http://127.0.0.1/x.xml");
  run.Add({"slow.bin", body, "", ""});
  run.Start();
  // The pick runs on this thread, so drain while waiting for the transfer to begin.
  ASSERT_TRUE(test::DrainUntil([&] { return server.RequestCount("/slow.bin") == 1; }));
  const auto stopped = std::chrono::steady_clock::now();
  run.StopAll();
  ASSERT_TRUE(test::DrainUntil([&] { return run.AllEnded(); }, 30s));
  // Stop promises an end within about a second; 5 s leaves slack for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s) << "the transfer was not cut";
  test::DrainFor(50ms);
  EXPECT_FALSE(fs::exists(folder / "dest/slow.bin")) << "nothing partial under the listed name";
  // A stopped worker sends no events and logs no lines.
  EXPECT_TRUE(run.Events().empty());
  EXPECT_TRUE(run.Lines().empty());
}

// An update that cannot be fetched leaves the installed file exactly as it was.
TEST(Downloader, AFailedUpdateLeavesTheInstalledFileAsItWas) {
  test::TScratchDir folder;
  test::TTestServer server;
  const std::string installed = "#!/bin/sh\necho old\n";
  const std::string update = "#!/bin/sh\necho new, longer\n";
  // Same length as the update but other bytes, so only the digest can refuse them.
  server.Respond("/same-size-wrong.sh", std::string(update.size(), 'w'));
  server.Handle("/cut.sh", [update](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(
        update.size(), "application/octet-stream",
        [update](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // Writes 5 bytes at offset 0, then returns false at the next offset. The connection is
          // cut short of the declared length.
          return offset == 0 && sink.write(update.data(), 5);
        });
  });
  const struct {
    const char* path;
    const char* expectedMessage;
  } cases[] = {
      {"missing.sh", "Unexpected response status code: 404"},
      {"same-size-wrong.sh", "New fetched file hash does not match."},
      {"cut.sh", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string destination = folder / (std::string("dest-") + c.path);
    fs::create_directories(destination);
    const std::string target = destination + "/" + c.path;
    test::WriteFile(target, installed);
    ::chmod(target.c_str(), 0755);
    DownloadRun run(destination, server.Url(""), "http://127.0.0.1/x.xml");
    run.Add({c.path, update, "+x", ""});
    run.Run();
    ASSERT_EQ(run.Count(dsFailed), 1);
    EXPECT_NE(run.Lines().back().find(c.expectedMessage), std::string::npos) << run.Lines().back();
    EXPECT_EQ(test::ReadFile(target), installed) << "byte-identical";
    struct stat status {};
    ASSERT_EQ(::lstat(target.c_str(), &status), 0);
    // Bytes and mode are both unchanged after each kind of failure.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
  }
  // A cut body counts as transient, so it is asked again until the retry budget runs out.
  EXPECT_GT(server.RequestCount("/cut.sh"), 2) << "a cut body is retried, then given up";
}

// A folder of the destination that is a link to an outside folder is replaced by
// a real one: nothing outside is read as installed, changed, made executable or removed.
TEST(Downloader, ALinkedFolderInsideTheDestinationLeadsNowhereOutside) {
  test::TScratchDir folder;
  test::TTestServer server;
  const std::string good = "#!/bin/sh\necho good\n";
  server.Respond("/app/run.sh", good);
  server.Respond("/app/other.txt", "other");
  fs::create_directories(folder / "outside");
  fs::create_directories(folder / "dest");
  // Through the link, this would look present and right. Reading it through the link would skip
  // the fetch.
  test::WriteFile(folder / "outside/run.sh", good);  // "present and right" through the link
  test::WriteFile(folder / "outside/other.txt", "wrong");
  ::chmod((folder / "outside/run.sh").c_str(), 0600);
  ::chmod((folder / "outside/other.txt").c_str(), 0600);
  // dest/app is a symlink to a folder outside the destination.
  fs::create_directory_symlink(folder / "outside", folder / "dest/app");

  DownloadRun run(folder / "dest", server.Url(""), "http://127.0.0.1/x.xml");
  run.Add({"app/run.sh", good, "+x", ""});
  run.Add({"app/other.txt", "other", "", ""});
  run.Run();
  // Both files are fetched: nothing reached through the link counts as present.
  EXPECT_EQ(run.Count(dsFetched), 2);
  EXPECT_FALSE(fs::is_symlink(folder / "dest/app"));
  EXPECT_EQ(test::ReadFile(folder / "dest/app/run.sh"), good);
  EXPECT_TRUE(IsExecutable(folder / "dest/app/run.sh"));
  // The outside copies keep their bytes and their 0600 modes.
  EXPECT_EQ(test::ReadFile(folder / "outside/run.sh"), good);
  EXPECT_EQ(test::ReadFile(folder / "outside/other.txt"), "wrong");
  for (const char* name : {"outside/run.sh", "outside/other.txt"}) {
    struct stat status {};
    ASSERT_EQ(::stat((folder / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
  }
}

// A body that will not end, or comes too slowly, ends the file's transfer with
// nothing under its listed name and no more than its size on disk.
TEST(Downloader, EndlessDrippingAndStalledBodiesEndWithinTheirBounds) {
  test::TScratchDir folder;
  test::TTestServer server;
  // 1 MiB. The endless body's message quotes it as 1048576 bytes.
  const std::int64_t declared = 1 << 20;
  server.Handle("/endless.bin", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [](std::size_t, httplib::DataSink& sink) {
                                            // A 64 KiB block on every call, with no end, so only
                                            // the declared size stops it.
                                            static const std::string block(64 * 1024, 'e');
                                            return sink.write(block.data(), block.size());
                                          });
  });
  server.Handle("/drip.bin", [&server](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [&server](std::size_t, httplib::DataSink& sink) {
                                            // Two bytes every 500 ms, about 4 bytes a second, far
                                            // below the 1024 bytes a second floor set below.
                                            return server.Pause(500ms) && sink.write("dd", 2);
                                          });
  });
  server.RespondSlowly("/stall.bin", std::string(declared, 's'), {.MidBody = 600s});
  const struct {
    const char* name;
    const char* expectedMessage;
  } cases[] = {
      {"endless.bin", "is larger than 1048576 bytes"},
      {"drip.bin", "too slow"},
      {"stall.bin", "too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = folder / (std::string("dest-") + c.name);
    DownloadRun run(destination, server.Url(""), "http://127.0.0.1/x.xml");
    // Below 1024 bytes a second over any 1 s window, a transfer counts as too slow.
    run.SpeedFloor = {.BytesPerSecond = 1024, .Window = 1s};
    // No retry budget, so each case fails on its first transfer.
    run.Retry.Budget = 0ms;
    run.Add({c.name, std::string(declared, 'x'), "", ""});
    const auto started = std::chrono::steady_clock::now();
    run.Start();
    // The largest regular file seen in the destination while the run goes on. It must never pass
    // the declared size.
    std::uintmax_t mostOnDisk = 0;
    ASSERT_TRUE(test::DrainUntil(
        [&] {
          std::error_code error;
          for (const auto& entry : fs::recursive_directory_iterator(destination, error)) {
            if (entry.is_regular_file(error)) {
              mostOnDisk = std::max(mostOnDisk, entry.file_size(error));
            }
          }
          return run.AllEnded();
        },
        60s));
    test::DrainFor(20ms);
    // Twenty seconds bounds all three cases, well under the 600 s stall.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_EQ(run.Count(dsFailed), 1);
    EXPECT_NE(run.Lines().back().find(c.expectedMessage), std::string::npos) << run.Lines().back();
    EXPECT_LE(mostOnDisk, static_cast<std::uintmax_t>(declared));
    EXPECT_FALSE(fs::exists(destination + "/" + c.name));
  }
}

// A connection reset halfway is retried from where it broke off.
TEST(Downloader, AResetHalfwayIsResumedWithARange) {
  test::TScratchDir folder;
  test::TTestServer server;
  std::string body(40 << 20, '\0');
  // A marker byte every 4096 bytes sets different regions apart, so a range served from the wrong
  // offset fails the digest.
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
  // Breaks the first response off at half, 20971520 of 41943040 bytes.
  server.ServeRanges("/big.bin", body, {.ETag = "\"big-1\"", .StopAt = body.size() / 2});
  DownloadRun run(folder / "dest", server.Url(""), "http://127.0.0.1/x.xml");
  run.Add({"big.bin", body, "", ""});
  run.Run();
  ASSERT_EQ(run.Count(dsFetched), 1) << (run.Lines().empty() ? "" : run.Lines().back());
  EXPECT_TRUE(test::ReadFile(folder / "dest/big.bin") == body);
  // A resume should send about the second half; the bound allows up to 1.2 times the whole body.
  EXPECT_LE(server.RangeBytesSent(), static_cast<std::int64_t>(body.size() * 12 / 10));
  // One warning, for the broken-off transfer before its resumption.
  EXPECT_EQ(run.Warnings(), 1);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request carries the ETag as If-Range, so a changed file would be sent whole rather
  // than spliced.
  EXPECT_EQ(requests[1].Header("If-Range"), "\"big-1\"");
  EXPECT_EQ(run.Sum(dsFetched) + run.Received(), static_cast<std::int64_t>(body.size()));
  // 20971520 bytes shown as "21.0 MB", that is in millions of bytes with one decimal.
  EXPECT_EQ(std::count(run.Lines().begin(), run.Lines().end(), "resuming big.bin at 21.0 MB"), 1);
  // The staging part is gone once the file takes its listed name.
  EXPECT_FALSE(fs::exists(folder / "dest/" + StagingNamesOf(run.Descriptor().Files[0]).Part));
}

// A part left by an earlier run is resumed and said to be; its bytes count for the
// file but as resumed, not as received now, so they make no rate.
TEST(Downloader, APartFromAnEarlierRunIsResumedAndSaidToBe) {
  test::TScratchDir folder;
  test::TTestServer server;
  std::string body(4 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
  server.ServeRanges("/big.bin", body, {.ETag = "\"big-1\""});
  DownloadRun run(folder / "dest", server.Url(""), "http://127.0.0.1/x.xml");
  run.Add({"big.bin", body, "", ""});
  const TStagingNames staging = StagingNamesOf(run.Descriptor().Files[0]);
  // 3145728 bytes, logged as "3.1 MB".
  const std::int64_t held = 3 << 20;
  fs::create_directories(fs::path(folder / "dest/" + staging.Part).parent_path());
  test::WriteFile(folder / "dest/" + staging.Part, body.substr(0, held));
  // A validator holding only the ETag, with no URL line, stands for bytes sent by base.
  test::WriteFile(folder / "dest/" + staging.Validator, "\"big-1\"");
  run.Run();
  ASSERT_EQ(run.Count(dsFetched), 1) << (run.Lines().empty() ? "" : run.Lines().back());
  EXPECT_TRUE(test::ReadFile(folder / "dest/big.bin") == body);
  EXPECT_EQ(std::count(run.Lines().begin(), run.Lines().end(), "resuming big.bin at 3.1 MB"), 1);
  // The held bytes are reported once as dsResumed and not counted as received.
  EXPECT_EQ(run.Sum(dsResumed), held);
  // Fetched plus received cover the rest: 4194304 − 3145728 = 1048576 bytes.
  EXPECT_EQ(run.Sum(dsFetched) + run.Received(), static_cast<std::int64_t>(body.size()) - held);
}

// Resumed bytes that belong to another body fail the digest: the whole file is
// fetched once more, and a second mismatch fails.
TEST(Downloader, AResumeThatFailsTheDigestIsFetchedWholeOnce) {
  test::TScratchDir folder;
  test::TTestServer server;
  const std::string body(10000, 'n');
  server.ServeRanges("/file.bin", body, {.ETag = "\"e\""});
  for (const bool rightDigest : {true, false}) {
    SCOPED_TRACE(rightDigest ? "right digest" : "wrong digest");
    const std::string destination = folder / (rightDigest ? "right" : "wrong");
    DownloadRun run(destination, server.Url(""), "http://127.0.0.1/x.xml");
    // For the wrong-digest case, the listed SHA-1 is one the served body cannot match.
    run.Add({"file.bin", body, "", ""}, rightDigest ? "" : Sha1Hex("something else"));
    const TStagingNames staging = StagingNamesOf(run.Descriptor().Files[0]);
    fs::create_directories(destination + "/.jorv-staging");
    // 4000 bytes of 'o' held under a validator the server still reports, so the resume is tried.
    test::WriteFile(destination + "/" + staging.Part, std::string(4000, 'o'));  // an older body
    test::WriteFile(destination + "/" + staging.Validator, "\"e\"");
    const std::size_t before = server.Requests().size();
    run.Run();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size() - before, 2u);
    // The first request resumes at the held length. The second asks for the whole body after the
    // digest failed.
    EXPECT_EQ(requests[before].Header("Range"), "bytes=4000-");
    EXPECT_EQ(requests[before + 1].Header("Range"), "");
    if (rightDigest) {
      EXPECT_EQ(run.Count(dsFetched), 1);
      EXPECT_EQ(test::ReadFile(destination + "/file.bin"), body);
    } else {
      EXPECT_EQ(run.Count(dsFailed), 1);
      EXPECT_EQ(run.Lines().back().substr(3),
                " file.bin\r\n ^ FAILED: New fetched file hash does not match.");
      EXPECT_FALSE(fs::exists(destination + "/file.bin"));
      // After the second mismatch, the staging part is deleted as well.
      EXPECT_FALSE(fs::exists(destination + "/" + staging.Part)) << "refused bytes are not kept";
    }
  }
}

// A range that the server refuses (416: its file is shorter than the held bytes)
// throws the held bytes away and starts the file over once.
TEST(Downloader, ARefusedRangeStartsTheFileOverOnce) {
  test::TScratchDir folder;
  test::TTestServer server;
  server.ServeRanges("/file.bin", std::string(5000, 'n'), {.ETag = "\"e\""});
  DownloadRun run(folder / "dest", server.Url(""), "http://127.0.0.1/x.xml");
  run.Add({"file.bin", std::string(10000, 'n'), "", ""});
  const TStagingNames staging = StagingNamesOf(run.Descriptor().Files[0]);
  fs::create_directories(folder / "dest/.jorv-staging");
  // 8000 bytes held against a served body of 5000, so the range starts past its end.
  test::WriteFile(folder / ("dest/" + staging.Part), std::string(8000, 'n'));
  test::WriteFile(folder / ("dest/" + staging.Validator), "\"e\"");
  run.Run();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=8000-");
  EXPECT_EQ(requests[1].Header("Range"), "");
  // The whole 5000-byte body then fails against the listed 10000 bytes, and the file fails without
  // a third request.
  ASSERT_EQ(run.Count(dsFailed), 1);
  EXPECT_NE(run.Lines().back().find("New fetched file hash does not match."), std::string::npos)
      << run.Lines().back();
  EXPECT_FALSE(fs::exists(folder / ("dest/" + staging.Part)));
}

// Transient answers are retried with a warning each; others fail at once.
TEST(Downloader, TransientFaultsAreRetriedOthersAreNot) {
  test::TScratchDir folder;
  test::TTestServer server;
  const struct {
    const char* name;
    int status;
    const char* retryAfter;
    int failures;          // answers with status before the file itself
    int expectedRequests;  // 0: as many as the retry budget allows, more than two
    bool fetched;
  } cases[] = {
      {"s503", 503, "", 2, 3, true},           {"s500", 500, "", 1000000, 0, false},
      {"s408", 408, "", 1, 2, true},           {"s429", 429, "1", 1, 2, true},
      {"s429-long", 429, "3600", 1, 1, false}, {"s404", 404, "", 1, 1, false},
      {"s403", 403, "", 1, 1, false},
  };
  for (const auto& c : cases) {
    // Shared so the copy of the handler held by the server and this loop count the same answers.
    auto answered = std::make_shared<std::atomic<int>>(0);
    server.Handle(std::string("/") + c.name,
                  [c, answered](const httplib::Request&, httplib::Response& response) {
                    // fetch_add returns the count before this answer, so exactly the first
                    // c.failures answers carry the status.
                    if (answered->fetch_add(1) < c.failures) {
                      response.status = c.status;
                      if (*c.retryAfter) response.set_header("Retry-After", c.retryAfter);
                      return;
                    }
                    response.set_content(c.name, "application/octet-stream");
                  });
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadRun run(folder / c.name, server.Url(""), "http://127.0.0.1/x.xml");
    run.Add({c.name, c.name, "", ""});
    const auto started = std::chrono::steady_clock::now();
    run.Run();
    const int requests = server.RequestCount(std::string("/") + c.name);
    // s500 never succeeds. The run gives up once the 1.5 s budget is spent, and not much later.
    if (c.expectedRequests == 0) {
      EXPECT_GT(requests, 2);
      // Given up once the budget was spent, not before and not much after.
      EXPECT_GE(std::chrono::steady_clock::now() - started, run.Retry.Budget);
      EXPECT_LT(std::chrono::steady_clock::now() - started, run.Retry.Budget + 2s);
    } else {
      EXPECT_EQ(requests, c.expectedRequests);
    }
    EXPECT_EQ(run.Count(dsFetched), c.fetched ? 1 : 0);
    // Each answer that led to another attempt warns once. A single request, as with 404, 403 or an
    // overlong Retry-After, warns not at all.
    EXPECT_EQ(run.Warnings(), requests - 1);
    if (std::string(c.retryAfter) == "1") {
      // Retry-After of one second is waited out before the second request.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "Retry-After honoured";
    }
  }
}

// Each file goes to the next base when one fails it; a base that served other bytes
// than listed is asked by no worker again, one that only failed a file is asked for
// the next.
TEST(Downloader, MirrorsServeWhatBaseFailsAndOneWithOtherBytesIsDropped) {
  test::TScratchDir folder;
  test::TTestServer base, stale, good;
  const std::string a(3000, 'a'), b = "bytes of b", c = "bytes of c";
  // Base answers 503 for a, 404 for b, and serves c.
  base.Handle("/a",
              [](const httplib::Request&, httplib::Response& response) { response.status = 503; });
  base.Handle("/b",
              [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
  base.Respond("/c", c);
  // Same size as a, other bytes. Only the digest shows the difference.
  stale.Respond("/a", std::string(3000, 'o'));  // an older copy of the same size
  stale.Respond("/b", b);
  good.Respond("/a", a);
  good.Respond("/b", b);
  DownloadRun run(folder / "dest", base.Url(""), "http://127.0.0.1/x.xml",
                  {stale.Url(""), good.Url("")});
  // With one worker, the files are handled in list order, so the stale mirror is dropped before b
  // is asked for.
  run.Workers = 1;  // the files in list order
  run.Add({"a", a, "", ""});
  run.Add({"b", b, "", ""});
  run.Add({"c", c, "", ""});
  run.Run();
  ASSERT_EQ(run.Count(dsFetched), 3) << ::testing::PrintToString(run.Lines());
  EXPECT_EQ(test::ReadFile(folder / "dest/a"), a);
  EXPECT_EQ(test::ReadFile(folder / "dest/b"), b);
  // The stale mirror serves a once and is dropped, so b is never asked of it.
  EXPECT_EQ(stale.RequestCount("/a"), 1);
  EXPECT_EQ(stale.RequestCount("/b"), 0) << "a base that served other bytes is dropped";
  // Base is asked for a once. After its 503 the next base is tried at once, without a wait.
  EXPECT_EQ(base.RequestCount("/a"), 1) << "the next base is asked at once, not after a wait";
  // c comes from base, so its recorded mirror is empty.
  EXPECT_EQ(run.ServedBy(), (std::map<std::string, std::string>{
                                {"a", good.Url("")}, {"b", good.Url("")}, {"c", ""}}));
  EXPECT_EQ(run.LineOf("a"), "#01 a (from " + good.Url("") + ")");
  // With mirrors listed, the line names the serving base even when that is base itself.
  EXPECT_EQ(run.LineOf("c"), "#01 c (from " + base.Url("") + ")");
  EXPECT_NE(std::find(run.Lines().begin(), run.Lines().end(),
                      "WARNING: #01 a - New fetched file hash does not match. " + stale.Url("") +
                          " served other bytes than listed: it is not asked again in this run."),
            run.Lines().end())
      << ::testing::PrintToString(run.Lines());
}

// Held bytes go on only from the base that sent them: a mirror with the same
// validator is asked for the whole file, and the base that sent them resumes them.
TEST(Downloader, HeldBytesAreResumedOnlyFromTheBaseThatSentThem) {
  test::TScratchDir folder;
  // 3 MiB with markers, so bytes resumed at the wrong place would fail the digest.
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
  const std::int64_t held = 2 << 20;
  for (const bool fromMirror : {false, true}) {
    SCOPED_TRACE(fromMirror ? "held from the mirror" : "held from base");
    test::TTestServer base, mirror;
    // Base fails every time, so the mirror is what serves the file.
    base.Handle("/big.bin", [](const httplib::Request&, httplib::Response& response) {
      response.status = 503;
    });
    mirror.ServeRanges("/big.bin", body, {.ETag = "\"big\""});
    const std::string destination = folder / (fromMirror ? "mirror" : "base");
    DownloadRun run(destination, base.Url(""), "http://127.0.0.1/x.xml", {mirror.Url("")});
    run.Add({"big.bin", body, "", ""});
    const TStagingNames staging = StagingNamesOf(run.Descriptor().Files[0]);
    fs::create_directories(destination + "/.jorv-staging");
    // Held from base: other bytes than the mirror's, under the same validator.
    test::WriteFile(destination + "/" + staging.Part,
                    fromMirror ? body.substr(0, held) : std::string(held, 'x'));
    // A validator with the mirror's URL on its first line marks the bytes as sent by the mirror.
    // The ETag alone marks them as from base.
    test::WriteFile(destination + "/" + staging.Validator,
                    fromMirror ? mirror.Url("") + "\n\"big\"" : std::string("\"big\""));
    run.Run();
    ASSERT_EQ(run.Count(dsFetched), 1) << ::testing::PrintToString(run.Lines());
    EXPECT_TRUE(test::ReadFile(destination + "/big.bin") == body);
    const auto requests = mirror.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // 2097152 is the held 2 MiB, so a mirror's bytes are resumed from there. Bytes from base are
    // not resumed, and the mirror sends the whole body.
    EXPECT_EQ(requests[0].Header("Range"), fromMirror ? "bytes=2097152-" : "");
    EXPECT_EQ(run.Sum(dsResumed), fromMirror ? held : 0);
  }
}

// A file that every base fails ends in one failure naming each base and why, base
// asked again after transient faults, a base that failed it for good only once.
TEST(Downloader, AFileThatEveryBaseFailsNamesThemAll) {
  test::TScratchDir folder;
  test::TTestServer base, missing;
  base.Handle("/a",
              [](const httplib::Request&, httplib::Response& response) { response.status = 503; });
  // A free port nobody listens on, so connecting is refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::FreePort());
  DownloadRun run(folder / "dest", base.Url(""), "http://127.0.0.1/x.xml",
                  {missing.Url(""), closed});
  // A short budget bounds the rounds in which base's 503 is asked again.
  run.Retry.Budget = 300ms;
  run.Add({"a", "bytes of a", "", ""});
  run.Run();
  ASSERT_EQ(run.Failures().size(), 1u);
  // One failure lists each base with its kind and detail, in the order the bases were asked.
  EXPECT_EQ(run.Failures()[0], (TFailure{TFailureKind::fkNoBaseServed,
                                         "a",
                                         {},
                                         {},
                                         {{base.Url(""), TFailureKind::fkServerFailed, "503"},
                                          {missing.Url(""), TFailureKind::fkNotFound, "404"},
                                          {closed, TFailureKind::fkConnectionRefused, ""}}}));
  // A transient 503 puts base into each new round. The 404 and the refused connection count once.
  EXPECT_GT(base.RequestCount("/a"), 1);
  EXPECT_EQ(missing.RequestCount("/a"), 1);
  EXPECT_EQ(run.Lines().back().substr(3),
            " a\r\n ^ FAILED: No base could serve a: " + base.Url("") + " (status 503), " +
                missing.Url("") + " (status 404), " + closed + " (connection refused).");
  EXPECT_FALSE(fs::exists(folder / "dest/a"));
}

TEST(Downloader, DefaultBoundsAndRetries) {
  // No files and an empty base: only the defaults are read, and nothing is started.
  TFileDispenser files(0);
  const TDownloader downloader(std::make_shared<TVerifiedDescriptor>(), TFileSource::Server(""),
                               files, 1);
  EXPECT_EQ(downloader.SpeedFloor.BytesPerSecond, 1024);
  EXPECT_EQ(downloader.SpeedFloor.Window, 30s);
  EXPECT_EQ(TRetryPolicy().Budget, 60s);
  EXPECT_EQ(TRetryPolicy().FirstDelay, 1000ms);
  EXPECT_EQ(TRetryPolicy().LongestDelay, 16s);
  EXPECT_EQ(TRetryPolicy().LongestRetryAfter, 60s);
}

TEST(Downloader, NamesArePercentEncodedInUrls) {
  test::TScratchDir folder;
  test::TTestServer server;
  DownloadRun run(folder / "dest", server.Url(""), "http://127.0.0.1/x.xml");
  // "#", "?" and a space would otherwise end the path or change it in a URL. "%" would otherwise
  // start an escape, so each must be percent-encoded on the way out.
  for (const char* name : {"a#b.txt", "with space/c?d.txt", "100%.txt"}) {
    server.Respond(std::string("/") + name, name);
    run.Add({name, name, "", ""});
  }
  run.Run();
  EXPECT_EQ(run.Count(dsFetched), 3);
  // The server sees the decoded path, so one request under each raw name means the name was
  // encoded and decoded intact.
  EXPECT_EQ(server.RequestCount("/a#b.txt"), 1);
  EXPECT_EQ(server.RequestCount("/with space/c?d.txt"), 1);
  EXPECT_EQ(test::ReadFile(folder / "dest/100%.txt"), "100%.txt");
}

TEST(Downloader, TwoDownloadersNeverTakeTheSameFile) {
  test::TScratchDir folder;
  test::TTestServer server;
  DownloadRun run(folder / "dest", server.Url(""), "http://127.0.0.1/x.xml");
  // Sixty files for ten workers, so several workers claim files one after another.
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i);
    server.Respond("/" + name, name);
    run.Add({name, name, "", ""});
  }
  run.Run();
  EXPECT_EQ(run.Count(dsFetched), 60);
  // Sixty requests in all: no file was fetched twice.
  EXPECT_EQ(static_cast<int>(server.Requests().size()), 60);
  std::map<std::string, int> perName;
  // Each fetched line is "#NN name", so substr(4) is the bare name.
  for (const std::string& line : run.Lines()) ++perName[line.substr(4)];
  EXPECT_EQ(perName.size(), 60u);
  for (const auto& [name, count] : perName) EXPECT_EQ(count, 1) << name;
}

}  // namespace
}  // namespace jorv
