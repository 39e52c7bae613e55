#ifndef TAVO_PATHS_H
#define TAVO_PATHS_H

// The platform's path tables. TAVO_DOMAINS[d] + TAVO_SESSIONS[s] is the
// rendezvous path of session s of domain d: <root>/domain_<letter>/callback_<s>.
// <root> is /run/tavo unless TAVO_RUNTIME_DIR names another directory when
// the tables are first used. Nothing here creates directories.

#include <string>

#include "tavo_export.h"

#define TAVO_DEFAULT_RUNTIME_DIR "/run/tavo"

class TAVO_EXPORT TavoPathTable {
 public:
  enum Kind { kDomains, kSessions };
  explicit constexpr TavoPathTable(Kind kind) : kind_(kind) {}
  // The entry's text, or "" for an index outside the table.
  const char* operator[](unsigned index) const;
  unsigned size() const;

 private:
  Kind kind_;
};

TAVO_EXPORT extern const TavoPathTable TAVO_DOMAINS;   // 18 entries
TAVO_EXPORT extern const TavoPathTable TAVO_SESSIONS;  // 10 entries

TAVO_EXPORT std::string tavoRuntimeDir();
// Replaces the runtime root and rebuilds the tables. For start-up and tests,
// before any session runs.
TAVO_EXPORT void tavoSetRuntimeDir(const std::string& root);
// TAVO_AGENT_SOCKET if set, else <root>/agent.
TAVO_EXPORT std::string tavoAgentSocketPath();
// The HKB service's door: <root>/hkb_door.
TAVO_EXPORT std::string tavoHkbDoorPath();

#endif
