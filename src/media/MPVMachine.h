#pragma once

// What libmpv is told to try on this machine. Left to find out for itself, it probes every
// hardware decoder and sound system it knows, and each one that is not there prints to the
// terminal ("Cannot load libcuda.so.1", "Failed to open VDPAU backend", PipeWire's missing
// client.conf, ALSA's missing card) at every start and every video.

#include <QString>

namespace MPVMachine {

// What the machine has, read from /dev and the session's runtime folder.
struct Devices {
    bool nvidia = false;        // an NVIDIA device node and a CUDA driver library that loads
    bool renderNode = false;    // a DRM render node, for VA-API
    bool pipewire = false;      // a PipeWire session socket
    bool pulse = false;         // a PulseAudio (or PipeWire's Pulse) server
    bool soundCards = false;    // an ALSA sound device
};
// Looked up once per process.
const Devices &devices();

// The "hwdec" of libmpv: "auto-safe" where CUDA is there to be found, "vaapi" with only a
// render node, else "no" (the software decoder auto-safe would end with anyway).
QString hardwareDecoding(const Devices &devices);
// The "ao" list of libmpv: the sound systems present, in mpv's own order; "null" with none.
QString audioOutputs(const Devices &devices);

} // namespace MPVMachine
