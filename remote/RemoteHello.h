#ifndef REMOTE_HELLO_H
#define REMOTE_HELLO_H

// The hello that opens every link (RemoteProtocol.h): both ends check the
// other's protocol version, and a mismatch names both.

#include <chrono>
#include <string>

#include "remote/TlsLink.h"

namespace tavo {

// Host side: sends our hello with the keepalive interval and first right
// behind it, in one write, and checks the platform's answer, which must
// come by deadline. False with a one-line reason (not logged).
bool remoteHelloHost(TlsLink& link, int keepaliveMs, const TlsFrames& first,
                     std::chrono::steady_clock::time_point deadline, std::string& why);

// Platform side: takes the host's hello, answers it (a refusal on a
// mismatch) and adopts the host's keepalive interval. False with why.
bool remoteHelloPlatform(TlsLink& link, std::string& why);

}  // namespace tavo

#endif
