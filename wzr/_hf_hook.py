"""Registers wzr's folders with transformers (wzr.hf) once transformers is
imported, so that ``import wzr`` neither imports transformers itself (it is
optional and slow to import) nor depends on the order of the two imports."""

import importlib
import importlib.abc
import importlib.util
import sys

_NAME = "transformers"


def _register():
    try:
        importlib.import_module(__package__ + ".hf")
    except ImportError:
        # A transformers without registration of quantisation methods: the
        # folders cannot be loaded through it, everything else still works.
        pass


class _AfterExec(importlib.abc.Loader):
    """Runs the real loader, then the registration."""

    def __init__(self, inner):
        self._inner = inner

    def create_module(self, spec):
        return self._inner.create_module(spec)

    def exec_module(self, module):
        self._inner.exec_module(module)
        # The module is complete from here on; it is handed its own loader back.
        if getattr(module, "__spec__", None) is not None:
            module.__spec__.loader = self._inner
        module.__loader__ = self._inner
        _register()

    def __getattr__(self, name):
        return getattr(self._inner, name)


class _Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path=None, target=None):
        if fullname != _NAME:
            return None
        _uninstall()
        spec = importlib.util.find_spec(fullname)
        if spec is not None and spec.loader is not None and hasattr(spec.loader, "exec_module"):
            spec.loader = _AfterExec(spec.loader)
        return spec


_finder = _Finder()


def _uninstall():
    try:
        sys.meta_path.remove(_finder)
    except ValueError:
        pass


def install():
    """Register now if transformers is loaded, else right after it is."""
    if _NAME in sys.modules:
        _register()
    elif _finder not in sys.meta_path:
        sys.meta_path.insert(0, _finder)
