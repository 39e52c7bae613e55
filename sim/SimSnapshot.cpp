/*
 * Turns the simulated state of chosen boards into the packed bytes of a resource snapshot.
 * simPackSnapshot allocates a handle, hangs one attachment point per board on it, adds devices and
 * their clients below the configured ones, then the capacity clients, and has ri_pack flatten the
 * tree. Props fills each property list and hands it to a record. One ok flag is passed by
 * reference through every builder: a failure clears it, nothing sets it back, and a tree built
 * with it cleared is never packed. Records join the tree as soon as they exist, so a single
 * ri_fini at the end covers half-built trees too.
 */
#include "sim/SimSnapshot.h"

#include <stdlib.h>
#include <string.h>

#include <libnvpair.h>

#include <tavo/TavoLog.h>
#include <tavo/rsrc_info.h>
#include "sim/SimResources.h"

namespace tavo {

namespace {

// One property list being filled; the first failing call is remembered and
// the list is then not handed out.
class Props {
 public:
  // With NV_UNIQUE_NAME, adding a key again replaces its earlier value instead of keeping both.
  Props() { err_ = nvlist_alloc(&nvl_, NV_UNIQUE_NAME, 0); }
  ~Props() { nvlist_free(nvl_); }
  Props(const Props&) = delete;
  Props& operator=(const Props&) = delete;

  Props& str(const char* key, const std::string& v) { return note(nvlist_add_string(nvl_, key, v.c_str())); }
  Props& i32(const char* key, int32_t v) { return note(nvlist_add_int32(nvl_, key, v)); }
  Props& i64(const char* key, int64_t v) { return note(nvlist_add_int64(nvl_, key, v)); }
  Props& u64(const char* key, uint64_t v) { return note(nvlist_add_uint64(nvl_, key, v)); }
  Props& flag(const char* key, bool v) { return note(nvlist_add_boolean_value(nvl_, key, v ? B_TRUE : B_FALSE)); }

  // The list, now owned by the caller, or null (with ok cleared) after a failure.
  nvlist_t* release(bool& ok) {
    // After an error the list stays here and the destructor frees it. On success nvl_ is nulled so
    // the destructor cannot free what the caller now owns; release a list once only, as a second
    // call would return null with ok untouched.
    if (err_ != 0) {
      ok = false;
      return nullptr;
    }
    nvlist_t* nvl = nvl_;
    nvl_ = nullptr;
    return nvl;
  }

 private:
  // Adds after a failure still run, but only the first code is kept, so a long chain needs a
  // single check, in release().
  Props& note(int rc) {
    if (err_ == 0) err_ = rc;
    return *this;
  }
  nvlist_t* nvl_ = nullptr;
  int err_;
};

// A new zeroed record at the tail of the list, so the tree (and ri_fini)
// owns it from the start.
template <typename Rec>
Rec* append(Rec** head, bool& ok) {
  // Zeroing matters: next must be null to end the list, and property pointers must be null until
  // they are filled in.
  auto* rec = static_cast<Rec*>(calloc(1, sizeof(Rec)));
  if (rec == nullptr) {
    ok = false;
    return nullptr;
  }
  while (*head) head = &(*head)->next;
  *head = rec;
  return rec;
}

// usage and verbose are emptied into the new client. If no client could be allocated, both lists
// stay with the caller's Props and are freed there.
void addClient(ri_client_t** list, Props& usage, Props* verbose, bool& ok) {
  ri_client_t* c = append(list, ok);
  if (c == nullptr) return;
  c->usage_props = usage.release(ok);
  if (verbose) c->verbose_props = verbose->release(ok);
}

void addCpus(ri_ap_t* ap, const std::vector<SimCpu>& cpus, bool& ok) {
  for (const SimCpu& cpu : cpus) {
    ri_dev_t* dev = append(&ap->cpus, ok);
    if (dev == nullptr) return;
    Props conf;
    conf.i32("cpu.id", cpu.id).i32("cpu.speed", cpu.speedMhz).str("cpu.state", cpu.state);
    dev->conf_props = conf.release(ok);
    for (const SimProcess& p : cpu.bound) {
      Props usage, verbose;
      usage.str("client.kind", "process").i32("proc.pid", p.pid).str("proc.name", p.name).i32("proc.cpu", cpu.id);
      verbose.str("proc.user", p.user).str("proc.args", p.args);
      addClient(&dev->clients, usage, &verbose, ok);
    }
  }
}

void addMems(ri_ap_t* ap, const std::vector<SimMemory>& mems, bool& ok) {
  for (const SimMemory& m : mems) {
    ri_dev_t* dev = append(&ap->mems, ok);
    if (dev == nullptr) return;
    Props conf;
    conf.u64("mem.size_mb", m.sizeMb).u64("mem.base", m.base).u64("mem.limit", m.limit);
    dev->conf_props = conf.release(ok);
    for (const SimMemUser& u : m.users) {
      Props usage, verbose;
      usage.str("client.kind", "memory").str("mem.user", u.name).u64("mem.size_mb", u.sizeMb);
      verbose.flag("mem.pinned", u.pinned);
      addClient(&dev->clients, usage, &verbose, ok);
    }
  }
}

void addIos(ri_ap_t* ap, const std::vector<SimIoDevice>& ios, bool& ok) {
  for (const SimIoDevice& io : ios) {
    ri_dev_t* dev = append(&ap->ios, ok);
    if (dev == nullptr) return;
    Props conf;
    conf.str("io.name", io.shortName).str("io.path", io.path).str("io.type", io.type).str("io.driver", io.driver);
    conf.i32("io.instance", io.instance);
    dev->conf_props = conf.release(ok);
    for (const SimIoClient& c : io.clients) {
      Props usage, verbose;
      // name and detail change meaning with the kind: interface and address for a network client,
      // mount point and device for any other. The MTU and link state are fixed values, not taken
      // from the platform state.
      if (c.kind == SimIoClient::Network) {
        usage.str("client.kind", "network").str("net.interface", c.name).str("net.address", c.detail);
        verbose.i32("net.mtu", 1500).str("net.state", "up");
      } else {
        usage.str("client.kind", "filesystem").str("fs.mount", c.name).str("fs.device", c.detail);
        verbose.str("fs.type", c.fsType).u64("fs.size_mb", c.sizeMb);
      }
      addClient(&dev->clients, usage, &verbose, ok);
    }
  }
}

void addAp(ri_hdl_t* hdl, const SimBoard& b, const SimResources& res, bool& ok) {
  ri_ap_t* ap = append(&hdl->aps, ok);
  if (ap == nullptr) return;
  Props conf;
  conf.str("ap_id", b.name()).str("ap_type", b.apType()).str("ap_class", b.apClass());
  conf.str("domain", std::string(1, tavoDomainLetter(b.domain)));
  conf.str("r_state", simReceptacleText(b.receptacle)).str("o_state", simOccupantText(b.occupant));
  conf.str("condition", simConditionText(b.condition)).flag("busy", b.busy()).i64("status_time", b.statusTime);
  ap->conf_props = conf.release(ok);
  // res is looked up by board index alone, whatever the board's state, so this check is what keeps
  // devices off an unconfigured board.
  if (!b.configured()) return;
  addCpus(ap, res.cpus, ok);
  addMems(ap, res.mems, ok);
  addIos(ap, res.ios, ok);
}

// Running totals over boards. Only CPUs whose state is exactly "online" count, while all memory
// does: a board with four CPUs, one of them not online, adds 3.
struct Capacity {
  int32_t cpus = 0;
  uint64_t memMb = 0;
  uint64_t pinnedMb = 0;

  void add(const SimResources& res) {
    for (const SimCpu& c : res.cpus) cpus += c.state == "online";
    for (const SimMemory& m : res.mems) {
      memMb += m.sizeMb;
      for (const SimMemUser& u : m.users) pinnedMb += u.pinned ? u.sizeMb : 0;
    }
  }
};

void addCapacity(ri_hdl_t* hdl, const Capacity& domain, const Capacity& listed, bool& ok) {
  Props cpu;
  cpu.str("client.kind", "pool").str("cap.name", "pool_default");
  cpu.i32("cap.cpus", domain.cpus).i32("cap.cpus_affected", listed.cpus);
  addClient(&hdl->cpu_cap_clients, cpu, nullptr, ok);
  Props mem, verbose;
  mem.str("client.kind", "memory-capacity").str("cap.name", "system");
  mem.u64("cap.mem_mb", domain.memMb).u64("cap.mem_mb_affected", listed.memMb);
  verbose.u64("cap.pinned_mb", listed.pinnedMb);
  addClient(&hdl->mem_cap_clients, mem, &verbose, ok);
}

}  // namespace

// Each entry of boards must be a valid index into state.boards, as it is used unchecked. A
// repeated index gives a second attachment point and, if configured, counts twice in the affected
// totals.
Status simPackSnapshot(const SimState& state, int domain, const std::vector<int>& boards, int flags,
                       std::vector<char>& packed) {
  packed.clear();
  auto* hdl = static_cast<ri_hdl_t*>(calloc(1, sizeof(ri_hdl_t)));
  bool ok = hdl != nullptr;
  if (ok) {
    hdl->flags = flags;
    Capacity all, listed;
    for (int i = 0; i < SIM_BOARDS; ++i) {
      const SimBoard& b = state.boards[i];
      if (b.domain == domain && b.configured()) all.add(simBoardResources(i));
    }
    for (int index : boards) {
      const SimBoard& b = state.boards[index];
      SimResources res = simBoardResources(index);
      if (b.configured()) listed.add(res);
      addAp(hdl, b, res, ok);
    }
    addCapacity(hdl, all, listed, ok);
  }
  char* buf = nullptr;
  size_t size = 0;
  // ok is tested first, so an incomplete tree never reaches ri_pack. The buffer it returns is ours
  // to free once copied.
  if (ok && ri_pack(hdl, &buf, &size) == 0) {
    packed.assign(buf, buf + size);
    free(buf);
  } else {
    ok = false;
  }
  ri_fini(hdl);
  if (ok) return Status::OK();
  // Every failure is reported as ENOMEM, whichever call failed; packed is still empty then, having
  // been cleared on entry.
  Status failed = Status::error(ENOMEM, "building the resource snapshot failed");
  TAVO_LOG_FAILURE(0, "simulated platform: %s (domain %c)", failed.message(), tavoDomainLetter(domain));
  return failed;
}

}  // namespace tavo
