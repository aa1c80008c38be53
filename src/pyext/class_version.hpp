// "The class is unchanged since this was learnt of it": a class and the
// version tag it carried then. The runtime gives a class a new tag whenever
// it or a base changes, and never gives a tag back, so the class is unchanged
// exactly while it carries the tag recorded. No tag (0) never counts as
// unchanged.
#pragma once

#include <Python.h>

#include "runtime.hpp"

namespace pyext {

class ClassVersion {
 public:
  // Records `type` with the tag it carries now, giving it one when it has
  // none (as a cached lookup of `any_name` would). False, nothing recorded,
  // when the runtime gives it none.
  bool learn(PyTypeObject* type, PyObject* any_name) {
    return keep(type, rt::assign_version_tag(type, any_name));
  }
  // Records `type` with `tag`, a tag read from it earlier. False, nothing
  // recorded, when the class no longer carries it.
  bool keep(PyTypeObject* type, unsigned int tag) {
    if (!rt::has_version_tag(type, tag)) {
      forget();
      return false;
    }
    type_ = type;
    tag_ = tag;
    return true;
  }
  void forget() {
    type_ = nullptr;
    tag_ = 0;
  }

  // Whether the class recorded, which the caller knows to be alive, still
  // carries its tag.
  bool unchanged() const { return type_ != nullptr && rt::has_version_tag(type_, tag_); }
  // Whether `cls` is the class recorded, unchanged. A caller may put anything
  // at the address of a class gone since: only a class has a tag to compare.
  bool current(PyObject* cls) const {
    return cls != nullptr && cls == reinterpret_cast<PyObject*>(type_) && PyType_Check(cls) &&
           rt::has_version_tag(type_, tag_);
  }

 private:
  PyTypeObject* type_ = nullptr;  // compared; read only while known alive
  unsigned int tag_ = 0;
};

}  // namespace pyext
