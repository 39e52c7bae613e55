#include "daemon/service_manager.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <tavo/TavoPaths.h>
#include "plugin/platform/TavoPassedSockets.h"

namespace tavo {

bool adoptPassedSockets(bool& passedAgent, std::string& why) {
  passedAgent = false;
  char** names = nullptr;
  // Unset, so that no child of ours takes the sockets for its own.
  int n = sd_listen_fds_with_names(1, &names);
  if (n < 0) {
    why = std::string("cannot read the sockets passed by the service manager: ") + strerror(-n);
    return false;
  }
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    int fd = SD_LISTEN_FDS_START + i;
    std::string name = names && names[i] ? names[i] : "";
    std::string path;
    if (name == "agent") {
      path = tavoAgentSocketPath();
    } else if (name == "hkb") {
      path = tavoHkbDoorPath();
    } else {
      why = "socket " + std::to_string(fd) + " passed by the service manager is named '" + name +
            "', not 'agent' or 'hkb' (FileDescriptorName=)";
      ok = false;
      break;
    }
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) <= 0) {
      why = "socket '" + name + "' passed by the service manager is not a listening stream socket at " + path;
      ok = false;
      break;
    }
    tavoPassListener(path, fd);
    if (name == "agent") passedAgent = true;
  }
  for (int i = 0; names && i < n; ++i) free(names[i]);
  free(names);
  return ok;
}

void notifyServiceManager(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace tavo
