"""Builds a model-job message tree, dumps it to a plain mapping and loads it back."""
import json

from quorlith.messages import (ActVsPred, ConfusionMatrix, ExpedraProgress, GainLift, Model,
                               ModelJob, ModelParameters, ROC, ScoresTable, VarImpTable)


def model_job():
    cm = ConfusionMatrix(["a", "b"], [[5, 1], [2, 7]], [6, 9], [7, 8], [1, 2])
    roc = ROC(0.91, 0.88, [0.1, 0.5, 0.9], [cm, cm.clone()], cm)
    params = ModelParameters(*(None,) * 22)
    fields = dict.fromkeys(Model.__init__.__code__.co_varnames[1:])
    gains = GainLift([0.1, 0.5, 1.0], [0.3, 0.8, 1.0], [3.0, 1.6, 1.0])
    act_vs_pred = ActVsPred([1.0, 2.0], [1.1, 1.9])
    progress = [
        ExpedraProgress(f"iteration {i}", i, 3, i / 3, VarImpTable([0.5], [], "gain"),
                        ScoresTable([0.9], [i], [0.9]), 0.9, 0.9, 0.01, 12, roc, gains,
                        act_vs_pred)
        for i in range(3)
    ]
    fields.update(key="m1", parameters=params, valid_roc=roc, test_roc=roc, valid_gains=gains,
                  test_gains=gains, valid_act_vs_pred=act_vs_pred,
                  test_act_vs_pred=act_vs_pred, iteration_data=progress, trace_events=[])
    model = Model(**fields)
    return ModelJob(1.0, "done", "", "finished", model, 0, "2026-12-14")


def main():
    job = model_job()
    mapping = job.dump()
    print(json.dumps(mapping, indent=1)[:600], "...")
    again = ModelJob.load(json.loads(json.dumps(mapping)))
    print("round trip equal:", again.dump() == mapping)


if __name__ == "__main__":
    main()
