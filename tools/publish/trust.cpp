// jorv-publish trust: makes, signs and checks the versions of the keys launchers
// trust, so that a signing key can change without a new launcher.

#include "format/trust.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "format/keys.h"
#include "format/signed_document.h"
#include "publishing/document_signing.h"
#include "publishing/signer.h"
#include "publishing/trust_reference.h"
#include "tools/publish/command.h"
#include "tools/publish/text_file.h"

namespace jorv::publish {

namespace {

// A sub-command's arguments: the options that take a value, and the rest in order.
struct TTrustArguments {
  // Each --key adds one entry. Only trust sign allows --key, and it signs with every listed key in
  // turn.
  std::vector<std::string> Keys;
  // Empty means "not given" here and in the other single-value options below. For example, RunSign
  // writes back over its input when Output is empty.
  std::string Output;
  // Kept as text and parsed by ParseThreshold only when given, so a version without --threshold
  // keeps its current threshold.
  std::string Threshold;
  std::string Role;
  // "timestamp", "nonce" or empty. SetFreshness refuses any other word.
  std::string Freshness;
  // Every word that is not an option or an option's value, in command-line order. Each sub-command
  // checks how many it got.
  std::vector<std::string> Operands;
};

// Starts at index 1 because arguments[0] is the sub-command, which only appears in messages. A
// word starting with '-' and longer than one character is an option, while a lone "-" is an
// operand. Every allowed option takes the next word as its value, even one starting with '-'. For
// example, {"add-key", "1.xml", "--output", "2.xml", "new.txt"} gives Output "2.xml" and the
// operands 1.xml and new.txt.
TTrustArguments ParseTrustArguments(const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& allowed) {
  TTrustArguments parsed;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.size() > 1 && argument[0] == '-') {
      if (std::find(allowed.begin(), allowed.end(), argument) == allowed.end()) {
        throw EUsageError("unknown option " + argument + " for trust " + arguments[0]);
      }
      if (i + 1 >= arguments.size()) throw EUsageError("option " + argument + " needs a value");
      const std::string& value = arguments[++i];
      if (argument == "--key") {
        parsed.Keys.push_back(value);
      } else {
        // Any allowed option other than these three is --threshold, the only other option RunTrust
        // ever allows.
        std::string& target = argument == "--output"      ? parsed.Output
                              : argument == "--role"      ? parsed.Role
                              : argument == "--freshness" ? parsed.Freshness
                                                          : parsed.Threshold;
        // A second occurrence is refused once a non-empty value has been stored.
        if (!target.empty()) throw EUsageError("option " + argument + " given twice");
        target = value;
      }
    } else {
      parsed.Operands.push_back(argument);
    }
  }
  return parsed;
}

// Accepts 1 to 99: one or two digits with no leading zero, so "0", "05" and "100" are refused. The
// length limit also keeps stoul far from overflow.
unsigned ParseThreshold(const std::string& text) {
  if (text.empty() || text.size() > 2 ||
      text.find_first_not_of("0123456789") != std::string::npos || text.front() == '0') {
    throw EUsageError("--threshold needs a number from 1, not \"" + text + "\"");
  }
  return static_cast<unsigned>(std::stoul(text));
}

// The role --role names for the key being added; the public key file's own otherwise.
TKeyRole RoleOf(const TTrustArguments& parsed, const TTrustedKey& key) {
  // Without --role, the key keeps the role read from its public key file, such as the
  // role=timestamp that keygen --role timestamp writes.
  if (parsed.Role.empty()) return key.Role;
  if (parsed.Role == RoleWord(TKeyRole::krTimestamp)) return TKeyRole::krTimestamp;
  if (parsed.Role == RoleWord(TKeyRole::krDescriptor)) return TKeyRole::krDescriptor;
  throw EUsageError("--role is descriptor or timestamp, not \"" + parsed.Role + "\"");
}

// --freshness applied to version; without it, a version that gains its first timestamp key
// turns timestamps on and one that loses its last turns them off.
void SetFreshness(const TTrustArguments& parsed, TTrustVersion& version) {
  if (parsed.Freshness == "timestamp") {
    version.Freshness = TFreshness::fsTimestamp;
  } else if (parsed.Freshness == "nonce") {
    version.Freshness = TFreshness::fsNonce;
  } else if (!parsed.Freshness.empty()) {
    throw EUsageError("--freshness is nonce or timestamp, not \"" + parsed.Freshness + "\"");
  } else {
    // Derived from the keys: the first timestamp key added gives fsTimestamp, and removing the
    // last one gives fsNonce. An explicit "timestamp" with no timestamp key is refused later by
    // WriteVersion.
    version.Freshness = version.HasTimestampKey() ? TFreshness::fsTimestamp : TFreshness::fsNonce;
  }
}

TTrustedKey ReadPublicKey(const std::string& file) {
  // Public key files are read under the same size cap as trust documents, and the file name is
  // passed along to the parser.
  return ParsePublicKeyFile(ReadWholeFile(file, kMaxTrustDocumentSize), file);
}

std::string ReadTrustFile(const std::string& file) {
  return ReadWholeFile(file, kMaxTrustDocumentSize);
}

// Wraps any parse error with the file name. A key file given where a trust document belongs
// therefore reports "is no trust document", as the tests expect.
TTrustVersion ReadTrustVersion(const std::string& file) {
  try {
    return ReadPublisherTrustDocument(ReadTrustFile(file));
  } catch (const Error& e) {
    throw Error("\"" + file + "\" is no trust document: " + e.what());
  }
}

// Builds "ID (ALGORITHM)" entries joined by ", ", and a timestamp key adds ", timestamp" inside
// its parentheses.
std::string KeyList(const TTrustVersion& version) {
  std::string list;
  for (const TTrustedKey& key : version.Keys) {
    list += (list.empty() ? "" : ", ") + key.Id + " (" + AlgorithmWord(key.Algorithm) +
            (key.Role == TKeyRole::krTimestamp ? ", timestamp" : "") + ")";
  }
  return list;
}

// Writes a new, unsigned version; an existing file is never replaced, it may be published.
void WriteVersion(const TTrustVersion& version, const std::string& output) {
  // All checks run before the existence test and the write, so a refused version never creates its
  // output file.
  if (output.empty()) throw EUsageError("no output file given (--output N.xml)");
  // Removing a version's only Ed25519 key is refused here. So is a version 1 built from a legacy
  // key alone.
  if (version.DescriptorSigningKeys() == 0) {
    throw Error("Version " + std::to_string(version.Version) +
                " would hold no Ed25519 key, and only those sign the next version.");
  }
  // A threshold carried over from the previous version can exceed the keys left after remove-key,
  // hence the hint to give --threshold. For example, threshold 3 with two Ed25519 keys is refused.
  if (version.Threshold > version.DescriptorSigningKeys()) {
    throw Error("The threshold " + std::to_string(version.Threshold) + " is more than the " +
                std::to_string(version.DescriptorSigningKeys()) +
                " Ed25519 key(s) of the version that sign descriptors; give --threshold.");
  }
  // Reached only with an explicit --freshness timestamp, since SetFreshness otherwise derives
  // freshness from the keys.
  if (version.Freshness == TFreshness::fsTimestamp && !version.HasTimestampKey()) {
    throw Error("Version " + std::to_string(version.Version) +
                " would turn timestamps on without a timestamp key to sign them.");
  }
  // Only a negative size counts as absent, so any existing file, even an empty one, blocks the
  // write.
  if (MyFileSize(output) >= 0) {
    throw Error("\"" + output +
                "\" exists; a trust version once published must not change, so "
                "remove it first if it never was.");
  }
  // Written without signatures; trust sign adds them afterwards.
  WriteFileAtomically(output, TrustDocumentText(version));
  std::printf("Wrote version %llu of the trust to \"%s\": threshold %u, keys %s%s.\n",
              static_cast<unsigned long long>(version.Version), output.c_str(), version.Threshold,
              KeyList(version).c_str(),
              version.Freshness == TFreshness::fsTimestamp
                  ? "; descriptors without a nonce are taken with a timestamp"
                  : "");
  // The hint is printed only from version 2 on, since version 1 is the one launchers are built
  // with (per the help text) and it needs no signature.
  if (version.Version > 1) {
    std::printf(
        "Sign it with that many of its own keys and as many keys of the version before "
        "as that one's threshold: jorv-publish trust sign --key KEY.pem \"%s\"\n",
        output.c_str());
  }
}

// Each operand is one public key file, and the threshold defaults to 1. Duplicate keys (by id) and
// timestamp keys are refused.
int RunInit(const TTrustArguments& parsed) {
  if (parsed.Operands.empty()) throw EUsageError("no public key file given");
  TTrustVersion version;
  version.Version = 1;
  version.Threshold = parsed.Threshold.empty() ? 1 : ParseThreshold(parsed.Threshold);
  for (const std::string& file : parsed.Operands) {
    const TTrustedKey key = ReadPublicKey(file);
    if (version.Find(key.Id)) throw Error("The key of \"" + file + "\" is given twice.");
    if (key.Role == TKeyRole::krTimestamp) {
      throw Error("The key of \"" + file +
                  "\" is a timestamp key: launchers are built with "
                  "descriptor keys only; add it in a later version (trust add-key).");
    }
    version.Keys.push_back(key);
  }
  WriteVersion(version, parsed.Output);
  return 0;
}

// The new version is the previous number plus one and starts from the previous keys and threshold.
// The threshold changes only with --threshold, and freshness is set again by SetFreshness.
int RunAddKey(const TTrustArguments& parsed) {
  if (parsed.Operands.size() != 2) throw EUsageError("expects PREVIOUS.xml and PUBLIC.txt");
  TTrustVersion version = ReadTrustVersion(parsed.Operands[0]);
  TTrustedKey key = ReadPublicKey(parsed.Operands[1]);
  // The role is set before the duplicate check, but the check compares ids only, so the same key
  // under another role is still a duplicate.
  key.Role = RoleOf(parsed, key);
  if (version.Find(key.Id)) {
    throw Error("Version " + std::to_string(version.Version) + " already holds the key " + key.Id +
                ".");
  }
  // Compared before the append, so a version already holding kMaxTrustKeys keys is refused.
  if (version.Keys.size() >= kMaxTrustKeys) {
    throw Error("A trust version holds at most " + std::to_string(kMaxTrustKeys) + " keys.");
  }
  version.Keys.push_back(key);
  ++version.Version;
  if (!parsed.Threshold.empty()) version.Threshold = ParseThreshold(parsed.Threshold);
  SetFreshness(parsed, version);
  WriteVersion(version, parsed.Output);
  return 0;
}

// The second operand is a key id, not a file, and must equal a key's Id exactly.
int RunRemoveKey(const TTrustArguments& parsed) {
  if (parsed.Operands.size() != 2) throw EUsageError("expects PREVIOUS.xml and KEYID");
  TTrustVersion version = ReadTrustVersion(parsed.Operands[0]);
  const std::string& id = parsed.Operands[1];
  const auto key = std::find_if(version.Keys.begin(), version.Keys.end(),
                                [&](const TTrustedKey& k) { return k.Id == id; });
  if (key == version.Keys.end()) {
    throw Error("Version " + std::to_string(version.Version) + " holds no key " + id +
                " (it holds " + KeyList(version) + ").");
  }
  version.Keys.erase(key);
  ++version.Version;
  if (!parsed.Threshold.empty()) version.Threshold = ParseThreshold(parsed.Threshold);
  SetFreshness(parsed, version);
  WriteVersion(version, parsed.Output);
  return 0;
}

int RunSign(const TTrustArguments& parsed) {
  if (parsed.Operands.size() != 1) throw EUsageError("expects one trust document");
  if (parsed.Keys.empty()) throw EUsageError("no signing key given (--key KEY.pem)");
  const std::string& input = parsed.Operands[0];
  std::string text = ReadTrustFile(input);
  // Parsed only to refuse a file that is no trust document before any signing key is loaded. The
  // result is discarded, and the original text is what gets signed.
  ReadTrustVersion(input);
  // Each signature is applied to the text the previous key produced, so several --key options sign
  // one after another. The help text says that signing again with a key renews its signature.
  for (const std::string& file : parsed.Keys) text = SignTrustDocumentText(text, TSigningKey(file));
  // Without --output, the input is overwritten. Unlike WriteVersion, sign may replace an existing
  // file.
  WriteFileAtomically(parsed.Output.empty() ? input : parsed.Output, text);
  return 0;
}

// Only ETrust and ESignedDocument errors from verifying the next version become a "not valid" line
// with status 1. A bad previous file or other errors propagate to the caller.
int RunCheck(const TTrustArguments& parsed) {
  if (parsed.Operands.size() != 2) throw EUsageError("expects PREVIOUS.xml and NEXT.xml");
  const std::string& previousFile = parsed.Operands[0];
  const std::string& nextFile = parsed.Operands[1];
  const TTrustVersion previous = ReadTrustVersion(previousFile);
  try {
    const TTrustVersion next = VerifyNextTrustVersion(previous, ReadTrustFile(nextFile));
    std::printf("%s: valid on top of %s: version %llu, threshold %u, keys %s\n", nextFile.c_str(),
                previousFile.c_str(), static_cast<unsigned long long>(next.Version), next.Threshold,
                KeyList(next).c_str());
    return 0;
  } catch (const ETrust& e) {
    std::printf("%s: not valid on top of %s: %s\n", nextFile.c_str(), previousFile.c_str(),
                e.what());
  } catch (const ESignedDocument& e) {
    std::printf("%s: not valid on top of %s: %s\n", nextFile.c_str(), previousFile.c_str(),
                e.what());
  }
  return 1;
}

// Each sub-command is given only the options it understands, and check takes none.
int RunTrust(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw EUsageError("no sub-command given");
  const std::string& step = arguments[0];
  if (step == "init") return RunInit(ParseTrustArguments(arguments, {"--threshold", "--output"}));
  if (step == "add-key") {
    return RunAddKey(
        ParseTrustArguments(arguments, {"--threshold", "--output", "--role", "--freshness"}));
  }
  if (step == "remove-key") {
    return RunRemoveKey(ParseTrustArguments(arguments, {"--threshold", "--output", "--freshness"}));
  }
  if (step == "sign") return RunSign(ParseTrustArguments(arguments, {"--key", "--output"}));
  if (step == "check") return RunCheck(ParseTrustArguments(arguments, {}));
  throw EUsageError("unknown sub-command \"" + step + "\"");
}

// Hooks RunTrust up under the name "trust" together with its usage line, summary and help text.
const TCommandRegistration kRegistration({
    "trust",
    "init|add-key|remove-key|sign|check ...",
    "makes, signs and checks trust documents: the versions of the keys launchers trust",
    RunTrust,
    "  trust init [--threshold T] PUBLIC.txt... --output 1.xml\n"
    "      version 1: the public key files the launcher is built with (not served)\n"
    "  trust add-key PREVIOUS.xml PUBLIC.txt [--threshold T] [--role timestamp]\n"
    "                [--freshness nonce|timestamp] --output N.xml\n"
    "      the next version with the key added; a timestamp key (keygen --role timestamp)\n"
    "      signs only timestamps, and the first one turns timestamps on (freshness)\n"
    "  trust remove-key PREVIOUS.xml KEYID [--threshold T] [--freshness nonce|timestamp]\n"
    "                --output N.xml\n"
    "      the next version without the key (without the last timestamp key: nonces only)\n"
    "  trust sign --key KEY.pem [--key KEY2.pem ...] [--output FILE] N.xml\n"
    "      adds each Ed25519 key's signature, or renews it\n"
    "  trust check PREVIOUS.xml N.xml\n"
    "      whether N.xml is valid on top of PREVIOUS.xml, and if not, why (exit status 1)\n"
    "\n"
    "Version N+1 is valid when signed by the threshold of version N's keys and by its own\n"
    "threshold. Serve versions from 2 on beside the descriptor (serve --trust FOLDER) and\n"
    "pack them into packages (package --trust FOLDER).\n"
    "\n"
    "example:\n"
    "  jorv-publish trust add-key 1.xml new-public.txt --output trust/2.xml\n"
    "  jorv-publish trust sign --key old.pem --key new.pem trust/2.xml\n"
    "  jorv-publish trust check 1.xml trust/2.xml\n",
});

}  // namespace

}  // namespace jorv::publish
