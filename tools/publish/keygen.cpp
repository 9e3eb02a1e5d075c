/*
 * Implements the keygen command: parses its options, generates an Ed25519 key pair, or a 4096-bit
 * RSA pair with --legacy-rsa, and writes the private key as PEM and the public key as text into
 * two files. RunKeygen checks both paths and their folders before anything is generated. It then
 * builds the public TTrustedKey either from the raw Ed25519 public bytes or from the RSA exponent
 * and modulus in decimal. Each file goes through WriteKeyFile, which turns failures of the atomic
 * file into messages that name the path. The registration object at the end hands RunKeygen, with
 * its usage and help text, to TCommandRegistration.
 */
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/openssl_error.h"
#include "common/openssl_ptr.h"
#include "format/keys.h"
#include "tools/publish/command.h"
#include "tools/publish/text_file.h"

namespace jorv::publish {

namespace {

// Used only for --legacy-rsa keys.
constexpr int kKeyBits = 4096;
constexpr unsigned long kPublicExponent = 65537;

using TBio = TOpenSslPtr<BIO, BIO_free>;
using TKey = TOpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using TKeyContext = TOpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using TNumber = TOpenSslPtr<BIGNUM, BN_free>;

// Frees text that OpenSSL allocated, such as the output of BN_bn2dec.
void FreeText(char* text) { OPENSSL_free(text); }

TKey GenerateEd25519Key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw Error("Unable to generate an Ed25519 key: " + OpenSslReason());
  return TKey(key);
}

TTrustedKey Ed25519PublicHalf(const EVP_PKEY* key) {
  // An Ed25519 public key is 32 bytes; any other size reported by the call is refused.
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != raw.size()) {
    throw Error("Unable to read the Ed25519 public key: " + OpenSslReason());
  }
  return Ed25519Key(raw);
}

TKey GenerateRsaKey() {
  const TKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  const TNumber exponent(BN_new());
  EVP_PKEY* key = nullptr;
  // The steps run in order and stop at the first failure, which is then reported; the context and
  // exponent are freed either way.
  if (!context || !exponent || BN_set_word(exponent.get(), kPublicExponent) != 1 ||
      EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kKeyBits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
      EVP_PKEY_generate(context.get(), &key) != 1) {
    throw Error("Unable to generate an RSA key: " + OpenSslReason());
  }
  return TKey(key);
}

// Returns a parameter such as the RSA exponent or modulus as decimal text; the number the call
// allocates is owned here.
std::string DecimalParameter(const EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
    throw Error(std::string("Unable to read the key parameter \"") + name +
                "\": " + OpenSslReason());
  }
  const TNumber owned(number);
  const TOpenSslPtr<char, FreeText> text(BN_bn2dec(owned.get()));
  if (!text) throw Error("Unable to print a key parameter: " + OpenSslReason());
  return text.get();
}

// The PEM text in a memory BIO that wipes itself when freed.
TBio PrivateKeyPem(const EVP_PKEY* key) {
  TBio out(BIO_new(BIO_s_secmem()));
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw Error("Unable to encode the private key: " + OpenSslReason());
  }
  return out;
}

// A view into the memory of the BIO, valid only while that BIO lives and is unchanged.
std::string_view BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return {data, static_cast<std::size_t>(size)};
}

Error RefusalToOverwrite(const std::string& path) {
  return Error("Refusing to overwrite the existing file \"" + path +
               "\"; pass --force to replace the key.");
}

// Written under a temporary name that only the owner can read until its mode is
// set, flushed, then given its name; without replace, an existing file is kept
// and the call fails.
void WriteKeyFile(const std::string& path, std::string_view content, mode_t mode, bool replace) {
  try {
    TAtomicFile file = CreateAtomicFile(path, {mode, false, true});
    file.Write(content);
    if (replace) {
      file.Commit();
    } else {
      file.CommitWithoutReplacing();
    }
  } catch (const EAtomicFileError& error) {
    // EEXIST while placing the file without replace gives the same refusal as the early check,
    // covering a file that appeared in between.
    if (error.Step() == TAtomicFileStep::afPlace && error.SystemError() == EEXIST && !replace) {
      throw RefusalToOverwrite(path);
    }
    // The failing step picks the verb, so the message names what could not be done to the path.
    const char* action = error.Step() == TAtomicFileStep::afCreate ? "create a file next to"
                         : error.Step() == TAtomicFileStep::afMode ? "set the mode of"
                                                                   : "write";
    throw EInOutError("Unable to " + std::string(action) + " \"" + path +
                      "\": " + std::strerror(error.SystemError()));
  }
}

bool Exists(const std::string& path) {
  struct stat status;
  // lstat, so a dangling symlink still counts as an existing file.
  return lstat(path.c_str(), &status) == 0;
}

int RunKeygen(const std::vector<std::string>& arguments) {
  bool force = false;
  bool legacy = false;
  TKeyRole role = TKeyRole::krDescriptor;
  std::vector<std::string> paths;
  // Options may come before, between or after the paths; a lone "-" counts as a path.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--force") {
      force = true;
    } else if (argument == "--legacy-rsa") {
      legacy = true;
    } else if (argument == "--role") {
      if (i + 1 >= arguments.size()) throw EUsageError("option --role needs a value");
      const std::string& word = arguments[++i];
      // Only the two role words are accepted; the descriptor word keeps the default.
      if (word == RoleWord(TKeyRole::krTimestamp)) {
        role = TKeyRole::krTimestamp;
      } else if (word != RoleWord(TKeyRole::krDescriptor)) {
        throw EUsageError("--role is descriptor or timestamp, not \"" + word + "\"");
      }
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw EUsageError("unknown option " + argument);
    } else {
      paths.push_back(argument);
    }
  }
  // Exactly two paths: the private key first, then the public key.
  if (paths.size() != 2) throw EUsageError("expects two files, PRIVATE.pem and PUBLIC.txt");
  if (legacy && role == TKeyRole::krTimestamp) {
    throw EUsageError("a timestamp key is an Ed25519 key; --legacy-rsa makes none");
  }
  const std::string& privatePath = paths[0];
  const std::string& publicPath = paths[1];
  if (!force) {
    // Checked first so that nothing is generated in vain; Commit checks again.
    for (const std::string& path : paths) {
      if (Exists(path)) throw RefusalToOverwrite(path);
    }
  }

  // Both folders are checked before the slow key generation starts.
  RequireFolderOf(privatePath, "the private key");
  RequireFolderOf(publicPath, "the public key");
  const TKey key = legacy ? GenerateRsaKey() : GenerateEd25519Key();
  const TBio pem = PrivateKeyPem(key.get());
  TTrustedKey publicKey;
  if (legacy) {
    // The exponent comes first, then the modulus.
    const TPublicKey numbers{DecimalParameter(key.get(), OSSL_PKEY_PARAM_RSA_E),
                             DecimalParameter(key.get(), OSSL_PKEY_PARAM_RSA_N)};
    publicKey = LegacyRsaKey(numbers);
  } else {
    publicKey = Ed25519PublicHalf(key.get());
    // The role is set only on an Ed25519 key.
    publicKey.Role = role;
  }
  // The private key is written before the public one; when the second write fails, the first file
  // stays in place.
  WriteKeyFile(privatePath, BioText(pem.get()), 0600, force);
  WriteKeyFile(publicPath, PublicKeyFileText(publicKey), 0644, force);
  std::printf("Wrote the private key \"%s\" (keep it secret) and the public key \"%s\".\n",
              privatePath.c_str(), publicPath.c_str());
  // The key id printed here is the id that signatures by this key name.
  std::printf("Key ID: %s (%s%s)\n", publicKey.Id.c_str(), AlgorithmWord(publicKey.Algorithm),
              role == TKeyRole::krTimestamp ? ", timestamp key" : "");
  return 0;
}

const TCommandRegistration registration({
    "keygen",
    "[--force] [--legacy-rsa | --role timestamp] PRIVATE.pem PUBLIC.txt",
    "writes a new Ed25519 key pair for signing descriptors",
    RunKeygen,
    "PRIVATE.pem is the private key (PKCS#8 PEM, mode 0600): keep it secret. PUBLIC.txt is\n"
    "the public key for the launcher's build setting JORV_PUBLIC_KEY_FILE. Prints the key id\n"
    "that signatures by this key name.\n"
    "\n"
    "options:\n"
    "  --force       replace files that exist\n"
    "  --legacy-rsa  a 4096-bit RSA key of the old signature scheme instead, only for\n"
    "                launchers already in users' hands\n"
    "  --role timestamp\n"
    "                a key that signs only timestamps (jorv-publish timestamp), for a\n"
    "                later trust version (trust add-key); it signs no descriptor\n"
    "\n"
    "example:\n"
    "  jorv-publish keygen private.pem public.txt\n",
});

}  // namespace

}  // namespace jorv::publish
