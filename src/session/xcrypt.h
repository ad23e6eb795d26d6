// The two functions of libxcrypt's crypt-bcrypt.c that the library calls and, for that file, the
// settings that libxcrypt's own build would generate.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CRYPT_OUTPUT_SIZE 384
#define ALG_SPECIFIC_SIZE 8192

#ifdef __cplusplus
extern "C" {
#else
#include <assert.h>
#include <stdbool.h>
#include <string.h>
#define _CRYPT_PORT_H 1  // keeps libxcrypt's own settings out
#define INCLUDE_bcrypt 1
#define XCRYPT_USE_BIGENDIAN 0
#define ARG_UNUSED(name) name
#endif

// Both leave `output` untouched when they fail. The first takes every bcrypt version.
void crypt_bcrypt_rn(const char* phrase, size_t phrase_size, const char* setting,
                     size_t setting_size, uint8_t* output, size_t output_size, void* scratch,
                     size_t scratch_size);
void gensalt_bcrypt_rn(unsigned long cost, const uint8_t* random, size_t random_size,
                       uint8_t* output, size_t output_size);

#ifdef __cplusplus
}
#endif
