/*
 * Lets tests compare whole trees as strings: one half allocates zeroed C records and fills them
 * with name-value lists, the other walks a tree and writes out its flags and record names. The
 * builders nest, with chain linking siblings and sampleTree joining it all under one handle, which
 * the caller releases with ri_fini. The text shows structure, order and names but no other
 * property values. kSampleText is what describe gives for sampleTree, so the two have to change
 * together.
 */
#ifndef TESTS_RSRC_INFO_FIXTURE_H
#define TESTS_RSRC_INFO_FIXTURE_H

// A small resource-information tree built by hand, and a text picture of a
// tree read back through the public iterators and accessors.

#include <stdlib.h>

#include <string>
#include <vector>

#include <libnvpair.h>

#include <tavo/rsrc_info.h>

namespace ri_fixture {

// A property list whose "name" identifies the record it belongs to.
inline nvlist_t* props(const std::string& name) {
  nvlist_t* nvl = nullptr;
  // NV_UNIQUE_NAME makes a second add under the same name replace the first, so a lookup of "name"
  // has one answer.
  nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0);
  nvlist_add_string(nvl, "name", name.c_str());
  return nvl;
}

// Richer values, so that a round trip has more than one string to keep.
inline nvlist_t* richProps(const std::string& name) {
  // Starts from props, so nameOf still finds the record. The additions cover a value wider than 32
  // bits, a negative one, an empty string inside an array and a nested list.
  nvlist_t* nvl = props(name);
  nvlist_add_uint64(nvl, "size", 0x123456789abcULL);
  nvlist_add_int32(nvl, "neg", -7);
  const char* words[] = {"one", "", "three"};
  nvlist_add_string_array(nvl, "words", const_cast<char**>(words), 3);
  nvlist_t* sub = props(name + ".sub");
  nvlist_add_nvlist(nvl, "sub", sub);
  // nvlist_add_nvlist stores a copy, so the original is still owned here and has to be freed.
  nvlist_free(sub);
  return nvl;
}

template <typename Rec>
Rec* chain(const std::vector<Rec*>& recs) {
  // Written as i + 1 < size() because size() - 1 would wrap round for an empty vector. The last
  // record keeps the null next that calloc gave it, which ends the list.
  for (size_t i = 0; i + 1 < recs.size(); ++i) recs[i]->next = recs[i + 1];
  return recs.empty() ? nullptr : recs.front();
}

inline ri_client_t* client(const std::string& name, bool verbose) {
  // Zeroed memory leaves next and, for a client that is not verbose, verbose_props null; the walk
  // relies on both.
  auto* c = static_cast<ri_client_t*>(calloc(1, sizeof(ri_client_t)));
  c->usage_props = props(name);
  if (verbose) c->verbose_props = richProps(name + ".v");
  return c;
}

inline ri_dev_t* dev(const std::string& name, const std::vector<ri_client_t*>& clients = {}) {
  auto* d = static_cast<ri_dev_t*>(calloc(1, sizeof(ri_dev_t)));
  d->conf_props = props(name);
  d->clients = chain(clients);
  return d;
}

inline ri_ap_t* ap(const std::string& name, const std::vector<ri_dev_t*>& cpus, const std::vector<ri_dev_t*>& mems,
                   const std::vector<ri_dev_t*>& ios) {
  auto* a = static_cast<ri_ap_t*>(calloc(1, sizeof(ri_ap_t)));
  a->conf_props = richProps(name);
  a->cpus = chain(cpus);
  a->mems = chain(mems);
  a->ios = chain(ios);
  return a;
}

// Two attachment points, devices in all three lists, clients with and
// without verbose properties, both capacity lists.
inline ri_hdl_t* sampleTree() {
  auto* h = static_cast<ri_hdl_t*>(calloc(1, sizeof(ri_hdl_t)));
  // Negative, so a lost sign would show: -0x5a5a is the -23130 in kSampleText.
  h->flags = -0x5a5a;
  // The type is spelled out because a braced list gives the compiler nothing to deduce Rec from.
  h->aps = chain<ri_ap_t>({ap("ap0", {dev("cpu0", {client("c0", true), client("c1", false)})},
                              {dev("mem0"), dev("mem1", {client("c2", false)})}, {dev("io0", {client("c3", true)})}),
                           ap("ap1", {dev("cpu1")}, {}, {dev("io1")})});
  h->cpu_cap_clients = chain<ri_client_t>({client("cc0", true), client("cc1", false)});
  h->mem_cap_clients = chain<ri_client_t>({client("mc0", false)});
  return h;
}

inline std::string nameOf(nvlist_t* nvl) {
  char* s = nullptr;
  if (nvl == nullptr) return "<none>";
  // The lookup yields a pointer into the list; returning std::string copies the text, so it
  // outlives the tree.
  return nvlist_lookup_string(nvl, "name", &s) == 0 ? s : "<unnamed>";
}

// Takes the iterator as a function over void*, so that a device and both capacity lists of the
// handle share one walk. A null record asks for the first client, the previous one for the next. A
// verbose client c0 reads "c0+c0.v", a plain one "c1".
inline std::string clientsText(ri_client_t* (*next)(void*, ri_client_t*), void* owner) {
  std::string out;
  for (ri_client_t* c = next(owner, nullptr); c != nullptr; c = next(owner, c)) {
    if (!out.empty()) out += ' ';
    out += nameOf(ri_client_usage_props(c));
    if (nvlist_t* v = ri_client_verbose_props(c)) out += "+" + nameOf(v);
  }
  return out;
}

inline std::string devsText(ri_dev_t* (*next)(ri_ap_t*, ri_dev_t*), ri_ap_t* a) {
  std::string out;
  for (ri_dev_t* d = next(a, nullptr); d != nullptr; d = next(a, d)) {
    if (!out.empty()) out += ' ';
    // The brackets are written even without clients, so mem0 gives "mem0()" and cannot be confused
    // with a missing device.
    out += nameOf(ri_dev_conf_props(d)) + "(" +
           clientsText([](void* o, ri_client_t* c) { return ri_client_next(static_cast<ri_dev_t*>(o), c); }, d) + ")";
  }
  return out;
}

// The tree as text, read only through the exported walking functions.
inline std::string describe(ri_hdl_t* h) {
  std::string out = "flags=" + std::to_string(h->flags);
  for (ri_ap_t* a = ri_ap_next(h, nullptr); a != nullptr; a = ri_ap_next(h, a)) {
    out += " " + nameOf(ri_ap_conf_props(a)) + "{cpu:" + devsText(ri_cpu_next, a) + " mem:" + devsText(ri_mem_next, a) +
           " io:" + devsText(ri_io_next, a) + "}";
  }
  out += " ccaps:" +
         clientsText([](void* o, ri_client_t* c) { return ri_cpu_cap_client_next(static_cast<ri_hdl_t*>(o), c); }, h);
  out += " mcaps:" +
         clientsText([](void* o, ri_client_t* c) { return ri_mem_cap_client_next(static_cast<ri_hdl_t*>(o), c); }, h);
  return out;
}

// In ap1 nothing follows "mem:" because its list is empty. Being inline, the pointer is one object
// however many sources include this header.
inline const char* kSampleText =
    "flags=-23130 ap0{cpu:cpu0(c0+c0.v c1) mem:mem0() mem1(c2) io:io0(c3+c3.v)}"
    " ap1{cpu:cpu1() mem: io:io1()} ccaps:cc0+cc0.v cc1 mcaps:mc0";

}  // namespace ri_fixture

#endif
