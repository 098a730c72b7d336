SIVO_GEOMETRY_TYPES = {"MESH", "CURVE", "SURFACE", "META", "FONT", "VOLUME"}


def sivo_round3(values):
    return [round(float(v), 6) for v in values]


def sivo_world_corners(obj):
    return [obj.matrix_world @ Vector(corner) for corner in obj.bound_box]


def sivo_object_report(obj):
    entry = {
        "name": obj.name,
        "type": obj.type,
        "location_m": sivo_round3(obj.location),
        "dimensions_m": sivo_round3(obj.dimensions),
        "scale": sivo_round3(obj.scale),
        "parent": obj.parent.name if obj.parent else None,
    }
    data = obj.data
    if obj.type == "MESH" and data is not None:
        entry["vertices"] = len(data.vertices)
        entry["edges"] = len(data.edges)
        entry["polygons"] = len(data.polygons)
        entry["uv_layers"] = [layer.name for layer in data.uv_layers]
        entry["has_uvs"] = len(data.uv_layers) > 0
        entry["shade_smooth"] = any(p.use_smooth for p in data.polygons)
    materials = []
    if data is not None and hasattr(data, "materials"):
        materials = [m.name for m in data.materials if m is not None]
    entry["materials"] = materials
    entry["modifiers"] = [m.type for m in obj.modifiers]
    return entry


def sivo_geometry_extent(scene):
    """The lowest and highest world corner of the scene's geometry, or (None, None) without any."""
    low = None
    high = None
    for obj in scene.objects:
        if obj.type not in SIVO_GEOMETRY_TYPES:
            continue
        for corner in sivo_world_corners(obj):
            if low is None:
                low = [corner.x, corner.y, corner.z]
                high = [corner.x, corner.y, corner.z]
            else:
                low = [min(low[i], corner[i]) for i in range(3)]
                high = [max(high[i], corner[i]) for i in range(3)]
    return low, high


def sivo_scene_bounds(scene):
    low, high = sivo_geometry_extent(scene)
    if low is None:
        return None
    return {
        "min_m": sivo_round3(low),
        "max_m": sivo_round3(high),
        "size_m": sivo_round3([high[i] - low[i] for i in range(3)]),
    }


def sivo_scene_report():
    scene = bpy.context.scene
    units = scene.unit_settings
    objects = [sivo_object_report(obj) for obj in scene.objects]
    return {
        "blender_version": bpy.app.version_string,
        "scene": scene.name,
        "file": bpy.data.filepath or "",
        "object_count": len(objects),
        "mesh_count": sum(1 for obj in scene.objects if obj.type == "MESH"),
        "objects": objects,
        "scene_bounds": sivo_scene_bounds(scene),
        "units": {
            "system": units.system,
            "scale_length": round(float(units.scale_length), 6),
            "length_unit": getattr(units, "length_unit", "") or "",
        },
        "materials": [m.name for m in bpy.data.materials],
        "images": [i.name for i in bpy.data.images],
        "frame_range": [scene.frame_start, scene.frame_end],
    }


def sivo_emit_report():
    text = json.dumps(sivo_scene_report())
    sys.stdout.write("\n<<<SIVO_BLENDER_REPORT\n" + text + "\nSIVO_BLENDER_REPORT>>>\n")
    sys.stdout.flush()
