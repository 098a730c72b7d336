import base64
import json
import math
import os
import sys

import bpy

try:
    from mathutils import Vector
except Exception:
    Vector = None
