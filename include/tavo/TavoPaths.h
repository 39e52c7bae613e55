#ifndef TAVO_PATHS_H
#define TAVO_PATHS_H

// The platform's path tables. TAVO_DOMAINS[d] + TAVO_SESSIONS[s] is the
// rendezvous path of session s of domain d: <root>/domain_<letter>/callback_<s>.
// <root> is /run/tavo unless TAVO_RUNTIME_DIR names another directory when
// the tables are first used. Nothing here creates directories.

#include <string>

#include "tavo_export.h"

#define TAVO_DEFAULT_RUNTIME_DIR "/run/tavo"

// The platform's shape: domains 0 to 17, each with ten sessions.
#define TAVO_NUM_DOMAINS 18
#define TAVO_SESSIONS_PER_DOMAIN 10

// How logs, paths and people name a domain: 'A' for 0 up to 'R' for 17.
// Only meaningful for a domain below TAVO_NUM_DOMAINS.
inline char tavoDomainLetter(unsigned domain) { return static_cast<char>('A' + domain); }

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

TAVO_EXPORT extern const TavoPathTable TAVO_DOMAINS;   // TAVO_NUM_DOMAINS entries
TAVO_EXPORT extern const TavoPathTable TAVO_SESSIONS;  // TAVO_SESSIONS_PER_DOMAIN entries

TAVO_EXPORT std::string tavoRuntimeDir();
// Replaces the runtime root and rebuilds the tables. For start-up and tests,
// before any session runs.
TAVO_EXPORT void tavoSetRuntimeDir(const std::string& root);
// TAVO_AGENT_SOCKET if set, else <root>/agent.
TAVO_EXPORT std::string tavoAgentSocketPath();
// The HKB service's door: <root>/hkb_door.
TAVO_EXPORT std::string tavoHkbDoorPath();

#endif
