#ifndef RAPCM_CALLBACK_PAYLOAD_H
#define RAPCM_CALLBACK_PAYLOAD_H

// Internal to libtavoPlugin: the encoders and decoders of the three callback
// payloads (confirm request, message request, confirm reply). All return 0
// on success and 1 on failure and print nothing.
//
// Encoders allocate *payload (freed by the caller with free) and never change
// the record. Decoders fill a zeroed record and never read past payload_len
// bytes; what they allocate is freed with rapcm_cleanup_params, also after a
// failed decoding.
//
// Plain C names with hidden visibility, so a leak into the export table shows
// under the very names the symbols check looks for.

#include "RapcmCallbackMsgs.h"

#define RAPCM_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
RAPCM_HIDDEN int pack_confirm_request(confirm_callback_params_t* params, char** payload, int* length);
RAPCM_HIDDEN int pack_message_request(msg_callback_params_t* params, char** payload, int* length);
RAPCM_HIDDEN int pack_confirm_reply(confirm_callback_params_t* params, char** payload, int* length);

RAPCM_HIDDEN int unpack_confirm_request(confirm_callback_params_t* params, const char* payload, int payload_len);
RAPCM_HIDDEN int unpack_message_request(msg_callback_params_t* params, const char* payload, int payload_len);
RAPCM_HIDDEN int unpack_confirm_reply(confirm_callback_params_t* params, const char* payload, int payload_len);
}

#endif
