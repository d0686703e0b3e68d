"""The WAV checker itself: the recording tests trust its verdicts.

Files here come from Python's own wave module, not from the library, so the
checker is tested against an independent writer.
"""

from __future__ import annotations

import json
import struct
import sys
import wave
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import wav_check  # noqa: E402
from wav_check import WavError, assert_tones, read_wav, tone_levels  # noqa: E402

A, B, C = 440.0, 1000.0, 2500.0


def tones(rate: int, seconds: float, parts: dict[float, float]) -> np.ndarray:
    t = np.arange(int(rate * seconds)) / rate
    x = sum(amp * np.sin(2 * np.pi * f * t) for f, amp in parts.items())
    return np.asarray(np.round(x), dtype=np.int16) if parts else np.zeros(len(t), np.int16)


def write(path: Path, rate: int, samples: np.ndarray, channels: int = 1, width: int = 2) -> Path:
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(samples.astype("<i2").tobytes() if width == 2 else samples.tobytes())
    return path


@pytest.mark.parametrize("rate", [8000, 16000, 48000])
def test_tones_are_told_apart_by_ratio_not_level(tmp_path: Path, rate: int) -> None:
    mixed = read_wav(write(tmp_path / "ab.wav", rate, tones(rate, 1.5, {A: 6000, B: 3000})))
    assert mixed.sample_rate == rate
    assert mixed.duration == pytest.approx(1.5)
    levels = assert_tones(mixed, present=[A, B], absent=[C])
    assert levels[A] == pytest.approx(0.8, abs=0.05)  # 4:1 in power
    with pytest.raises(AssertionError, match="1000 Hz present"):
        assert_tones(mixed, present=[A], absent=[B])
    with pytest.raises(AssertionError, match="2500 Hz missing"):
        assert_tones(mixed, present=[A, C])

    # A faint tone is still the tone it is.
    faint = read_wav(write(tmp_path / "faint.wav", rate, tones(rate, 1.0, {A: 30})))
    assert_tones(faint, present=[A], absent=[B, C])


def test_silence_holds_no_tone(tmp_path: Path) -> None:
    silent = read_wav(write(tmp_path / "s.wav", 16000, tones(16000, 1.0, {})))
    assert tone_levels(silent, [A]) == {A: 0.0}
    with pytest.raises(AssertionError, match="missing"):
        assert_tones(silent, present=[A])
    empty = read_wav(write(tmp_path / "e.wav", 16000, np.zeros(0, np.int16)))
    assert empty.duration == 0.0
    assert tone_levels(empty, [A]) == {A: 0.0}


def good_bytes(tmp_path: Path) -> bytes:
    return write(tmp_path / "g.wav", 16000, tones(16000, 0.1, {A: 1000})).read_bytes()


def patched(raw: bytes, offset: int, fmt: str, value: int) -> bytes:
    out = bytearray(raw)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


@pytest.mark.parametrize(
    "mangle, message",
    [
        (lambda raw: raw[:40], "shorter than a WAV header"),
        (lambda raw: b"RIFX" + raw[4:], "not a RIFF/WAVE"),
        (lambda raw: patched(raw, 4, "<I", len(raw) - 10), "disagrees with data size"),
        (lambda raw: patched(patched(raw, 40, "<I", len(raw)), 4, "<I", len(raw) + 36),
         "only 3200 bytes follow"),
        (lambda raw: raw[:-2], "only 3198 bytes follow"),
        (lambda raw: raw + b"\0\0", "2 bytes after the data chunk"),
        (lambda raw: patched(patched(raw, 40, "<I", 3199), 4, "<I", 3199 + 36), "whole number"),
        (lambda raw: patched(raw, 28, "<I", 16000), "inconsistent rates"),
        (lambda raw: patched(raw, 24, "<I", 0), "inconsistent rates"),
    ],
)
def test_malformed_files_are_rejected(tmp_path: Path, mangle, message: str) -> None:
    path = tmp_path / "bad.wav"
    path.write_bytes(mangle(good_bytes(tmp_path)))
    with pytest.raises(WavError, match=message):
        read_wav(path)


def test_other_formats_are_rejected(tmp_path: Path) -> None:
    stereo = write(tmp_path / "st.wav", 16000, tones(16000, 0.1, {A: 1000}), channels=2)
    eight_bit = write(tmp_path / "8.wav", 16000, np.zeros(100, np.uint8), width=1)
    for path in (stereo, eight_bit):
        with pytest.raises(WavError, match="not mono 16-bit PCM"):
            read_wav(path)


def test_an_uncounted_tail_is_accepted_only_when_allowed(tmp_path: Path) -> None:
    path = tmp_path / "tail.wav"
    raw = good_bytes(tmp_path)
    path.write_bytes(raw + b"\1\2" * 100)
    with pytest.raises(WavError, match="200 bytes after"):
        read_wav(path, max_uncounted=198)
    wav = read_wav(path, max_uncounted=200)
    assert wav.uncounted_bytes == 200
    assert len(wav.samples) == (len(raw) - 44) // 2  # the tail is not audio


def test_command_line_reports_duration_and_levels(tmp_path: Path, capsys) -> None:
    path = write(tmp_path / "cli.wav", 8000, tones(8000, 2.0, {B: 5000}))
    assert wav_check.main([str(path), "--tones", "440,1000"]) == 0
    report = json.loads(capsys.readouterr().out)
    assert report["duration"] == pytest.approx(2.0)
    assert report["levels"]["1000"] > 0.9 > 1e-3 > report["levels"]["440"]
    assert wav_check.main([str(tmp_path / "missing.wav")]) == 1
