# Constants of the networking units that stay out of the source text. They are written into the
# generated header NetConstants.h (in the build tree), which the units include.
# - VT_ADMIN_SECURITY_SUFFIX: the 4 characters that follow the machine GUID in the admin-security
#   disable code. A deployment sets its own (-DVT_ADMIN_SECURITY_SUFFIX=....); every machine of
#   that deployment must use the same value.
# - VT_WEBLOG_CHECK_CONSTANT: the value the web request log XORs into the check copy of its port
#   handle; it only detects a damaged handle, it protects nothing.
set(VT_ADMIN_SECURITY_SUFFIX "Qz7K" CACHE STRING "4-character suffix of the admin-security disable code")
string(LENGTH "${VT_ADMIN_SECURITY_SUFFIX}" vt_admin_suffix_length)
if(NOT vt_admin_suffix_length EQUAL 4)
  message(FATAL_ERROR "VT_ADMIN_SECURITY_SUFFIX must have 4 characters")
endif()
set(VT_WEBLOG_CHECK_CONSTANT "0x6A09E667F3BCC909")
# - VT_QUERYLOG_CHECK_CONSTANT: the same for the query-log writer's port handle (damage check only).
set(VT_QUERYLOG_CHECK_CONSTANT "0xBB67AE8584CAA73B")
# - VT_P2P_XORSHIFT_M: the odd multiplier that turns a frame's seed word into the XorShift state.
# - VT_P2P_KEY_LABEL: the 3 characters whose UTF-16LE bytes open the AES key derivation of a peer
#   connection. Both are part of the wire: every peer must use the same values.
# - VT_ECC_REGISTRY_KEY_TEXT: the 3-character key text of the outer layer that wraps the protected
#   private key in the ECC key store's registry form. A deployment sets its own; every build that
#   reads the same store must use the same value. The protection itself is the user's.
set(VT_P2P_XORSHIFT_M "0x9E3779B1")
set(VT_P2P_KEY_LABEL "QVN")
set(VT_ECC_REGISTRY_KEY_TEXT "r4V" CACHE STRING "3-character key text of the ECC key store's registry layer")
string(LENGTH "${VT_ECC_REGISTRY_KEY_TEXT}" vt_ecc_key_text_length)
if(NOT vt_ecc_key_text_length EQUAL 3)
  message(FATAL_ERROR "VT_ECC_REGISTRY_KEY_TEXT must have 3 characters")
endif()
set(VT_NET_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${VT_NET_GENERATED_DIR}/NetConstants.h CONTENT
"// Generated from cmake/NetConstants.cmake: do not edit.
#pragma once
#define VT_ADMIN_SECURITY_SUFFIX \"@VT_ADMIN_SECURITY_SUFFIX@\"
#define VT_WEBLOG_CHECK_CONSTANT UINT64_C(@VT_WEBLOG_CHECK_CONSTANT@)
#define VT_QUERYLOG_CHECK_CONSTANT UINT64_C(@VT_QUERYLOG_CHECK_CONSTANT@)
#define VT_P2P_XORSHIFT_M UINT32_C(@VT_P2P_XORSHIFT_M@)
#define VT_P2P_KEY_LABEL \"@VT_P2P_KEY_LABEL@\"
#define VT_ECC_REGISTRY_KEY_TEXT \"@VT_ECC_REGISTRY_KEY_TEXT@\"
" @ONLY)
