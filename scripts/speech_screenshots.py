#!/usr/bin/env python3
"""Pictures of on-device transcription from the model download to stored transcripts.

Makes a home with one clip whose sound track is spoken (flite) over a generated picture,
serves the small test CLIP model, the vocabulary and the small speech model from a loopback
HTTP server that the model host settings point at, then starts the real program once per
state and grabs its window: the models downloaded, the settings entry, a transcription in
each interface language (the inspector's transcript and its toast); then, as a home whose scene
model was installed before the speech model existed, the card offering the download again, the
download of the speech model alone (its progress and the files requested) and a transcription
with it; and, with the models removed by the card's button, an English transcription by the
fallback recogniser. Prints each stored transcript's locale and segments.

usage: speech_screenshots.py BUILD_DIR OUT_DIR   (run under an X server, e.g. xvfb-run)
"""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_launch import Sandbox, capture, picture_arguments  # noqa: E402
from index_screenshots import FIXTURES, SPEECH_FILES, WHISPER, Server, model_with_heads  # noqa: E402

SENTENCE = "Welcome to the harbour market. The boats arrive in the morning."


def speech_clip(path: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    wav = path + ".wav"
    subprocess.run(["flite", "-voice", "kal16", "-t", SENTENCE, "-o", wav], check=True)
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10", "-i", wav,
                    "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", path], check=True)
    os.remove(wav)


def transcripts(data_home: str) -> dict:
    path = os.path.join(data_home, "Lumenkite", "speech_transcripts_v1.json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def scene_files(models: str) -> dict:
    """The scene model's files beside the speech model's folder, by name: size and modification time."""
    return {name: (os.path.getsize(os.path.join(models, name)), os.path.getmtime(os.path.join(models, name)))
            for name in sorted(os.listdir(models)) if os.path.isfile(os.path.join(models, name))}


def main() -> int:
    program, out = picture_arguments()
    failures = 0
    with Sandbox("lumenkite-speech-shots-") as box:
        clip = os.path.join(box.videos, "Harbour", "harbour-talk.mp4")
        speech_clip(clip)
        served = os.path.join(box.root, "served")
        os.makedirs(served)
        model_with_heads(os.path.join(served, "open_clip_model.safetensors"))
        shutil.copy(os.path.join(FIXTURES, "bpe_simple_vocab_16e6.txt.gz"), served)
        for name, fixture in SPEECH_FILES.items():
            shutil.copy(os.path.join(WHISPER, fixture), os.path.join(served, name))
        server = Server(served)
        hosts = f"\n[models]\nmodelBaseURL={server.url}\nvocabularyBaseURL={server.url}\nspeechModelBaseURL={server.url}\n"
        models = os.path.join(box.data_home, "Lumenkite", "Models")

        box.settings("en", hosts)
        failures += not capture(program, os.path.join(out, "speech-models-installed-en.png"),
                                ["--show", "click:ai.download", "--capture-when", "installed"], box.env, 300)
        for folder, _, files in os.walk(models):
            for name in sorted(files):
                print("installed:", os.path.relpath(os.path.join(folder, name), models),
                      os.path.getsize(os.path.join(folder, name)))
        failures += not capture(program, os.path.join(out, "speech-settings-en.png"), ["--show", "settings:1"], box.env)

        def transcribe(picture: str, language: str, first: tuple = ()) -> None:
            nonlocal failures
            box.settings(language, hosts)
            shows = [a for action in first for a in ("--show", action)]
            failures += not capture(program, os.path.join(out, picture),
                                    ["--select-video", clip, *shows, "--show", "click:speech.transcribe",
                                     "--capture-when", "transcribed"], box.env, 300)
            for video, entry in transcripts(box.data_home).items():
                print(f"{language} window: {os.path.basename(video)} locale {entry.get('localeIdentifier')} "
                      f"segments {[(s.get('start'), s.get('text')) for s in entry.get('segments', [])]}")

        for language in ("en", "ja", "de"):
            transcribe(f"speech-transcribed-{language}.png", language)

        # The scene model alone, as installed before the speech model existed: the card offers the
        # download, which fetches the speech model only; then a transcription uses it.
        shutil.rmtree(os.path.join(models, "whisper-base"))
        kept = scene_files(models)
        for language in ("en", "de"):
            box.settings(language, hosts)
            failures += not capture(program, os.path.join(out, f"speech-scene-model-only-{language}.png"), [], box.env)
            failures += not capture(program, os.path.join(out, f"speech-scene-model-only-settings-{language}.png"),
                                    ["--show", "settings:1"], box.env)
        server.requested.clear()
        server.slow = True
        failures += not capture(program, os.path.join(out, "speech-only-downloading-de.png"),
                                ["--show", "click:ai.download", "--capture-when", "downloading"], box.env, 300)
        server.slow = False
        server.requested.clear()
        failures += not capture(program, os.path.join(out, "speech-only-installed-de.png"),
                                ["--show", "click:ai.download", "--capture-when", "installed"], box.env, 300)
        print("requested for the speech model alone:", server.requested)
        print("scene model kept as it was:", scene_files(models) == kept,
              "speech model installed:", sorted(os.listdir(os.path.join(models, "whisper-base"))))
        box.settings("en", hosts)
        failures += not capture(program, os.path.join(out, "speech-only-installed-en.png"), [], box.env)
        transcribe("speech-only-transcribed-de.png", "de")

        # Removed with the card's own button, then transcribed by the English recogniser.
        transcribe("speech-transcribed-without-model-en.png", "en", ("click:ai.remove",))
        print("models left after the removal:", os.listdir(models) if os.path.isdir(models) else "none")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
