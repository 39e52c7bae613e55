#ifndef PYTHON_TEXT_H
#define PYTHON_TEXT_H

// The agent's texts as Python strings. They need not be UTF-8: a bad byte
// becomes U+FFFD rather than an exception in the middle of a request.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace tavo {

inline pybind11::str pyText(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
  if (o == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(o);
}

inline pybind11::list pyTexts(const std::vector<std::string>& texts) {
  pybind11::list out;
  for (const std::string& t : texts) out.append(pyText(t));
  return out;
}

}  // namespace tavo

#endif
