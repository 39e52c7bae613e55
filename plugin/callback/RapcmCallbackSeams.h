#ifndef RAPCM_CALLBACK_SEAMS_H
#define RAPCM_CALLBACK_SEAMS_H

// Test seams of the callback layer. Tests set these hooks to watch a
// server's thread and connection and to count or act between the proxy's
// connect tries. Never installed; exported from libtavoPlugin only in its
// private version node. A null hook (the default) is not called.

#include <tavo/tavo_export.h>

class RapcmCallback;

// What a server reports, on its own thread: its thread started, it took its
// connection, it closed it (closeClientFd), its thread is ending.
enum class RapcmServerEvent { running, connected, disconnected, exiting };
typedef void (*RapcmServerSeamHook)(const RapcmCallback* server, RapcmServerEvent event);
TAVO_EXPORT void rapcmCallbackSeamSetServerHook(RapcmServerSeamHook hook);

// Called by the proxy after each failed connect try, before its pause.
typedef void (*RapcmConnectRetrySeamHook)();
TAVO_EXPORT void rapcmCallbackProxySeamSetRetryHook(RapcmConnectRetrySeamHook hook);

// The library's own reporting points.
void rapcmServerSeamReport(const RapcmCallback* server, RapcmServerEvent event);
void rapcmConnectRetrySeamReport();

#endif
