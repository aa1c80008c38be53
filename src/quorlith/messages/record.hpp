// The record engine: one generic constructor, dump, clone and load, driven by
// a table per message class.
#pragma once

#include <Python.h>

#include <array>
#include <span>
#include <vector>

#include "module.hpp"
#include "ref.hpp"

namespace messages {

// What a field holds: a plain value, one nested record, or an iterable of them.
struct Nested {
  enum class Kind { Plain, One, List };
  Kind kind = Kind::Plain;
  const char* cls = nullptr;

  static constexpr Nested one(const char* cls) { return {Kind::One, cls}; }
  static constexpr Nested list(const char* cls) { return {Kind::List, cls}; }
};

struct Field {
  const char* name;
  Nested nested = {};
};

// The standard job record: progress, status, error, message, entity (one
// record of `entity_class`), created.
// clang-format off: the fields as a table
constexpr std::array<Field, 6> standard_job(const char* entity_class) {
  return {{{"progress"}, {"status"}, {"error"}, {"message"},
           {"entity", Nested::one(entity_class)}, {"created"}}};
}
// clang-format on

struct ClassSpec {
  const char* name;
  std::span<const Field> fields;
  const char* doc = nullptr;  // null: the common empty form
};

// The tables, one function per message family.
std::span<const ClassSpec> core_classes();
std::span<const ClassSpec> dataset_classes();
std::span<const ClassSpec> experiment_setup_classes();
std::span<const ClassSpec> experiment_result_classes();
std::span<const ClassSpec> model_classes();
std::span<const ClassSpec> interpretation_classes();
std::span<const ClassSpec> pipeline_classes();
std::span<const ClassSpec> visualization_classes();
std::span<const ClassSpec> visualization_job_classes();

// A class's table with every name it uses interned, made once per process.
struct RecordClass {
  struct Step {
    PyObject* field;  // interned field name
    PyObject* cls;    // interned nested class name
    bool is_list;
  };
  const ClassSpec* spec = nullptr;
  PyObject* name = nullptr;       // interned class name
  std::vector<PyObject*> fields;  // interned field names
  std::vector<Step> steps;        // nested fields in field order
  PyObject* qualnames[4] = {};    // "<Class>.__init__", ".dump", ".clone", ".load"
  PyObject* codes[4] = {};        // code objects of the four operations
};

// Interned names and builtins the engine uses, made at start-up and kept for
// the life of the process; a failed start-up leaves the names made so far,
// and the next one completes them.
struct Names {
  PyObject* init = nullptr;  // "__init__"
  PyObject* dump = nullptr;
  PyObject* clone = nullptr;
  PyObject* load = nullptr;
  PyObject* dict = nullptr;            // "__dict__"
  PyObject* empty_doc = nullptr;       // the common empty class documentation
  PyObject* d = nullptr;               // the parameter of `load`
  PyObject* dict_type_name = nullptr;  // "dict", its annotation
  PyObject* vars = nullptr;            // the builtin found at start-up
  PyObject* builtins = nullptr;        // the builtins module found at start-up
};

// Interns the names of g_names that are not made yet.
bool make_names();

extern Names g_names;

// Prepares the interned names and code objects of a class (once per process).
bool prepare_class(RecordClass& rc, const ClassSpec& spec, PyObject* filename, int line);

// Creates the class from its prepared table and binds it in the namespace.
// On failure sets the failure line.
bool create_class(pyext::ModuleStartup& startup, const RecordClass& rc, PyObject* staticmethod,
                  int line);

}  // namespace messages
