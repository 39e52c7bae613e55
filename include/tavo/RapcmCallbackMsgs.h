#ifndef RAPCM_CALLBACK_MSGS_H
#define RAPCM_CALLBACK_MSGS_H

// The callback wire protocol spoken between a session's callback server and
// the agent side's callback proxy over one connected stream descriptor.
//
// A message is a 16-byte rapcm_msg_hdr_t plus an optional payload, carried in
// fixed 4096-byte packets: message header, 44-byte framing header, then up to
// RAPCM_MSG_DATA_SIZE payload bytes. All integers are in host byte order.
//
// Ownership: a sender's parameter records stay the caller's and are only
// read. A successful receive allocates the pointer fields of *params; the
// caller frees them with rapcm_cleanup_params.

#include <stdint.h>

#include "rapcm_types.h"
#include "tavo_export.h"

#define RAPCM_PACKET_SIZE 4096
#define RAPCM_MSG_DATA_SIZE 4036
#define RAPCM_MAJOR_VERSION ""
#define RAPCM_MINOR_VERSION ""
#define RAPCM_VERSION_LEN 8
#define RAPCM_DIGEST_LEN 16
#define RAPCM_ALIGN_64_BIT 8
// Largest payload a message may announce: far above any callback text, far
// below what a hostile first packet could otherwise make a receiver hold.
#define RAPCM_MAX_MSG_SIZE (64 * 1024 * 1024)

// message_opcode
#define RAPCM_CONF_CONFIRM_CALLBACK 1
#define RAPCM_CONF_MESSAGE_CALLBACK 2
#define RAPCM_CONF_CALLBACK_ACK 3

// data_type
#define RAPCM_REQUEST 1
#define RAPCM_REPLY 2

#ifdef __cplusplus
#define RAPCM_STATIC_ASSERT static_assert
#else
#define RAPCM_STATIC_ASSERT _Static_assert
#endif

typedef struct rapcm_msg_hdr {
  uint8_t message_opcode;
  uint8_t data_type;
  uint8_t reserved[2];    // cleared by the sender
  int32_t status;         // 0 accepted, 1 rejected by the server
  uint32_t random_req;    // set by the proxy, checked by the server
  uint32_t random_reply;  // set by the server, checked by the proxy
} rapcm_msg_hdr_t;

typedef struct rapcm_lib_hdr {
  int32_t data_size;  // payload bytes of the whole message
  uint32_t seq_num;   // 1-based packet number
  uint32_t num_msgs;  // packets in the message
  char major_version[RAPCM_VERSION_LEN];
  char minor_version[RAPCM_VERSION_LEN];
  uint8_t digest[RAPCM_DIGEST_LEN];  // reserved, always zero
} rapcm_lib_hdr_t;

typedef struct rapcm_packet {
  rapcm_msg_hdr_t msg_hdr;
  rapcm_lib_hdr_t lib_hdr;
  char data[RAPCM_MSG_DATA_SIZE];
} rapcm_packet_t;

RAPCM_STATIC_ASSERT(sizeof(rapcm_msg_hdr_t) == 16, "message header is 16 bytes on the wire");
RAPCM_STATIC_ASSERT(sizeof(rapcm_lib_hdr_t) == 44, "framing header is 44 bytes on the wire");
RAPCM_STATIC_ASSERT(sizeof(rapcm_packet_t) == RAPCM_PACKET_SIZE, "a packet is 4096 bytes");
RAPCM_STATIC_ASSERT(RAPCM_PACKET_SIZE - 16 - 44 == RAPCM_MSG_DATA_SIZE, "payload bytes per packet");

// Both records start with the record pointer and the text pointer, so a
// receiver frees either the same way.
typedef struct confirm_callback_params {
  rapcm_confirm* confp;
  char* message;  // may be null
  int response;   // the confirm routine's answer, carried by the reply
} confirm_callback_params_t;

typedef struct msg_callback_params {
  rapcm_msg* msgp;
  char* message;  // may be null
} msg_callback_params_t;

typedef union apcm_params {
  confirm_callback_params_t confirm_params;
  msg_callback_params_t msg_params;
} apcm_params_t;

#ifdef __cplusplus
extern "C" {
#endif

// Encodes the payload that hdr's opcode and data type call for and sends the
// message on fd. Clears hdr's reserved bytes in place. params is only read.
// Returns 0 when every packet went out, -1 otherwise (also for a payload over
// RAPCM_MAX_MSG_SIZE, of which nothing is sent). Never raises SIGPIPE;
// signals that interrupt it are waited out.
TAVO_EXPORT int rapcm_snd_msg(int fd, rapcm_msg_hdr_t* hdr, apcm_params_t* params, int unused);

// Waits for one message on fd (timeout per packet in ms, -1 = none), stores
// its header in *hdr and decodes its payload into *params. unused_out is
// neither read nor written. Returns 0, -1 on failure, -2 on a time-out. On
// success free *params with rapcm_cleanup_params. A first packet that is not
// packet 1 of a message of at most RAPCM_MAX_MSG_SIZE bytes in as many
// packets as that size needs fails at once, and the stream is then broken.
TAVO_EXPORT int rapcm_rcv_msg(int fd, rapcm_msg_hdr_t* hdr, apcm_params_t* params, int* unused_out, int timeout);

// Frees what a receive put into *params for a message with this opcode and
// nulls the pointers. Returns 0 for opcodes 1 to 3, -1 for a null params or
// another opcode.
TAVO_EXPORT int rapcm_cleanup_params(int opcode, apcm_params_t* params);

#ifdef __cplusplus
}
#endif

#endif
