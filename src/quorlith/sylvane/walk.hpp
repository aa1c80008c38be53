// The walk of collect_feature_interaction, shared by its two ways and by the
// batch job.
#pragma once

#include <Python.h>

#include <cstdint>

#include "handles.hpp"
#include "sylvane.hpp"

namespace sylvane {

constexpr const char kWalkWhere[] = " while collecting feature interactions";

// The parameters of collect_feature_interaction, by position.
enum Param {
  kTree,
  kTreeIdx,
  kPathMemo,
  kChain,
  kGain,
  kCover,
  kProbability,
  kDepth,
  kDeepening,
  kMaxDeepening,
  kMaxInteractionDepth,
  kResult,
};

// The generic walk, step for step on the runtime's objects.
Ref walk_generic(PyObject* const* params);

// The native walk of a top call. Null with no error set: the generic walk
// must run.
Ref walk_native(PyObject* const* params);

// The module's names and classes as made, so that the native walk behaves
// as the generic one would.
bool module_unchanged();

// The native walk of a batch's trees, each from a top call with the job's
// parameters `values` (besides the tree and its index), merged as
// FeatureInteractions.merge would, once module_unchanged answered true with
// no caller code run since. Null with no error set: the generic job must run.
Ref walk_batch_native(const pyext::Handles<Ref>& trees, PyObject* const* values);

}  // namespace sylvane
