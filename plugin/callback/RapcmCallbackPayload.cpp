// Callback payload encoding: the caller's records to and from wire payloads.

#include "plugin/callback/RapcmCallbackPayload.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <tavo/rapcm_types.h>

namespace {

// Routine word, app_data word, then text_len (requests) or response (reply).
constexpr int kFixedLen = RAPCM_REQUEST_FIXED_LEN;

void put_u32(char* at, uint32_t v) { memcpy(at, &v, sizeof v); }

uint32_t get_u32(const char* at) {
  uint32_t v;
  memcpy(&v, at, sizeof v);
  return v;
}

// Takes the text field. available bounds it: text_len comes off the wire,
// so a field that runs past the payload, or holds no NUL, is refused rather
// than read beyond what was received. The received block itself becomes the
// text: a long message is not copied once more.
int get_string_from_buf(char** text, int text_len, char** source, int available) {
  if (text_len < 0 || text_len > available) return 1;
  if (text_len == 0) {
    *text = nullptr;
    return 0;
  }
  if (memchr(*source, '\0', text_len) == nullptr) return 1;
  *text = *source;
  *source = nullptr;
  return 0;
}

// Both request kinds share one layout; only the record they come from differs.
int layout_request(uint32_t routine, uint32_t app_data, const char* text, rapcm_request_layout_t* layout) {
  size_t n = 0;
  size_t pad = 0;
  if (text != nullptr) {
    n = strlen(text) + 1;
    pad = RAPCM_ALIGN_64_BIT - n % RAPCM_ALIGN_64_BIT;  // a full 8 when already aligned
  }
  if (n + pad > static_cast<size_t>(INT_MAX - kFixedLen)) return 1;
  put_u32(layout->fixed, routine);
  put_u32(layout->fixed + 4, app_data);
  put_u32(layout->fixed + 8, static_cast<uint32_t>(n + pad));
  layout->text = text;
  layout->text_bytes = n;
  layout->pad = pad;
  return 0;
}

int unpack_request(uint32_t* routine, uint32_t* app_data, char** message, const char* fixed, int fixed_len, char** text,
                   int text_avail) {
  if (fixed_len < kFixedLen) return 1;
  *routine = get_u32(fixed);
  *app_data = get_u32(fixed + 4);
  const int text_len = static_cast<int32_t>(get_u32(fixed + 8));
  return get_string_from_buf(message, text_len, text, text_avail);
}

// The two words of a caller's record, 0 and 0 for a null one.
uint32_t routine_word(const rapcm_confirm* rec) { return rec ? rapcm_routine_word(rec->confirm) : 0; }
uint32_t routine_word(const rapcm_msg* rec) { return rec ? rapcm_routine_word(rec->message_routine) : 0; }
template <typename Record>
uint32_t app_data_word(const Record* rec) {
  return rec ? rapcm_ptr_word(rec->app_data) : 0;
}

// A fresh record rebuilt from its two words; routine names its routine field.
template <typename Record>
Record* new_record(rapcm_routine_t Record::*routine, uint32_t routine_w, uint32_t app_data_w) {
  auto* rec = static_cast<Record*>(malloc(sizeof(Record)));
  if (rec != nullptr) {
    rec->*routine = rapcm_word_routine(routine_w);
    rec->app_data = rapcm_word_ptr(app_data_w);
  }
  return rec;
}

rapcm_confirm* new_confirm(uint32_t routine, uint32_t app_data) {
  return new_record(&rapcm_confirm::confirm, routine, app_data);
}

}  // namespace

extern "C" {

int layout_confirm_request(const confirm_callback_params_t* params, rapcm_request_layout_t* layout) {
  if (params == nullptr || layout == nullptr) return 1;
  return layout_request(routine_word(params->confp), app_data_word(params->confp), params->message, layout);
}

int layout_message_request(const msg_callback_params_t* params, rapcm_request_layout_t* layout) {
  if (params == nullptr || layout == nullptr) return 1;
  return layout_request(routine_word(params->msgp), app_data_word(params->msgp), params->message, layout);
}

int pack_confirm_reply(confirm_callback_params_t* params, char** payload, int* length) {
  if (params == nullptr || payload == nullptr || length == nullptr) return 1;
  char* buf = static_cast<char*>(malloc(kFixedLen));
  if (buf == nullptr) return 1;
  put_u32(buf, routine_word(params->confp));
  put_u32(buf + 4, app_data_word(params->confp));
  const uint16_t response = static_cast<uint16_t>(params->response);
  memcpy(buf + 8, &response, sizeof response);
  memset(buf + 10, 0, 2);
  *payload = buf;
  *length = kFixedLen;
  return 0;
}

int unpack_confirm_request(confirm_callback_params_t* params, const char* fixed, int fixed_len, char** text,
                           int text_avail) {
  if (params == nullptr || fixed == nullptr || text == nullptr) return 1;
  uint32_t routine = 0;
  uint32_t app_data = 0;
  if (unpack_request(&routine, &app_data, &params->message, fixed, fixed_len, text, text_avail) != 0) return 1;
  params->confp = new_confirm(routine, app_data);
  return params->confp ? 0 : 1;
}

int unpack_message_request(msg_callback_params_t* params, const char* fixed, int fixed_len, char** text,
                           int text_avail) {
  if (params == nullptr || fixed == nullptr || text == nullptr) return 1;
  uint32_t routine = 0;
  uint32_t app_data = 0;
  if (unpack_request(&routine, &app_data, &params->message, fixed, fixed_len, text, text_avail) != 0) return 1;
  params->msgp = new_record(&rapcm_msg::message_routine, routine, app_data);
  return params->msgp ? 0 : 1;
}

int unpack_confirm_reply(confirm_callback_params_t* params, const char* payload, int payload_len) {
  if (params == nullptr || payload == nullptr || payload_len < kFixedLen) return 1;
  params->confp = new_confirm(get_u32(payload), get_u32(payload + 4));
  if (params->confp == nullptr) return 1;
  uint16_t response;
  memcpy(&response, payload + 8, sizeof response);
  params->response = response;  // zero-extended: an answer of -1 arrives as 65535
  return 0;
}

}  // extern "C"
