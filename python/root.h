#ifndef PYTHON_ROOT_H
#define PYTHON_ROOT_H

#include <string>

namespace tavo {

// The runtime root by rapcm's rules, prepared once for the process before
// its first request; a refusal is kept and given to every later one, with
// its reason in why. Called with the interpreter lock held, so its own lock
// never waits on a thread that needs the interpreter.
bool rootReady(std::string& why);

}  // namespace tavo

#endif
