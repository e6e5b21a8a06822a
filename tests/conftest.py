"""Shared fixtures of the operation tests."""

import contextlib
import functools
import os
import subprocess
import sys
import textwrap

import pytest
import torch

# Under pytest-xdist every core runs a worker of its own: one torch thread
# each keeps the workers from contending for the cores (tests that are about
# thread counts set them themselves).
if os.environ.get("PYTEST_XDIST_WORKER"):
    torch.set_num_threads(1)

# The batch limit of the fused layer is read once per process; the tests of
# this process expect the default (8) and try other values only in
# subprocesses.
os.environ.pop("WZR_TRELLIS_CPU_BATCH_MAX", None)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import reference as ref  # noqa: E402

import wzr  # noqa: E402
from wzr import _C_cpu as C  # noqa: E402


def _restore_defaults():
    C.wzr_cpu_set_isa("auto")
    C.wzr_cpu_set_decode_variant("auto")
    wzr.set_matrix_units(True)


@contextlib.contextmanager
def _on_tier(name):
    """The body on tier ``name`` ("auto": the automatic choice), then every
    control back to its default."""
    C.wzr_cpu_set_isa(name)
    try:
        yield name
    finally:
        _restore_defaults()


@pytest.fixture
def scalar_tier():
    """Runs the test on the scalar tier, then returns to the automatic choice."""
    with _on_tier("scalar") as name:
        yield name


@pytest.fixture(params=ref.TIER_NAMES)
def tier(request):
    """Every tier in turn; tiers this build or CPU cannot run are skipped."""
    name = request.param
    if not C.wzr_cpu_isa_available(name):
        pytest.skip(f"tier {name} is not available on this build and CPU")
    with _on_tier(name):
        yield name


def pytest_addoption(parser):
    parser.addoption(
        "--every-tier",
        action="append",
        default=[],
        metavar="FILE",
        help="run FILE's tests once on the automatic choice and once on every other "
        "tier this build and processor have, forced in turn (tests that choose their "
        "tiers themselves run once); repeatable",
    )


def pytest_report_header(config):
    return f"wzr tiers: {' '.join(wzr.available_isas())} (automatic choice {wzr.active_isa()})"


@pytest.fixture
def _forced_tier(request):
    with _on_tier(request.param) as name:
        yield name


def pytest_generate_tests(metafunc):
    files = metafunc.config.getoption("every_tier")
    # Tests that choose their tiers, or whose work runs in child processes
    # (which start on the automatic choice), run once.
    if not files or {"tier", "scalar_tier", "restore_tier", "probes"} & set(metafunc.fixturenames):
        return
    path = metafunc.definition.path
    if not any(path.samefile(f) for f in files):
        return
    auto = wzr.active_isa()
    # First among the test's fixtures, so that no other fixture computes
    # anything before the tier is forced.
    metafunc.fixturenames.insert(0, "_forced_tier")
    tiers = ["auto"] + [t for t in wzr.available_isas() if t != auto]
    metafunc.parametrize("_forced_tier", tiers, indirect=True, ids=[f"on-{t}" for t in tiers])


@pytest.fixture(params=["matrix", "vector"])
def units(request):
    """Large batches on the matrix units (skipped where there are none), then
    on the vector units."""
    if request.param == "matrix" and not wzr.matrix_units():
        pytest.skip("this processor or operating system provides no matrix units")
    wzr.set_matrix_units(request.param == "matrix")
    try:
        yield request.param
    finally:
        wzr.set_matrix_units(True)


@pytest.fixture
def restore_tier():
    """For tests that switch tiers or variants themselves."""
    try:
        yield
    finally:
        _restore_defaults()


@pytest.fixture
def threads():
    saved = torch.get_num_threads()
    try:
        yield torch.set_num_threads
    finally:
        torch.set_num_threads(saved)


@functools.cache
def _can_start_python():
    """False where this interpreter cannot start another one: an emulated
    aarch64 Python (qemu-user) on a machine without a binfmt handler for it."""
    try:
        subprocess.run([sys.executable, "-c", ""], check=True, capture_output=True)
    except OSError:
        return False
    return True


def start_python(code, env_updates):
    """Starts code in a fresh interpreter with the given environment changes
    (None removes a variable); finish_python collects it.  Starting several
    before finishing any lets their imports overlap.  Skips the test where
    the interpreter cannot start another one."""
    if not _can_start_python():
        pytest.skip("this interpreter cannot start another one (emulated, no binfmt handler)")
    env = dict(os.environ)
    for key, value in env_updates.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    pkg_root = os.path.dirname(os.path.dirname(os.path.abspath(wzr.__file__)))
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([pkg_root, here, env.get("PYTHONPATH", "")])
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finish_python(proc):
    """(returncode, stdout, stderr) of a process from start_python."""
    out, err = proc.communicate(timeout=300)
    return proc.returncode, out, err


def probe_lines(proc):
    """The "key value" lines printed by a probe process, as a dict."""
    rc, out, err = finish_python(proc)
    assert rc == 0, err
    return dict((line.split(" ", 1) + [""])[:2] for line in out.splitlines())


class _Probes:
    def __init__(self, programs):
        self._procs = {name: start_python(code, env) for name, (code, env) in programs.items()}
        self._results = {}

    def __getitem__(self, name):
        if name not in self._results:
            self._results[name] = probe_lines(self._procs[name])
        return self._results[name]

    def close(self):
        for proc in self._procs.values():
            if proc.poll() is None:
                proc.kill()
            proc.communicate()


@pytest.fixture(scope="module")
def probes(request):
    """The module's PROBES ({name: (code, env changes)}), all started at
    once in fresh interpreters; probes[name] waits for one and returns the
    "key value" lines it printed."""
    p = _Probes(request.module.PROBES)
    try:
        yield p
    finally:
        p.close()
