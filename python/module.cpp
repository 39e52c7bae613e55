// _tavo: the compiled half of the tavo Python package. tavo/__init__.py
// holds the documented API; this holds what needs the libraries.

#include <pybind11/pybind11.h>

#include "python/monitor.h"
#include "python/requests.h"

PYBIND11_MODULE(_tavo, m) {
  m.doc() = "Compiled half of the tavo package; use tavo, not this.";
  tavo::defineRequests(m);
  tavo::defineMonitor(m);
}
