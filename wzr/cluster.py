"""Running the per-layer quantisation work in-process or on any executor.

Each compressed layer is one work unit: a job (:class:`wzr.models.LayerJob`)
holding only that layer's weight, bias, optional input second moment and a
seed derived from the layer's name, and the function that does the work
(:func:`wzr.models.quantize_layer`, passed in by the caller) is a pure
function of it, so the packed words do not depend on where a unit runs,
on how many workers there are or on the order in which units finish.

:func:`run_layers` sends the units to any ``concurrent.futures.Executor``
(a ``ThreadPoolExecutor``, a ``ProcessPoolExecutor``, or a Dask cluster via
``client.get_executor()``), keeping only a bounded number of them in flight
so that the float weights are not all copied at once.  Retrying a failed or
lost unit is the engine's business (with Dask: ``retries=`` of the
executor, and the scheduler re-runs the units of a worker that died); a
unit that still fails raises :class:`LayerError` naming its layer, and the
caller discards every result.

Example with a Dask cluster::

    from dask.distributed import Client
    import wzr
    from wzr.cluster import dask_executor

    with Client("tcp://scheduler:8786") as client:
        report = wzr.quantize_model(model, R=2, executor=dask_executor(client))
"""

import concurrent.futures as cf
import os

__all__ = ["run_layers", "dask_executor", "LayerError"]


class LayerError(RuntimeError):
    """A layer's work unit failed for good; ``layer`` is its name and the
    original exception is the ``__cause__``."""

    def __init__(self, layer, exc):
        super().__init__(f"quantising layer '{layer}' failed: {type(exc).__name__}: {exc}")
        self.layer = layer


def dask_executor(client, retries=2):
    """A ``concurrent.futures`` executor running on a ``dask.distributed.Client``.

    Each unit is retried up to ``retries`` times when it raises; units of a
    worker that dies are re-run elsewhere by the scheduler.  ``pure=False``
    spares the client from hashing every weight to name its task.
    """
    return client.get_executor(retries=retries, pure=False)


def _capacity(executor):
    """How many units the executor runs at once (a guess when it does not say)."""
    n = getattr(executor, "_max_workers", None)
    if isinstance(n, int) and n > 0:
        return n
    client = getattr(executor, "_client", None)
    if client is not None:
        try:
            n = sum(client.nthreads().values())
        except Exception:
            n = 0
        if n > 0:
            return n
    return os.cpu_count() or 1


def _tiles(job):
    out_f, in_f = job.weight.shape
    return (out_f // 16) * (in_f // 16)


def run_layers(jobs, executor=None, *, work, progress=None, on_start=None, max_pending=None):
    """Run ``work`` on every job of ``jobs`` (``work(job)`` in-process, or
    ``work(job)`` submitted to the executor).

    Args:
        jobs: iterable of jobs with distinct ``name`` attributes and a
            ``weight`` tensor (its tiles are the progress units), consumed
            lazily: at most ``max_pending`` of them are held (submitted and
            unfinished) at once.
        executor: None to run in this process, one job after the other, on
            ATen's threads; or any ``concurrent.futures.Executor``.
        work: the function run on each job (e.g.
            :func:`wzr.models.quantize_layer`); picklable for an executor of
            processes.  In-process it is called as ``work(job, progress=...)``.
        progress: optional callable taking a number of tiles done.
        on_start: optional callable taking a layer name as its job starts
            (in-process) or is submitted (executor).
        max_pending: bound on units in flight (default twice the executor's
            worker count).

    Returns:
        ``{name: work(job)}`` in the order of ``jobs``.

    Raises:
        LayerError (executor only) naming the first layer found failed; the
        units still pending are cancelled.  In-process, the job's own
        exception propagates unchanged.
    """
    if executor is None:
        out = {}
        for job in jobs:
            if on_start is not None:
                on_start(job.name)
            out[job.name] = work(job, progress=progress)
        return out

    limit = max_pending if max_pending is not None else 2 * _capacity(executor)
    if limit < 1:
        raise ValueError(f"max_pending must be at least 1, got {limit}")
    order, results, pending = [], {}, {}
    it = iter(jobs)
    more = True
    try:
        while True:
            while more and len(pending) < limit:
                job = next(it, None)
                if job is None:
                    more = False
                    break
                if on_start is not None:
                    on_start(job.name)
                order.append(job.name)
                pending[executor.submit(work, job)] = (job.name, _tiles(job))
                del job  # the executor holds what it still needs
            if not pending:
                break
            done, _ = cf.wait(list(pending), return_when=cf.FIRST_COMPLETED)
            for fut in done:
                name, tiles = pending.pop(fut)
                try:
                    results[name] = fut.result()
                except Exception as exc:
                    raise LayerError(name, exc) from exc
                if progress is not None:
                    progress(tiles)
    finally:
        for fut in pending:
            fut.cancel()
    return {name: results[name] for name in order}
