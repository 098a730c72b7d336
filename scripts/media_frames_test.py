#!/usr/bin/env python3
"""The proof's and the inspection's frames drawn in one decode are the frames a seek of its own to
each second draws, over containers whose time bases round a second differently (a fine MP4 base,
an AVI's one tick a frame, WebM's milliseconds) and seconds that fall on a half tick; and a video
too short for a frame at every second falls back to the single seeks, which say so."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import sivora_media_proof as proof  # noqa: E402
import sivora_video_check as check  # noqa: E402

# (name, ffmpeg output options, frame rate, seconds long)
CLIPS = [
    ("take.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p"], 16, 2.0625),
    ("bframes.mkv", ["-c:v", "libx264", "-bf", "3"], "30000/1001", 2.5),
    ("ticks.avi", ["-c:v", "mpeg4"], 25, 3.04),
    ("mjpeg.avi", ["-c:v", "mjpeg"], 16, 2.0625),
    ("clip.webm", ["-c:v", "libvpx"], 16, 2.0625),
]


def make(folder, name, options, rate, seconds):
    path = os.path.join(folder, name)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=160x96:rate={rate}", "-t", str(seconds), *options, path], check=True)
    return path


class OnePassFrames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.clips = [make(cls.scratch.name, *clip) for clip in CLIPS]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_the_proof_draws_the_frames_single_seeks_draw(self):
        for clip in self.clips:
            duration = proof.media_duration(clip)
            seconds = [round(duration * (i + 0.5) / proof.FRAMES, 3) for i in range(proof.FRAMES)]
            with tempfile.TemporaryDirectory() as once, tempfile.TemporaryDirectory() as apart:
                self.assertTrue(proof.grab_frames_in_one_pass(clip, seconds, once), clip)
                for i, second in enumerate(seconds):
                    single = os.path.join(apart, f"frame_{i:02d}.png")
                    self.assertTrue(proof.grab_frame(clip, second, single), clip)
                    with open(single, "rb") as a, open(os.path.join(once, f"frame_{i:02d}.png"), "rb") as b:
                        self.assertEqual(a.read(), b.read(), f"{clip} at {second} s")

    def test_the_check_reads_the_frames_single_seeks_read(self):
        for clip in self.clips:
            duration = check.duration_of(clip)
            # The 3.04 s AVI's second sample, 0.38 s, is 9.5 ticks of its base.
            seconds = [duration * (i + 0.5) / check.SAMPLES for i in range(check.SAMPLES)]
            frames = check.grey_frames_in_one_pass(clip, seconds)
            self.assertIsNotNone(frames, clip)
            self.assertEqual(frames, [check.grey_frame(clip, s) for s in seconds], clip)

    def test_a_video_shorter_than_its_frames_is_drawn_by_single_seeks(self):
        short = make(self.scratch.name, "short.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p"], 10, 0.5)
        seconds = [round(0.5 * (i + 0.5) / proof.FRAMES, 3) for i in range(proof.FRAMES)]
        with tempfile.TemporaryDirectory() as once:
            self.assertFalse(proof.grab_frames_in_one_pass(short, seconds, once))
            self.assertEqual(os.listdir(once), [])
        self.assertIsNone(check.grey_frames_in_one_pass(short, seconds))
        sheet = os.path.join(self.scratch.name, "short.png")
        run = subprocess.run([sys.executable, str(HERE / "sivora_media_proof.py"), "video", short, "--out", sheet],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("could not draw the frame at", run.stderr)


if __name__ == "__main__":
    unittest.main()
