"""Stand-in for the local speech recogniser used by the voice tests.

It reads the clip file the node wrote, as the real recogniser does, and takes its orders from
markers in the clip, each ended by a NUL byte (the rest of the clip is padding):
  SAY:<text>   the text it "hears" (a clip without it is silence: blank text)
  LANG:<code>  the language it reports ("-" reports none)
  FAIL:<text>  loading the model fails with that message
  WARN:<text>  a warning line printed on standard output before the transcript
  MODEL?       it "hears" the name of the model it was loaded with
"""
import os
import sys


class _Segment:
    def __init__(self, text):
        self.text = text


class _Info:
    def __init__(self, language):
        self.language = language


def _marker(data, name):
    at = data.find(name.encode() + b":")
    if at < 0:
        return None
    return data[at + len(name) + 1:].split(b"\0", 1)[0].decode("utf-8", "replace")


class WhisperModel:
    def __init__(self, name, device="cpu", compute_type="int8"):
        self.name = name

    def transcribe(self, path, beam_size=5):
        if not os.path.isfile(path):
            raise FileNotFoundError(path)
        with open(path, "rb") as clip:
            data = clip.read()
        failure = _marker(data, "FAIL")
        if failure is not None:
            raise RuntimeError(failure)
        warning = _marker(data, "WARN")
        if warning is not None:
            print(warning)
            sys.stdout.flush()
        language = _marker(data, "LANG")
        language = "en" if language is None else (None if language == "-" else language)
        spoken = self.name if b"MODEL?" in data else _marker(data, "SAY")
        if spoken is None:
            return iter([_Segment("   ")]), _Info(language)
        # The tests read back which file was transcribed to show it is gone afterwards.
        with open(os.path.join(os.path.dirname(path), "..", "last_clip.txt"), "w") as note:
            note.write(path)
        return iter([_Segment(" " + spoken), _Segment(None)]), _Info(language)
