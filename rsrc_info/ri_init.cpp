#include <stddef.h>

#include "RapcmQMAInterface.h"
#include "RapcmRequestProxy.h"
#include "TavoLog.h"
#include "rsrc_info.h"

extern "C" TAVO_EXPORT int ri_init(unsigned domain_id, int n_apids, char** ap_ids, int flags, ri_hdl_t** hdlp) {
  RapcmQMAInfo_t session{};
  char* buf = nullptr;
  int size = 0;
  bool opened = false;
  int rc;
  // Exceptions of sessionRequest and of the proxy's ri_init go on to the
  // caller, but only after the close: until the proxy's connection is gone
  // the agent keeps the session number taken.
  try {
    rc = initQMAInterface(domain_id, session, nullptr, nullptr);
    opened = rc == 0;
    if (opened) rc = session.proxy->ri_init(n_apids, ap_ids, flags, &size, &buf);
  } catch (...) {
    delete[] buf;
    closeQMAInterface(session);
    throw;
  }
  if (!opened) {
    closeQMAInterface(session);
    return rc;
  }
  if (rc != 0) {
    TAVO_LOG_FAILURE(0, "rapcmRequestProxy->ri_init failed. status= %d", rc);
  } else {
    rc = ri_unpack(buf, static_cast<size_t>(size), hdlp);
    if (rc != 0) TAVO_LOG_FAILURE(0, "ri_unpack failed");
  }
  delete[] buf;
  closeQMAInterface(session);
  return rc;
}
