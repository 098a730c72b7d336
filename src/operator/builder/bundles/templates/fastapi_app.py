"""A minimal FastAPI app: a health route and the page beside it."""
from pathlib import Path

from fastapi import FastAPI
from fastapi.responses import FileResponse

BASE_DIR = Path(__file__).resolve().parent
INDEX_HTML = BASE_DIR / __INDEX_PATH__

app = FastAPI(title="Sivo Minimal App")


@app.get("/api/health")
def health():
    return {"ok": True}


@app.get("/")
def index():
    return FileResponse(INDEX_HTML)
