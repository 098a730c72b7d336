# create_3d_asset's driver: runs the local 3D asset pipeline's coroutine on the arguments in the
# payload file and prints one marked line with the outcome as compact JSON.
#   python3 -c <this text> <source root> <payload file>
# The pipeline is server/mcp_server.py under the source root, with `_tool_create_3d_asset`, an
# awaitable taking the argument dictionary and answering an object whose "data" is read here.
import asyncio
import json
import os
import sys
import traceback

MARKER = "SIVO_CREATE_3D_RESULT="


def emit(obj):
    sys.stdout.write(MARKER + json.dumps(obj, separators=(",", ":"), default=str) + "\n")
    sys.stdout.flush()


def strings_in(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings_in(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from strings_in(v)


def durable_paths(data):
    # Existing files named anywhere in data and the project's sidecars, kept only inside the
    # project folder (none when it does not exist).
    project = data.get("project") if isinstance(data.get("project"), dict) else {}
    folder = project.get("projectPath")
    if not isinstance(folder, str) or not os.path.isdir(folder):
        return []
    root = os.path.realpath(folder)
    found = set()
    candidates = list(strings_in(data))
    for side in project.get("sidecars") or []:
        if isinstance(side, str):
            candidates.append(os.path.join(folder, side))
    for text in candidates:
        if not text or len(text) > 4096 or not os.path.isfile(text):
            continue
        real = os.path.realpath(text)
        if real == root or real.startswith(root + os.sep):
            found.add(real)
    return sorted(found)


def studio_results(data):
    studio = data.get("studio") if isinstance(data.get("studio"), dict) else {}
    result = studio.get("result") if isinstance(studio.get("result"), dict) else {}
    entries = [r for r in result.get("results") or [] if isinstance(r, dict)]

    def first(action):
        for r in entries:
            if r.get("action") == action:
                return r.get("summary") if isinstance(r.get("summary"), dict) else {}
        return {}

    def last(action):
        for r in reversed(entries):
            if r.get("action") == action:
                return r.get("summary") if isinstance(r.get("summary"), dict) else {}
        return {}

    return result, first, last


def main():
    root, payload_path = sys.argv[1], sys.argv[2]
    sys.path.insert(0, root)
    from server.mcp_server import _tool_create_3d_asset

    with open(payload_path, "r", encoding="utf-8") as f:
        args = json.load(f)
    answer = asyncio.run(_tool_create_3d_asset(args))
    data = answer.get("data") if isinstance(answer, dict) and isinstance(answer.get("data"), dict) else {}
    paths = durable_paths(data)
    result, first, last = studio_results(data)
    saved = first("saveProject")
    loaded = first("loadProject")
    audit = last("auditProduction").get("production") or {}
    rig = first("autoRigHumanoid").get("rig") or {}
    prepared = first("prepareProductionAsset").get("production") or {}
    project = data.get("project") if isinstance(data.get("project"), dict) else {}
    issues = audit.get("issues") if isinstance(audit.get("issues"), list) else []
    summary = (
        "3D asset ready: {name}. Project {project}; reopened with {rigged} rigged asset(s) and {animations} "
        "animation(s). Production audit ready={ready}, {triangles} triangles, {issues} issue(s). {files} durable "
        "project file(s). Receipt: {receipt}"
    ).format(
        name=data.get("assetName") or "asset",
        project=project.get("projectPath") or "unknown",
        rigged=loaded.get("riggedAssets", 0),
        animations=loaded.get("animations", 0),
        ready="true" if audit.get("ready") is True else "false",
        triangles=audit.get("triangles", "unknown"),
        issues=len(issues),
        files=len(paths),
        receipt=data.get("receiptPath") or "unknown",
    )
    export = result.get("export") if isinstance(result.get("export"), dict) else {}
    shot = result.get("screenshot") if isinstance(result.get("screenshot"), dict) else {}
    generation = data.get("generation") if isinstance(data.get("generation"), dict) else {}
    emit({
        "ok": True,
        "summary": summary,
        "data": {
            "schema": data.get("schema"),
            "status": data.get("status"),
            "assetName": data.get("assetName"),
            "assetType": data.get("assetType"),
            "targetProfile": data.get("targetProfile"),
            "project": project,
            "receiptPath": data.get("receiptPath"),
            "generation": {k: generation.get(k) for k in ("engine", "generationMode", "textured")},
            "proof": {
                "prepared": prepared,
                "rig": rig,
                "saved": saved,
                "loaded": loaded,
                "finalAudit": audit,
                "export": {k: export.get(k) for k in ("ok", "format", "path")},
                "screenshot": {k: shot.get(k) for k in ("ok", "source", "path")},
            },
            "proofRequired": data.get("proofRequired"),
        },
        "artifact_paths": paths,
    })


try:
    main()
except BaseException as error:
    emit({
        "ok": False,
        "error": str(error),
        "exception": type(error).__name__,
        "traceback": traceback.format_exception(type(error), error, error.__traceback__, limit=8),
        "artifact_paths": [],
    })
    raise
