#!/usr/bin/env python3
"""Pictures of the texts a new user meets first, in English, Japanese and German, at the
window's default size: the inspector with a clip whose hashed name has no space to wrap at (in
a folder of such a name), and the visual-search banner offering the models' download.

usage: text_screenshots.py BUILD_DIR OUT_DIR   (run under an X server, e.g. xvfb-run)
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_launch import Sandbox, capture, lavfi_clip, picture_arguments  # noqa: E402

LONG_FOLDER = "Camera_Uploads_Backup_2024_from_old_phone_a8f3e9c2b1d7"
LONG_NAME = "VID_20240615_143022_a8f3e9c2b1d74f6e9a0b3c5d7e9f1a2b4c6d8.mp4"


def main() -> int:
    program, out = picture_arguments()
    if shutil.which("ffmpeg") is None:
        print("ffmpeg is missing: no text pictures")
        return 1
    failures = 0
    for language in ("en", "ja", "de"):
        with Sandbox("lumenkite-text-shots-", language) as box:
            clip = os.path.join(box.videos, LONG_FOLDER, LONG_NAME)
            if not lavfi_clip(clip, "testsrc=size=640x360:rate=25:duration=3", ["-c:v", "libx264", "-pix_fmt", "yuv420p"],
                              audio="sine=duration=3"):
                return 1
            failures += not capture(program, os.path.join(out, f"text-long-name-{language}.png"),
                                    ["--appearance", "light", "--select-video", clip], box.env)
            failures += not capture(program, os.path.join(out, f"text-visual-search-banner-{language}.png"),
                                    ["--appearance", "light", "--show", "click:visualSearchToggle"], box.env)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
