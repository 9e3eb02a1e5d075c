// Reading a launch descriptor: the lax reader alone, the whole read with the signed
// content hashed, and a plain SHA-1 of the same bytes as the floor to compare with.

#include <benchmark/benchmark.h>

#include <string>

#include "common/sha1.h"
#include "format/document.h"
#include "format/xml_reader.h"
#include "publishing/document_edit.h"

namespace {

std::string Document(int fileCount) {
  std::string text =
      "<?xml version='1.0' encoding='UTF-8'?>\n<jorv-launch-descriptor version='1.1.0' "
      "app='Demo' platform='macOS' base='https://example.org/demo' "
      "destination='${cacheDir}/demo' optimistic='true'>\n  <files>\n";
  for (int i = 0; i < fileCount; ++i) {
    const std::string name = "lib/module-" + std::to_string(i) + "/classes.jar";
    text += "    <file name='" + name + "' size='" + std::to_string(1000 + i) + "' sha1='" +
            jorv::Sha1Hex(name) + "'/>\n";
  }
  return text +
         "  </files>\n  <launch path='${javaExe}'/>\n  <arg value='-jar'/>\n"
         "  <arg value='${baseDir}/lib/demo.jar'/>\n</jorv-launch-descriptor>\n";
}

void ParseOnly(benchmark::State& state) {
  // The document is built once, outside the timed loop, so each iteration measures only the work
  // on the same text; range(0) is the file count, 100 or 10000.
  const std::string text = Document(static_cast<int>(state.range(0)));
  // Counting tags in the callback and passing the count to DoNotOptimize keeps the parse from
  // being optimized away.
  for (auto _ : state) {
    std::size_t tags = 0;
    jorv::ParseLaxXml(text,
                      [&](std::string_view, const std::vector<jorv::TXmlAttribute>&) { ++tags; });
    benchmark::DoNotOptimize(tags);
  }
  // Bytes processed are iterations times the text size, so all four benchmarks report throughput
  // over the same bytes and compare directly with the plain SHA-1 floor.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ReadWithSignedContent(benchmark::State& state) {
  const std::string text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Fresh settings and hash on each iteration, so every read starts from an empty state;
    // FinishHex puts the final digest step inside the timing.
    jorv::TDescriptorSettings settings;
    jorv::TSha1 signedContent;
    jorv::ReadDescriptorDocument(text, jorv::VariablesAsWritten(), settings, signedContent);
    benchmark::DoNotOptimize(signedContent.FinishHex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Sha1OfTheBytes(benchmark::State& state) {
  const std::string text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(jorv::Sha1Hex(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void SetSignature(benchmark::State& state) {
  const std::string text = Document(static_cast<int>(state.range(0)));
  // Times setting a signature element with a fixed text in the whole document; the edited copy is
  // kept alive through DoNotOptimize.
  for (auto _ : state) benchmark::DoNotOptimize(jorv::SetSignatureElement(text, "1234567890"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each benchmark runs at 100 and at 10000 files, which shows how its cost grows with the document.
BENCHMARK(ParseOnly)->Arg(100)->Arg(10000);
BENCHMARK(ReadWithSignedContent)->Arg(100)->Arg(10000);
BENCHMARK(Sha1OfTheBytes)->Arg(100)->Arg(10000);
BENCHMARK(SetSignature)->Arg(100)->Arg(10000);

}  // namespace
