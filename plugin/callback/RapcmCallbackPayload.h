#ifndef RAPCM_CALLBACK_PAYLOAD_H
#define RAPCM_CALLBACK_PAYLOAD_H

// Internal to libtavoPlugin: the encoders and decoders of the three callback
// payloads (confirm request, message request, confirm reply). All return 0
// on success and 1 on failure and print nothing.
//
// The reply encoder allocates *payload (freed by the caller with free); no
// encoder changes the record. Decoders fill a zeroed record and never read past payload_len
// bytes; what they allocate is freed with rapcm_cleanup_params, also after a
// failed decoding.
//
// Plain C names with hidden visibility, so a leak into the export table shows
// under the very names the symbols check looks for.

#include <stddef.h>

#include <tavo/RapcmCallbackMsgs.h>

#define RAPCM_HIDDEN __attribute__((visibility("hidden")))

// Bytes ahead of the text in a request payload: routine, app_data, text_len.
#define RAPCM_REQUEST_FIXED_LEN 12

// A request payload laid out without copying the text: the fixed part, then
// text_bytes of the caller's text (with its NUL) and pad zero bytes. The
// text stays the caller's and must outlive the layout.
typedef struct rapcm_request_layout {
  char fixed[RAPCM_REQUEST_FIXED_LEN];
  const char* text;  // null when there is none
  size_t text_bytes;
  size_t pad;
} rapcm_request_layout_t;

extern "C" {
RAPCM_HIDDEN int layout_confirm_request(const confirm_callback_params_t* params, rapcm_request_layout_t* layout);
RAPCM_HIDDEN int layout_message_request(const msg_callback_params_t* params, rapcm_request_layout_t* layout);
RAPCM_HIDDEN int pack_confirm_reply(confirm_callback_params_t* params, char** payload, int* length);

// Request decoders take the fixed part (fixed_len bytes, short when the
// payload was) apart from the text area, a malloc'd block of text_avail
// bytes: on success the block becomes the record's message and *text is
// nulled; otherwise it stays with the caller.
RAPCM_HIDDEN int unpack_confirm_request(confirm_callback_params_t* params, const char* fixed, int fixed_len,
                                        char** text, int text_avail);
RAPCM_HIDDEN int unpack_message_request(msg_callback_params_t* params, const char* fixed, int fixed_len, char** text,
                                        int text_avail);
RAPCM_HIDDEN int unpack_confirm_reply(confirm_callback_params_t* params, const char* payload, int payload_len);
}

#endif
