// The native side of quorlith.fenwix's job pool and of its saves: a worker's
// watch on its parent (watcher.cpp), and its journal of the temporary files
// it creates, so that whoever ends the worker removes them (journal.cpp); a
// saved file made without a name and linked into place whole
// (unnamed_files.cpp); the pool's pipes, channels and forks (processes.cpp)
// and its record of what it made, which undoes it natively (remains.cpp);
// the hold of the Python signal handlers a `with` block swaps (signals.cpp).
// Private to quorlith.fenwix.
#include <Python.h>

#include "entry.hpp"
#include "pool.hpp"

namespace fenwix_pool {
namespace {

using pyext::as_method;

// The functions Python sees, each name paired with a function declared in pool.hpp through
// as_method<...>(). Several Python names differ from the C++ ones: record is new_record, close is
// close_held, pipe is make_pipe, socket_pair is make_socket_pair. With METH_FASTCALL the arguments
// arrive as a C array and its count, with no tuple built, so each function checks its own count.
// For example, discard("a", "b") gives nargs 2, and path_argument raises TypeError with its usage
// text. The docstrings are what help() shows. Python scans the table up to the all-null entry, so
// that entry must stay last.
PyMethodDef g_methods[] = {
    {"watch_parent", as_method<watch_parent>(), METH_FASTCALL,
     "watch_parent(lifeline, parent, journal_file): in a pool worker, makes its journal (and\n"
     "the folder, unless there, which must be the user's own and closed to others), then a\n"
     "thread that needs no interpreter ends the worker, its noted temporary files and its\n"
     "journal removed, once the parent has gone or SIGTERM or SIGHUP has come"},
    {"create_noted", as_method<create_noted>(), METH_FASTCALL,
     "create_noted(path) -> descriptor: the file created exclusively with mode 0600, noted\n"
     "first in the watched worker's journal"},
    {"create_unnamed", as_method<create_unnamed>(), METH_FASTCALL,
     "create_unnamed(directory) -> descriptor or None: a new file without a name in the folder,\n"
     "mode 0600, that link_into_place links in; None where the file system (or a system\n"
     "without /proc) cannot make one"},
    {"link_into_place", as_method<link_into_place>(), METH_FASTCALL,
     "link_into_place(fd, path, directory): links the unnamed file `fd` in as `path` and closes\n"
     "`fd` (on every way out). Where a file is there already, the new one is linked under a\n"
     "temporary name in `directory` and renamed over it at once, with every signal held off\n"
     "(in a watched worker, the name noted first in its journal); no name is left on any error"},
    {"end_worker", as_method<end_worker>(), METH_FASTCALL,
     "end_worker([status]): in a watched worker, removes its noted files and journal (and the\n"
     "pool's journal folder, when it was the last) and ends it with `status` (1 by default)"},
    {"retire", as_method<retire>(), METH_FASTCALL,
     "retire(): in a watched worker told to end, removes its noted files and journal (and the\n"
     "pool's journal folder, when it was the last) as end_worker does, and returns"},
    {"discard", as_method<discard>(), METH_FASTCALL,
     "discard(path): removes the file if it is there; runs no Python code, so no signal\n"
     "handler cuts it short"},
    {"remove_noted", as_method<remove_noted>(), METH_FASTCALL,
     "remove_noted(journal_file): removes every file the worker's journal notes as its own"},
    {"record", as_method<new_record>(), METH_FASTCALL,
     "record() -> a pool's record of what it makes in this process (workers, descriptors, its\n"
     "journal folder), which finish() undoes; it is finished as it is let go"},
    {"name_journal", as_method<name_journal>(), METH_FASTCALL,
     "name_journal(record, folder): the pool's journal folder, which finish() removes with the\n"
     "files its journals note (the first name given stays)"},
    {"reap", as_method<reap>(), METH_FASTCALL,
     "reap(record, pid, block) -> the exit code of the recorded child (negative: the signal\n"
     "that ended it), once reaped and let go; False while it runs (without `block`); None for\n"
     "a child the record does not hold, or one reaped by another"},
    {"signal_child", as_method<signal_child>(), METH_FASTCALL,
     "signal_child(record, pid, signal): sends the signal to the child if the record holds it"},
    {"close", as_method<close_held>(), METH_FASTCALL,
     "close(record, fd): closes the descriptor and lets it go if the record holds it"},
    {"finish", as_method<finish>(), METH_FASTCALL,
     "finish(record, at_once): undoes what the record holds, without allocating: its children\n"
     "sent SIGTERM and, after a grace of 1 second (at once with `at_once`), SIGKILL, and\n"
     "reaped; its descriptors closed; its journal folder removed with the files its journals\n"
     "note. OSError when the folder cannot be read (it is kept for the next finish)"},
    {"pipe", as_method<make_pipe>(), METH_FASTCALL,
     "pipe([record]) -> (read end, write end): a new pipe, closed on exec (noted in the\n"
     "record); both ends are closed again should the pair not be made"},
    {"socket_pair", as_method<make_socket_pair>(), METH_FASTCALL,
     "socket_pair([record]) -> (fd, fd): the two ends of a new duplex channel (a Unix socket\n"
     "pair), closed on exec (noted in the record); both closed again should the pair not be\n"
     "made"},
    {"send_message", as_method<send_message>(), METH_FASTCALL,
     "send_message(fd, data): the data's length (8 bytes, this machine's byte order) and the\n"
     "data, written whole to the channel `fd`; a peer that has gone is BrokenPipeError, never\n"
     "SIGPIPE. Should it fail with part of the message written, the channel is shut for\n"
     "writing"},
    {"fork_worker", as_method<fork_worker>(), METH_FASTCALL,
     "fork_worker([record]) -> pid: forks as os.fork does (the child noted in the record),\n"
     "with SIGINT, SIGTERM and SIGHUP blocked in the child (it takes them itself), and the\n"
     "child killed by the kernel when the forking thread ends, until it is watched; 0 in the\n"
     "child. A child whose number cannot be made is killed and reaped"},
    {"hold_handlers", as_method<hold_handlers>(), METH_FASTCALL,
     "hold_handlers(signal, getsignal, own, numbers, handlers, noted): sets `own` for every\n"
     "signal whose handler is a Python callable (but one held by an outer block of the same\n"
     "kind), each number listed in `numbers` and its handler in `handlers` before the change;\n"
     "on an error, what it changed is put back"},
    {"put_back_handlers", as_method<put_back_handlers>(), METH_FASTCALL,
     "put_back_handlers(signal, getsignal, own, numbers, handlers, noted): puts back each\n"
     "handler that hold_handlers swapped (where `own` is still set), then trips each signal\n"
     "flagged in `noted` (a bytearray, or None), so that its handler runs at the next check;\n"
     "an error a pending handler raises meanwhile is raised once all are back"},
    {nullptr, nullptr, 0, nullptr},
};

// The module's definition, built by module_def from its full dotted name, its docstring and
// g_methods. It sits in static storage because the module created from it keeps pointing at it
// while the module lives. Its last name component, _fenwix_pool, must match the suffix of
// PyInit__fenwix_pool below, or the import finds no entry point. Functions added to g_methods are
// picked up through this definition, with no other registration.
PyModuleDef g_def = pyext::module_def(
    "quorlith._fenwix_pool",
    "The native side of the job pool and of saves: a worker's watch on its parent and its\n"
    "journal of temporary files; a saved file made without a name and linked into place\n"
    "whole; the pool's pipes, channels and forks, and its record of what it has made; the\n"
    "hold of the Python signal handlers a `with` block swaps (private to quorlith.fenwix).",
    g_methods);

// Single-phase initialisation: PyModule_Create builds the module object from g_def with every
// function in g_methods bound to it. It returns a new reference, or null with the Python error set
// when the module cannot be made. In either case the result passes straight back to the
// interpreter through PyInit__fenwix_pool.
PyObject* start() { return PyModule_Create(&g_def); }

}  // namespace
}  // namespace fenwix_pool

// The entry point the interpreter looks up by name when quorlith._fenwix_pool is imported. It lies
// outside both namespaces, and PyMODINIT_FUNC gives it C linkage and export, so the symbol keeps
// exactly this name.
PyMODINIT_FUNC PyInit__fenwix_pool() {
  // A C++ exception must not unwind into the interpreter's C code that calls this function, so
  // start runs through no_exception_escapes. The nullptr given with it is the same value a failed
  // import returns, the one start yields when PyModule_Create fails.
  return pyext::no_exception_escapes<PyObject*>(nullptr, fenwix_pool::start);
}
