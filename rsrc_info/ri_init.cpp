#include <stddef.h>

#include <tavo/TavoLog.h>
#include <tavo/rsrc_info.h>
#include "plugin/platform/RapcmRequestProxy.h"
#include "plugin/request/RapcmQMAInterface.h"

namespace {

// The agent's packed buffer, freed before the session closes on every way
// out, also when the proxy throws after handing it over.
struct PackedBuffer {
  char* bytes = nullptr;
  int size = 0;
  ~PackedBuffer() { delete[] bytes; }
};

}  // namespace

extern "C" TAVO_EXPORT int ri_init(unsigned domain_id, int n_apids, char** ap_ids, int flags, ri_hdl_t** hdlp) {
  RapcmQMASession session;
  if (int rc = session.open(domain_id, nullptr, nullptr)) return rc;
  PackedBuffer buf;
  int rc = session.proxy().ri_init(n_apids, ap_ids, flags, &buf.size, &buf.bytes);
  if (rc != 0) {
    TAVO_LOG_FAILURE(0, "rapcmRequestProxy->ri_init failed. status= %d", rc);
    return rc;
  }
  rc = ri_unpack(buf.bytes, static_cast<size_t>(buf.size), hdlp);
  if (rc != 0) TAVO_LOG_FAILURE(0, "ri_unpack failed");
  return rc;
}
