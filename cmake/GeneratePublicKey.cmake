# Writes the source of the jorv_public_key target from a public key file of
# jorv-publish keygen. Run with -DKEY_FILE=... -DOUTPUT=... -P.
file(STRINGS "${KEY_FILE}" lines)
set(exponent "")
set(modulus "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "\r$" "" line "${line}")
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  elseif(line MATCHES "^exponent=([0-9]+)$")
    set(exponent "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^modulus=([0-9]+)$")
    set(modulus "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "Unexpected line in the public key file \"${KEY_FILE}\": ${line}")
  endif()
endforeach()
if(exponent STREQUAL "" OR modulus STREQUAL "")
  message(FATAL_ERROR "The public key file \"${KEY_FILE}\" lacks the exponent or the modulus.")
endif()

set(source "// Generated from ${KEY_FILE}; do not edit.
#include \"format/signature.h\"

namespace jorv {

const TPublicKey& BuiltInPublicKey() {
  static const TPublicKey key{
      \"${exponent}\",
      \"${modulus}\"};
  return key;
}

}  // namespace jorv
")
file(WRITE "${OUTPUT}" "${source}")
