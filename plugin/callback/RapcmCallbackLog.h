#ifndef RAPCM_CALLBACK_LOG_H
#define RAPCM_CALLBACK_LOG_H

// Logging sites of the callback server and proxy. Each class spans several
// files, but its records carry the module's name, not the file's.

#include <stdint.h>

#include <string>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>

// The domain's letter as a string, so log texts can be built with +.
inline std::string rapcmDomainLetter(uint32_t domainId) { return std::string(1, tavoDomainLetter(domainId)); }

#define SERVER_LOG(msgClass, id, ...) TAVO_LOG_AS("RapcmCallback", msgClass, id, ##__VA_ARGS__)
#define SERVER_LOG_FAILURE(id, ...) SERVER_LOG(TAVO_CLASS_FAILURE, id, ##__VA_ARGS__)
#define PROXY_LOG_FAILURE(id, ...) TAVO_LOG_AS("RapcmCallbackProxy", TAVO_CLASS_FAILURE, id, ##__VA_ARGS__)

#endif
