#pragma once

// The pipe protocol between the app and the `lumenkite-speech` helper, which runs the
// multilingual speech model. Started as
//     lumenkite-speech serve --model <folder> [--threads N]
// where the folder holds model.safetensors, config.json, vocab.json and added_tokens.json,
// it talks over its standard input and output; diagnostics go to standard error only.
//
// Every message from the helper is one line of compact UTF-8 JSON:
//   once loaded:     {"ready":true}   or   {"ready":false,"error":"<why the model was refused>"}
//                    (after a refusal the helper exits with kExitRefused; a model whose
//                    weights or first logits are not finite numbers is refused too)
//   per request:     {"language":"ja","probability":0.93}          the language transcribed
//                    {"progress":0.42,"windows":[1,3]}              after each 30-s window: the
//                                                                   share of the audio done, and
//                                                                   the windows decoded of all the
//                                                                   recording takes (a count that
//                                                                   grows when windows end early)
//                    {"fallback":0.4,"windows":[1,3]}               before the next window is
//                                                                   decoded again at a higher
//                                                                   temperature: a sign of work
//                    {"start":12.34,"end":15.0,"text":" ..."}       one segment, seconds
//                    {"done":true}   or   {"done":false,"error":"..."}
// A request is one JSON line, then the samples it announces:
//   {"samples":N,"hint":"de"}\n  followed by N little-endian int16 samples, 16 kHz mono.
// "hint" is the interface language's code ("en", "ja", "de"): the language used when the
// detection from the first window is unsure. The helper serves requests one after another
// until its standard input ends. A header it cannot read ends the helper with kExitProtocol,
// since it can no longer tell where the next request starts.
//
//     lumenkite-speech check --model <folder>
// loads the model and runs one encoder window of silence and the decoder's prompt and first
// step on it: exit 0 when the shapes are right and every weight and logit is a finite number,
// else kExitRefused with the reason on standard error. Used after a download, so a model that
// cannot run never shows as ready; it takes about the time of that work, not a transcription's.

#include <cstdint>

namespace speechproto {

constexpr int kSampleRate = 16000;
// Longer recordings are refused by the helper rather than held whole (about 4 hours).
constexpr uint64_t kMaxSamples = uint64_t(kSampleRate) * 60 * 60 * 4;

constexpr int kExitRefused = 3;
constexpr int kExitProtocol = 4;

} // namespace speechproto
