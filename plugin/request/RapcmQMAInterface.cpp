#include "plugin/request/RapcmQMAInterface.h"

#include <locale.h>

#include <new>
#include <string>

#include <tavo/RapcmCallback.h>
#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include "plugin/platform/RapcmRequestProxy.h"
#include "plugin/platform/TavoJournal.h"
#include "plugin/platform/TavoLocale.h"

namespace {

// Copied under the platform's locale mutex: another session's setlocale
// may free the text that this one returned.
std::string messageLocale() {
  std::lock_guard<std::mutex> lock(tavoLocaleMutex());
  const char* name = setlocale(LC_MESSAGES, "");
  if (name == nullptr || *name == '\0') return "C";
  return name;
}

}  // namespace

int initQMAInterface(unsigned domain_id, RapcmQMAInfo_t& info, rapcm_confirm* confp, rapcm_msg* msgp) {
  info.callback = nullptr;
  info.proxy = nullptr;
  // Until closeQMAInterface, this thread's journal entries name the domain.
  tavoJournalSetDomain(domain_id < TAVO_NUM_DOMAINS ? int(domain_id) : -1);
  std::string locale;
  try {
    locale = messageLocale();
  } catch (...) {
    return MEM_ALLOC_FAILED;
  }

  try {
    info.proxy = new RapcmRequestProxy(domain_id);
  } catch (const RapcmRequestProxyException& e) {
    return e.status;
  } catch (...) {
    return MEM_ALLOC_FAILED;
  }
  if (info.proxy == nullptr) return MEM_ALLOC_FAILED;

  // Not caught: an exception here reaches the caller of the entry point.
  int rc = info.proxy->sessionRequest(info.session, info.random_req, info.random_reply, locale.c_str());
  if (rc != 0) return rc;

  try {
    info.callback = new RapcmCallback(domain_id, info.session, info.random_req, info.random_reply, confp, msgp);
  } catch (const RapcmCallbackException& e) {
    return e.msgId;
  } catch (...) {
    return MEM_ALLOC_FAILED;
  }
  return info.callback == nullptr ? MEM_ALLOC_FAILED : 0;
}

int RapcmQMASession::open(unsigned domain_id, rapcm_confirm* confp, rapcm_msg* msgp, char** errstring) {
  int rc = initQMAInterface(domain_id, info_, confp, msgp);
  if (rc != 0 && info_.proxy != nullptr) info_.proxy->storeRefusal(errstring);
  return rc;
}

void closeQMAInterface(RapcmQMAInfo_t& info) {
  // The server first: deleting the proxy ends the agent session, and the
  // next session granted the same number would replace this server's pipe.
  if (info.callback != nullptr) {
    delete info.callback;
    info.callback = nullptr;
  }
  if (info.proxy != nullptr) {
    delete info.proxy;
    info.proxy = nullptr;
  }
  tavoJournalSetDomain(-1);
}

void cleanupArrayOfStrings(int n, char**& array) {
  if (array == nullptr) return;
  for (int i = 0; i < n; ++i) {
    delete[] array[i];
    array[i] = nullptr;
  }
  delete[] array;
  array = nullptr;
}
