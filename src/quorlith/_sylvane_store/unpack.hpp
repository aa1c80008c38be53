// Reading the packed form back: the unpacker that unpack() and the one-step
// merge share, so that both run the same checks on the same data and refuse
// a damaged file with the same error.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "claims.hpp"
#include "collector.hpp"
#include "format.hpp"

namespace sylvane_store {

struct Staged;   // an entry of a file being merged, read and checked
struct Repeats;  // what tells a key of that file stored twice

class Unpacker {
 public:
  // `pause`, when given, is held while only the module's own code runs; the
  // unpacker ends it before it makes an error of the caller's class `error`.
  // With `unshared`, a changeable object stored more than once is refused.
  Unpacker(const char* data, std::size_t size, Layouts& layouts, PyObject* rebuild, PyObject* error,
           bool unshared, pyext::CollectorPause* pause = nullptr)
      : p_(data),
        end_(data + size),
        layouts_(layouts),
        rebuild_(rebuild),
        error_(error),
        pause_(pause),
        claims_(unshared),
        work_(size) {}

  void skip(std::size_t size) { p_ += size; }

  Ref value();
  // Merges the packed one-element list of a collection of interactions into
  // `result`, as result.merge(element) would: 1 merged, 0 the data has
  // another shape (nothing changed), -1 failed.
  // `names`, when given, records the names merged across a collection's
  // result files (merged_names()): comparing a name with the earlier files'
  // of its hash is charged too, more than kNamesOfOneHash of one hash are
  // refused, and the names new to the result are recorded once it is merged.
  int merge_into(PyObject* result, std::size_t collection_cls, std::size_t record_cls,
                 Work* names = nullptr);
  bool at_end() const { return p_ == end_; }
  std::uint64_t work_used() const { return work_.used(); }
  Ref damaged(const char* why) {
    if (pause_) pause_->resume();
    PyErr_Format(error_, "damaged object file: %s", why);
    return nullptr;
  }

 private:
  struct MemoPlace {
    Ref obj;  // null while the object is being read
    bool changeable = false;
    std::uint32_t hash_depth = 0;
    Cost hash_walk = 1;
    Cost compare_walk = 1;
  };

  bool byte(std::uint8_t& out) {
    if (p_ == end_) return false;
    out = static_cast<std::uint8_t>(*p_++);
    return true;
  }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  // A count or an index; what it claims is checked by its user.
  bool count(std::size_t& out) {
    std::uint64_t c = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      c |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        out = static_cast<std::size_t>(c);
        return true;
      }
    }
    return false;
  }
  // The count of a container's entries, each of `per_entry` items (a key and
  // its value: 2), claimed against the bytes left. Each item is then taken
  // by one of the item readers below, which settles its claim as it begins
  // to read it.
  bool entries(std::size_t& out, unsigned per_entry) {
    return count(out) && out <= left() && claims_.open(left(), std::uint64_t{out} * per_entry);
  }
  // The item readers take the next item of the container being read,
  // settling its claim as they begin: as a value, as an attribute name, or
  // read past (skip()); only its tag, when that is `expected` (tag_is());
  // or only its tag and class, when it is an object of class `cls` without
  // a memo place (false: nothing settled or taken, the item still to be
  // read). value(), name(), skip() and tag_is() alone read what no count
  // claimed: the file's own value, or an item already settled.
  Ref read_item() {
    claims_.begin_item();
    return value();
  }
  Ref read_item_name() {
    claims_.begin_item();
    return name();
  }
  bool skip_item() {
    claims_.begin_item();
    return skip();
  }
  bool item_tag_is(std::uint8_t expected) {
    claims_.begin_item();
    return tag_is(expected);
  }
  bool item_object_of(std::size_t cls) {
    if (end_ - p_ < 2 || static_cast<std::uint8_t>(p_[0]) != kObject ||
        static_cast<std::uint8_t>(p_[1]) != cls) {
      return false;
    }
    claims_.begin_item();
    p_ += 2;
    return true;
  }
  bool raw(void* out, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size) return false;
    std::memcpy(out, p_, size);
    p_ += size;
    return true;
  }

  Ref text_value(std::uint8_t tag, bool intern = false);
  Ref name();
  Ref tagged(std::uint8_t tag);
  Ref sequence(bool list);
  Ref mapping();
  Ref instance();
  Ref rebuilt(ClassLayout& layout);
  Ref handed_over(const ClassLayout& layout, Ref obj);
  // Reads past one value with the checks value() makes, making only what
  // later data may refer to (texts, objects given a memo place) and what
  // cannot be checked unmade: a mapping (its keys must hash and differ) and
  // an instance of a class changed since it was stored (the caller's rebuild
  // restores it).
  bool skip();
  bool skip_instance(const ClassLayout& layout);
  // A reference to the memo place read next, checked: null when damaged.
  const MemoPlace* reference();
  // Reads the slot entries of an instance of `layout`: each name must be one
  // of the class's slots, in slot order, each at most once. `read(k)` reads
  // (or skips) the value of slot k with an item reader; false from it stops
  // the reading.
  template <typename Read>
  bool slot_entries(const ClassLayout& layout, Read read);
  // The slot index of `key` after `after` (-1: none yet); -1 when damaged.
  std::ptrdiff_t slot_index(const ClassLayout& layout, PyObject* key, std::ptrdiff_t after);
  // Converts the error of a failed insertion of a read key: a key that has
  // no hash is damage.
  Ref key_failed();
  // Charges hashing `key`, the value just read, and comparing it with the
  // earlier keys of the container numbered `container` that share its hash
  // (claims.hpp), its hash depth checked as the runtime hashes it: false
  // when damaged or failed. `hash` gets its hash, or -1 when its hash has a
  // random seed and was left to the runtime. With `earlier`, the keys of
  // that container that another Work filed are taken as filed before it
  // (Work::carry).
  bool charge_key(PyObject* key, std::uint64_t container, Py_hash_t& hash,
                  const Work* earlier = nullptr);
  // Reads a record of `layout` whose name the result holds, keeping its Gain
  // and Cover (null when unset).
  bool merged_record(const ClassLayout& layout, Ref& gain, Ref& cover);
  // The steps of merge_into. [memo] tag `expected`, read past when there.
  bool tag_is(std::uint8_t expected);
  // Reads the shape up to the collection's mapping: [memo] list of 1, [memo]
  // collection object, no attributes, its slots with `interactions` (slot
  // `mapping_slot`) last, a [memo] dict. 1: at the mapping's length; 0:
  // another shape, read from the start again; -1 failed.
  int merged_head(std::size_t collection_cls, std::ptrdiff_t mapping_slot);
  // Reads the whole mapping into `staged`, each entry checked as unpack()
  // checks it; `quiet` ends false when committing it would run caller code.
  // False with the error set when damaged or failed.
  bool staged_entries(PyObject* result, Py_ssize_t mapping_offset, std::size_t record_cls,
                      pyext::Handles<Staged>& staged, bool& quiet);
  bool stage_entry(PyObject* result, Py_ssize_t mapping_offset, std::size_t record_cls,
                   Repeats& repeats, Staged& entry);

  const char* p_;
  const char* end_;
  Layouts& layouts_;
  PyObject* rebuild_;  // borrowed from the call's arguments
  PyObject* error_;
  pyext::CollectorPause* pause_;
  Claims claims_;
  Work work_;
  std::uint64_t containers_ = 0;  // mappings read so far
  Work* merged_names_ = nullptr;  // a collection's names, in a merge given them
  // The value of every 0.0 read, when it could be made.
  Ref zero_ = pyext::made_if_possible([] { return PyFloat_FromDouble(0.0); });
  // The runtime's own empty tuple, which is never made anew.
  Ref empty_ = Ref::steal(PyTuple_New(0));
  pyext::Handles<Ref> texts_;
  pyext::Handles<MemoPlace> memo_;
  // Of the last value read (claims.hpp): whether it is changeable, how
  // deeply hashing it recurses (0: not at all), what hashing it walks and
  // what comparing it with a value of equal hash walks.
  bool changeable_ = false;
  std::uint32_t depth_ = 0;
  Cost hash_walk_ = 1;
  Cost compare_walk_ = 1;
  // Notes that the last value read has no hash, or one walking nothing.
  void plain() {
    depth_ = 0;
    hash_walk_ = compare_walk_ = 1;
  }
};

template <typename Read>
bool Unpacker::slot_entries(const ClassLayout& layout, Read read) {
  std::size_t size = 0;
  if (!entries(size, 2)) return static_cast<bool>(damaged(refused::kLength));
  std::ptrdiff_t last = -1;
  for (std::size_t i = 0; i < size; ++i) {
    Ref key = read_item_name();
    if (!key) return false;
    last = slot_index(layout, key.get(), last);
    if (last < 0) return false;
    if (!read(static_cast<std::size_t>(last))) return false;
  }
  return true;
}

// The record of merged_names() that `names` holds; null with TypeError set
// when it holds none.
Work* names_record(PyObject* names);

}  // namespace sylvane_store
