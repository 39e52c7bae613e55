#include "RapcmQMAInterface.h"

#include "TavoLog.h"

// The session opener is not wired to the request proxy yet.
int initQMAInterface(unsigned, RapcmQMAInfo_t& info, rapcm_confirm*, rapcm_msg*) {
  info.callback = nullptr;
  info.proxy = nullptr;
  return MEM_ALLOC_FAILED;
}

void closeQMAInterface(RapcmQMAInfo_t&) {}

void cleanupArrayOfStrings(int n, char**& array) {
  if (array == nullptr) return;
  for (int i = 0; i < n; ++i) {
    delete[] array[i];
    array[i] = nullptr;
  }
  delete[] array;
  array = nullptr;
}
