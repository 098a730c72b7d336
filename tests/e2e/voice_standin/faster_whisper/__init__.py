"""Stand-in for the local speech recogniser used by the chat socket tests.

It reads the clip file the node wrote, as the real recogniser does, and "hears" the text after a
leading b"SAY:" marker (the rest of the clip is padding). A clip without the marker is silence.
"""
import os


class _Segment:
    def __init__(self, text):
        self.text = text


class _Info:
    def __init__(self, language):
        self.language = language


class WhisperModel:
    def __init__(self, name, device="cpu", compute_type="int8"):
        self.name = name

    def transcribe(self, path):
        if not os.path.isfile(path):
            raise FileNotFoundError(path)
        with open(path, "rb") as clip:
            data = clip.read()
        marker = data.find(b"SAY:")
        if marker < 0:
            return iter([_Segment("   ")]), _Info("en")
        spoken = data[marker + 4:].split(b"\0", 1)[0].decode("utf-8", "replace")
        # The test reads back which file was transcribed to show it is gone afterwards.
        with open(os.path.join(os.path.dirname(path), "..", "last_clip.txt"), "w") as note:
            note.write(path)
        return iter([_Segment(" " + spoken)]), _Info("en")
