# Writes the source of the jorv_public_key target, the launcher's built-in trust (version 1,
# threshold 1), from public key files of jorv-publish keygen. Run with
# -DKEY_FILES=a.txt|b.txt -DOUTPUT=... -P.
string(REPLACE "|" ";" key_files "${KEY_FILES}")
if(NOT key_files)
  message(FATAL_ERROR "No public key file to build into the launcher.")
endif()
set(keys "")
foreach(key_file IN LISTS key_files)
  file(READ "${key_file}" text)
  file(STRINGS "${key_file}" lines)
  set(algorithm "")
  set(fields "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "\r$" "" line "${line}")
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    elseif(line MATCHES "^algorithm=(ed25519|rsa-legacy)$")
      set(algorithm "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^public=[A-Za-z0-9+/]+=*$")
      list(APPEND fields public)
    elseif(line MATCHES "^(exponent|modulus)=[0-9]+$")
      list(APPEND fields "${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR "Unexpected line in the public key file \"${key_file}\": ${line}")
    endif()
  endforeach()
  list(SORT fields)
  if(NOT (algorithm STREQUAL "ed25519" AND fields STREQUAL "public") AND
     NOT (NOT algorithm STREQUAL "ed25519" AND fields STREQUAL "exponent;modulus"))
    message(FATAL_ERROR "The public key file \"${key_file}\" is neither an Ed25519 key "
                        "(algorithm=ed25519, public=) nor a legacy key (exponent=, modulus=).")
  endif()
  if(text MATCHES "\\)jorvkey\"")
    message(FATAL_ERROR "Unexpected text in the public key file \"${key_file}\".")
  endif()
  string(APPEND keys "    trust.Keys.push_back(ParsePublicKeyFile(R\"jorvkey(${text})jorvkey\",
                                            \"${key_file}\"));
")
endforeach()

set(source "// Generated from ${key_files}; do not edit.
#include \"format/built_in_trust.h\"

namespace jorv {

const TTrustVersion& BuiltInTrust() {
  static const TTrustVersion builtIn = [] {
    TTrustVersion trust;
    trust.Version = 1;
    trust.Threshold = 1;
${keys}    return trust;
  }();
  return builtIn;
}

}  // namespace jorv
")
file(WRITE "${OUTPUT}" "${source}")
