/*
 * Writes and reads the text file holding an RSA public key as two decimal numbers;
 * ReadPublicKeyFile accepts what PublicKeyFileText writes, along with comment and blank lines.
 */
#include "publishing/public_key_file.h"

#include <fstream>

#include "common/errors.h"

namespace jorv {

std::string PublicKeyFileText(const TPublicKey& key) {
  return "# Jorv Launcher descriptor-signing public key (RSA, decimal).\n"
         "exponent=" +
         key.Exponent + "\nmodulus=" + key.Modulus + "\n";
}

TPublicKey ReadPublicKeyFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw EInOutError("Unable to read the public key file \"" + path + "\".");
  TPublicKey key;
  std::string line;
  while (std::getline(in, line)) {
    // Strips a trailing carriage return, so a file saved with CRLF line ends reads the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    const std::string name = line.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
    // A name repeated on a later line overwrites the earlier value; any other name, or a value
    // IsDecimalText rejects, stops the read.
    std::string* field = name == "exponent"  ? &key.Exponent
                         : name == "modulus" ? &key.Modulus
                                             : nullptr;
    if (field == nullptr || !IsDecimalText(value)) {
      throw Error("Unexpected line in the public key file \"" + path + "\": " + line);
    }
    *field = value;
  }
  // Only bad() means a read failure here: reaching the end of the file sets eof and fail, which
  // end the loop normally.
  if (in.bad()) throw EInOutError("Unable to read the public key file \"" + path + "\".");
  if (key.Exponent.empty() || key.Modulus.empty()) {
    throw Error("The public key file \"" + path + "\" lacks the exponent or the modulus.");
  }
  return key;
}

}  // namespace jorv
