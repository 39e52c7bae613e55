#ifndef PYTHON_MONITOR_H
#define PYTHON_MONITOR_H

// The agent's events as the Python module hands them out: one subscription
// per Monitor, read with the interpreter lock let go.

#include <pybind11/pybind11.h>

namespace tavo {

void defineMonitor(pybind11::module_& m);

}  // namespace tavo

#endif
