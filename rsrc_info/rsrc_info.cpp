// The resource-information tree: walking, property access and freeing.

#include <tavo/rsrc_info.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libnvpair.h>

#include "rsrc_info/ri_internal.h"

namespace {

// libspl's <assert.h> shadows the system one here and its helper is not in
// libnvpair.so, so the check is spelled out.
void requireRecord(const void* rec, const char* expr, const char* file, int line) {
  if (rec != nullptr) return;
  const char* base = strrchr(file, '/');
  fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, base ? base + 1 : file, line);
  abort();
}
// The macro turns its argument into text, so RI_REQUIRE(client) on a null pointer prints "client
// != NULL" with the place of the call, then aborts.
#define RI_REQUIRE(rec) requireRecord((rec), #rec " != NULL", __FILE__, __LINE__)

// The container is checked even when cur is given: callers rely on EINVAL
// for a null container whatever the element.
template <typename Container, typename Rec>
Rec* nextIn(Container* container, Rec* Container::*head, Rec* cur) {
  if (container == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // A null cur starts the walk at the head, and the last record's null next ends it. That end
  // leaves errno alone, so a caller that clears errno first can tell it from a null container.
  return cur != nullptr ? cur->next : container->*head;
}

template <typename Rec>
nvlist_t* propsOf(Rec* rec, nvlist_t* Rec::*field) {
  if (rec == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // The list still belongs to the record and goes away with it, so the caller must not free it.
  return rec->*field;
}

}  // namespace

extern "C" {

ri_ap_t* ri_ap_next(ri_hdl_t* hdl, ri_ap_t* ap) { return nextIn(hdl, &ri_hdl_t::aps, ap); }
ri_dev_t* ri_cpu_next(ri_ap_t* ap, ri_dev_t* cpu) { return nextIn(ap, &ri_ap_t::cpus, cpu); }
ri_dev_t* ri_mem_next(ri_ap_t* ap, ri_dev_t* mem) { return nextIn(ap, &ri_ap_t::mems, mem); }
ri_dev_t* ri_io_next(ri_ap_t* ap, ri_dev_t* io) { return nextIn(ap, &ri_ap_t::ios, io); }

ri_client_t* ri_client_next(ri_dev_t* dev, ri_client_t* client) { return nextIn(dev, &ri_dev_t::clients, client); }

ri_client_t* ri_cpu_cap_client_next(ri_hdl_t* hdl, ri_client_t* client) {
  return nextIn(hdl, &ri_hdl_t::cpu_cap_clients, client);
}

ri_client_t* ri_mem_cap_client_next(ri_hdl_t* hdl, ri_client_t* client) {
  return nextIn(hdl, &ri_hdl_t::mem_cap_clients, client);
}

nvlist_t* ri_ap_conf_props(ri_ap_t* ap) { return propsOf(ap, &ri_ap_t::conf_props); }
nvlist_t* ri_dev_conf_props(ri_dev_t* dev) { return propsOf(dev, &ri_dev_t::conf_props); }
nvlist_t* ri_client_usage_props(ri_client_t* client) { return propsOf(client, &ri_client_t::usage_props); }

nvlist_t* ri_client_verbose_props(ri_client_t* client) { return propsOf(client, &ri_client_t::verbose_props); }

// Frees this one record and ignores its next, so a record still linked in a list must be detached
// first, as ri_free_list does. A null client aborts, but null property lists are fine.
void ri_client_free(ri_client_t* client) {
  RI_REQUIRE(client);
  nvlist_free(client->usage_props);
  nvlist_free(client->verbose_props);
  free(client);
}

void ri_dev_free(ri_dev_t* dev) {
  RI_REQUIRE(dev);
  nvlist_free(dev->conf_props);
  // The clients go before the device, since their list head lives inside it.
  ri_free_list(&dev->clients, ri_client_free);
  free(dev);
}

void ri_ap_free(ri_ap_t* ap) {
  RI_REQUIRE(ap);
  nvlist_free(ap->conf_props);
  ri_free_list(&ap->cpus, ri_dev_free);
  ri_free_list(&ap->mems, ri_dev_free);
  ri_free_list(&ap->ios, ri_dev_free);
  free(ap);
}

// Accepts null, unlike the record functions above, which abort on it. It also takes a partly
// filled handle from ri_unpack, whose unset list heads are null.
void ri_fini(ri_hdl_t* hdl) {
  if (hdl == nullptr) return;
  ri_free_list(&hdl->aps, ri_ap_free);
  ri_free_list(&hdl->cpu_cap_clients, ri_client_free);
  ri_free_list(&hdl->mem_cap_clients, ri_client_free);
  free(hdl);
}

}  // extern "C"
