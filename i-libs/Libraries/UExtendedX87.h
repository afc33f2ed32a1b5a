// UExtendedX87: conversion of a stored 80-bit x87 extended float (64-bit mantissa with an explicit
// integer bit, 15-bit biased exponent, sign; 10 bytes little-endian) to a double. The binary
// reader meets such values in older stored data. Pure bit arithmetic: the same result on every
// machine, whatever its own long double is. Reentrant.
#pragma once

namespace vt {

// The nearest double, ties to even. Values beyond the double range become an infinity of the
// same sign, values below it a denormal or a signed zero; NaN stays NaN (quiet, sign and leading
// payload bits kept). Invalid encodings (pseudo-infinities, pseudo-NaNs, unnormals) give a NaN,
// as the x87 does.
double Extended80ToDouble(const void* tenBytes);

}  // namespace vt
