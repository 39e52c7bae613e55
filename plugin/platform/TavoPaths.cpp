/*
 * Builds the domain and session strings under one root and hands out pointers into them. Lookups
 * go through tables(), which reads TAVO_RUNTIME_DIR on first use only; after that a change to the
 * variable has no effect, and tavoSetRuntimeDir is what moves the root.
 */
#include <tavo/TavoPaths.h>

#include <stdlib.h>

#include "plugin/platform/TavoThreadAnnotations.h"

namespace {

struct Tables {
  std::string root;
  std::string domains[TAVO_NUM_DOMAINS];
  std::string sessions[TAVO_SESSIONS_PER_DOMAIN];
};

TavoMutex gMutex;
// Built on first use, never freed: entries are handed out. The tables are
// read without the lock: tavoSetRuntimeDir rebuilds them only before any
// session runs.
Tables* gTables GUARDED_BY(gMutex);

void build(Tables& t, const std::string& root) {
  t.root = root;
  for (unsigned d = 0; d < TAVO_NUM_DOMAINS; ++d) t.domains[d] = root + "/domain_" + tavoDomainLetter(d) + "/";
  for (unsigned s = 0; s < TAVO_SESSIONS_PER_DOMAIN; ++s) t.sessions[s] = "callback_" + std::to_string(s);
}

Tables& tables() {
  TavoMutexLock lock(gMutex);
  if (gTables == nullptr) {
    const char* env = getenv("TAVO_RUNTIME_DIR");
    gTables = new Tables;
    build(*gTables, env && *env ? env : TAVO_DEFAULT_RUNTIME_DIR);
  }
  return *gTables;
}

}  // namespace

const TavoPathTable TAVO_DOMAINS(TavoPathTable::kDomains);
const TavoPathTable TAVO_SESSIONS(TavoPathTable::kSessions);

const char* TavoPathTable::operator[](unsigned index) const {
  Tables& t = tables();
  if (index >= size()) return "";
  return kind_ == kDomains ? t.domains[index].c_str() : t.sessions[index].c_str();
}

unsigned TavoPathTable::size() const { return kind_ == kDomains ? TAVO_NUM_DOMAINS : TAVO_SESSIONS_PER_DOMAIN; }

std::string tavoRuntimeDir() { return tables().root; }

void tavoSetRuntimeDir(const std::string& root) {
  // tables() takes and releases gMutex itself, so it is called before the lock is taken here. On
  // first use it also allocates the tables that are then rebuilt.
  Tables& t = tables();
  TavoMutexLock lock(gMutex);
  // The strings are reassigned in place, so a pointer obtained earlier from operator[] must not be
  // used after this.
  build(t, root);
}

std::string tavoAgentSocketPath() {
  const char* env = getenv("TAVO_AGENT_SOCKET");
  if (env && *env) return env;
  return tavoRuntimeDir() + "/agent";
}

std::string tavoHkbDoorPath() { return tavoRuntimeDir() + "/hkb_door"; }
