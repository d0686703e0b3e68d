"""The module's surface: attributes, the Listener type, its methods and their
arguments, and how the module behaves across imports and interpreters."""

from __future__ import annotations

import inspect
import pathlib
import re
import sys
import weakref
from typing import Any

import pytest

import quorvel
from conftest import collect, run_child

METHODS = [
    "on",
    "auto_record",
    "record",
    "request_permissions",
    "set_sample_rate",
    "set_output_dir",
    "start",
    "stop",
    "__enter__",
    "__exit__",
]

CLASS_DOC = "\n".join(
    [
        "Detect Teams / Zoom / Google Meet meetings and emit lifecycle events.",
        "",
        "Usage::",
        "",
        "    from quorvel import Listener",
        "",
        "    listener = Listener()",
        "",
        "    @listener.on",
        "    def _(event):",
        '        if event["kind"] == "MeetingDetected":',
        "            listener.record()",
        "",
        "    with listener:",
        "        import signal; signal.pause()",
    ]
)

# name -> (text signature, documentation after it; None where there is none)
METHOD_DOCS = {
    "on": (
        "($self, callback)",
        "Register an event handler.  Multiple calls register multiple handlers;\n"
        "all are invoked in order.  Can be used as a decorator.\n\n"
        "The handler receives a single dict with at least a ``kind`` key.",
    ),
    "auto_record": ("($self)", "Automatically record every detected meeting."),
    "record": (
        "($self)",
        "Start recording the current meeting.\nCall from within a ``MeetingDetected`` handler to opt in.",
    ),
    "request_permissions": (
        "($self)",
        "Open System Settings to grant the permissions required for recording.\n\n"
        "On macOS, Screen Recording cannot be requested via an inline dialog.\n"
        "This opens System Settings \u2192 Privacy & Security \u2192 Screen Recording so\n"
        "the user can grant access.  After granting, restart the listener.",
    ),
    "set_sample_rate": (
        "($self, hz)",
        "Set the PCM sample rate in Hz (default: 16000).\nMust be called before :meth:`start`.",
    ),
    "set_output_dir": (
        "($self, path)",
        "Set the WAV output directory (default: cwd).\nMust be called before :meth:`start`.",
    ),
    "start": ("($self)", "Start monitoring.  Events arrive via registered handlers."),
    "stop": ("($self)", "Stop monitoring and cancel any active recording."),
    "__enter__": ("($self)", None),
    "__exit__": ("($self, _exc_type, _exc_val, _exc_tb)", None),
}


REPO = pathlib.Path(__file__).resolve().parents[2]


def test_the_version_is_the_projects_in_every_place_it_is_written() -> None:
    # project() in CMakeLists.txt gives it to both faces' code; the package
    # metadata, the C header (checked against it when the C face builds) and
    # the type stubs restate it.
    def found(path: str, pattern: str) -> str:
        match = re.search(pattern, (REPO / path).read_text(), re.MULTILINE)
        assert match, (path, pattern)
        return match[1]

    project = found("CMakeLists.txt", r"^project\(quorvel VERSION (\S+) ")
    header = found("include/quorvel.h", r'^#define QUORVEL_VERSION_STRING "([^"]*)"')
    parts = [found("include/quorvel.h", rf"^#define QUORVEL_VERSION_{part} (\d+)$")
             for part in ("MAJOR", "MINOR", "PATCH")]
    written = {
        "CMakeLists.txt": project,
        "pyproject.toml": found("pyproject.toml", r'^version = "([^"]*)"'),
        "quorvel.h": header,
        "quorvel.h's parts": ".".join(parts),
        "the stubs": found("python/quorvel-stubs/__init__.pyi", r'^__version__: Final = "([^"]*)"'),
        "quorvel.__version__": quorvel.__version__,
    }
    assert set(written.values()) == {project}, written


class TestModuleObject:
    def test_attributes(self) -> None:
        assert quorvel.__doc__ == ""
        assert quorvel.__version__ == "0.2.1"
        assert quorvel.__all__ == ["Listener", "__version__"]
        public = [name for name in vars(quorvel) if not name.startswith("__")]
        # _diagnose is the `quorvel doctor` command's, outside __all__.
        assert public == ["_diagnose", "Listener"]
        # Nothing beyond what every extension module carries.
        dunders = {name for name in vars(quorvel) if name.startswith("__")}
        assert dunders == {
            "__name__", "__doc__", "__package__", "__loader__", "__spec__",
            "__file__", "__all__", "__version__",
        }

    def test_reimport_gives_same_module_and_type(self) -> None:
        listener_type = quorvel.Listener
        saved = sys.modules.pop("quorvel")
        try:
            import quorvel as again

            assert again is saved
            assert again.Listener is listener_type
            assert again.__all__ == ["Listener", "__version__"]
        finally:
            sys.modules["quorvel"] = saved

    def test_import_under_warnings_as_errors(self) -> None:
        result = run_child(
            """
            import quorvel
            L = quorvel.Listener
            print(L.__module__, L.__name__, L.__qualname__, repr(L), sep="|")
            try:
                L(1)
            except TypeError as e:
                print(e)
            """,
            "-W",
            "error",
        )
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""
        assert result.stdout.splitlines() == [
            "quorvel|Listener|Listener|<class 'quorvel.Listener'>",
            "Listener() takes no arguments",
        ]

    @pytest.mark.parametrize(
        "import_in_subinterpreter",
        [
            # A legacy subinterpreter lets single-phase modules load; the module refuses.
            "_testcapi.run_in_subinterp(code)",
            # An isolated one refuses them itself (3.13 moved the call).
            "_testcapi.run_in_subinterp_with_config(code, use_main_obmalloc=True, allow_fork=True, "
            "allow_exec=True, allow_threads=True, allow_daemon_threads=True, "
            "check_multi_interp_extensions=True, gil=1)"
            if sys.version_info < (3, 13)
            else "__import__('_testinternalcapi').run_in_subinterp_with_config(code, "
            "__import__('_interpreters').new_config('legacy', check_multi_interp_extensions=True))",
        ],
        ids=["legacy", "isolated"],
    )
    def test_second_interpreter_gets_import_error(self, import_in_subinterpreter: str) -> None:
        pytest.importorskip("_testcapi")
        result = run_child(
            """
            import _testcapi
            import quorvel
            code = "try:\\n  import quorvel\\n  print('imported')\\nexcept ImportError:\\n  print('ImportError')"
            RUN
            # The first interpreter keeps using the module.
            events = []
            listener = quorvel.Listener()
            listener.on(events.append)
            listener.request_permissions()
            print(events)
            """.replace("RUN", import_in_subinterpreter)
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == ["ImportError", "[{'kind': 'PermissionsGranted'}]"]

    def test_first_interpreter_owns_the_module(self) -> None:
        result = run_child(
            """
            import _testcapi
            _testcapi.run_in_subinterp("try:\\n import quorvel\\nexcept ImportError:\\n print('sub: ImportError')")
            try:
                import quorvel
            except ImportError:
                print("ImportError")
            """
        )
        assert result.returncode == 0, result.stderr
        if sys.version_info < (3, 13):
            assert result.stdout == "ImportError\n"
        else:
            # 3.13 runs a single-phase module's initialisation in the main
            # interpreter, whichever interpreter imports it first: the main
            # one always owns the module, and a subinterpreter is refused.
            assert result.stdout == "sub: ImportError\n"


class TestListenerType:
    def test_type_shape(self) -> None:
        L = quorvel.Listener
        assert (L.__name__, L.__qualname__, L.__module__) == ("Listener", "Listener", "quorvel")
        assert L.__bases__ == (object,)
        assert L.__flags__ & (1 << 9), "a heap type"
        assert not L.__flags__ & (1 << 10), "not a base type"
        assert L.__flags__ & (1 << 8), "immutable"
        assert L.__flags__ & (1 << 14), "takes part in cyclic garbage collection"
        assert L.__doc__ == CLASS_DOC
        assert L.__text_signature__ == "()"
        assert str(inspect.signature(L)) == "()"
        # Only the ten methods, plus what CPython puts into every type's dict.
        assert set(vars(L)) == set(METHODS) | {"__new__", "__doc__", "__module__"}
        for name in ("__init__", "__repr__", "__eq__", "__hash__"):
            assert getattr(L, name) is getattr(object, name)

    def test_cannot_be_subclassed(self) -> None:
        with pytest.raises(TypeError):
            type("Sub", (quorvel.Listener,), {})

    # Each of these would make an instance without a recorder, or put a
    # recorder-less object behind a Listener's methods; the next method call
    # would then crash the process. In a child, so that a crash fails only
    # this test.
    def test_no_instance_without_its_recorder(self) -> None:
        result = run_child(
            """
            import copy, pickle, quorvel
            L = quorvel.Listener
            listener = L()
            class Slots:
                __slots__ = ("a", "b")
            attempts = {
                "replace __new__": lambda: setattr(L, "__new__", staticmethod(lambda cls: object.__new__(cls))),
                "replace a method": lambda: setattr(L, "stop", lambda self: None),
                "delete __new__": lambda: delattr(L, "__new__"),
                "object.__new__": lambda: object.__new__(L),
                "__new__ of another type": lambda: L.__new__(int),
                "copy": lambda: copy.copy(listener),
                "pickle": lambda: pickle.dumps(listener),
                "__class__ to Listener": lambda: setattr(Slots(), "__class__", L),
                "__class__ from Listener": lambda: setattr(listener, "__class__", Slots),
            }
            for name, attempt in attempts.items():
                try:
                    attempt()
                except TypeError:
                    continue
                print("allowed:", name)
            made = L.__new__(L)
            made.on(print)
            made.request_permissions()
            """
        )
        assert (result.returncode, result.stdout, result.stderr) == (
            0, "{'kind': 'PermissionsGranted'}\n", "")

    def test_instances_have_no_dict_and_no_weakrefs(self, listener: quorvel.Listener) -> None:
        assert not hasattr(listener, "__dict__")
        with pytest.raises(AttributeError):
            listener.anything = 1  # type: ignore[attr-defined]
        with pytest.raises(TypeError):
            weakref.ref(listener)

    @pytest.mark.parametrize("name", METHODS)
    def test_method_documentation(self, name: str) -> None:
        method = getattr(quorvel.Listener, name)
        signature, doc = METHOD_DOCS[name]
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc

    def test_method_order(self) -> None:
        assert [name for name in vars(quorvel.Listener) if name in METHODS] == METHODS

    def test_instances_share_nothing(self) -> None:
        a, b = quorvel.Listener(), quorvel.Listener()
        events_a, events_b = collect(a), collect(b)
        a.request_permissions()
        assert (len(events_a), len(events_b)) == (1, 0)


def call(listener: quorvel.Listener, method: str, *args: Any, **kwargs: Any) -> Any:
    return getattr(listener, method)(*args, **kwargs)


class IndexOnly:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class BigInt(int):
    pass


class StrPath:
    def __init__(self, path: str) -> None:
        self.path = path

    def __fspath__(self) -> str:
        return self.path


class BytesPath:
    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


class FailingPath:
    def __fspath__(self) -> str:
        raise ZeroDivisionError("from __fspath__")


# (method, args, kwargs): accepted, returns None
ACCEPTED = [
    ("on", (print,), {}),
    ("on", (), {"callback": print}),
    ("on", (42,), {}),
    ("auto_record", (), {}),
    ("record", (), {}),
    ("request_permissions", (), {}),
    ("set_sample_rate", (0,), {}),
    ("set_sample_rate", (4294967295,), {}),
    ("set_sample_rate", (), {"hz": 48000}),
    ("set_sample_rate", (True,), {}),
    ("set_sample_rate", (BigInt(8000),), {}),
    ("set_sample_rate", (IndexOnly(44100),), {}),
    ("set_output_dir", ("",), {}),
    ("set_output_dir", ("/does/not/exist",), {}),
    ("set_output_dir", (), {"path": "out"}),
    ("set_output_dir", (type("S", (str,), {})("sub"),), {}),
    ("set_output_dir", (pathlib.Path("out"),), {}),
    ("set_output_dir", (pathlib.PurePosixPath("/does/not/exist"),), {}),
    ("set_output_dir", (StrPath("out"),), {}),
    ("stop", (), {}),
]

# (method, args, kwargs, exception, text the message must contain)
REJECTED = [
    ("on", (), {}, TypeError, "on()"),
    ("on", (print, print), {}, TypeError, "on()"),
    ("on", (print,), {"callback": print}, TypeError, "on()"),
    ("on", (), {"handler": print}, TypeError, "on()"),
    ("auto_record", (1,), {}, TypeError, "auto_record()"),
    ("record", (), {"x": 1}, TypeError, "record()"),
    ("request_permissions", (None,), {}, TypeError, "request_permissions()"),
    ("start", (1,), {}, TypeError, "start()"),
    ("stop", (1,), {}, TypeError, "stop()"),
    ("__enter__", (1,), {}, TypeError, "__enter__()"),
    ("__exit__", (), {}, TypeError, "__exit__()"),
    ("__exit__", (None, None), {}, TypeError, "__exit__()"),
    ("__exit__", (None, None, None, None), {}, TypeError, "__exit__()"),
    ("set_sample_rate", (), {}, TypeError, "set_sample_rate()"),
    ("set_sample_rate", (1, 2), {}, TypeError, "set_sample_rate()"),
    ("set_sample_rate", (16000.0,), {}, TypeError, "'hz'"),
    ("set_sample_rate", ("16000",), {}, TypeError, "'hz'"),
    ("set_sample_rate", (None,), {}, TypeError, "'hz'"),
    ("set_sample_rate", (-1,), {}, OverflowError, "'hz'"),
    ("set_sample_rate", (4294967296,), {}, OverflowError, "'hz'"),
    ("set_sample_rate", (2**100,), {}, OverflowError, "'hz'"),
    ("set_sample_rate", (IndexOnly(-5),), {}, OverflowError, "'hz'"),
    ("set_output_dir", (b"out",), {}, TypeError, "'path'"),
    ("set_output_dir", (BytesPath(b"out"),), {}, TypeError, "must be str, not BytesPath"),
    ("set_output_dir", (FailingPath(),), {}, ZeroDivisionError, "from __fspath__"),
    ("set_output_dir", (FailingPath,), {}, TypeError, "must be str, not type"),
    ("set_output_dir", (None,), {}, TypeError, "'path'"),
    ("set_output_dir", ("bad\udc80",), {}, UnicodeEncodeError, "surrogates"),
    ("set_output_dir", (), {"dir": "x"}, TypeError, "set_output_dir()"),
]


class TestArguments:
    @pytest.mark.parametrize("method, args, kwargs", ACCEPTED)
    def test_accepted(self, listener: quorvel.Listener, method: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        assert call(listener, method, *args, **kwargs) is None

    @pytest.mark.parametrize("method, args, kwargs, exception, message", REJECTED)
    def test_rejected(
        self,
        listener: quorvel.Listener,
        method: str,
        args: tuple[Any, ...],
        kwargs: dict[str, Any],
        exception: type[Exception],
        message: str,
    ) -> None:
        events = collect(listener)
        with pytest.raises(exception, match=re.escape(message)):
            call(listener, method, *args, **kwargs)
        # A rejected call reaches no recorder operation: start would emit.
        assert events == []

    def test_index_errors_propagate(self, listener: quorvel.Listener) -> None:
        class Broken:
            def __index__(self) -> int:
                raise ZeroDivisionError("from __fspath__")

        with pytest.raises(ZeroDivisionError):
            listener.set_sample_rate(Broken())

    @pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1})])
    def test_construction_takes_no_arguments(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        with pytest.raises(TypeError, match="Listener"):
            quorvel.Listener(*args, **kwargs)

    def test_methods_refuse_a_foreign_self(self) -> None:
        with pytest.raises(TypeError, match="Listener"):
            quorvel.Listener.start(object())  # type: ignore[arg-type]

    def test_exit_returns_false_whatever_its_arguments(self, listener: quorvel.Listener) -> None:
        assert listener.__exit__(ValueError, ValueError("x"), None) is False
        assert listener.__exit__(_exc_type=None, _exc_val=None, _exc_tb=None) is False


# (variant, message, major, minor, display text)
RECORDER_ERRORS = [
    (0, None, 0, 0, "monitor already started"),
    (1, b"no device", 0, 0, "platform init failed: no device"),
    (1, b"", 0, 0, "platform init failed: "),
    (2, b"disk full", 0, 0, "recording failed: disk full"),
    (3, None, 13, 5, "macOS 14.2+ required for system audio tap (running 13.5)"),
    (3, None, 4294967295, 0, "macOS 14.2+ required for system audio tap (running 4294967295.0)"),
    (4, None, 0, 0, "permission denied \u2014 check Screen Recording / Microphone in System Settings"),
    (5, "system audio tap not yet implemented on this platform".encode(), 0, 0,
     "system audio tap not yet implemented on this platform"),
    (5, b"", 0, 0, ""),
]


class TestFailures:
    @pytest.mark.parametrize("variant, message, major, minor, text", RECORDER_ERRORS)
    def test_recorder_error_is_runtime_error_with_display_text(
        self, seam: Any, variant: int, message: bytes | None, major: int, minor: int, text: str
    ) -> None:
        with pytest.raises(RuntimeError) as info:
            seam.raise_recorder_error(variant, message, major, minor)
        assert type(info.value) is RuntimeError
        assert info.value.args == (text,)
        assert str(info.value) == text

    @pytest.mark.parametrize(
        "what, exception, text",
        [(0, RuntimeError, "handler failed inside the core"), (1, MemoryError, "")],
    )
    @pytest.mark.parametrize("method", ["start", "__enter__", "request_permissions"])
    @pytest.mark.usefixtures("settled")
    def test_internal_fault_becomes_python_exception(
        self, seam: Any, listener: quorvel.Listener, what: int, exception: type[Exception], text: str, method: str
    ) -> None:
        seam.add_failing_handler(listener, what)
        with pytest.raises(exception) as info:
            getattr(listener, method)()
        assert type(info.value) is exception and str(info.value) == text
        # A failure inside start's first event leaves no monitor behind.
        assert seam.live_polling_threads() == 0


class TestLifecycle:
    def test_start_delivers_before_returning(self, listener: quorvel.Listener) -> None:
        events = collect(listener)
        assert listener.start() is None
        assert events == [{"kind": "PermissionsGranted"}]
        listener.stop()

    def test_start_stop_start(self, listener: quorvel.Listener, seam: Any) -> None:
        events = collect(listener)
        listener.start()
        listener.stop()
        listener.start()
        listener.stop()
        assert events == [{"kind": "PermissionsGranted"}] * 2
        seam.wait_for_polling_threads()

    @pytest.mark.usefixtures("settled")
    def test_with_block_binds_listener_and_stops(self, seam: Any) -> None:
        listener = quorvel.Listener()
        events = collect(listener)
        with listener as bound:
            assert bound is listener
            assert seam.live_polling_threads() == 1
        assert events == [{"kind": "PermissionsGranted"}]
        seam.wait_for_polling_threads()

    def test_with_block_exception_propagates_after_stop(self, seam: Any) -> None:
        with pytest.raises(KeyError):
            with quorvel.Listener():
                raise KeyError("body")
        seam.wait_for_polling_threads()

    def test_decorator_binds_none_and_registers(self, listener: quorvel.Listener) -> None:
        seen = []

        @listener.on
        def handler(event: dict[str, Any]) -> None:
            seen.append(event["kind"])

        assert handler is None
        listener.request_permissions()
        assert seen == ["PermissionsGranted"]

    def test_on_by_keyword_registers(self, listener: quorvel.Listener) -> None:
        seen: list[dict[str, Any]] = []
        assert listener.on(callback=seen.append) is None
        listener.request_permissions()
        assert seen == [{"kind": "PermissionsGranted"}]

    def test_record_outside_a_meeting_raises_nothing(self, listener: quorvel.Listener) -> None:
        events = collect(listener)
        listener.auto_record()
        listener.record()
        assert events == []

    def test_release_does_not_stop_monitoring(self) -> None:
        result = run_child(
            """
            import time
            from conftest import SEAM_PRELUDE, quorvel
            exec(SEAM_PRELUDE)
            listener = quorvel.Listener()
            listener.start()
            del listener
            time.sleep(0.7)  # two polling intervals
            print(seam.live_polling_threads())
            """
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == "1\n"
