"""The package's rooms: each imports only the rooms below it, and no function takes a crowd of parameters."""

import ast
import importlib.util
import inspect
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


def test_no_private_function_takes_more_than_ten_parameters():
    # Public calls such as run_corpus take every option a user may give;
    # inside, what they make of them travels as one record (RunRequest).
    crowded = []
    for name in _modules():
        if name == "quorlen.__main__":
            continue
        module = __import__(name, fromlist=["_"])
        for owner in [module, *(c for _, c in inspect.getmembers(module, inspect.isclass) if c.__module__ == name)]:
            for _, function in inspect.getmembers(owner, inspect.isfunction):
                private = function.__name__.startswith("_") and not function.__name__.endswith("__")
                if function.__module__ != name or not (private or owner.__name__.startswith("_")):
                    continue
                count = len(inspect.signature(function).parameters)
                if count > MOST_PARAMETERS:
                    crowded.append(f"{name}.{function.__qualname__}: {count}")
    assert crowded == []
