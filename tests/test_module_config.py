"""WSTConfig and JTFSConfig: constructors, properties, conversion rules."""

import decimal
import fractions

import numpy as np
import pytest

import _quorlen_core as core
from _quorlen_core import JTFSConfig, WSTConfig

INT = "typing.SupportsInt | typing.SupportsIndex"
WST_INIT = f"_quorlen_core.WSTConfig(J: {INT}, Q: {INT}, depth: {INT}, jtfs: bool = False)"
JTFS_INIT = f"_quorlen_core.JTFSConfig(J_fr: {INT}, Q_fr: {INT})"


def state(config):
    return (config.J, config.Q, config.depth, config.jtfs, config.l1_norm_psi)


class Indexable:
    def __index__(self):
        return 7


class IntOnly:
    """Converts only through int(), like a decimal number."""

    def __int__(self):
        return -9


def test_class_shape():
    for cls, members in ((WSTConfig, ["J", "Q", "depth", "jtfs", "l1_norm_psi"]), (JTFSConfig, ["J_fr", "Q_fr"])):
        assert cls.__module__ == "_quorlen_core"
        assert cls.__doc__ is None
        assert [b.__name__ for b in cls.__bases__] == ["pybind11_object"]
        assert type(cls).__name__ == "pybind11_type"
        own = [name for name in vars(cls) if not name.startswith("__")]
        assert own == ["_pybind11_conduit_v1_"] + members
        for name in members:
            prop = vars(cls)[name]
            assert isinstance(prop, property) and prop.__doc__ == "" and prop.fdel is None


def test_constructor_docstrings():
    assert WSTConfig.__init__.__doc__ == (
        f"__init__(self: _quorlen_core.WSTConfig, J: {INT}, Q: {INT}, depth: {INT}, jtfs: bool = False) -> None\n"
    )
    assert JTFSConfig.__init__.__doc__ == (
        f"__init__(self: _quorlen_core.JTFSConfig, J_fr: {INT}, Q_fr: {INT}) -> None\n"
    )


@pytest.mark.parametrize(
    "cls, name, getter, setter",
    [
        (WSTConfig, "J", "int", INT),
        (WSTConfig, "Q", "int", INT),
        (WSTConfig, "depth", "int", INT),
        (WSTConfig, "jtfs", "bool", "bool"),
        (WSTConfig, "l1_norm_psi", "float", "typing.SupportsFloat | typing.SupportsIndex"),
        (JTFSConfig, "J_fr", "int", INT),
        (JTFSConfig, "Q_fr", "int", INT),
    ],
)
def test_property_docstrings(cls, name, getter, setter):
    prop = vars(cls)[name]
    self_ = f"self: _quorlen_core.{cls.__name__}"
    assert prop.fget.__doc__ == f"({self_}) -> {getter}\n"
    assert prop.fset.__doc__ == f"({self_}, arg0: {setter}) -> None\n"
    assert prop.fget.__name__ == prop.fset.__name__ == ""


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((8, 12, 2), {}),
        ((), {"depth": 2, "J": 8, "Q": 12}),
        ((8,), {"depth": 2, "Q": 12, "jtfs": False}),
        ((np.int64(8), 12, np.int32(2)), {}),
        ((np.float32(8.7), 12, 2), {}),
        ((decimal.Decimal("8.9"), fractions.Fraction(25, 2), True + True), {}),
    ],
)
def test_constructor_forms_give_the_same_state(args, kwargs):
    assert state(WSTConfig(*args, **kwargs)) == (8, 12, 2, False, 0.0)


def test_constructor_jtfs_and_jtfs_config_order():
    assert WSTConfig(1, 2, 3, True).jtfs is True
    jtfs = JTFSConfig(3, 5)
    assert (jtfs.J_fr, jtfs.Q_fr) == (3, 5)
    assert (JTFSConfig(Q_fr=5, J_fr=3).J_fr, JTFSConfig(Q_fr=5, J_fr=3).Q_fr) == (3, 5)


@pytest.mark.parametrize(
    "args, kwargs, invoked",
    [
        ((8.0, 12, 2), {}, "8.0, 12, 2"),
        ((8, 12), {}, "8, 12"),
        ((8, 12, 2, False, 5), {}, "8, 12, 2, False, 5"),
        ((8, 12, 2), {"depht": 1}, "8, 12, 2; kwargs: depht=1"),
        ((), {"J": 1, "Q": None, "depth": 2}, "kwargs: J=1, Q=None, depth=2"),
        (("8", 12, 2), {}, "'8', 12, 2"),
        ((2**31, 1, 1), {}, "2147483648, 1, 1"),
        ((1, 1, 1, "yes"), {}, "1, 1, 1, 'yes'"),
    ],
)
def test_constructor_refusals(args, kwargs, invoked):
    with pytest.raises(TypeError) as info:
        WSTConfig(*args, **kwargs)
    assert str(info.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are "
        f"supported:\n    1. {WST_INIT}\n\nInvoked with: {invoked}"
    )


def test_jtfs_config_refusal_text():
    with pytest.raises(TypeError) as info:
        JTFSConfig(1.5, 2)
    assert str(info.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are "
        f"supported:\n    1. {JTFS_INIT}\n\nInvoked with: 1.5, 2"
    )


@pytest.mark.parametrize(
    "value, expected",
    [
        (-2147483648, -2147483648),
        (2147483647, 2147483647),
        (True, 1),
        (np.int16(-5), -5),
        (Indexable(), 7),
        (IntOnly(), -9),
        (np.float32(-3.9), -3),
        (decimal.Decimal("4.99"), 4),
    ],
)
@pytest.mark.parametrize(
    "cls, name", [(WSTConfig, "J"), (WSTConfig, "Q"), (WSTConfig, "depth"), (JTFSConfig, "J_fr"), (JTFSConfig, "Q_fr")]
)
def test_integer_property_accepts(cls, name, value, expected):
    config = cls(1, 1, 1) if cls is WSTConfig else cls(1, 1)
    setattr(config, name, value)
    got = getattr(config, name)
    assert type(got) is int and got == expected


@pytest.mark.parametrize("value", [-2147483649, 2147483648, 8.0, np.float64(2.0), "3", None, [1], 1 + 0j])
def test_integer_property_refuses_and_keeps_the_value(value):
    config = WSTConfig(5, 6, 7)
    with pytest.raises(TypeError) as info:
        config.depth = value
    assert config.depth == 7
    assert str(info.value) == (
        "(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. (self: _quorlen_core.WSTConfig, arg0: {INT}) -> None\n\n"
        f"Invoked with: {config!r}, {value!r}"
    )


class Truthy:
    def __bool__(self):
        return True


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (False, False),
        (None, False),
        (2, True),
        (0, False),
        (0.0, False),
        (-0.5, True),
        (0j, False),
        (np.bool_(True), True),
        (np.float32(0), False),
        (Truthy(), True),
    ],
)
def test_jtfs_truth_rules(value, expected):
    config = WSTConfig(1, 1, 1, not expected)
    config.jtfs = value
    assert config.jtfs is expected


@pytest.mark.parametrize("value", ["", "yes", [1], (), {}, object()])
def test_jtfs_refusals(value):
    config = WSTConfig(1, 1, 1, True)
    with pytest.raises(TypeError):
        config.jtfs = value
    assert config.jtfs is True


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, 1.0),
        (0.1, 0.10000000149011612),
        (1e40, float("inf")),
        (-1e40, float("-inf")),
        (np.float64(0.98), 0.9800000190734863),
        (Indexable(), 7.0),
        (decimal.Decimal("0.5"), 0.5),
    ],
)
def test_l1_norm_psi_rounds_to_single_precision(value, expected):
    config = WSTConfig(1, 1, 1)
    assert config.l1_norm_psi == 0.0
    config.l1_norm_psi = value
    assert config.l1_norm_psi == expected


def test_l1_norm_psi_nan_and_refusals():
    config = WSTConfig(1, 1, 1)
    config.l1_norm_psi = float("nan")
    assert config.l1_norm_psi != config.l1_norm_psi
    config.l1_norm_psi = 2.5
    for value in ("0.5", 1j, None):
        with pytest.raises(TypeError):
            config.l1_norm_psi = value
        assert config.l1_norm_psi == 2.5


def test_attributes_cannot_be_added_or_deleted():
    config = WSTConfig(8, 12, 2)
    with pytest.raises(AttributeError):
        config.dpeth = 3
    with pytest.raises(AttributeError):
        del config.J
    assert state(config) == (8, 12, 2, False, 0.0)


def test_init_again_changes_nothing_and_instances_are_independent():
    a, b = WSTConfig(8, 12, 2), WSTConfig(8, 12, 2)
    a.__init__(1, 1, 1, True)
    assert state(a) == (8, 12, 2, False, 0.0)
    assert a is not b and a != b
    a.J = 3
    assert b.J == 8


def test_subclasses():
    class Mine(WSTConfig):
        pass

    mine = Mine(1, 2, 3)
    assert (mine.J, mine.Q, mine.depth) == (1, 2, 3)
    core.fingerprint([1.0, 2.0], mine)
    assert mine.l1_norm_psi == 0.9800000190734863

    class Forgetful(WSTConfig):
        def __init__(self):
            pass

    with pytest.raises(TypeError) as info:
        Forgetful()
    # pybind11 names the bound class whose __init__ was skipped.
    assert str(info.value) == ("_quorlen_core.WSTConfig.__init__() must be called when overriding __init__")
