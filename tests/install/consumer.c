/* A program built against an installed copy, as a C user builds one: the
   request entry points, the wire records and the resource-information tree. */
#include <stdio.h>

#include <tavo/RapcmCallbackMsgs.h>
#include <tavo/rapcm.h>
#include <tavo/rsrc_info.h>

int main(void) {
  rapcm_msg_hdr_t hdr = {0};
  ri_hdl_t* hdl = NULL;
  /* Null arguments are answered without an agent. */
  if (ri_unpack(NULL, 0, NULL) != 2 || ri_pack(NULL, NULL, NULL) != 2) return 1;
  ri_fini(hdl);
  if (rapcm_cleanup_params(hdr.message_opcode, NULL) != -1) return 1;
  printf("consumer: linked (packet %d bytes, %p)\n", RAPCM_PACKET_SIZE, (void*)&rapcm_change_state);
  return 0;
}
