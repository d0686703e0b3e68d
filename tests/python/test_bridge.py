"""How Python handlers are called: arguments, results, exceptions, order."""

from __future__ import annotations

import gc
import sys
import weakref
from typing import Any, Callable, Iterator

import pytest

import quorvel
from conftest import DETECTED, Seam, collect


@pytest.fixture
def no_traces(monkeypatch: pytest.MonkeyPatch, capfd: pytest.CaptureFixture[str]) -> Iterator[list[str]]:
    """Fails the test if anything reaches stderr, stdout, the hooks or sys.last_*."""
    hooks: list[str] = []
    for name in ("last_exc", "last_type", "last_value", "last_traceback"):
        monkeypatch.delattr(sys, name, raising=False)
    monkeypatch.setattr(sys, "excepthook", lambda *a: hooks.append("excepthook"))
    monkeypatch.setattr(sys, "unraisablehook", lambda *a: hooks.append("unraisablehook"))
    yield hooks
    assert hooks == []
    for name in ("last_exc", "last_type", "last_value", "last_traceback"):
        assert not hasattr(sys, name), name
    assert capfd.readouterr() == ("", "")


def raising(exception: BaseException) -> Callable[[Any], None]:
    def handler(event: Any) -> None:
        raise exception

    return handler


def exiting(event: Any) -> None:
    sys.exit(3)


@pytest.mark.parametrize(
    "bad_handler",
    [
        raising(ValueError("boom")),
        raising(KeyboardInterrupt()),
        raising(SystemExit(2)),
        exiting,
        raising(RecursionError()),
        42,  # not callable: calling it raises TypeError
        None,
    ],
    ids=["ValueError", "KeyboardInterrupt", "SystemExit", "sys.exit", "RecursionError", "int", "None"],
)
@pytest.mark.parametrize("thread", ["caller", "foreign"])
def test_handler_exceptions_leave_no_trace(
    no_traces: list[str], seam: Seam, listener: quorvel.Listener, bad_handler: Any, thread: str
) -> None:
    before = collect(listener)
    listener.on(bad_handler)
    after = collect(listener)
    if thread == "caller":
        assert listener.start() is None  # nothing escapes the method
        listener.stop()
    else:
        seam.finish(seam.deliver(listener, DETECTED, app="x"))
    assert len(before) == len(after) == 1


def test_same_callable_twice_runs_twice_in_order(listener: quorvel.Listener) -> None:
    calls: list[str] = []
    a = lambda event: calls.append("a")  # noqa: E731
    b = lambda event: calls.append("b")  # noqa: E731
    listener.on(a)
    listener.on(b)
    listener.on(a)
    listener.request_permissions()
    assert calls == ["a", "b", "a"]


def test_each_handler_gets_its_own_dict(listener: quorvel.Listener) -> None:
    seen: list[dict[str, Any]] = []

    def vandal(event: dict[str, Any]) -> None:
        seen.append(event)
        event.clear()
        event["kind"] = "changed"

    listener.on(vandal)
    listener.on(seen.append)
    listener.request_permissions()
    assert seen[0] is not seen[1]
    assert seen[1] == {"kind": "PermissionsGranted"}


def test_stored_dicts_stay_valid_and_unshared(listener: quorvel.Listener) -> None:
    stored: list[dict[str, Any]] = []
    listener.on(stored.append)
    for _ in range(3):
        listener.request_permissions()
    assert stored == [{"kind": "PermissionsGranted"}] * 3
    gc.collect()
    # Our list and getrefcount's argument: the bridge keeps nothing.
    counts = [sys.getrefcount(stored[i]) for i in range(3)]
    assert counts == [2, 2, 2]
    assert len({id(e) for e in stored}) == 3


class Result:
    pass


@pytest.mark.parametrize("thread", ["caller", "foreign"])
def test_results_are_released(seam: Seam, listener: quorvel.Listener, thread: str) -> None:
    made: list[weakref.ref[Result]] = []
    shared = Result()

    def fresh(event: Any) -> Result:
        result = Result()
        made.append(weakref.ref(result))
        return result

    listener.on(fresh)
    listener.on(lambda event: shared)
    base = sys.getrefcount(shared)
    if thread == "caller":
        listener.request_permissions()
    else:
        seam.finish(seam.deliver(listener, DETECTED))
    assert len(made) == 1 and made[0]() is None
    assert sys.getrefcount(shared) == base


def test_handler_keeps_one_reference_to_its_callable(listener: quorvel.Listener) -> None:
    def handler(event: Any) -> None:
        pass

    base = sys.getrefcount(handler)
    listener.on(handler)
    listener.on(handler)
    assert sys.getrefcount(handler) == base + 2
    listener.request_permissions()
    assert sys.getrefcount(handler) == base + 2


def test_callable_released_with_listener() -> None:
    class Handler:
        def __call__(self, event: Any) -> None:
            pass

    handler = Handler()
    ref = weakref.ref(handler)
    listener = quorvel.Listener()
    listener.on(handler)
    del handler
    assert ref() is not None
    del listener  # never started: the recorder goes with it, on this thread
    assert ref() is None


def test_failed_conversion_is_printed_and_skips_the_call(
    seam: Seam, listener: quorvel.Listener, capfd: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    # The bytes are not UTF-8: a text that breaks the rule that event texts
    # are UTF-8 is the one way an event can fail to convert.
    monkeypatch.delattr(sys, "last_exc", raising=False)
    events = collect(listener)
    seam.finish(seam.deliver(listener, DETECTED, app=b"\xff"))
    assert events == []
    err = capfd.readouterr().err
    assert "UnicodeDecodeError" in err
    assert not hasattr(sys, "last_exc")
    # The next event reaches the handler again.
    listener.request_permissions()
    assert events == [{"kind": "PermissionsGranted"}]


def test_failed_conversion_goes_through_excepthook(
    seam: Seam, listener: quorvel.Listener, monkeypatch: pytest.MonkeyPatch
) -> None:
    seen: list[type[BaseException]] = []
    monkeypatch.setattr(sys, "excepthook", lambda t, v, tb: seen.append(t))
    listener.on(lambda event: None)
    listener.on(lambda event: None)
    seam.finish(seam.deliver(listener, DETECTED, app=b"\xc0"))
    assert seen == [UnicodeDecodeError, UnicodeDecodeError]  # once per handler
