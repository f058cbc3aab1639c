# The public key that signs this platform's releases: base64 of the raw
# 32-byte Ed25519 key, as `vostrel-release keygen` prints it. The CLI's
# updater and the console's node installers embed it. Set it with
# -DVOSTREL_RELEASE_PUBKEY=... or the VOSTREL_RELEASE_PUBKEY environment
# variable at the first configure; empty builds without one. Leaves the
# checked value in VOSTREL_RELEASE_PUBKEY_VALUE.
set(VOSTREL_RELEASE_PUBKEY "$ENV{VOSTREL_RELEASE_PUBKEY}" CACHE STRING
  "base64 Ed25519 public key that signs releases (empty: updates need --pubkey, node installers refuse)")
string(STRIP "${VOSTREL_RELEASE_PUBKEY}" VOSTREL_RELEASE_PUBKEY_VALUE)
string(LENGTH "${VOSTREL_RELEASE_PUBKEY_VALUE}" _vostrel_key_len)
if(NOT _vostrel_key_len EQUAL 0 AND (NOT _vostrel_key_len EQUAL 44 OR NOT VOSTREL_RELEASE_PUBKEY_VALUE MATCHES "^[A-Za-z0-9+/]+=$"))
  message(FATAL_ERROR "VOSTREL_RELEASE_PUBKEY is not a base64 Ed25519 public key (44 characters ending in =): "
                      "${VOSTREL_RELEASE_PUBKEY_VALUE}")
endif()
