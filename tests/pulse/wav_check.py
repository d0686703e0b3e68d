"""Strict reading of the recordings' WAV files, and the tones they hold.

The recording tests feed known tones into the sound server and ask which of
them each file holds. Levels through a sound server vary (PipeWire's
remixing alone changes them by about 3 dB), so the checks compare tones by
their share of the file's power and by ratios between tones, never by
absolute level.

    wav = read_wav(path)                  # raises WavError unless well formed
    wav.duration                          # seconds
    levels = tone_levels(wav, [440, 1000])  # {440: share, 1000: share}
    assert_tones(wav, present=[440], absent=[1000])

As a program it prints what it finds, for a look at a file by hand:

    python wav_check.py FILE [--tones 440,1000,2500] [--max-uncounted N]
"""

from __future__ import annotations

import argparse
import json
import struct
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable

import numpy as np

HEADER_BYTES = 44


class WavError(ValueError):
    """The file is not the well-formed mono 16-bit PCM WAV it should be."""


@dataclass(frozen=True)
class Wav:
    path: Path
    sample_rate: int
    samples: np.ndarray  # int16, the samples the header counts
    uncounted_bytes: int  # bytes after the counted data chunk

    @property
    def duration(self) -> float:
        return len(self.samples) / self.sample_rate


def read_wav(path: str | Path, *, max_uncounted: int = 0) -> Wav:
    """Parses `path` as a 44-byte-header mono 16-bit PCM WAV.

    Strict: the RIFF size must equal the data size plus 36 and the data chunk
    must end exactly at the end of the file. A file whose writer was killed
    may hold up to `max_uncounted` bytes after the counted data; players
    ignore them, and so does this reader when allowed to.
    """
    path = Path(path)
    raw = path.read_bytes()
    if len(raw) < HEADER_BYTES:
        raise WavError(f"{path}: {len(raw)} bytes, shorter than a WAV header")
    (riff, riff_size, wave, fmt, fmt_size, audio_format, channels, rate, byte_rate, block_align,
     bits, data, data_size) = struct.unpack("<4sI4s4sIHHIIHH4sI", raw[:HEADER_BYTES])
    if (riff, wave, fmt, data) != (b"RIFF", b"WAVE", b"fmt ", b"data"):
        raise WavError(f"{path}: not a RIFF/WAVE file with fmt and data chunks in place")
    if (fmt_size, audio_format, channels, bits) != (16, 1, 1, 16):
        raise WavError(
            f"{path}: not mono 16-bit PCM (fmt size {fmt_size}, format {audio_format}, "
            f"{channels} channels, {bits} bits)")
    if rate == 0 or byte_rate != 2 * rate or block_align != 2:
        raise WavError(f"{path}: inconsistent rates: {rate} Hz, {byte_rate} B/s, align {block_align}")
    if riff_size != data_size + 36:
        raise WavError(f"{path}: RIFF size {riff_size} disagrees with data size {data_size}")
    if data_size % 2:
        raise WavError(f"{path}: data size {data_size} is not a whole number of samples")
    available = len(raw) - HEADER_BYTES
    if data_size > available:
        raise WavError(f"{path}: data size {data_size} but only {available} bytes follow the header")
    uncounted = available - data_size
    if uncounted > max_uncounted:
        raise WavError(f"{path}: {uncounted} bytes after the data chunk (allowed {max_uncounted})")
    samples = np.frombuffer(raw, dtype="<i2", count=data_size // 2, offset=HEADER_BYTES)
    return Wav(path, rate, samples.astype(np.int16), uncounted)


def tone_levels(wav: Wav, freqs: Iterable[float], *, skip: float = 0.1) -> dict[float, float]:
    """Each tone's share of the file's power, between 0 and 1.

    The share is the power within a few bins of the tone's frequency (Hann
    window, one FFT over the file after dropping `skip` seconds at each end,
    where streams start and stop) over the total power. A silent file has no
    tone at all: every share is 0.
    """
    x = wav.samples.astype(np.float64)
    cut = int(skip * wav.sample_rate)
    if len(x) > 4 * cut:
        x = x[cut:len(x) - cut]
    freqs = list(freqs)
    if len(x) < 16:
        return {f: 0.0 for f in freqs}
    x = x - x.mean()
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    total = float(spectrum[1:].sum())
    if total <= 0.0:
        return {f: 0.0 for f in freqs}
    bin_hz = wav.sample_rate / len(x)
    # Wide enough for a resampler's slight frequency error, narrow enough to
    # keep tones a few hundred hertz apart separate.
    half_width = max(5.0, 3 * bin_hz)
    levels = {}
    for f in freqs:
        lo = max(1, int(np.floor((f - half_width) / bin_hz)))
        hi = int(np.ceil((f + half_width) / bin_hz)) + 1
        levels[f] = float(spectrum[lo:hi].sum()) / total
    return levels


def assert_tones(wav: Wav, *, present: Iterable[float], absent: Iterable[float] = (),
                 min_share: float = 0.05, max_ratio: float = 1e-3) -> dict[float, float]:
    """Asserts which tones `wav` holds, by ratios only.

    Every present tone carries at least `min_share` of the file's power; every
    absent tone has at most `max_ratio` (-30 dB) of the power of the weakest
    present tone. Returns the levels, for further checks.
    """
    present, absent = list(present), list(absent)
    levels = tone_levels(wav, present + absent)
    shown = ", ".join(f"{f:g} Hz: {levels[f]:.2e}" for f in present + absent)
    for f in present:
        assert levels[f] >= min_share, f"{wav.path.name}: {f:g} Hz missing ({shown})"
    weakest = min(levels[f] for f in present)
    for f in absent:
        assert levels[f] <= max_ratio * weakest, f"{wav.path.name}: {f:g} Hz present ({shown})"
    return levels


def window(wav: Wav, start: float, end: float | None = None) -> Wav:
    """The part of `wav` from `start` to `end` seconds (negative: from the end)."""
    n = len(wav.samples)
    a = int(round((start if start >= 0 else wav.duration + start) * wav.sample_rate))
    b = n if end is None else int(round((end if end >= 0 else wav.duration + end) * wav.sample_rate))
    return Wav(wav.path, wav.sample_rate, wav.samples[max(a, 0):max(min(b, n), 0)], 0)


def onset(wav: Wav, *, fraction: float = 0.25) -> float | None:
    """When `wav` first reaches `fraction` of its peak, in seconds; None if silent."""
    x = np.abs(wav.samples.astype(np.int32))
    peak = int(x.max()) if len(x) else 0
    if peak == 0:
        return None
    return float(np.argmax(x >= fraction * peak)) / wav.sample_rate


def longest_silence(wav: Wav, *, step: float = 0.01, fraction: float = 0.1) -> float:
    """The longest run of silence in `wav`, in seconds: consecutive `step`
    windows whose RMS is below `fraction` of the median window's."""
    n = int(step * wav.sample_rate)
    count = len(wav.samples) // n
    if count == 0:
        return 0.0
    blocks = wav.samples[:count * n].astype(np.float64).reshape(count, n)
    rms = np.sqrt(np.mean(blocks ** 2, axis=1))
    quiet = rms < fraction * float(np.median(rms))
    longest = run = 0
    for q in quiet:
        run = run + 1 if q else 0
        longest = max(longest, run)
    return longest * step


def clipped(wav: Wav) -> int:
    """How many samples sit at either end of the 16-bit range."""
    return int(np.count_nonzero((wav.samples == 32767) | (wav.samples == -32768)))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--tones", default="", help="comma-separated frequencies in Hz")
    parser.add_argument("--max-uncounted", type=int, default=0)
    args = parser.parse_args(argv)
    try:
        wav = read_wav(args.file, max_uncounted=args.max_uncounted)
    except (WavError, OSError) as e:
        print(e, file=sys.stderr)
        return 1
    tones = [float(t) for t in args.tones.split(",") if t]
    print(json.dumps({
        "sample_rate": wav.sample_rate,
        "duration": wav.duration,
        "uncounted_bytes": wav.uncounted_bytes,
        "levels": {f"{f:g}": v for f, v in tone_levels(wav, tones).items()},
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
