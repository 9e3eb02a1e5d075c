#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>

#include "common/sha1.h"
#include "common/zip_reader.h"
#include "format/descriptor_signature.h"
#include "format/document.h"
#include "format/trust.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/signing_keys.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

struct TListedFile {
  std::string name;     // as the descriptor writes it
  std::string content;  // what the folder holds
};

std::string FileTag(const TListedFile& file, const std::string& listedContent) {
  return "<file name='" + file.name + "' size='" + std::to_string(listedContent.size()) +
         "' sha1='" + Sha1Hex(listedContent) + "'/>";
}

class PublishPackageTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder); }

  // A descriptor listing files (their contents as listed), root attributes extra.
  std::string Descriptor(const std::vector<TListedFile>& files, const std::string& extra = "",
                         bool signature = true) {
    std::string text =
        "<?xml version='1.0' encoding='UTF-8'?>\n<jorv-launch-descriptor app='Demo'" + extra +
        ">\n";
    for (const TListedFile& file : files) text += "  " + FileTag(file, file.content) + "\n";
    if (signature) text += "  <signature value='12345'/>\n";
    return text + "</jorv-launch-descriptor>\n";
  }

  void PutInFolder(const std::vector<TListedFile>& files) {
    for (const TListedFile& file : files) {
      const fs::path path = folder + fs::path(file.name).generic_string();
      fs::create_directories(path.parent_path());
      WriteFile(path.string(), file.content);
    }
  }

  test::TProgramResult Package(const std::string& output) {
    return test::RunProgram({JORV_PUBLISH_EXE, "package", "--descriptor", descriptorPath, "--files",
                             folder, "--output", output});
  }

  test::TScratchDir scratch;
  const std::string folder = scratch / "files/";
  const std::string descriptorPath = scratch / "signed.xml";
  const std::string output = scratch / "Demo.jorv-package";
};

TEST_F(PublishPackageTest, PacksTheDescriptorAndItsFiles) {
  const std::vector<TListedFile> files = {
      {"lib/demo.jar", std::string(5000, 'j')},
      {"jre.zip", std::string(5000, 'z')},
      {"conf/app.properties", std::string(5000, 'p')},
  };
  PutInFolder(files);
  const std::string descriptor = Descriptor(files);
  WriteFile(descriptorPath, descriptor);
  const test::TProgramResult result = Package(output);
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;

  TZipReader reader(output);
  const test::TScratchDir unpacked;
  ASSERT_EQ(reader.Extract({"META-INF/jorv-launch-descriptor.xml", "lib/demo.jar", "jre.zip",
                            "conf/app.properties"},
                           unpacked.Path()),
            4u);
  EXPECT_EQ(ReadFile(unpacked / "META-INF/jorv-launch-descriptor.xml"), descriptor);
  for (const TListedFile& file : files) {
    EXPECT_TRUE(ReadFile(unpacked / file.name) == file.content) << file.name;
  }

  // Archives are stored as they are; everything else is compressed.
  zip_t* archive = zip_open(output.c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, method] :
       std::vector<std::pair<std::string, int>>{{"lib/demo.jar", ZIP_CM_STORE},
                                                {"jre.zip", ZIP_CM_STORE},
                                                {"conf/app.properties", ZIP_CM_DEFLATE}}) {
    zip_stat_t stat;
    ASSERT_EQ(zip_stat(archive, name.c_str(), 0, &stat), 0) << name;
    EXPECT_EQ(stat.comp_method, method) << name;
  }
  zip_discard(archive);
}

TEST_F(PublishPackageTest, RefusesWhatCouldNeverInstall) {
  const TListedFile file{"lib/demo.jar", "jar bytes"};
  struct Case {
    const char* what;
    std::string descriptor;
    std::vector<TListedFile> inFolder;
    std::string output;
    std::string expected;  // part of the error message
  };
  const std::string packageName = output;
  const Case cases[] = {
      {"nonce", Descriptor({file}, " nonce='ABCDEF0123456789'"), {file}, packageName, "nonce"},
      {"unsigned", Descriptor({file}, "", false), {file}, packageName, "not signed"},
      {"missing file", Descriptor({file}), {}, packageName, "is missing from"},
      {"other size",
       Descriptor({file}),
       {{file.name, "jar bytes, longer"}},
       packageName,
       "bytes, but"},
      {"other content", Descriptor({file}), {{file.name, "JAR BYTES"}}, packageName, "SHA-1"},
      {"leaves the folder", Descriptor({{"../outside.jar", "x"}}), {}, packageName, "\"..\""},
      {"absolute name", Descriptor({{"/etc/demo.jar", "x"}}), {}, packageName, "absolute"},
      {"descriptor's own name",
       Descriptor({{"META-INF/jorv-launch-descriptor.xml", "x"}}),
       {{"META-INF/jorv-launch-descriptor.xml", "x"}},
       packageName,
       "descriptor itself"},
      {"not a package name", Descriptor({file}), {file}, scratch / "Demo.zip", ".jorv-package"},
      {"output into a missing folder",
       Descriptor({file}),
       {file},
       scratch / "none/Demo.jorv-package",
       "the folder \"" + (scratch / "none") + "\" for --output is missing; create it first"},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    PutInFolder(c.inFolder);
    WriteFile(descriptorPath, c.descriptor);
    const test::TProgramResult result = Package(c.output);
    EXPECT_EQ(result.ExitStatus, 1) << c.what << ": " << result.Output;
    EXPECT_NE(result.Output.find(c.expected), std::string::npos) << c.what << ": " << result.Output;
    EXPECT_FALSE(fs::exists(c.output)) << c.what;
  }
}

TEST_F(PublishPackageTest, AMissingOptionPrintsTheUsage) {
  const test::TProgramResult result =
      test::RunProgram({JORV_PUBLISH_EXE, "package", "--descriptor", descriptorPath});
  EXPECT_EQ(result.ExitStatus, 2);
  EXPECT_NE(result.Output.find("usage: jorv-publish package"), std::string::npos) << result.Output;
}

}  // namespace
}  // namespace jorv

namespace jorv {
namespace {

TEST_F(PublishPackageTest, SignsWithTheKeyAndCarriesTheTrustChain) {
  const TTrustedKey key = test::WriteEd25519Key(scratch / "key.pem", scratch / "key.txt");
  fs::create_directories(scratch / "trust");
  // A trust folder of its own making: the packer checks each version's number and form.
  TTrustVersion two;
  two.Version = 2;
  two.Keys = {key};
  WriteFile(scratch / "trust/2.xml", TrustDocumentText(two));
  const std::vector<TListedFile> files = {{"lib/demo.jar", "jar"}};
  PutInFolder(files);
  WriteFile(descriptorPath, Descriptor(files, "", false));
  const test::TProgramResult result = test::RunProgram(
      {JORV_PUBLISH_EXE, "package", "--descriptor", descriptorPath, "--key", scratch / "key.pem",
       "--trust", scratch / "trust", "--files", folder, "--output", output});
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  TZipReader reader(output);
  const std::optional<std::string> descriptor =
      reader.ReadEntry("META-INF/jorv-launch-descriptor.xml", 1 << 20);
  ASSERT_TRUE(descriptor);
  TTrustVersion trust;
  trust.Keys = {key};
  EXPECT_EQ(CheckDescriptorSignature(*descriptor, trust).Verdict, svAccepted) << *descriptor;
  EXPECT_EQ(reader.ReadEntry("META-INF/jorv-trust/2.xml", 1 << 20),
            std::optional<std::string>(ReadFile(scratch / "trust/2.xml")));
  TDescriptorSettings settings;
  ReadDescriptorDocument(*descriptor, VariablesAsWritten(), settings, [](std::string_view) {});
  EXPECT_EQ(settings.Trust, "2") << "signed under the newest version it carries";

  // A descriptor signed under a version the package does not carry could not be reached.
  WriteFile(scratch / "signed.xml", *descriptor);
  const test::TProgramResult unreachable =
      test::RunProgram({JORV_PUBLISH_EXE, "package", "--descriptor", scratch / "signed.xml",
                        "--files", folder, "--output", scratch / "unreachable.jorv-package"});
  EXPECT_EQ(unreachable.ExitStatus, 1);
  EXPECT_NE(unreachable.Output.find("is signed under trust version 2, but the package would "
                                    "carry trust versions up to 1 only (no --trust)"),
            std::string::npos)
      << unreachable.Output;

  WriteFile(scratch / "trust/4.xml", TrustDocumentText(two));
  const test::TProgramResult gap = test::RunProgram(
      {JORV_PUBLISH_EXE, "package", "--descriptor", descriptorPath, "--key", scratch / "key.pem",
       "--trust", scratch / "trust", "--files", folder, "--output", scratch / "gap.jorv-package"});
  EXPECT_EQ(gap.ExitStatus, 1);
  EXPECT_NE(gap.Output.find("has no 3.xml"), std::string::npos) << gap.Output;
}

}  // namespace
}  // namespace jorv
