// The ASCII characters of a text object, as the line scanner and the number
// conversions read them.
#pragma once

#include <Python.h>

#include <string_view>

#include "ref.hpp"
#include "scanner.hpp"

namespace sylvane {

using pyext::Ref;

// ASCII characters of a text object: `s` holds its characters from index
// `base` on, so that a group of `s` can be cut from the object itself.
struct Chars {
  PyObject* obj = nullptr;
  std::string_view s;
  Py_ssize_t base = 0;

  std::string_view view(scan::Group group) const {
    return s.substr(group.begin, group.end - group.begin);
  }
  Ref piece(scan::Group group) const {
    return Ref::steal(PyUnicode_Substring(obj, base + static_cast<Py_ssize_t>(group.begin),
                                          base + static_cast<Py_ssize_t>(group.end)));
  }
};

}  // namespace sylvane
