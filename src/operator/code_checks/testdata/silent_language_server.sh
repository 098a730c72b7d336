#!/bin/sh
# A language server that reads every message and never answers.
exec cat >/dev/null
