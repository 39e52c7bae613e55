#ifndef RAPCM_TYPES_H
#define RAPCM_TYPES_H

// The C types that the request API, the callback channel and the platform's
// request proxy share: the caller's callback records, the request and result
// codes, the agent's list record, and how a record's pointers travel as
// 32-bit words. It depends on nothing else of ours, so every layer may
// include it. C and C++.

#include <stdint.h>

// The caller's callback records. The routine gets app_data back unchanged.
typedef struct rapcm_confirm {
  int (*confirm)(void* app_data, const char* message);
  void* app_data;
} rapcm_confirm;

typedef struct rapcm_msg {
  int (*message_routine)(void* app_data, const char* message);
  void* app_data;
} rapcm_msg;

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
#define RAPCM_NACK 2                    // the caller's confirm routine answered no
#define RAPCM_INVAL 3                   // bad attachment point or argument
#define RAPCM_BUSY 4                    // the attachment point is busy
#define RAPCM_NOTSUPP 5                 // operation not supported
#define RAPCM_ERROR 6                   // the operation failed; see *errstring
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

// The callback payloads carry the caller's routine and application-data
// pointers as 32-bit words. On a 64-bit host a word is the low 32 bits of
// the pointer: it identifies the caller's routine to the server, which only
// compares words with its registered record. A pointer rebuilt from a word
// is a token to send back, never something to call or dereference.
typedef int (*rapcm_routine_t)(void*, const char*);

#ifdef __cplusplus
inline uint32_t rapcm_ptr_word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

inline uint32_t rapcm_routine_word(rapcm_routine_t r) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r)); }

inline void* rapcm_word_ptr(uint32_t w) { return reinterpret_cast<void*>(static_cast<uintptr_t>(w)); }

inline rapcm_routine_t rapcm_word_routine(uint32_t w) {
  return reinterpret_cast<rapcm_routine_t>(static_cast<uintptr_t>(w));
}
#endif

#endif
