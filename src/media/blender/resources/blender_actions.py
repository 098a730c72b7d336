def sivo_make_parent(path):
    parent = os.path.dirname(path)
    if parent:
        os.makedirs(parent, exist_ok=True)


def sivo_save(path):
    sivo_make_parent(path)
    bpy.ops.wm.save_as_mainfile(filepath=path)


def sivo_export_with(current, older, path):
    try:
        current(filepath=path)
    except Exception:
        older(filepath=path)


def sivo_export(path):
    sivo_make_parent(path)
    ext = os.path.splitext(path)[1].lower()
    if ext in (".glb", ".gltf"):
        try:
            import addon_utils
            addon_utils.enable("io_scene_gltf2", default_set=True)
        except Exception:
            pass
        bpy.ops.export_scene.gltf(filepath=path, export_format="GLB" if ext == ".glb" else "GLTF_SEPARATE")
    elif ext == ".obj":
        sivo_export_with(lambda **k: bpy.ops.wm.obj_export(**k), lambda **k: bpy.ops.export_scene.obj(**k), path)
    elif ext == ".stl":
        sivo_export_with(lambda **k: bpy.ops.wm.stl_export(**k), lambda **k: bpy.ops.export_mesh.stl(**k), path)
    elif ext == ".ply":
        sivo_export_with(lambda **k: bpy.ops.wm.ply_export(**k), lambda **k: bpy.ops.export_mesh.ply(**k), path)
    elif ext == ".fbx":
        bpy.ops.export_scene.fbx(filepath=path)
    else:
        raise RuntimeError("Blender has no exporter here for " + ext)


def sivo_frame_preview():
    scene = bpy.context.scene
    if scene.camera is not None:
        return
    low, high = sivo_geometry_extent(scene)
    if low is None:
        low = [-1.0, -1.0, -1.0]
        high = [1.0, 1.0, 1.0]
    centre = Vector([(low[i] + high[i]) / 2.0 for i in range(3)])
    radius = max(max(high[i] - low[i] for i in range(3)), 0.001) / 2.0
    direction = Vector((1.0, -1.3, 0.8)).normalized()
    camera_data = bpy.data.cameras.new("SivoPreviewCamera")
    camera = bpy.data.objects.new("SivoPreviewCamera", camera_data)
    scene.collection.objects.link(camera)
    camera.location = centre + direction * (radius * 3.6 + 0.5)
    camera.rotation_euler = (centre - camera.location).to_track_quat("-Z", "Y").to_euler()
    scene.camera = camera
    sun_data = bpy.data.lights.new("SivoPreviewSun", type="SUN")
    sun_data.energy = 4.0
    sun = bpy.data.objects.new("SivoPreviewSun", sun_data)
    sun.rotation_euler = (math.radians(52.0), 0.0, math.radians(40.0))
    scene.collection.objects.link(sun)


def sivo_render(path):
    sivo_make_parent(path)
    sivo_frame_preview()
    scene = bpy.context.scene
    scene.render.resolution_x = 640
    scene.render.resolution_y = 400
    scene.render.resolution_percentage = 100
    scene.render.image_settings.file_format = "PNG"
    scene.render.filepath = path
    last_error = "no engine was tried"
    for engine in ("CYCLES", "BLENDER_EEVEE_NEXT", "BLENDER_EEVEE"):
        try:
            scene.render.engine = engine
            if engine == "CYCLES":
                scene.cycles.samples = 16
                # Debian's Blender is built without a denoiser, and a preview needs none.
                scene.cycles.use_denoising = False
                scene.cycles.device = "CPU"
            bpy.ops.render.render(write_still=True)
        except Exception as error:
            last_error = engine + ": " + str(error)
            continue
        if os.path.isfile(path) and os.path.getsize(path) > 0:
            return
        last_error = engine + ": the render wrote no file"
    raise RuntimeError("no render engine on this device produced a preview: " + last_error)
