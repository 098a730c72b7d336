#!/usr/bin/env python3
"""Transcription real-time factor of the speech engine: seconds of work per second of audio, for a
paragraph espeak-ng speaks (about twenty seconds), the model loaded once and the clip read five
times. Prints figures; never a pass/fail test.

  speech_rtf.py <whisper.cpp model file>   (run with the speech engine's Python environment)
"""
import os
import sys

# As the node runs the engine: its threads wait passively (the runtime reads this as it loads).
if os.environ.get("OMP_WAIT_POLICY") != "PASSIVE":
    os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    os.execv(sys.executable, [sys.executable] + sys.argv)

import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
from pywhispercpp.model import Model

TEXT = ("The meeting moved to Thursday afternoon. Please bring the quarterly figures and the notes from "
        "the design review. After that we will walk to the station together, and I will show you the new "
        "bakery near the river, which opens early on weekdays.")

with tempfile.TemporaryDirectory() as tmp:
    wav = Path(tmp) / "spoken.wav"
    subprocess.run(["espeak-ng", "-w", str(wav), TEXT], check=True)
    pcm = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(wav), "-f", "f32le", "-ac", "1",
                          "-ar", "16000", "-"], check=True, capture_output=True).stdout
audio = np.frombuffer(pcm, dtype=np.float32)
seconds = len(audio) / 16000
start = time.perf_counter()
model = Model(sys.argv[1], n_threads=4, print_progress=False, print_realtime=False)
print(f"model load: {(time.perf_counter() - start) * 1000:.0f} ms")
times = []
for _ in range(5):
    start = time.perf_counter()
    text = " ".join(s.text for s in model.transcribe(audio))
    times.append(time.perf_counter() - start)
times.sort()
print(f"audio: {seconds:.1f} s; transcription p50 {times[2]:.2f} s, best {times[0]:.2f} s; "
      f"real-time factor {times[2] / seconds:.3f} (4 threads)")
print(f"heard: {text.strip()}")
