// ri_pack and ri_unpack of trees of 18 attachment points holding 100, 1,000
// and 10,000 devices in all (spread over the attachment points and their
// CPU, memory and I/O lists, one client each), against the same nested
// libnvpair packing and unpacking written with bare calls.

#include <stdlib.h>
#include <string.h>

#include <libnvpair.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tavo/rsrc_info.h>

namespace {

// The pack pair times ri_pack and rawPack on equal trees from makeTree, built before the timed
// loop and given to ri_fini after it. The unpack pair both read one buffer that packedTree made
// with ri_pack, so RawUnpack has to follow the keys and nesting ri_pack writes. In the raw code
// each level is an nvlist packed to bytes and stored as a byte array in its parent, so writing
// works from the leaves up and reading from the top down.
constexpr int kAps = 18;

// The caller owns the list. The name is copied into it, so a temporary string may be passed.
nvlist_t* props(const std::string& name, uint64_t size) {
  nvlist_t* nvl = nullptr;
  nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0);
  nvlist_add_string(nvl, "name", name.c_str());
  nvlist_add_uint64(nvl, "size", size);
  nvlist_add_int32(nvl, "state", 2);
  return nvl;
}

// Zeroed memory matters: makeTree prepends to list heads it never sets, and optional fields such
// as verbose_props must read as null.
template <typename Rec>
Rec* newRec() {
  return static_cast<Rec*>(calloc(1, sizeof(Rec)));
}

ri_client_t* client(const std::string& name) {
  ri_client_t* c = newRec<ri_client_t>();
  c->usage_props = props(name, 1);
  return c;
}

// The shape depends only on the device count, so separate calls give equal trees. The caller
// releases the result with ri_fini.
ri_hdl_t* makeTree(int devices) {
  ri_hdl_t* h = newRec<ri_hdl_t>();
  std::vector<ri_ap_t*> aps;
  for (int a = 0; a < kAps; ++a) {
    ri_ap_t* ap = newRec<ri_ap_t>();
    ap->conf_props = props("SB" + std::to_string(a), a);
    aps.push_back(ap);
  }
  // Prepending from the last to the first leaves the list running from SB0 to SB17, while aps
  // still gives access by index.
  for (int a = kAps - 1; a >= 0; --a) {
    aps[a]->next = h->aps;
    h->aps = aps[a];
  }
  for (int i = devices - 1; i >= 0; --i) {
    ri_ap_t* ap = aps[i % kAps];
    ri_dev_t** lists[] = {&ap->cpus, &ap->mems, &ap->ios};
    // The list changes after each full round of attachment points. Device 40 goes to SB4 (40 % 18
    // = 4) and, as 40 / 18 = 2, to ios.
    ri_dev_t** head = lists[(i / kAps) % 3];
    ri_dev_t* d = newRec<ri_dev_t>();
    // Widened before the shift: in a 32-bit int, i << 20 would overflow from device 2048 on.
    d->conf_props = props("dev" + std::to_string(i), uint64_t(i) << 20);
    d->clients = client("client" + std::to_string(i));
    d->next = *head;
    *head = d;
  }
  // These two lists hold 18 clients each whatever the device count, a fixed part of every figure
  // that weighs most at 100 devices.
  for (int a = 0; a < kAps; ++a) {
    ri_client_t* c = client("ccap" + std::to_string(a));
    c->next = h->cpu_cap_clients;
    h->cpu_cap_clients = c;
    c = client("mcap" + std::to_string(a));
    c->next = h->mem_cap_clients;
    h->mem_cap_clients = c;
  }
  return h;
}

// ---- the same format with bare libnvpair calls

void rawAddPacked(nvlist_t* dest, const char* key, nvlist_t* src) {
  // A null buf makes nvlist_pack allocate the buffer. nvlist_add_byte_array copies it, so it is
  // freed here.
  char* buf = nullptr;
  size_t size = 0;
  nvlist_pack(src, &buf, &size, NV_ENCODE_NATIVE, 0);
  nvlist_add_byte_array(dest, key, reinterpret_cast<uchar_t*>(buf), uint_t(size));
  free(buf);
}

// Adds src packed under key and frees it.
void rawAddList(nvlist_t* dest, const char* key, nvlist_t* src) {
  rawAddPacked(dest, key, src);
  nvlist_free(src);
}

// The list is allocated without NV_UNIQUE_NAME because every record is added under the same name;
// with that flag each would replace the one before. A null c gives an empty list, which is still
// packed.
nvlist_t* rawClients(ri_client_t* c) {
  nvlist_t* list = nullptr;
  nvlist_alloc(&list, 0, 0);
  for (; c; c = c->next) {
    nvlist_t* rec = nullptr;
    nvlist_alloc(&rec, NV_UNIQUE_NAME, 0);
    rawAddPacked(rec, "ri.cli_u_props", c->usage_props);
    if (c->verbose_props) rawAddPacked(rec, "ri.cli_v_props", c->verbose_props);
    rawAddList(list, RI_CLIENT_T, rec);
  }
  return list;
}

// Nesting repeats work: a device client's properties are packed once themselves, then again inside
// the client record, client list, device record, device list, attachment point record, attachment
// point list and top list, eight times in all.
nvlist_t* rawDevs(ri_dev_t* d) {
  nvlist_t* list = nullptr;
  nvlist_alloc(&list, 0, 0);
  for (; d; d = d->next) {
    nvlist_t* rec = nullptr;
    nvlist_alloc(&rec, NV_UNIQUE_NAME, 0);
    rawAddPacked(rec, "ri.dev_props", d->conf_props);
    rawAddList(rec, "ri.dev_clients", rawClients(d->clients));
    rawAddList(list, RI_DEV_T, rec);
  }
  return list;
}

// Returns a buffer the caller frees, with its length in *sizep.
char* rawPack(ri_hdl_t* h, size_t* sizep) {
  nvlist_t* top = nullptr;
  nvlist_alloc(&top, NV_UNIQUE_NAME, 0);
  nvlist_add_int32(top, "ri.h_flags", h->flags);
  nvlist_t* aps = nullptr;
  nvlist_alloc(&aps, 0, 0);
  for (ri_ap_t* ap = h->aps; ap; ap = ap->next) {
    nvlist_t* rec = nullptr;
    nvlist_alloc(&rec, NV_UNIQUE_NAME, 0);
    rawAddPacked(rec, "ri.ap_props", ap->conf_props);
    rawAddList(rec, "ri.ap_cpus", rawDevs(ap->cpus));
    rawAddList(rec, "ri.ap_mems", rawDevs(ap->mems));
    rawAddList(rec, "ri.ap_ios", rawDevs(ap->ios));
    rawAddList(aps, RI_AP_T, rec);
  }
  rawAddList(top, "ri.h_aps", aps);
  rawAddList(top, "ri.h_ccaps", rawClients(h->cpu_cap_clients));
  rawAddList(top, "ri.h_mcaps", rawClients(h->mem_cap_clients));
  char* buf = nullptr;
  nvlist_pack(top, &buf, sizep, NV_ENCODE_NATIVE, 0);
  nvlist_free(top);
  return buf;
}

// Unpacks every level and keeps the property lists, as a tree would.
struct RawUnpack {
  // Owns the property lists until release(); the lists that only carry structure are freed during
  // the walk.
  std::vector<nvlist_t*> kept;

  nvlist_t* unpack(uchar_t* buf, uint_t size) {
    nvlist_t* nvl = nullptr;
    nvlist_unpack(reinterpret_cast<char*>(buf), size, &nvl, 0);
    return nvl;
  }
  // The bytes found belong to nvl, but unpacking builds a separate list, so the result outlives
  // nvl and the caller must free it. A missing key gives null.
  nvlist_t* lookup(nvlist_t* nvl, const char* key) {
    uchar_t* buf = nullptr;
    uint_t size = 0;
    if (nvlist_lookup_byte_array(nvl, key, &buf, &size) != 0) return nullptr;
    return unpack(buf, size);
  }
  void keep(nvlist_t* nvl, const char* key) { kept.push_back(lookup(nvl, key)); }

  // Takes over list and frees it, so callers can pass a lookup() result directly. Each rec lives
  // only for the call of each, which must not hold on to it.
  template <typename Fn>
  void elements(nvlist_t* list, Fn each) {
    for (nvpair_t* p = nvlist_next_nvpair(list, nullptr); p; p = nvlist_next_nvpair(list, p)) {
      uchar_t* buf = nullptr;
      uint_t size = 0;
      nvpair_value_byte_array(p, &buf, &size);
      nvlist_t* rec = unpack(buf, size);
      each(rec);
      nvlist_free(rec);
    }
    nvlist_free(list);
  }
  void clients(nvlist_t* list) {
    elements(list, [&](nvlist_t* rec) {
      keep(rec, "ri.cli_u_props");
      if (nvlist_exists(rec, "ri.cli_v_props")) keep(rec, "ri.cli_v_props");
    });
  }
  void devs(nvlist_t* list) {
    elements(list, [&](nvlist_t* rec) {
      keep(rec, "ri.dev_props");
      clients(lookup(rec, "ri.dev_clients"));
    });
  }
  void run(char* buf, size_t size) {
    nvlist_t* top = nullptr;
    nvlist_unpack(buf, size, &top, 0);
    int32_t flags;
    nvlist_lookup_int32(top, "ri.h_flags", &flags);
    elements(lookup(top, "ri.h_aps"), [&](nvlist_t* rec) {
      keep(rec, "ri.ap_props");
      devs(lookup(rec, "ri.ap_cpus"));
      devs(lookup(rec, "ri.ap_mems"));
      devs(lookup(rec, "ri.ap_ios"));
    });
    clients(lookup(top, "ri.h_ccaps"));
    clients(lookup(top, "ri.h_mcaps"));
    nvlist_free(top);
  }
  // clear() leaves the vector's capacity, so later iterations don't pay for growing it again.
  void release() {
    for (nvlist_t* nvl : kept) nvlist_free(nvl);
    kept.clear();
  }
};

// ---- benchmarks: time per tree; items are devices

void ri_pack_tavo(benchmark::State& state) {
  ri_hdl_t* h = makeTree(int(state.range(0)));
  for (auto _ : state) {
    char* buf = nullptr;
    size_t size = 0;
    if (ri_pack(h, &buf, &size) != 0) {
      state.SkipWithError("ri_pack failed");
      break;
    }
    // Freed inside the loop, as in the raw version, so both figures include releasing the buffer.
    free(buf);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  ri_fini(h);
}

void ri_pack_raw(benchmark::State& state) {
  ri_hdl_t* h = makeTree(int(state.range(0)));
  for (auto _ : state) {
    size_t size = 0;
    char* buf = rawPack(h, &size);
    benchmark::DoNotOptimize(buf);
    free(buf);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  ri_fini(h);
}

// The packed form of makeTree(devices), freed with free; null when ri_pack
// failed.
char* packedTree(int devices, size_t& size) {
  // The tree is gone before timing starts; only the packed bytes are handed on.
  ri_hdl_t* h = makeTree(devices);
  char* buf = nullptr;
  size = 0;
  if (ri_pack(h, &buf, &size) != 0) buf = nullptr;
  ri_fini(h);
  return buf;
}

void ri_unpack_tavo(benchmark::State& state) {
  size_t size = 0;
  char* buf = packedTree(int(state.range(0)), size);
  if (buf == nullptr) {
    state.SkipWithError("ri_pack failed");
    return;
  }
  for (auto _ : state) {
    ri_hdl_t* back = nullptr;
    if (ri_unpack(buf, size, &back) != 0) {
      state.SkipWithError("ri_unpack failed");
      break;
    }
    // Tearing the tree down is timed too; raw.release() is its counterpart in the bare version.
    ri_fini(back);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  free(buf);
}

void ri_unpack_raw(benchmark::State& state) {
  size_t size = 0;
  char* buf = packedTree(int(state.range(0)), size);
  if (buf == nullptr) {
    state.SkipWithError("ri_pack failed");
    return;
  }
  RawUnpack raw;
  for (auto _ : state) {
    raw.run(buf, size);
    raw.release();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  free(buf);
}

}  // namespace

// The argument is the total number of devices, not the number per attachment point.
BENCHMARK(ri_pack_tavo)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ri_pack_raw)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ri_unpack_tavo)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ri_unpack_raw)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
