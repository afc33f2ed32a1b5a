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
set(VT_NET_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${VT_NET_GENERATED_DIR}/NetConstants.h CONTENT
"// Generated from cmake/NetConstants.cmake: do not edit.
#pragma once
#define VT_ADMIN_SECURITY_SUFFIX \"@VT_ADMIN_SECURITY_SUFFIX@\"
#define VT_WEBLOG_CHECK_CONSTANT UINT64_C(@VT_WEBLOG_CHECK_CONSTANT@)
" @ONLY)
