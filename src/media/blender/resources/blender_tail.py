if SIVO_CONFIG.get("save_blend"):
    sivo_save(SIVO_CONFIG["save_blend"])
if SIVO_CONFIG.get("export"):
    sivo_export(SIVO_CONFIG["export"])
sivo_emit_report()
if SIVO_CONFIG.get("render"):
    sivo_render(SIVO_CONFIG["render"])
