#ifndef TAVO_LOCALE_H
#define TAVO_LOCALE_H

// setlocale() is not safe against itself: the name one call returns may be
// freed by another thread's call before it is copied. Both libraries' session
// code set and copy the message locale under this one process-wide mutex.
// It guards a call, not data of ours, so there is nothing to annotate.

#include <mutex>

#include <tavo/tavo_export.h>

TAVO_EXPORT std::mutex& tavoLocaleMutex();

#endif
