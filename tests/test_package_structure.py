"""The package's structure: its modules import one another without circles,
and test modules share code only through conftest.py and reference.py."""

import ast
import os

import pytest

import wzr

PKG_DIR = os.path.dirname(os.path.abspath(wzr.__file__))
TEST_DIR = os.path.dirname(os.path.abspath(__file__))


def _modules():
    return sorted(f[:-3] for f in os.listdir(PKG_DIR) if f.endswith(".py"))


def _imported(path, package, known):
    """Names of the package's modules that a source file imports, anywhere in
    it (also inside functions: an import deferred to call time is still a
    dependency)."""
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1 or node.module == package:
                base = node.module if node.level == 1 else None
                if node.level == 1 and base is not None:
                    found.add(base.split(".")[0])
                else:  # from . import a, b  /  from wzr import a, b
                    found.update(a.name for a in node.names)
            elif node.level == 0 and node.module and node.module.startswith(package + "."):
                found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            for a in node.names:
                if a.name.startswith(package + "."):
                    found.add(a.name.split(".")[1])
    return {m for m in found if m in known}


def _import_graph():
    known = set(_modules())
    return {m: _imported(os.path.join(PKG_DIR, m + ".py"), "wzr", known) - {m} for m in known}


def _cycles(graph):
    """Every import circle, each as a list of modules (found by depth-first search)."""
    cycles, state, stack = [], {}, []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for n in sorted(graph[m]):
            if state.get(n) == "open":
                cycles.append(stack[stack.index(n) :] + [n])
            elif n not in state:
                visit(n)
        stack.pop()
        state[m] = "done"

    for m in sorted(graph):
        if m not in state:
            visit(m)
    return cycles


def test_cycle_finder_sees_direct_and_deferred_circles(tmp_path):
    # The checker itself: a circle closed by an import inside a function counts.
    (tmp_path / "a.py").write_text("from . import b\n")
    (tmp_path / "b.py").write_text("def f():\n    from .c import g\n")
    (tmp_path / "c.py").write_text("import wzr.a\n")
    known = {"a", "b", "c"}
    graph = {m: _imported(str(tmp_path / f"{m}.py"), "wzr", known) for m in known}
    assert graph == {"a": {"b"}, "b": {"c"}, "c": {"a"}}
    assert _cycles(graph) == [["a", "b", "c", "a"]]
    assert _cycles({"a": {"b"}, "b": set(), "c": {"a", "b"}}) == []


def test_the_package_has_no_import_circles():
    graph = _import_graph()
    assert graph["validation"] == set()
    assert "modules" not in graph["quantizer"]
    assert _cycles(graph) == []


def test_public_modules_declare_their_names():
    for m in ["__init__", *wzr.__all__]:
        mod = wzr if m == "__init__" else getattr(wzr, m)
        if not hasattr(mod, "__file__"):
            continue  # a class or function, not a module
        assert isinstance(mod.__all__, list), m
        missing = [n for n in mod.__all__ if not hasattr(mod, n)]
        assert not missing, (m, missing)


@pytest.mark.parametrize(
    "path", sorted(f for f in os.listdir(TEST_DIR) if f.endswith(".py") and f != "conftest.py")
)
def test_test_modules_share_code_only_through_conftest_and_reference(path):
    tests = {f[:-3] for f in os.listdir(TEST_DIR) if f.startswith("test_") and f.endswith(".py")}
    tree = ast.parse(open(os.path.join(TEST_DIR, path), encoding="utf-8").read())
    imported = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            imported.add(node.module.split(".")[0])
        elif isinstance(node, ast.Import):
            imported.update(a.name.split(".")[0] for a in node.names)
    assert not imported & tests
