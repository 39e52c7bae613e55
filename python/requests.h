#ifndef PYTHON_REQUESTS_H
#define PYTHON_REQUESTS_H

// The entry points as the Python module calls them: the interpreter lock
// let go while the agent works, the caller's Python callables run on the
// session's callback-server thread, and every result handed back as
// (status, agent text, messages, ...) for the module's Python side to turn
// into a value or an exception.

#include <pybind11/pybind11.h>

namespace tavo {

void defineRequests(pybind11::module_& m);

}  // namespace tavo

#endif
