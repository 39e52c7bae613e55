/*
 * Takes over the listening sockets that systemd passes to the process and sends it state
 * notifications. adoptPassedSockets maps each descriptor's name to the path it must serve, has
 * unfitListener compare the socket with that path, and registers it through tavoPassListener once
 * it fits. The first misfit ends the loop with EINVAL; sockets registered before it stay
 * registered, so passedAgent can be true beside an error.
 */
#include "daemon/service_manager.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <tavo/TavoPaths.h>
#include "plugin/platform/TavoPassedSockets.h"

namespace tavo {

namespace {

// What keeps fd from serving path, in the words of the unit's fault, or ""
// when it fits.
std::string unfitListener(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return "is not a socket";
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_UNIX)
    return "is not a local (AF_UNIX) socket; ListenStream= must name a path";
  // getsockopt writes the length it used back into len, so it is reset before the next call.
  len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_STREAM)
    return "is not a stream socket (ListenStream=)";
  len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value == 0) return "is not listening (Accept=no)";
  sockaddr_un addr{};
  len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "has no address";
  // An unbound socket's length ends before sun_path, which gives 0. For "/run/a" the length is 2 +
  // 6 + 1 = 9, so pathLen is 7 and strnlen below drops the counted NUL.
  size_t pathLen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  std::string bound = pathLen == 0               ? std::string()
                      : addr.sun_path[0] == '\0' ? "@" + std::string(addr.sun_path + 1, pathLen - 1)
                                                 : std::string(addr.sun_path, strnlen(addr.sun_path, pathLen));
  if (bound != path) return "is bound at " + (bound.empty() ? std::string("no path") : bound) + ", not at " + path;
  return "";
}

}  // namespace

Status adoptPassedSockets(bool& passedAgent) {
  passedAgent = false;
  char** names = nullptr;
  // Unset, so that no child of ours takes the sockets for its own.
  int n = sd_listen_fds_with_names(1, &names);
  if (n < 0) return Status::fromErrno(-n, "cannot read the sockets passed by the service manager");
  Status s;
  for (int i = 0; i < n; ++i) {
    // Passed descriptors are consecutive from 3: two sockets are 3 and 4, in the order of names.
    int fd = SD_LISTEN_FDS_START + i;
    std::string name = names && names[i] ? names[i] : "";
    std::string path;
    if (name == "agent") {
      path = tavoAgentSocketPath();
    } else if (name == "hkb") {
      path = tavoHkbDoorPath();
    } else {
      s = Status::error(EINVAL, "socket " + std::to_string(fd) + " passed by the service manager is named '" + name +
                                    "', not 'agent' or 'hkb' (FileDescriptorName=)");
      break;
    }
    std::string fault = unfitListener(fd, path);
    if (!fault.empty()) {
      s = Status::error(EINVAL, "socket '" + name + "' passed by the service manager " + fault);
      break;
    }
    tavoPassListener(path, fd);
    if (name == "agent") passedAgent = true;
  }
  // The caller owns the array and its strings; a misfit breaks out of the loop instead of
  // returning so that they are freed here.
  for (int i = 0; names && i < n; ++i) free(names[i]);
  free(names);
  return s;
}

// The 0 keeps NOTIFY_SOCKET in the environment, so later notifications still work.
void notifyServiceManager(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace tavo
