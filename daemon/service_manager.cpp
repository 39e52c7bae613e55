#include "daemon/service_manager.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <tavo/TavoPaths.h>
#include "plugin/platform/TavoPassedSockets.h"

namespace tavo {

Status adoptPassedSockets(bool& passedAgent) {
  passedAgent = false;
  char** names = nullptr;
  // Unset, so that no child of ours takes the sockets for its own.
  int n = sd_listen_fds_with_names(1, &names);
  if (n < 0) return Status::fromErrno(-n, "cannot read the sockets passed by the service manager");
  Status s;
  for (int i = 0; i < n; ++i) {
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
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) <= 0) {
      s = Status::error(
          EINVAL, "socket '" + name + "' passed by the service manager is not a listening stream socket at " + path);
      break;
    }
    tavoPassListener(path, fd);
    if (name == "agent") passedAgent = true;
  }
  for (int i = 0; names && i < n; ++i) free(names[i]);
  free(names);
  return s;
}

void notifyServiceManager(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace tavo
