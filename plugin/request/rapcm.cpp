/*
 * Each entry point opens an agent session as a local object, passes its arguments to the matching
 * proxy method and returns that result. A non-zero status from opening is returned at once,
 * without using the proxy, and the session's destructor closes it on both paths. Board assignment
 * is the exception: it posts events and opens no session.
 */
#include <tavo/rapcm.h>

#include <string.h>

#include <tavo/TavoLog.h>
#include "plugin/platform/RapcmRequestProxy.h"
#include "plugin/request/RapcmBoardEvents.h"
#include "plugin/request/RapcmQMAInterface.h"

extern "C" {

rapcm_err_t rapcm_change_state(unsigned domain_id, rapcm_cmd_t cmd, rapcm_board_id_type_t, int n_apids,
                               char* const* ap_ids, const char* options, rapcm_confirm* confp, rapcm_msg* msgp,
                               char** errstring, int flags, long lval, int ival) {
  // The four commands are consecutive, 3 to 6, so two comparisons cover them; 1000 (assign) is
  // refused here before a session exists.
  if (cmd < RAPCM_CMD_CONNECT || cmd > RAPCM_CMD_UNCONFIGURE) return TAVO_PARAM_INVALID;
  RapcmQMASession session;
  if (int rc = session.open(domain_id, confp, msgp, errstring)) return rc;
  // The result is computed before session is destroyed, so the callback server lives for the whole
  // request.
  return session.proxy().change_state(cmd, n_apids, ap_ids, options, confp, msgp, errstring, flags, lval, ival);
}

rapcm_err_t rapcm_private_func(unsigned domain_id, const char* function, rapcm_board_id_type_t board_id_type,
                               int n_apids, char* const* ap_ids, const char* options, rapcm_confirm* confp,
                               rapcm_msg* msgp, char** errstring, int flags) {
  // A null function skips both strcmp calls and is forwarded to the proxy. The match is exact, so
  // "Assign" is forwarded too. The local path leaves errstring untouched and does not use the
  // callbacks.
  if (function != nullptr && strcmp(function, "assign") == 0)
    return sendEventsToHKB(domain_id, n_apids, ap_ids, RAPCM_CMD_ASSIGN, board_id_type);
  if (function != nullptr && strcmp(function, "unassign") == 0)
    return sendEventsToHKB(domain_id, n_apids, ap_ids, RAPCM_CMD_UNASSIGN, board_id_type);
  RapcmQMASession session;
  if (int rc = session.open(domain_id, confp, msgp, errstring)) return rc;
  return session.proxy().private_func(function, n_apids, ap_ids, options, confp, msgp, errstring, flags);
}

rapcm_err_t rapcm_test(unsigned domain_id, rapcm_board_id_type_t, int n_apids, char* const* ap_ids, const char* options,
                       rapcm_msg* msgp, char** errstring, int flags) {
  RapcmQMASession session;
  if (int rc = session.open(domain_id, nullptr, msgp, errstring)) return rc;
  return session.proxy().test(n_apids, ap_ids, options, msgp, errstring, flags);
}

rapcm_err_t rapcm_list_ext(unsigned domain_id, rapcm_board_id_type_t, int n_apids, char* const* ap_ids,
                           rapcm_list_data** ap_id_list, int* nlist, const char* options, const char* listopts,
                           char** errstring, int flags) {
  RapcmQMASession session;
  if (int rc = session.open(domain_id, nullptr, nullptr, errstring)) return rc;
  return session.proxy().list_ext(n_apids, ap_ids, ap_id_list, nlist, options, listopts, errstring, flags);
}

rapcm_err_t rapcm_help(unsigned domain_id, rapcm_board_id_type_t, int n_apids, char* const* ap_ids, rapcm_msg* msgp,
                       const char* options, int flags) {
  RapcmQMASession session;
  // With no errstring parameter, a refusal comes back as its status alone, without the agent's
  // words.
  if (int rc = session.open(domain_id, nullptr, msgp)) return rc;
  return session.proxy().help(n_apids, ap_ids, msgp, options, flags);
}

int rapcm_ap_id_cmp(unsigned domain_id, rapcm_board_id_type_t, const char* ap_id1, const char* ap_id2) {
  RapcmQMASession session;
  // This status is non-zero, so a failed session never reads as two equal names.
  if (int rc = session.open(domain_id, nullptr, nullptr)) return rc;
  return session.proxy().ap_id_cmp(ap_id1, ap_id2);
}

}  // extern "C"
