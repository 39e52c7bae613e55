#ifndef RAPCM_CALLBACK_LOG_H
#define RAPCM_CALLBACK_LOG_H

// Logging sites of the callback server and proxy. Each class spans several
// files, but its records carry the module's name, not the file's.

#include <stdint.h>

#include <string>

#include "TavoLog.h"

// Log texts name a domain by one letter: A for domain 0 up to R for 17.
inline std::string rapcmDomainLetter(uint32_t domainId) { return std::string(1, char('A' + domainId)); }

#define SERVER_LOG(msgClass, id, ...) TAVO_LOG_AS("RapcmCallback", msgClass, id, ##__VA_ARGS__)
#define SERVER_LOG_FAILURE(id, ...) SERVER_LOG(TAVO_CLASS_FAILURE, id, ##__VA_ARGS__)
#define PROXY_LOG_FAILURE(id, ...) TAVO_LOG_AS("RapcmCallbackProxy", TAVO_CLASS_FAILURE, id, ##__VA_ARGS__)

#endif
