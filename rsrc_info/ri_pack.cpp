// The packed snapshot: every record is a libnvpair list packed into a byte
// array of its parent; a sequence of records is a flagless list whose pairs
// all carry the element name, in list order.

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <libnvpair.h>

#include <tavo/rsrc_info.h>
#include "plugin/platform/TavoNvSafe.h"
#include "rsrc_info/ri_internal.h"

// These strings are the format itself: ri_pack writes them and ri_unpack looks them up, so a key
// renamed on one side alone makes the other side's lookups fail. RI_CLIENT_VERBOSE_PROPS is the
// one key that may be absent from a snapshot that unpacks.
#define RI_HDL_FLAGS "ri.h_flags"
#define RI_HDL_APS "ri.h_aps"
#define RI_HDL_CPU_CAPS "ri.h_ccaps"
#define RI_HDL_MEM_CAPS "ri.h_mcaps"
#define RI_AP_PROPS "ri.ap_props"
#define RI_AP_CPUS "ri.ap_cpus"
#define RI_AP_MEMS "ri.ap_mems"
#define RI_AP_IOS "ri.ap_ios"
#define RI_DEV_PROPS "ri.dev_props"
#define RI_DEV_CLIENTS "ri.dev_clients"
#define RI_CLIENT_USAGE_PROPS "ri.cli_u_props"
#define RI_CLIENT_VERBOSE_PROPS "ri.cli_v_props"

namespace {

// ---- packing ----

// Adds packed bytes under key and frees them, whatever the outcome.
int addPacked(nvlist_t* dest, const char* key, char* buf, size_t size) {
  // libnvpair counts array elements in a uint_t, so a larger size would be cut short by the cast
  // and stored truncated; it is turned into E2BIG instead.
  int err = size <= UINT_MAX
                ? nvlist_add_byte_array(dest, key, reinterpret_cast<uchar_t*>(buf), static_cast<uint_t>(size))
                : E2BIG;
  // The list keeps its own copy of the bytes, so the buffer is freed after a successful add too,
  // and callers must not touch it again.
  free(buf);
  return err == 0 ? 0 : -1;
}

// Packs a filled list and frees it; ok says whether filling succeeded.
int finishPack(nvlist_t* nvl, bool ok, char** bufp, size_t* sizep) {
  char* buf = nullptr;  // null: libnvpair allocates
  size_t size = 0;
  // When filling failed, packing is skipped and only the cleanup below runs. The native encoding
  // keeps the host's byte order.
  if (ok && nvlist_pack(nvl, &buf, &size, NV_ENCODE_NATIVE, 0) != 0) ok = false;
  nvlist_free(nvl);
  // The out parameters are written only on success; ri_pack relies on this, having set them to
  // null and 0 beforehand.
  if (!ok) return -1;
  *bufp = buf;
  *sizep = size;
  return 0;
}

template <typename Rec>
using PackFn = int (*)(Rec*, char**, size_t*);

// A null head is not skipped: listPack turns it into a packed list without pairs, so the key is
// present even for an empty list. lookupList depends on that, because it treats a missing key as a
// failure.
template <typename Rec>
int addPackedList(nvlist_t* dest, const char* key, Rec* head, PackFn<Rec> listPack) {
  char* buf = nullptr;
  size_t size = 0;
  if (listPack(head, &buf, &size) != 0) return -1;
  return addPacked(dest, key, buf, size);
}

template <typename Rec>
int packList(Rec* head, const char* elem, PackFn<Rec> recPack, char** bufp, size_t* sizep) {
  nvlist_t* nvl = nullptr;
  // No unique-name flag: every pair has the same name.
  if (nvlist_alloc(&nvl, 0, 0) != 0) return -1;
  bool ok = true;
  // Walks in list order and stops at the first record that fails; finishPack then drops what was
  // gathered, so a partial list is never returned.
  for (Rec* rec = head; rec != nullptr && ok; rec = rec->next) {
    char* buf = nullptr;
    size_t size = 0;
    // addPacked runs only after recPack succeeded, so it gets a filled buffer and takes over
    // freeing it.
    ok = recPack(rec, &buf, &size) == 0 && addPacked(nvl, elem, buf, size) == 0;
  }
  return finishPack(nvl, ok, bufp, sizep);
}

// ---- unpacking ----

int lookupBytes(nvlist_t* nvl, const char* key, char** bufp, size_t* sizep) {
  // The bytes found are not copied: they lie inside nvl, so the caller must finish with them
  // before it frees nvl.
  uchar_t* bytes = nullptr;
  uint_t n = 0;
  if (nvlist_lookup_byte_array(nvl, key, &bytes, &n) != 0) return -1;
  *bufp = reinterpret_cast<char*>(bytes);
  *sizep = n;
  return 0;
}

template <typename Rec>
using UnpackListFn = int (*)(char*, size_t, Rec**);

// A missing key fails, while a packed list without pairs succeeds and leaves a null head. *headp
// is set only when the whole list was unpacked.
template <typename Rec>
int lookupList(nvlist_t* nvl, const char* key, Rec** headp, UnpackListFn<Rec> listUnpack) {
  char* buf = nullptr;
  size_t size = 0;
  if (lookupBytes(nvl, key, &buf, &size) != 0) return -1;
  return listUnpack(buf, size, headp);
}

// Rebuilds a linked list from the pairs of a packed one, in the same order. fill turns one pair's
// bytes into a zeroed record, and freeRec must be the matching free function, since it also gets
// records that fill left incomplete.
template <typename Rec>
int unpackList(char* buf, size_t size, const char* elem, int (*fill)(char*, size_t, Rec*), void (*freeRec)(Rec*),
               Rec** headp) {
  nvlist_t* nvl = nullptr;
  if (tavoNvUnpack(buf, size, &nvl) != 0) return -1;
  Rec* head = nullptr;
  // tail holds the address of the pointer to set next: head at first, then the next field of the
  // last record. With two pairs, head gets the first record and the first record's next gets the
  // second.
  Rec** tail = &head;  // appending stays constant time
  bool ok = true;
  for (nvpair_t* pair = nvlist_next_nvpair(nvl, nullptr); pair != nullptr && ok; pair = nvlist_next_nvpair(nvl, pair)) {
    uchar_t* bytes = nullptr;
    uint_t n = 0;
    // A pair with a foreign name or type fails the whole list instead of being skipped, so the
    // caller never gets a list with records silently left out.
    ok = strcmp(nvpair_name(pair), elem) == 0 && nvpair_type(pair) == DATA_TYPE_BYTE_ARRAY &&
         nvpair_value_byte_array(pair, &bytes, &n) == 0;
    if (!ok) break;
    // Zeroed memory matters twice: a null next ends the list without further work, and null fields
    // let freeRec run on a record that was never filled.
    Rec* rec = static_cast<Rec*>(calloc(1, sizeof(Rec)));
    if (rec == nullptr) {
      ok = false;
      break;
    }
    // Linked before filling, so one free path also covers a half-filled record.
    *tail = rec;
    tail = &rec->next;
    ok = fill(reinterpret_cast<char*>(bytes), n, rec) == 0;
  }
  // bytes pointed into nvl during the loop, so nvl can be freed only after the last fill.
  nvlist_free(nvl);
  if (!ok) {
    ri_free_list(&head, freeRec);
    return -1;
  }
  *headp = head;
  return 0;
}

}  // namespace

extern "C" {

// Internal helpers of the format, hidden like everything not marked.
int pack_add_byte_array(nvlist_t* props, const char* key, nvlist_t* dest);
// Declared ahead because the record functions pass list functions defined further down: ap_pack
// needs dev_list_pack, dev_pack needs client_list_pack, and the unpacking side has the same order.
int ap_pack(ri_ap_t* ap, char** bufp, size_t* sizep);
int dev_pack(ri_dev_t* dev, char** bufp, size_t* sizep);
int client_pack(ri_client_t* client, char** bufp, size_t* sizep);
int ap_list_pack(ri_ap_t* head, char** bufp, size_t* sizep);
int dev_list_pack(ri_dev_t* head, char** bufp, size_t* sizep);
int client_list_pack(ri_client_t* head, char** bufp, size_t* sizep);
int lookup_unpack_byte_array(nvlist_t* nvl, const char* key, nvlist_t** propsp);
int ap_unpack(char* buf, size_t size, ri_ap_t* ap);
int dev_unpack(char* buf, size_t size, ri_dev_t* dev);
int client_unpack(char* buf, size_t size, ri_client_t* client);
int ap_list_unpack(char* buf, size_t size, ri_ap_t** headp);
int dev_list_unpack(char* buf, size_t size, ri_dev_t** headp);
int client_list_unpack(char* buf, size_t size, ri_client_t** headp);

// Flattens one property list into a byte array of dest. props stays with its record and is not
// freed here.
int pack_add_byte_array(nvlist_t* props, const char* key, nvlist_t* dest) {
  if (props == nullptr) return -1;  // a required list is missing
  char* buf = nullptr;
  size_t size = 0;
  if (nvlist_pack(props, &buf, &size, NV_ENCODE_NATIVE, 0) != 0) return -1;
  return addPacked(dest, key, buf, size);
}

int ap_pack(ri_ap_t* ap, char** bufp, size_t* sizep) {
  nvlist_t* nvl = nullptr;
  // Lookup by key works in libnvpair only on lists with a unique-name flag, and the flag travels
  // in the packed bytes, so ap_unpack depends on it. The record lists lack the flag, which is why
  // unpackList walks their pairs one by one.
  if (nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0) != 0) return -1;
  bool ok = pack_add_byte_array(ap->conf_props, RI_AP_PROPS, nvl) == 0 &&
            addPackedList(nvl, RI_AP_CPUS, ap->cpus, dev_list_pack) == 0 &&
            addPackedList(nvl, RI_AP_MEMS, ap->mems, dev_list_pack) == 0 &&
            addPackedList(nvl, RI_AP_IOS, ap->ios, dev_list_pack) == 0;
  return finishPack(nvl, ok, bufp, sizep);
}

int dev_pack(ri_dev_t* dev, char** bufp, size_t* sizep) {
  nvlist_t* nvl = nullptr;
  if (nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0) != 0) return -1;
  bool ok = pack_add_byte_array(dev->conf_props, RI_DEV_PROPS, nvl) == 0 &&
            addPackedList(nvl, RI_DEV_CLIENTS, dev->clients, client_list_pack) == 0;
  return finishPack(nvl, ok, bufp, sizep);
}

// usage_props is required, verbose_props optional: a null one leaves its key out, and
// client_unpack then leaves the field null. Without the null test, pack_add_byte_array would fail
// the whole client.
int client_pack(ri_client_t* client, char** bufp, size_t* sizep) {
  nvlist_t* nvl = nullptr;
  if (nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0) != 0) return -1;
  bool ok = pack_add_byte_array(client->usage_props, RI_CLIENT_USAGE_PROPS, nvl) == 0 &&
            (client->verbose_props == nullptr ||
             pack_add_byte_array(client->verbose_props, RI_CLIENT_VERBOSE_PROPS, nvl) == 0);
  return finishPack(nvl, ok, bufp, sizep);
}

int ap_list_pack(ri_ap_t* head, char** bufp, size_t* sizep) { return packList(head, RI_AP_T, ap_pack, bufp, sizep); }

int dev_list_pack(ri_dev_t* head, char** bufp, size_t* sizep) {
  return packList(head, RI_DEV_T, dev_pack, bufp, sizep);
}

int client_list_pack(ri_client_t* head, char** bufp, size_t* sizep) {
  return packList(head, RI_CLIENT_T, client_pack, bufp, sizep);
}

// Returns 0, 2 for a null argument or 1 when packing fails. Packing goes from the inside out:
// clients become bytes inside a device, devices inside an ap, aps inside the handle. An ap with
// two cpus and nothing else holds two RI_DEV_T pairs under RI_AP_CPUS and packed empty lists under
// RI_AP_MEMS and RI_AP_IOS.
int ri_pack(ri_hdl_t* hdl, char** bufp, size_t* sizep) {
  if (hdl == nullptr || bufp == nullptr || sizep == nullptr) return 2;
  *bufp = nullptr;
  *sizep = 0;
  nvlist_t* nvl = nullptr;
  if (nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0) != 0) return 1;
  bool ok = nvlist_add_int32(nvl, RI_HDL_FLAGS, hdl->flags) == 0 &&
            addPackedList(nvl, RI_HDL_APS, hdl->aps, ap_list_pack) == 0 &&
            addPackedList(nvl, RI_HDL_CPU_CAPS, hdl->cpu_cap_clients, client_list_pack) == 0 &&
            addPackedList(nvl, RI_HDL_MEM_CAPS, hdl->mem_cap_clients, client_list_pack) == 0;
  return finishPack(nvl, ok, bufp, sizep) == 0 ? 0 : 1;
}

int lookup_unpack_byte_array(nvlist_t* nvl, const char* key, nvlist_t** propsp) {
  char* buf = nullptr;
  size_t size = 0;
  if (lookupBytes(nvl, key, &buf, &size) != 0) return -1;
  return tavoNvUnpack(buf, size, propsp) == 0 ? 0 : -1;
}

// The fill functions set a field only once it is complete, so on failure
// the record holds nothing half-built and its free function cleans it up.
int ap_unpack(char* buf, size_t size, ri_ap_t* ap) {
  nvlist_t* nvl = nullptr;
  if (tavoNvUnpack(buf, size, &nvl) != 0) return -1;
  // The chain stops at the first failure. If the mems are bad, the properties and cpus already
  // hang on ap, and unpackList releases them through ri_ap_free.
  bool ok = lookup_unpack_byte_array(nvl, RI_AP_PROPS, &ap->conf_props) == 0 &&
            lookupList(nvl, RI_AP_CPUS, &ap->cpus, dev_list_unpack) == 0 &&
            lookupList(nvl, RI_AP_MEMS, &ap->mems, dev_list_unpack) == 0 &&
            lookupList(nvl, RI_AP_IOS, &ap->ios, dev_list_unpack) == 0;
  nvlist_free(nvl);
  return ok ? 0 : -1;
}

int dev_unpack(char* buf, size_t size, ri_dev_t* dev) {
  nvlist_t* nvl = nullptr;
  if (tavoNvUnpack(buf, size, &nvl) != 0) return -1;
  bool ok = lookup_unpack_byte_array(nvl, RI_DEV_PROPS, &dev->conf_props) == 0 &&
            lookupList(nvl, RI_DEV_CLIENTS, &dev->clients, client_list_unpack) == 0;
  nvlist_free(nvl);
  return ok ? 0 : -1;
}

int client_unpack(char* buf, size_t size, ri_client_t* client) {
  nvlist_t* nvl = nullptr;
  if (tavoNvUnpack(buf, size, &nvl) != 0) return -1;
  // Present under any type counts as present: a verbose list that cannot be
  // unpacked fails the client rather than vanishing.
  bool ok = lookup_unpack_byte_array(nvl, RI_CLIENT_USAGE_PROPS, &client->usage_props) == 0 &&
            (!nvlist_exists(nvl, RI_CLIENT_VERBOSE_PROPS) ||
             lookup_unpack_byte_array(nvl, RI_CLIENT_VERBOSE_PROPS, &client->verbose_props) == 0);
  nvlist_free(nvl);
  return ok ? 0 : -1;
}

int ap_list_unpack(char* buf, size_t size, ri_ap_t** headp) {
  return unpackList(buf, size, RI_AP_T, ap_unpack, ri_ap_free, headp);
}

int dev_list_unpack(char* buf, size_t size, ri_dev_t** headp) {
  return unpackList(buf, size, RI_DEV_T, dev_unpack, ri_dev_free, headp);
}

int client_list_unpack(char* buf, size_t size, ri_client_t** headp) {
  return unpackList(buf, size, RI_CLIENT_T, client_unpack, ri_client_free, headp);
}

// Returns 0, 2 for a null hdlp, 1 when the handle cannot be allocated, or -1 when the bytes do not
// unpack at some level. *hdlp is non-null only on success, and the tree is then freed with
// ri_fini.
int ri_unpack(char* buf, size_t size, ri_hdl_t** hdlp) {
  if (hdlp == nullptr) return 2;
  *hdlp = nullptr;
  ri_hdl_t* hdl = static_cast<ri_hdl_t*>(calloc(1, sizeof(ri_hdl_t)));
  if (hdl == nullptr) return 1;
  // Starts null because it is freed below even after a failed unpack, and nvlist_free ignores
  // null.
  nvlist_t* nvl = nullptr;
  bool ok = tavoNvUnpack(buf, size, &nvl) == 0 && nvlist_lookup_int32(nvl, RI_HDL_FLAGS, &hdl->flags) == 0 &&
            lookupList(nvl, RI_HDL_APS, &hdl->aps, ap_list_unpack) == 0 &&
            lookupList(nvl, RI_HDL_CPU_CAPS, &hdl->cpu_cap_clients, client_list_unpack) == 0 &&
            lookupList(nvl, RI_HDL_MEM_CAPS, &hdl->mem_cap_clients, client_list_unpack) == 0;
  nvlist_free(nvl);
  if (!ok) {
    // The handle was zeroed, so ri_fini frees the lists attached so far and passes over the rest.
    ri_fini(hdl);
    return -1;
  }
  *hdlp = hdl;
  return 0;
}

}  // extern "C"
