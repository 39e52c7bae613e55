/*
 * Makes failing Statuses, whose code is never left zero because ok() would read that as success.
 */
#include "base/Status.h"

#include <errno.h>
#include <string.h>

namespace tavo {

Status Status::error(int code, std::string message) { return Status(code != 0 ? code : EIO, std::move(message)); }

Status Status::fromErrno(int err, const std::string& context) {
  // Replaced before strerror is called, so that code and text agree.
  if (err == 0) err = EIO;
  return Status(err, context.empty() ? std::string(strerror(err)) : context + ": " + strerror(err));
}

}  // namespace tavo
