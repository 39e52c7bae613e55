#ifndef RAPCM_POINTER_WORD_H
#define RAPCM_POINTER_WORD_H

// The callback payloads carry the caller's routine and application-data
// pointers as 32-bit words. On a 64-bit host a word is the low 32 bits of
// the pointer: it identifies the caller's routine to the server, which only
// compares words with its registered record. A pointer rebuilt from a word
// is a token to send back, never something to call or dereference.

#include <stdint.h>

#include "RapcmCallbackMsgs.h"

typedef int (*rapcm_routine_t)(void*, const char*);

inline uint32_t rapcm_ptr_word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

inline uint32_t rapcm_routine_word(rapcm_routine_t r) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r));
}

inline void* rapcm_word_ptr(uint32_t w) { return reinterpret_cast<void*>(static_cast<uintptr_t>(w)); }

inline rapcm_routine_t rapcm_word_routine(uint32_t w) {
  return reinterpret_cast<rapcm_routine_t>(static_cast<uintptr_t>(w));
}

#endif
