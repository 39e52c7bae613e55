#ifndef RI_INTERNAL_H
#define RI_INTERNAL_H

// What the tree code and the packed-format code share; not installed.

#include <tavo/rsrc_info.h>

extern "C" void ri_ap_free(ri_ap_t* ap);

// Empties a record list head first; each record is detached before it is
// freed, so the list never points at freed memory.
template <typename Rec>
void ri_free_list(Rec** headp, void (*freeRec)(Rec*)) {
  while (Rec* rec = *headp) {
    *headp = rec->next;
    freeRec(rec);
  }
}

#endif
