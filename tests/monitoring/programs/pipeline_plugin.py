"""A plug-in for the pipeline: each handled order becomes a record of its own."""


def describe(frame, event, arg, context):
    if event == "call":
        return {"order": list(frame.f_locals["order"])}
    return {"reserved": arg}


QUIB_PLUGINS = [
    {
        "co_names": ["handle"],
        "path_fragment": "pipeline.py",
        "call_type": "order",
        "return_type": "order_done",
        "process": describe,
    }
]
