"""The command line every model converter speaks: `convert`, which writes the engine's file, and
`check`, which runs the engine on it and compares it with a reference. Each converter names the
options of the two commands and what each command calls."""

import argparse
from pathlib import Path
from typing import Callable

# The options the converters have in common, as (flag, argparse keywords).
SRC = ("--src", {"type": Path, "required": True})
OUT = ("--out", {"type": Path, "required": True})
GGUF = ("--gguf", {"type": Path, "required": True})
NAME = ("--name", {"default": ""})


def required(flag: str) -> tuple[str, dict]:
    return (flag, {"required": True})


def run_converter(doc: str, convert_options: list, check_options: list,
                  convert: Callable[[argparse.Namespace], None],
                  check: Callable[[argparse.Namespace], None]) -> None:
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    for command, options in (("convert", convert_options), ("check", check_options)):
        parsed = sub.add_parser(command)
        for flag, keywords in options:
            parsed.add_argument(flag, **keywords)
    args = parser.parse_args()
    (convert if args.command == "convert" else check)(args)
