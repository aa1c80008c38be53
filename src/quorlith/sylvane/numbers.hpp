// Number conversions, exactly as int() and float() of a text.
#pragma once

#include <Python.h>

#include "chars.hpp"
#include "ref.hpp"

namespace sylvane {

inline pyext::Ref int_of(PyObject* text) { return pyext::Ref::steal(PyNumber_Long(text)); }
inline pyext::Ref float_of(PyObject* text) { return pyext::Ref::steal(PyNumber_Float(text)); }

// A group of a line: the plain decimal forms convert natively; any other
// text goes through the runtime's own conversion, which also gives its errors.
pyext::Ref int_of(const Chars& line, scan::Group group);
pyext::Ref float_of(const Chars& line, scan::Group group);

}  // namespace sylvane
