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

#include <stdint.h>

#include "RapcmCallbackMsgs.h"
#include "tavo_export.h"

typedef int rapcm_cmd_t;
typedef int rapcm_err_t;
typedef int rapcm_board_id_type_t;

// State changes forwarded to the agent (rapcm_change_state).
#define RAPCM_CMD_CONNECT 3
#define RAPCM_CMD_DISCONNECT 4
#define RAPCM_CMD_CONFIGURE 5
#define RAPCM_CMD_UNCONFIGURE 6
// Private functions handled locally (used between the entry point and the
// board event posting only).
#define RAPCM_CMD_ASSIGN 1000
#define RAPCM_CMD_UNASSIGN 1001

// Agent results.
#define RAPCM_OK 0
#define RAPCM_NACK 2       // the caller's confirm routine answered no
#define RAPCM_INVAL 3      // bad attachment point or argument
#define RAPCM_BUSY 4       // the attachment point is busy
#define RAPCM_NOTSUPP 5    // operation not supported
#define RAPCM_ERROR 6      // the operation failed; see *errstring
#define RAPCM_INSUFFICIENT_CONDITION 7  // the move is impossible in this state

// Board identifier types. Board event posting refuses RAPCM_BOARD_ID_PHYSICAL.
#define RAPCM_BOARD_ID_LOGICAL 0
#define RAPCM_BOARD_ID_PHYSICAL 1
#define RAPCM_BOARD_ID_NAME 2

// Attachment-point states in rapcm_list_data.
#define RAPCM_STAT_EMPTY 0
#define RAPCM_STAT_DISCONNECTED 1
#define RAPCM_STAT_CONNECTED 2
#define RAPCM_STAT_UNCONFIGURED 3
#define RAPCM_STAT_CONFIGURED 4
#define RAPCM_COND_UNKNOWN 0
#define RAPCM_COND_OK 1
#define RAPCM_COND_FAILING 2

#define RAPCM_AP_LOG_LEN 32
#define RAPCM_AP_PHYS_LEN 64
#define RAPCM_AP_CLASS_LEN 32
#define RAPCM_AP_INFO_LEN 256
#define RAPCM_AP_TYPE_LEN 16

// One attachment point as the agent lists it. Texts are NUL-terminated.
typedef struct rapcm_list_data {
  char ap_log_id[RAPCM_AP_LOG_LEN];    // logical name, e.g. "SB3"
  char ap_phys_id[RAPCM_AP_PHYS_LEN];  // physical name
  char ap_class[RAPCM_AP_CLASS_LEN];   // e.g. "cpu/mem", "io"
  int32_t ap_r_state;                  // receptacle: RAPCM_STAT_EMPTY..CONNECTED
  int32_t ap_o_state;                  // occupant: RAPCM_STAT_UNCONFIGURED/CONFIGURED
  int32_t ap_cond;                     // RAPCM_COND_*
  int32_t ap_busy;                     // non-zero while an operation runs
  int64_t ap_status_time;              // seconds since the epoch of the last change
  char ap_info[RAPCM_AP_INFO_LEN];     // free text
  char ap_type[RAPCM_AP_TYPE_LEN];     // e.g. "CPU", "IO"
} rapcm_list_data;

extern "C" {

// cmd must be RAPCM_CMD_CONNECT..RAPCM_CMD_UNCONFIGURE, else the value of
// TAVO_PARAM_INVALID without contacting the agent. lval and ival go to the
// agent unchanged.
TAVO_EXPORT rapcm_err_t rapcm_change_state(unsigned domain_id, rapcm_cmd_t cmd, rapcm_board_id_type_t board_id_type,
                                           int n_apids, char* const* ap_ids, const char* options,
                                           rapcm_confirm* confp, rapcm_msg* msgp, char** errstring, int flags,
                                           long lval, int ival);

// "assign" and "unassign" post board events to the HKB service instead.
TAVO_EXPORT rapcm_err_t rapcm_private_func(unsigned domain_id, const char* function,
                                           rapcm_board_id_type_t board_id_type, int n_apids, char* const* ap_ids,
                                           const char* options, rapcm_confirm* confp, rapcm_msg* msgp,
                                           char** errstring, int flags);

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
}

#endif
