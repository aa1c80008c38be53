// The one-step merge: a packed one-element list of a collection of
// interactions folded straight into a result, as loading it and calling
// result.merge(element) would. It reads with the same unpacker, and the same
// checks, as unpack(): a file that unpack() refuses is refused here with the
// same error, before the result is changed. Records whose name the result
// holds already are not made.
#include <Python.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "format.hpp"
#include "identity.hpp"
#include "objects.hpp"
#include "runtime.hpp"
#include "unpack.hpp"

namespace sylvane_store {
namespace {

// The number the work accounting knows the merged mapping by, apart from
// every mapping the file holds.
constexpr std::uint64_t kMergedNames = std::uint64_t{1} << 63;

// How many names of one collection, across all its result files, may share
// one hash: the merged mapping is one container, held to the bound of any
// other. The runtime compares a name it looks up or files with every name
// of its hash the result holds, so without a bound each file's merge would
// take longer than the one before. A job's names never share a hash (texts'
// hashes are seeded); at this many, a file's comparisons with the earlier
// files' names take a fraction of a second even when made after loading it
// (the merge of a pickled file), where they are not charged against the
// file's size as a packed file's are.
constexpr std::uint64_t kNamesOfOneHash = Work::kMostSharing;

// A name loaded before it is merged (a pickled file's) that shares its hash
// with an earlier file's name may walk at most this much to be compared
// (claims.hpp's units): its comparisons were not charged with the file.
constexpr Cost kCheapName = 64;

constexpr char kNamesCapsule[] = "quorlith._sylvane_store.merged_names";

void drop_names(PyObject* capsule) {
  delete static_cast<Work*>(PyCapsule_GetPointer(capsule, kNamesCapsule));
}

// target.<name> += theirs, straight in the slot when both hold floats and
// the class is as it was read.
bool add_sum(PyObject* target, const ClassLayout& layout, PyObject* name, PyObject* theirs) {
  auto offset = layout.slot_offsets.end();
  if (Py_TYPE(target) == reinterpret_cast<PyTypeObject*>(layout.cls) &&
      layout.version.unchanged()) {
    for (std::size_t k = 0; k < layout.slot_names.size(); ++k) {
      if (layout.slot_names[k] == name) offset = layout.slot_offsets.begin() + k;
    }
  }
  if (offset != layout.slot_offsets.end()) {
    const int added = pyext::add_floats_in_place(pyext::rt::slot_at(target, *offset), theirs);
    if (added != 0) return added > 0;
  }
  return pyext::add_to_attr(target, name, theirs);
}

}  // namespace

// Reads a record whose name the result holds already, keeping its Gain and
// Cover for the commit; its other values are skipped with the checks
// unpack() makes of them.
bool Unpacker::merged_record(const ClassLayout& layout, Ref& gain, Ref& cover) {
  std::size_t size = 0;
  if (!entries(size, 2)) return static_cast<bool>(damaged(refused::kLength));
  if (size != 0) return static_cast<bool>(damaged("attributes for an object without them"));
  return slot_entries(layout, [&](std::size_t k) {
    PyObject* name = layout.slot_names[k];
    if (name != g_names.gain && name != g_names.cover) return skip_item();
    Ref& kept = name == g_names.gain ? gain : cover;
    kept = read_item();
    return static_cast<bool>(kept);
  });
}

// One entry of the file, read whole and checked, waiting for the commit.
struct Staged {
  Ref target;           // the result's record of that name; null: a name new to the result
  Py_hash_t hash = -1;  // its hash, when it collides at will
  Cost cost = 0;        // what comparing it walks
  Ref key;              // its name; a new name is filed with `record` at the commit
  Ref record;           // the record as made, when it was
  Ref gain;             // an unmade record's values, as read
  Ref cover;
};

// What tells a key stored twice, which is damage, as unpack() finds it once
// the whole mapping is read. A shared name's record is met again under its
// second key. Records are told apart by address (each is held by its staged
// entry): equal keys name the same record, so only when an address is met
// again can a key repeat one before it, and then the keys that met that
// record go into `again`, whose size tells (two keys of the result may
// share one record). New names are told apart by `fresh`.
struct Repeats {
  explicit Repeats(std::size_t size) : size(size), met(size) {}

  // Notes that the last key read names `record` in the result. False with
  // the error set when filing a key fails.
  bool known(PyObject* record) {
    const std::size_t last = keys.size() - 1;
    const std::int64_t first = met.find(record);
    if (first < 0) {
      met.put(record, static_cast<std::uint32_t>(last));
      return true;
    }
    if (first != kInAgain) {
      if (file(keys[static_cast<std::size_t>(first)].get()) < 0) return false;
      met.put(record, kInAgain);
    }
    return file(keys[last].get()) >= 0;
  }
  // Notes `key`, a name new to the result: -1 when filing it fails (the
  // error set), else 0.
  int fresh_name(PyObject* key) { return file_in(fresh, key); }

  static constexpr std::uint32_t kInAgain = 0xffffffffu;
  std::size_t size;          // the keys the mapping holds
  pyext::Handles<Ref> keys;  // every key read, in file order
  IdentityMap met;           // record -> the index of its first key, or kInAgain
  Ref again;
  Ref fresh;
  bool found = false;

 private:
  int file(PyObject* key) { return file_in(again, key); }
  int file_in(Ref& into, PyObject* key) {
    // Made for the whole mapping at once: no growing as keys come.
    if (!into && !(into = Ref::steal(pyext::rt::presized_dict(static_cast<Py_ssize_t>(size))))) {
      return -1;
    }
    const Py_ssize_t before = PyDict_GET_SIZE(into.get());
    if (PyDict_SetItem(into.get(), key, Py_None) < 0) return -1;
    found = found || PyDict_GET_SIZE(into.get()) == before;
    return 0;
  }
};

namespace {

// Where the collection's `interactions` slot stands among its slots; the
// slot count when it has none.
std::ptrdiff_t mapping_slot_of(const ClassLayout& collection) {
  std::ptrdiff_t slot = 0;
  const auto slots = static_cast<std::ptrdiff_t>(collection.slot_names.size());
  while (slot < slots &&
         collection.slot_names[static_cast<std::size_t>(slot)] != g_names.interactions) {
    ++slot;
  }
  return slot;
}

// The result's mapping, read again at each step (adding may have run the
// caller's code); null with the error set when it is not an exact dict.
Ref result_mapping(PyObject* result, Py_ssize_t mapping_offset) {
  Ref mine = Ref::borrow(*pyext::rt::slot_at(result, mapping_offset));
  if (!mine || !PyDict_CheckExact(mine.get())) {
    PyErr_SetString(PyExc_TypeError, "the result's interactions are not a mapping");
    return nullptr;
  }
  return mine;
}

// Where a record of the file's record class keeps its Gain and Cover, for
// telling whether committing an entry runs no caller code: it does not when
// a held name's sums add two floats in a slot. A caller's value with its own
// addition could change the result's names between two records, which the
// staged decisions (this name is new, that one is held) would then miss.
class QuietSums {
 public:
  explicit QuietSums(const ClassLayout& record)
      : cls_(record.version.unchanged() ? reinterpret_cast<PyTypeObject*>(record.cls) : nullptr) {
    for (std::size_t k = 0; k < record.slot_names.size(); ++k) {
      if (record.slot_names[k] == g_names.gain) gain_ = record.slot_offsets[k];
      if (record.slot_names[k] == g_names.cover) cover_ = record.slot_offsets[k];
    }
  }

  // A record new to the result is kept there, and later ones added to it:
  // one of another shape is left to the general merge, which refuses it.
  bool adds_quietly(const Staged& entry) const {
    if (cls_ == nullptr || gain_ < 0 || cover_ < 0) return false;
    if (!entry.target)
      return floats(entry.record.get(), gain_) && floats(entry.record.get(), cover_);
    return floats(entry.target.get(), gain_) && floats(entry.target.get(), cover_) &&
           (entry.record ? floats(entry.record.get(), gain_) && floats(entry.record.get(), cover_)
                         : entry.gain && PyFloat_CheckExact(entry.gain.get()) && entry.cover &&
                               PyFloat_CheckExact(entry.cover.get()));
  }

 private:
  bool floats(PyObject* obj, Py_ssize_t offset) const {
    PyObject* value = Py_TYPE(obj) == cls_ ? *pyext::rt::slot_at(obj, offset) : nullptr;
    return value != nullptr && PyFloat_CheckExact(value);
  }

  PyTypeObject* cls_;
  Py_ssize_t gain_ = -1;
  Py_ssize_t cover_ = -1;
};

// Whether each staged name is still held by the record it was staged with,
// or still new, and every sum still adds quietly. Looks only.
bool still_staged(const pyext::Handles<Staged>& staged, PyObject* result, Py_ssize_t mapping_offset,
                  const ClassLayout& record) {
  PyObject* mine = *pyext::rt::slot_at(result, mapping_offset);
  if (!mine || !PyDict_CheckExact(mine)) return false;
  const QuietSums sums(record);
  for (const Staged& entry : staged) {
    PyObject* held = PyDict_GetItemWithError(mine, entry.key.get());
    if (held != entry.target.get() || !sums.adds_quietly(entry)) {
      PyErr_Clear();  // a key that cannot be looked up: the general merge says so
      return false;
    }
  }
  return true;
}

// Applies what a whole, checked file holds to `result`, in file order, as
// result.merge(element) would.
bool commit(pyext::Handles<Staged>& staged, PyObject* result, Py_ssize_t mapping_offset,
            const ClassLayout& record) {
  for (Staged& entry : staged) {
    if (!entry.target) {
      Ref mine = result_mapping(result, mapping_offset);
      if (!mine) return false;
      if (PyDict_SetItem(mine.get(), entry.key.get(), entry.record.get()) < 0) return false;
      continue;
    }
    for (auto [attr, kept] :
         {std::pair{g_names.gain, &entry.gain}, std::pair{g_names.cover, &entry.cover}}) {
      Ref theirs =
          entry.record ? Ref::steal(PyObject_GetAttr(entry.record.get(), attr)) : std::move(*kept);
      if (!theirs) {
        if (!entry.record) {
          PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                       pyext::rt::type_name(reinterpret_cast<PyTypeObject*>(record.cls)), attr);
        }
        return false;
      }
      if (!add_sum(entry.target.get(), record, attr, theirs.get())) return false;
    }
  }
  return true;
}

}  // namespace

bool Unpacker::tag_is(std::uint8_t expected) {
  if (p_ != end_ && static_cast<std::uint8_t>(*p_) == kMemo) {
    ++p_;
    // Never referred to (that would be a cycle); merged_head made the room.
    (void)memo_.grow_to(memo_.size() + 1);
  }
  if (p_ == end_ || static_cast<std::uint8_t>(*p_) != expected) return false;
  ++p_;
  return true;
}

int Unpacker::merged_head(std::size_t collection_cls, std::ptrdiff_t mapping_slot) {
  const ClassLayout& collection = layouts_[collection_cls];
  const char* start = p_;
  const Claims claims = claims_;
  auto another_shape = [&]() {
    p_ = start;
    claims_ = claims;
    return 0;
  };
  // Room for the memo places of the list, the collection and its mapping.
  if (!memo_.reserve(memo_.size() + 3)) return -1;
  std::size_t size = 0;
  std::uint8_t cls = 0;
  // The list, the collection and its mapping each nest one level, as
  // unpack() counts them.
  if (!tag_is(kList) || !claims_.enter() || !entries(size, 1) || size != 1) {
    return another_shape();
  }
  if (!item_tag_is(kObject) || !claims_.enter() || !byte(cls) || cls != collection_cls ||
      !entries(size, 2) || size != 0 || !entries(size, 2)) {
    return another_shape();
  }
  std::ptrdiff_t last = -1;
  for (std::size_t i = 0; i < size; ++i) {
    Ref key = read_item_name();
    if (!key) return -1;
    last = slot_index(collection, key.get(), last);
    if (last < 0) return -1;
    if (last == mapping_slot) {
      return i + 1 != size || !item_tag_is(kDict) || !claims_.enter() ? another_shape() : 1;
    }
    if (!skip_item()) return -1;  // dropped, as merge drops it
  }
  return another_shape();
}

bool Unpacker::stage_entry(PyObject* result, Py_ssize_t mapping_offset, std::size_t record_cls,
                           Repeats& repeats, Staged& entry) {
  const ClassLayout& record = layouts_[record_cls];
  Ref key = read_item();
  if (!key) return false;
  // The merge files and looks the name up as unpack() files a key, after
  // the earlier files' names of its hash.
  // (file_key() refuses more than kNamesOfOneHash of one hash.)
  entry.cost = compare_walk_;
  if (!charge_key(key.get(), kMergedNames, entry.hash, merged_names_)) return false;
  Ref mine = result_mapping(result, mapping_offset);
  if (!mine) return false;
  entry.target = Ref::borrow(PyDict_GetItemWithError(mine.get(), key.get()));
  if (!entry.target && PyErr_Occurred()) return static_cast<bool>(key_failed());
  if (!repeats.keys.push(key)) return false;
  if (entry.target && !repeats.known(entry.target.get())) return static_cast<bool>(key_failed());
  // A record that nothing else refers to need not be made to be merged.
  if (entry.target && !record.has_dict && item_object_of(record_cls)) {
    entry.key = key;
    if (!claims_.enter()) return static_cast<bool>(damaged(refused::kNesting));
    const bool read = merged_record(record, entry.gain, entry.cover);
    claims_.leave();
    return read;
  }
  entry.record = read_item();
  if (!entry.record) return false;
  if (!entry.target && repeats.fresh_name(key.get()) < 0) return static_cast<bool>(key_failed());
  entry.key = std::move(key);
  return true;
}

bool Unpacker::staged_entries(PyObject* result, Py_ssize_t mapping_offset, std::size_t record_cls,
                              pyext::Handles<Staged>& staged, bool& quiet) {
  std::size_t size = 0;
  if (!entries(size, 2)) return static_cast<bool>(damaged(refused::kLength));
  Repeats repeats(size);
  const QuietSums sums(layouts_[record_cls]);
  // Grown as read: a damaged count asks for nothing.
  for (std::size_t i = 0; i < size; ++i) {
    if (!staged.grow_to(staged.size() + 1)) return false;
    Staged& entry = staged.back();
    if (!stage_entry(result, mapping_offset, record_cls, repeats, entry)) return false;
    quiet = quiet && sums.adds_quietly(entry);
  }
  if (repeats.found) return static_cast<bool>(damaged("repeated key"));
  if (!at_end()) return static_cast<bool>(damaged("data after the end"));
  return true;
}

int Unpacker::merge_into(PyObject* result, std::size_t collection_cls, std::size_t record_cls,
                         Work* names) {
  merged_names_ = names;
  if (collection_cls >= layouts_.size() || record_cls >= layouts_.size()) return 0;
  const ClassLayout& collection = layouts_[collection_cls];
  const ClassLayout& record = layouts_[record_cls];
  if (!collection.plain || !record.plain ||
      Py_TYPE(result) != reinterpret_cast<PyTypeObject*>(collection.cls)) {
    return 0;
  }
  const std::ptrdiff_t mapping_slot = mapping_slot_of(collection);
  if (mapping_slot == static_cast<std::ptrdiff_t>(collection.slot_names.size())) return 0;
  // Any other shape is read again by unpack() from the start.
  const int head = merged_head(collection_cls, mapping_slot);
  if (head <= 0) return head;
  // The whole file is read and checked before the result changes: a damaged
  // file is refused with the result as it was.
  const Py_ssize_t mapping_offset = collection.slot_offsets[static_cast<std::size_t>(mapping_slot)];
  pyext::Handles<Staged> staged;
  bool quiet = true;
  if (!staged_entries(result, mapping_offset, record_cls, staged, quiet)) return -1;
  // Sums of the caller's own are left to the general merge, which looks each
  // name up as it comes to it; so is a result that a finaliser, run by the
  // collector while the file's objects were made, may have changed since.
  if (!quiet || (PyGC_IsEnabled() && !still_staged(staged, result, mapping_offset, record))) {
    return 0;
  }
  if (!commit(staged, result, mapping_offset, record)) return -1;
  if (names != nullptr) {
    for (const Staged& entry : staged) {
      if (!entry.target && entry.hash != -1) names->note(kMergedNames, entry.hash, entry.cost);
    }
  }
  return 1;
}

Work* names_record(PyObject* names) {
  if (!PyCapsule_IsValid(names, kNamesCapsule)) {
    PyErr_SetString(PyExc_TypeError, "names must be a record made by merged_names()");
    return nullptr;
  }
  return static_cast<Work*>(PyCapsule_GetPointer(names, kNamesCapsule));
}

PyObject* merged_names(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "merged_names() takes no arguments");
    return nullptr;
  }
  auto record = std::make_unique<Work>(0);
  PyObject* names = PyCapsule_New(record.get(), kNamesCapsule, drop_names);
  if (names != nullptr) (void)record.release();
  return names;
}

PyObject* admit_names(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4 || !PyDict_CheckExact(args[1]) || !PyDict_CheckExact(args[2])) {
    PyErr_SetString(PyExc_TypeError, "admit_names(names, mapping: dict, into: dict, error)");
    return nullptr;
  }
  // Held: hashing and looking up a name may run code that drops them.
  Ref names = Ref::borrow(args[0]);
  Ref into = Ref::borrow(args[2]);
  Ref error = Ref::borrow(args[3]);
  Work* record = names_record(names.get());
  if (record == nullptr) return nullptr;
  Ref keys = Ref::steal(PyDict_Keys(args[1]));  // a list of this call's own
  if (!keys) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
    if (!collides_at_will(key.get())) continue;
    const Py_hash_t hash = PyObject_Hash(key.get());
    if (hash == -1) return nullptr;
    // Looking the name up compares it with every name of its hash held:
    // no more than the bound, none costly.
    const std::uint64_t earlier = record->filed(kMergedNames, hash).keys();
    if (earlier != 0) {
      const std::int64_t cost = compare_walk_of(key.get(), kCheapName);
      if (cost < 0) return nullptr;
      if (earlier >= kNamesOfOneHash || cost > kCheapName) {
        PyErr_Format(error.get(), "damaged object file: %s", refused::kNames);
        return nullptr;
      }
    }
    const int held = PyDict_Contains(into.get(), key.get());
    if (held < 0) return nullptr;
    if (held == 0) record->note(kMergedNames, hash, kCheapName);
  }
  Py_RETURN_NONE;
}

}  // namespace sylvane_store
