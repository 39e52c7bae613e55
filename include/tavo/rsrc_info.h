#ifndef RSRC_INFO_H
#define RSRC_INFO_H

// Resource information: a snapshot of which CPU, memory and I/O devices a set
// of attachment points holds and which clients use them, as a tree under one
// handle.
//
// Rules of this interface:
// - Every node carries its facts as libnvpair lists; this library stores,
//   transports and hands them out without reading them.
// - The tree owns every record and property list below the handle. A caller
//   reads property lists with libnvpair's lookup and iteration functions and
//   never frees or keeps them past ri_fini.
// - Records are zero-filled heap blocks (calloc/free); lists are singly
//   linked through next, null-terminated, in the producer's order.
// - Iterators and accessors with a null first argument set errno to EINVAL
//   and return null; a valid call never changes errno, so a null result with
//   errno unchanged is the end of a list (or absent verbose properties).
// - No locking: several threads may read one tree; freeing it while another
//   walks it is the caller's error.

#include <stddef.h>
#include <stdint.h>

#include "tavo_export.h"

// Same tag as libnvpair's own typedef, so both may be seen together.
typedef struct nvlist nvlist_t;

// Names of the elements of the packed record sequences.
#define RI_AP_T "ri.ap_t"
#define RI_DEV_T "ri.dev_t"
#define RI_CLIENT_T "ri.cli_t"

// A client of a device, or a holder of CPU or memory capacity.
typedef struct ri_client {
  nvlist_t* usage_props;    // required for packing
  nvlist_t* verbose_props;  // optional, may be null
  struct ri_client* next;
} ri_client_t;

// A CPU, memory or I/O device.
typedef struct ri_dev {
  nvlist_t* conf_props;  // required for packing
  ri_client_t* clients;
  struct ri_dev* next;  // next device of the same list
} ri_dev_t;

// An attachment point.
typedef struct ri_ap {
  nvlist_t* conf_props;  // required for packing
  ri_dev_t* cpus;
  ri_dev_t* mems;
  ri_dev_t* ios;
  struct ri_ap* next;
} ri_ap_t;

// The handle. flags is the producer's; it is carried, not interpreted.
typedef struct ri_hdl {
  int32_t flags;
  ri_ap_t* aps;
  ri_client_t* cpu_cap_clients;
  ri_client_t* mem_cap_clients;
} ri_hdl_t;

#ifdef __cplusplus
extern "C" {
#endif

// Iterators: with a null current element, the container's first element;
// otherwise the current element's successor (read from the element alone,
// but the container is still required). Null at the end of the list.
// Returned records belong to the tree.
TAVO_EXPORT ri_ap_t* ri_ap_next(ri_hdl_t* hdl, ri_ap_t* ap);
TAVO_EXPORT ri_dev_t* ri_cpu_next(ri_ap_t* ap, ri_dev_t* cpu);
TAVO_EXPORT ri_dev_t* ri_mem_next(ri_ap_t* ap, ri_dev_t* mem);
TAVO_EXPORT ri_dev_t* ri_io_next(ri_ap_t* ap, ri_dev_t* io);
TAVO_EXPORT ri_client_t* ri_client_next(ri_dev_t* dev, ri_client_t* client);
TAVO_EXPORT ri_client_t* ri_cpu_cap_client_next(ri_hdl_t* hdl, ri_client_t* client);
TAVO_EXPORT ri_client_t* ri_mem_cap_client_next(ri_hdl_t* hdl, ri_client_t* client);

// Property accessors: the record's list, owned by the tree (do not free).
TAVO_EXPORT nvlist_t* ri_ap_conf_props(ri_ap_t* ap);
TAVO_EXPORT nvlist_t* ri_dev_conf_props(ri_dev_t* dev);
TAVO_EXPORT nvlist_t* ri_client_usage_props(ri_client_t* client);
// Null when the client has no verbose properties.
TAVO_EXPORT nvlist_t* ri_client_verbose_props(ri_client_t* client);

// Frees the whole tree and the handle. A null handle is ignored.
TAVO_EXPORT void ri_fini(ri_hdl_t* hdl);
// Free one record with everything below it. The record must not be null
// (the process aborts) and must already be detached from its list.
TAVO_EXPORT void ri_dev_free(ri_dev_t* dev);
TAVO_EXPORT void ri_client_free(ri_client_t* client);

// Packs the tree into one buffer. Clears *bufp and *sizep first.
// 0: *bufp holds *sizep bytes, allocated here; the caller frees it with free.
// 1: failure, for instance a record without conf_props or usage_props;
//    nothing is returned. 2: hdl, bufp or sizep is null.
TAVO_EXPORT int ri_pack(ri_hdl_t* hdl, char** bufp, size_t* sizep);

// Builds a new tree from size bytes at buf, which is only read and may come
// from another process. Clears *hdlp first.
// 0: *hdlp holds the new tree; the caller frees it with ri_fini.
// -1: the bytes are not a valid snapshot; nothing is returned or left behind.
// 1: the handle could not be allocated. 2: hdlp is null (buf is not read).
TAVO_EXPORT int ri_unpack(char* buf, size_t size, ri_hdl_t** hdlp);

// Fetches the snapshot of the given attachment points of a domain from its
// agent. 0: *hdlp holds a new tree, freed with ri_fini. Otherwise the status
// of the session, of the agent, or of ri_unpack, unchanged.
TAVO_EXPORT int ri_init(unsigned domain_id, int n_apids, char** ap_ids, int flags, ri_hdl_t** hdlp);

#ifdef __cplusplus
}
#endif

#endif
