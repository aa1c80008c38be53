"""Speed of the message records against a plain-Python version of the same
records, measured in one run and reported as ratios.

    python bench/messages_bench.py [--quick]

The plain-Python classes below follow the same record contract as the
compiled ones (same fields, the same dump and load steps, classes found by
name at every call), written as a developer would write them by hand. The
msgspec figures (Structs with asdict/to_builtins and convert) are for
information only; msgspec comes with the `bench` extra.
"""
import argparse
import sys
import timeit

import quorlith.messages as m


def _check_mapping(d):
    if d is not None and type(d) is not dict:
        raise TypeError("Argument 'd' has incorrect type (expected dict, got %s)"
                        % type(d).__name__)


class ConfusionMatrix:
    def __init__(self, labels, matrix, row_counts, col_counts, miss_counts):
        self.labels = labels
        self.matrix = matrix
        self.row_counts = row_counts
        self.col_counts = col_counts
        self.miss_counts = miss_counts

    def dump(self):
        return dict(vars(self))

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        return ConfusionMatrix(**d)


class ROC:
    def __init__(self, auc, aucpr, thresholds, threshold_cms, argmax_cm):
        self.auc = auc
        self.aucpr = aucpr
        self.thresholds = thresholds
        self.threshold_cms = threshold_cms
        self.argmax_cm = argmax_cm

    def dump(self):
        d = dict(vars(self))
        d["threshold_cms"] = [cm.dump() for cm in self.threshold_cms]
        d["argmax_cm"] = self.argmax_cm.dump()
        return d

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        d["threshold_cms"] = [ConfusionMatrix.load(cm) for cm in d["threshold_cms"]]
        d["argmax_cm"] = ConfusionMatrix.load(d["argmax_cm"])
        return ROC(**d)


class GainLift:
    def __init__(self, quantiles, gains, lifts):
        self.quantiles = quantiles
        self.gains = gains
        self.lifts = lifts

    def dump(self):
        return dict(vars(self))

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        return GainLift(**d)


class ActVsPred:
    def __init__(self, actual, predicted):
        self.actual = actual
        self.predicted = predicted

    def dump(self):
        return dict(vars(self))

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        return ActVsPred(**d)


class VarImpTable:
    def __init__(self, gain, interaction, description):
        self.gain = gain
        self.interaction = interaction
        self.description = description

    def dump(self):
        return dict(vars(self))

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        return VarImpTable(**d)


class ScoresTable:
    def __init__(self, best, iteration, score):
        self.best = best
        self.iteration = iteration
        self.score = score

    def dump(self):
        return dict(vars(self))

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        return ScoresTable(**d)


class TraceEvent:
    def __init__(self, name, ph, ts, ppid, pid, tid, args):
        self.name = name
        self.ph = ph
        self.ts = ts
        self.ppid = ppid
        self.pid = pid
        self.tid = tid
        self.args = args

    def dump(self):
        return dict(vars(self))

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        return TraceEvent(**d)


class ModelParameters:
    def __init__(self, dataset_key, target_col, weight_col, fold_col, orig_time_col, time_col,
                 is_classification, cols_to_drop, validset_key, testset_key, enable_gpus, seed,
                 accuracy, time, interpretability, scorer, time_groups_columns,
                 time_period_in_seconds, num_prediction_periods, num_gap_periods, is_timeseries,
                 config_overrides):
        self.dataset_key = dataset_key
        self.target_col = target_col
        self.weight_col = weight_col
        self.fold_col = fold_col
        self.orig_time_col = orig_time_col
        self.time_col = time_col
        self.is_classification = is_classification
        self.cols_to_drop = cols_to_drop
        self.validset_key = validset_key
        self.testset_key = testset_key
        self.enable_gpus = enable_gpus
        self.seed = seed
        self.accuracy = accuracy
        self.time = time
        self.interpretability = interpretability
        self.scorer = scorer
        self.time_groups_columns = time_groups_columns
        self.time_period_in_seconds = time_period_in_seconds
        self.num_prediction_periods = num_prediction_periods
        self.num_gap_periods = num_gap_periods
        self.is_timeseries = is_timeseries
        self.config_overrides = config_overrides

    def dump(self):
        return dict(vars(self))

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        return ModelParameters(**d)


class ExpedraProgress:
    def __init__(self, message, iteration, max_iterations, progress, importances, scores, score,
                 score_mean, score_sd, total_features, roc, gains, act_vs_pred):
        self.message = message
        self.iteration = iteration
        self.max_iterations = max_iterations
        self.progress = progress
        self.importances = importances
        self.scores = scores
        self.score = score
        self.score_mean = score_mean
        self.score_sd = score_sd
        self.total_features = total_features
        self.roc = roc
        self.gains = gains
        self.act_vs_pred = act_vs_pred

    def dump(self):
        d = dict(vars(self))
        d["importances"] = self.importances.dump()
        d["scores"] = self.scores.dump()
        d["roc"] = self.roc.dump()
        d["gains"] = self.gains.dump()
        d["act_vs_pred"] = self.act_vs_pred.dump()
        return d

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        d["importances"] = VarImpTable.load(d["importances"])
        d["scores"] = ScoresTable.load(d["scores"])
        d["roc"] = ROC.load(d["roc"])
        d["gains"] = GainLift.load(d["gains"])
        d["act_vs_pred"] = ActVsPred.load(d["act_vs_pred"])
        return ExpedraProgress(**d)


class Model:
    def __init__(self, key, description, dataset_name, parameters, log_file_path, pickle_path,
                 dossora_path, summary_path, train_predictions_path, valid_predictions_path,
                 test_predictions_path, unfitted_pipeline_path, fitted_model_path,
                 scoring_pipeline_path, zarn_pipeline_path, valid_score, valid_score_sd,
                 valid_roc, valid_gains, valid_act_vs_pred, test_score, test_score_sd, test_roc,
                 test_gains, test_act_vs_pred, labels, ids_col, scorer, score, iteration_data,
                 trace_events, warnings, training_duration, deprecated, patched_pred_contribs):
        self.key = key
        self.description = description
        self.dataset_name = dataset_name
        self.parameters = parameters
        self.log_file_path = log_file_path
        self.pickle_path = pickle_path
        self.dossora_path = dossora_path
        self.summary_path = summary_path
        self.train_predictions_path = train_predictions_path
        self.valid_predictions_path = valid_predictions_path
        self.test_predictions_path = test_predictions_path
        self.unfitted_pipeline_path = unfitted_pipeline_path
        self.fitted_model_path = fitted_model_path
        self.scoring_pipeline_path = scoring_pipeline_path
        self.zarn_pipeline_path = zarn_pipeline_path
        self.valid_score = valid_score
        self.valid_score_sd = valid_score_sd
        self.valid_roc = valid_roc
        self.valid_gains = valid_gains
        self.valid_act_vs_pred = valid_act_vs_pred
        self.test_score = test_score
        self.test_score_sd = test_score_sd
        self.test_roc = test_roc
        self.test_gains = test_gains
        self.test_act_vs_pred = test_act_vs_pred
        self.labels = labels
        self.ids_col = ids_col
        self.scorer = scorer
        self.score = score
        self.iteration_data = iteration_data
        self.trace_events = trace_events
        self.warnings = warnings
        self.training_duration = training_duration
        self.deprecated = deprecated
        self.patched_pred_contribs = patched_pred_contribs

    def dump(self):
        d = dict(vars(self))
        d["parameters"] = self.parameters.dump()
        d["valid_roc"] = self.valid_roc.dump()
        d["valid_gains"] = self.valid_gains.dump()
        d["valid_act_vs_pred"] = self.valid_act_vs_pred.dump()
        d["test_roc"] = self.test_roc.dump()
        d["test_gains"] = self.test_gains.dump()
        d["test_act_vs_pred"] = self.test_act_vs_pred.dump()
        d["iteration_data"] = [p.dump() for p in self.iteration_data]
        d["trace_events"] = [e.dump() for e in self.trace_events]
        return d

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        d["parameters"] = ModelParameters.load(d["parameters"])
        d["valid_roc"] = ROC.load(d["valid_roc"])
        d["valid_gains"] = GainLift.load(d["valid_gains"])
        d["valid_act_vs_pred"] = ActVsPred.load(d["valid_act_vs_pred"])
        d["test_roc"] = ROC.load(d["test_roc"])
        d["test_gains"] = GainLift.load(d["test_gains"])
        d["test_act_vs_pred"] = ActVsPred.load(d["test_act_vs_pred"])
        d["iteration_data"] = [ExpedraProgress.load(p) for p in d["iteration_data"]]
        d["trace_events"] = [TraceEvent.load(e) for e in d["trace_events"]]
        return Model(**d)


class ModelJob:
    def __init__(self, progress, status, error, message, entity, eta, created):
        self.progress = progress
        self.status = status
        self.error = error
        self.message = message
        self.entity = entity
        self.eta = eta
        self.created = created

    def dump(self):
        d = dict(vars(self))
        d["entity"] = self.entity.dump()
        return d

    @staticmethod
    def load(d: dict):
        _check_mapping(d)
        d["entity"] = Model.load(d["entity"])
        return ModelJob(**d)


BASELINE = sys.modules[__name__]
ITERATIONS = 20
THRESHOLDS = 10
TRACE_EVENTS = 5


def build_model_job(ns):
    """The benchmark's model job, built from the classes of namespace `ns`."""
    def cm(i):
        return ns.ConfusionMatrix(["no", "yes"], [[90 - i, i], [i, 90 - i]], [90, 90],
                                  [90, 90], [i, i])

    def roc(seed):
        return ns.ROC(0.9 + seed / 1000, 0.8, [t / THRESHOLDS for t in range(THRESHOLDS)],
                      [cm(t) for t in range(THRESHOLDS)], cm(seed % 7))

    def gains():
        return ns.GainLift([0.1, 0.5, 1.0], [0.3, 0.8, 1.0], [3.0, 1.6, 1.0])

    def act_vs_pred():
        return ns.ActVsPred([1.0, 2.0, 3.0], [1.1, 1.9, 3.2])

    def progress(i):
        return ns.ExpedraProgress(
            f"iteration {i}", i, ITERATIONS, i / ITERATIONS,
            ns.VarImpTable([0.5, 0.3], ["a", "b"], ["gain of a", "gain of b"]),
            ns.ScoresTable(0.91, i, 0.9), 0.9, 0.89, 0.01, 42, roc(i), gains(), act_vs_pred())

    parameters = ns.ModelParameters(
        "dataset-key", "target", None, None, None, None, True, ["id"], None, None, False, 1234,
        7, 5, 6, "AUC", None, None, None, None, False, "")
    events = [ns.TraceEvent(f"event {i}", "X", 1000 * i, 1, 2, 3, {"step": i})
              for i in range(TRACE_EVENTS)]
    model = ns.Model(
        "model-key", "a model", "dataset", parameters, "log", "pickle", "report", "summary",
        "train.csv", "valid.csv", "test.csv", "unfitted", "fitted", "scoring", "zarn", 0.91,
        0.01, roc(100), gains(), act_vs_pred(), 0.9, 0.02, roc(200), gains(), act_vs_pred(),
        ["no", "yes"], "id", "AUC", 0.9, [progress(i) for i in range(ITERATIONS)], events, [],
        12.5, False, False)
    return ns.ModelJob(1.0, "done", None, "finished", model, 0, "2026-01-01T00:00:00")


def count_records(value):
    """The records in a tree of records, lists of records and plain values."""
    if isinstance(value, list):
        return sum(count_records(v) for v in value)
    if type(value).__module__ != m.__name__:
        return 0
    return 1 + sum(count_records(v) for v in vars(value).values())


def best_times(statements, number, repeat, namespace):
    """Seconds per call of each statement, best of `repeat` rounds; every
    round takes the statements in turn, so that a change in the machine's load
    reaches all of them alike."""
    timers = {name: timeit.Timer(stmt, globals=namespace) for name, stmt in statements.items()}
    best = dict.fromkeys(statements, float("inf"))
    for _ in range(repeat):
        for name, timer in timers.items():
            best[name] = min(best[name], timer.timeit(number) / number)
    return best


def msgspec_records():
    """The same records as msgspec Structs, plain fields typed Any; None when
    msgspec is not installed."""
    try:
        import msgspec
    except ImportError:
        return None
    from typing import Any

    def struct(cls, nested=None):
        names = cls.__init__.__code__.co_varnames[1:cls.__init__.__code__.co_argcount]
        return msgspec.defstruct(cls.__name__, [(f, (nested or {}).get(f, Any)) for f in names])

    ns = type(sys)("msgspec_records")
    for cls in (ConfusionMatrix, GainLift, ActVsPred, VarImpTable, ScoresTable, TraceEvent,
                ModelParameters):
        setattr(ns, cls.__name__, struct(cls))
    ns.ROC = struct(ROC, {"threshold_cms": list[ns.ConfusionMatrix],
                          "argmax_cm": ns.ConfusionMatrix})
    ns.ExpedraProgress = struct(ExpedraProgress, {
        "importances": ns.VarImpTable, "scores": ns.ScoresTable, "roc": ns.ROC,
        "gains": ns.GainLift, "act_vs_pred": ns.ActVsPred})
    ns.Model = struct(Model, {
        "parameters": ns.ModelParameters, "valid_roc": ns.ROC, "test_roc": ns.ROC,
        "valid_gains": ns.GainLift, "test_gains": ns.GainLift,
        "valid_act_vs_pred": ns.ActVsPred, "test_act_vs_pred": ns.ActVsPred,
        "iteration_data": list[ns.ExpedraProgress], "trace_events": list[ns.TraceEvent]})
    ns.ModelJob = struct(ModelJob, {"entity": ns.Model})
    ns.msgspec = msgspec
    return ns


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    rounds = 5 if parser.parse_args().quick else 30

    compiled_job, baseline_job = build_model_job(m), build_model_job(BASELINE)
    assert m.ModelJob.load(compiled_job.dump()).dump() == compiled_job.dump()
    assert BASELINE.ModelJob.load(baseline_job.dump()).dump() == compiled_job.dump()
    compiled_cm = compiled_job.entity.valid_roc.argmax_cm
    env = {"m": m, "base": BASELINE, "job": compiled_job, "base_job": baseline_job,
           "cm": compiled_cm, "base_cm": baseline_job.entity.valid_roc.argmax_cm,
           "cm_dict": compiled_cm.dump()}
    flat = {
        "floor": "dict(vars(cm))",
        "dump": "cm.dump()",
        "base dump": "base_cm.dump()",
        "load": "m.ConfusionMatrix.load(cm_dict)",
        "base load": "base.ConfusionMatrix.load(cm_dict)",
    }
    trip = {
        "trip": "m.ModelJob.load(job.dump())",
        "base trip": "base.ModelJob.load(base_job.dump())",
    }
    ns = msgspec_records()
    if ns is not None:
        env.update(ms=ns, ms_job=build_model_job(ns))
        env["ms_cm"] = env["ms_job"].entity.valid_roc.argmax_cm
        flat.update({"ms dump": "ms.msgspec.structs.asdict(ms_cm)",
                     "ms load": "ms.msgspec.convert(cm_dict, ms.ConfusionMatrix)"})
        # asdict is shallow: the whole tree goes through to_builtins.
        trip["ms trip"] = "ms.msgspec.convert(ms.msgspec.to_builtins(ms_job), ms.ModelJob)"
    t = best_times(flat, 20000, rounds, env)
    t.update(best_times(trip, 20, rounds, env))

    floor_ratio, trip_ratio = t['dump'] / t['floor'], t['base trip'] / t['trip']
    print(f"ConfusionMatrix dump: {t['dump'] * 1e9:6.0f} ns  "
          f"{floor_ratio:.2f}x the time of dict(vars(record)) "
          f"(target <= 1.5x: {'meets' if floor_ratio <= 1.5 else 'below'}); "
          f"plain Python {t['base dump'] / t['dump']:.2f}x slower")
    print(f"ConfusionMatrix load: {t['load'] * 1e9:6.0f} ns  "
          f"plain Python {t['base load'] / t['load']:.2f}x slower")
    print(f"ModelJob round trip:  {t['trip'] * 1e6:6.0f} us  "
          f"plain Python {trip_ratio:.2f}x slower "
          f"(target >= 3x: {'meets' if trip_ratio >= 3 else 'below'}); "
          f"{count_records(compiled_job)} records")
    if ns is None:
        print("msgspec: not installed (pip install .[bench])")
    else:
        print(f"msgspec Structs, for information: dump {t['ms dump'] / t['dump']:.2f}x, "
              f"load {t['ms load'] / t['load']:.2f}x, round trip {t['ms trip'] / t['trip']:.2f}x "
              f"the time of the records")


if __name__ == "__main__":
    main()
