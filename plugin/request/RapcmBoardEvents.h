#ifndef RAPCM_BOARD_EVENTS_H
#define RAPCM_BOARD_EVENTS_H

// Board events for the HKB service: one assign or unassign event per
// attachment point. Internal to libtavoPlugin.

#include <tavo/rapcm.h>

// The status of an allocation failure: a raw code, not a message identifier.
constexpr int RAPCM_EVENTS_NO_MEMORY = 12;

// 0 when every event was posted, else a status.
int sendEventsToHKB(unsigned domain_id, int n_apids, char* const* ap_ids, rapcm_cmd_t cmd,
                    rapcm_board_id_type_t board_id_type);

// 0 with texts holding n_apids event texts "<domain>:<name>" and count set;
// else a status with texts null and count 0.
int convertToHKBEventFormat(unsigned domain_id, int n_apids, char* const* ap_ids, rapcm_board_id_type_t board_id_type,
                            int& count, char**& texts);

#endif
