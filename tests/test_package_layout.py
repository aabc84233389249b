"""The package's rooms: each imports only the rooms below it, and no function takes a crowd of parameters."""

import ast
import importlib.util
import pathlib
import pkgutil

import pytest

import quorlen

PACKAGE = pathlib.Path(quorlen.__file__).parent

# What each room may import besides itself, as docs/design.md draws it. The
# package's own front door (quorlen/__init__.py, __main__.py) reaches every
# room, lazily, and is not a room.
MAY_IMPORT = {
    "core": set(),
    "workers": {"core"},
    "arrays": {"core", "workers"},
    "store": {"core"},
    "audio": {"core", "store"},
    "runs": {"core", "workers", "store", "audio"},
    "plot": {"core", "arrays", "store", "audio"},
    "cli": {"core", "workers", "store", "audio", "runs", "plot"},
}

MOST_PARAMETERS = 10


def _room(module):
    parts = module.split(".")
    return parts[1] if len(parts) > 1 and (PACKAGE / parts[1]).is_dir() else "core"


def _modules():
    """The package's modules written in Python (the extension modules import nothing of it)."""
    for info in pkgutil.walk_packages(quorlen.__path__, "quorlen."):
        spec = importlib.util.find_spec(info.name)
        if spec is not None and spec.origin is not None and spec.origin.endswith(".py"):
            yield info.name


def _imported(module):
    spec = importlib.util.find_spec(module)
    package = module if spec.submodule_search_locations is not None else module.rsplit(".", 1)[0]
    for node in ast.walk(ast.parse(pathlib.Path(spec.origin).read_text())):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[: len(package.split(".")) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            elif node.module and node.module.split(".")[0] == "quorlen":
                target = node.module
            else:
                continue
            yield from (f"{target}.{alias.name}" for alias in node.names) if target == "quorlen" else [target]
        elif isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names if alias.name.split(".")[0] == "quorlen")


@pytest.mark.parametrize("module", [m for m in _modules() if m not in ("quorlen.__main__",)])
def test_each_module_imports_only_its_own_room_and_those_below(module):
    room = _room(module)
    reached = {_room(target) for target in _imported(module)} - {room}
    assert reached <= MAY_IMPORT[room], f"{module} ({room}) imports from {sorted(reached - MAY_IMPORT[room])}"


def _parameters(function):
    arguments = function.args
    extra = [arguments.vararg, arguments.kwarg]
    return (
        len(arguments.posonlyargs) + len(arguments.args) + len(arguments.kwonlyargs) + sum(a is not None for a in extra)
    )


def _private_functions(tree):
    """Every function named as private, and every method of a class named as private, with its qualified name."""

    def walk(node, prefix, in_private_class):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.ClassDef):
                yield from walk(child, f"{prefix}{child.name}.", child.name.startswith("_"))
            elif isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                dunder = child.name.startswith("__") and child.name.endswith("__")
                if in_private_class or (child.name.startswith("_") and not dunder):
                    yield f"{prefix}{child.name}", child
                yield from walk(child, f"{prefix}{child.name}.", False)

    yield from walk(tree, "", False)


def test_no_private_function_takes_more_than_ten_parameters():
    # Public calls such as run_corpus take every option a user may give;
    # inside, what they make of them travels as one record (RunRequest).
    # Read from the source, so that a room whose optional dependency is
    # missing here is counted all the same.
    crowded = []
    for module in _modules():
        tree = ast.parse(pathlib.Path(importlib.util.find_spec(module).origin).read_text())
        for name, function in _private_functions(tree):
            if _parameters(function) > MOST_PARAMETERS:
                crowded.append(f"{module}.{name}: {_parameters(function)}")
    assert crowded == []
