#ifndef TAVO_JOURNAL_H
#define TAVO_JOURNAL_H

// The logging facility's journal destination: each message as a native
// journal entry (libsystemd's sd_journal_sendv) with structured fields,
// MESSAGE, PRIORITY, CODE_FILE, CODE_LINE, TAVO_DOMAIN when the logging
// thread works for a domain, and for a catalogue message its MESSAGE_ID
// (explained in the shipped journal catalogue, tavo.catalog) and
// TAVO_MESSAGE, the identifier's name.

#include <string>

#include <tavo/tavo_export.h>

// True when standard error is a stream of the journal (JOURNAL_STREAM names
// its device and inode), as for a systemd service.
bool tavoJournalIsStderr();

// Sends one entry (priority as syslog has it); false when the journal did
// not take it.
bool tavoJournalSend(int id, int priority, const char* file, int line, const std::string& text);

// The stable 128-bit MESSAGE_ID of catalogue message id, 32 hex digits: a
// fixed prefix of ours and the identifier's value. "" for id 0.
TAVO_EXPORT std::string tavoJournalMessageId(int id);

// The domain whose work the calling thread does from now on (TAVO_DOMAIN of
// its entries), or -1 for none.
TAVO_EXPORT void tavoJournalSetDomain(int domain);

#endif
