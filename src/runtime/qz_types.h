// Fixed-width types used across the runtime and every module above it.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::uint8_t qz_uint8_t;
typedef std::uint16_t qz_uint16_t;
typedef std::uint32_t qz_uint32_t;
typedef std::uint64_t qz_uint64_t;
typedef std::int8_t qz_int8_t;
typedef std::int16_t qz_int16_t;
typedef std::int32_t qz_int32_t;
typedef std::int64_t qz_int64_t;

// A C-style truth value: 0 false, anything else true.
typedef int qz_bool_t;

#ifndef QZ_TRUE
#define QZ_TRUE 1
#define QZ_FALSE 0
#endif

#define QZ_PRINTF_FMT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
