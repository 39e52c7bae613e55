#ifndef RAPCM_H
#define RAPCM_H

// Request entry points of libtavoPlugin. Each call opens an agent session
// for the domain, forwards the request to the domain's configuration agent,
// lets the agent call back into confp/msgp on the session's callback-server
// thread while the call blocks, closes the session and returns the agent's
// result unchanged. "assign" and "unassign" private functions are handled
// locally: one board event per attachment point goes to the HKB service.
//
// Results: 0 (RAPCM_OK) on success; otherwise an agent result (rapcm_err_t
// below) or a status that is the value of a message identifier of the
// logging facility (tavoMsgText gives its catalogue text): among them
// TAVO_AGENT_UNREACHABLE (no agent listening), TAVO_AGENT_SESSIONS_EXHAUSTED
// (ten sessions of the domain open), TAVO_AGENT_CONNECTION_LOST and
// TAVO_AGENT_PROTOCOL_ERROR (the agent went away or answered garbage),
// TAVO_SERVER_LISTEN_FAILED (the session's callback pipe could not be made).
// The session is closed before any entry point returns, also when an
// exception from the request proxy passes through to the caller.
//
// Ownership of what the agent hands back:
// - *errstring: when the agent returns an error text it is allocated with
//   malloc and stored in *errstring (if errstring is not null); the caller
//   frees it with free. Otherwise *errstring is left untouched.
// - *ap_id_list of rapcm_list_ext: one malloc'd array of *nlist records,
//   freed by the caller with free (null when *nlist is 0); set whenever the
//   agent answered, whatever its result. Each record's texts end in NUL.

#include "rapcm_types.h"
#include "tavo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// cmd must be RAPCM_CMD_CONNECT..RAPCM_CMD_UNCONFIGURE, else the value of
// TAVO_PARAM_INVALID without contacting the agent. lval and ival go to the
// agent unchanged.
TAVO_EXPORT rapcm_err_t rapcm_change_state(unsigned domain_id, rapcm_cmd_t cmd, rapcm_board_id_type_t board_id_type,
                                           int n_apids, char* const* ap_ids, const char* options, rapcm_confirm* confp,
                                           rapcm_msg* msgp, char** errstring, int flags, long lval, int ival);

// "assign" and "unassign" post board events to the HKB service instead.
TAVO_EXPORT rapcm_err_t rapcm_private_func(unsigned domain_id, const char* function,
                                           rapcm_board_id_type_t board_id_type, int n_apids, char* const* ap_ids,
                                           const char* options, rapcm_confirm* confp, rapcm_msg* msgp, char** errstring,
                                           int flags);

TAVO_EXPORT rapcm_err_t rapcm_test(unsigned domain_id, rapcm_board_id_type_t board_id_type, int n_apids,
                                   char* const* ap_ids, const char* options, rapcm_msg* msgp, char** errstring,
                                   int flags);

TAVO_EXPORT rapcm_err_t rapcm_list_ext(unsigned domain_id, rapcm_board_id_type_t board_id_type, int n_apids,
                                       char* const* ap_ids, rapcm_list_data** ap_id_list, int* nlist,
                                       const char* options, const char* listopts, char** errstring, int flags);

TAVO_EXPORT rapcm_err_t rapcm_help(unsigned domain_id, rapcm_board_id_type_t board_id_type, int n_apids,
                                   char* const* ap_ids, rapcm_msg* msgp, const char* options, int flags);

// Negative, zero or positive as ap_id1 sorts before, with or after ap_id2;
// a session status when no session could be opened.
TAVO_EXPORT int rapcm_ap_id_cmp(unsigned domain_id, rapcm_board_id_type_t board_id_type, const char* ap_id1,
                                const char* ap_id2);

#ifdef __cplusplus
}
#endif

#endif
