"""Finds the beat grid, tempo and energy of a song and prints one JSON report.

The song is decoded by ffmpeg into mono samples. An onset envelope is made from the spectral flux
of short frames (how much louder each frequency band got since the frame before). The tempo is the
lag, between 60 and 200 beats a minute, at which the envelope best matches itself; the beats are the
grid of that period whose phase collects the most onset strength, each beat moved onto the
strongest onset near it. The energy curve is the loudness of half-second steps, scaled so the
loudest step is 1.

Usage: music_video_audio_analysis.py --audio PATH
Prints {"ok": true, "beat_times": [...], "duration_seconds": s, "tempo_bpm": b, "tempo_confidence": c,
"energy_curve": [{"time": t, "energy": e}, ...]}. Exit code 0 when the song was read, 2 when not.
"""

import argparse
import json
import subprocess
import sys

import numpy as np

RATE = 22050
FRAME = 1024
HOP = 256
MIN_BPM, MAX_BPM = 60.0, 200.0
ENERGY_STEP_SECONDS = 0.5


def decode_mono(path):
    """The song's samples as mono float32 at RATE."""
    args = ["ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe", "-i", path,
            "-map", "0:a:0", "-ac", "1", "-ar", str(RATE), "-f", "f32le", "pipe:1"]
    run = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=170)
    if run.returncode != 0:
        raise RuntimeError("could not decode the song: " + run.stderr.decode("utf-8", "replace").strip()[-400:])
    samples = np.frombuffer(run.stdout, dtype="<f4").astype(np.float64)
    if samples.size < FRAME * 2:
        raise RuntimeError("the song is too short to analyse")
    return samples


def onset_envelope(samples):
    """Spectral flux per hop (positive log-magnitude rises summed over bands)."""
    count = 1 + (samples.size - FRAME) // HOP
    index = np.arange(FRAME)[None, :] + HOP * np.arange(count)[:, None]
    frames = samples[index] * np.hanning(FRAME)[None, :]
    magnitude = np.log1p(100.0 * np.abs(np.fft.rfft(frames, axis=1)))
    flux = np.maximum(magnitude[1:] - magnitude[:-1], 0.0).sum(axis=1)
    flux = np.concatenate([[0.0], flux])
    flux -= flux.mean()
    return np.maximum(flux, 0.0)


def tempo(envelope):
    """(period in hops, bpm, confidence 0..1) from the envelope's autocorrelation."""
    centred = envelope - envelope.mean()
    full = np.correlate(centred, centred, mode="full")[centred.size - 1:]
    hops_per_second = RATE / HOP
    low = max(1, int(round(hops_per_second * 60.0 / MAX_BPM)))
    high = min(full.size - 1, int(round(hops_per_second * 60.0 / MIN_BPM)))
    if high <= low or full[0] <= 0:
        return None, None, 0.0
    lags = np.arange(low, high + 1)
    best = int(lags[np.argmax(full[low:high + 1])])
    confidence = float(np.clip(full[best] / full[0], 0.0, 1.0))
    return best, 60.0 * hops_per_second / best, confidence


def beats(envelope, period):
    """Hop indices of the beat grid of `period` whose phase carries the most onset strength."""
    if period is None or envelope.max() <= 0:
        return []
    scores = [envelope[phase::period].sum() for phase in range(period)]
    phase = int(np.argmax(scores))
    reach = max(1, period // 6)
    found = []
    for centre in range(phase, envelope.size, period):
        lo, hi = max(0, centre - reach), min(envelope.size, centre + reach + 1)
        peak = lo + int(np.argmax(envelope[lo:hi]))
        if envelope[peak] > 0 and (not found or peak > found[-1]):
            found.append(peak)
    return found


def energy_curve(samples):
    step = int(RATE * ENERGY_STEP_SECONDS)
    levels = []
    for start in range(0, samples.size, step):
        chunk = samples[start:start + step]
        levels.append((start / RATE, float(np.sqrt(np.mean(chunk * chunk))) if chunk.size else 0.0))
    loudest = max((level for _, level in levels), default=0.0)
    return [{"time": round(t, 3), "energy": round(level / loudest, 4) if loudest > 0 else 0.0} for t, level in levels]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--audio", required=True)
    args = parser.parse_args()
    try:
        samples = decode_mono(args.audio)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
        print(str(error), file=sys.stderr)
        return 2
    envelope = onset_envelope(samples)
    period, bpm, confidence = tempo(envelope)
    # An onset is placed at the frame's centre: the hop index times HOP plus half a frame.
    beat_times = [round((hop * HOP + FRAME / 2) / RATE, 3) for hop in beats(envelope, period)]
    report = {
        "ok": True,
        "beat_times": beat_times,
        "duration_seconds": round(samples.size / RATE, 3),
        "tempo_bpm": round(bpm, 2) if bpm else None,
        "tempo_confidence": round(confidence, 3),
        "energy_curve": energy_curve(samples),
    }
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
