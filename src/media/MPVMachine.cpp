/*
 * Probes the machine for decoders and sound systems by looking at device nodes, environment
 * variables and session sockets, then turns what it finds into libmpv option strings. `devices()`
 * runs the probe once and keeps the result in a function-local static; the two option functions
 * only map a `Devices` value to text.
 */
#include "MPVMachine.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <dlfcn.h>

namespace MPVMachine {

namespace {

bool anyEntry(const QString &folder, const QString &pattern)
{
    // `QDir::System` is included so device nodes are listed, not only regular files; a missing
    // folder yields an empty list and so false.
    return !QDir(folder).entryList({pattern}, QDir::System | QDir::Files | QDir::AllEntries | QDir::NoDotAndDotDot)
                .isEmpty();
}

Devices read()
{
    Devices d;
    if (QFileInfo::exists(QStringLiteral("/dev/nvidiactl"))) {
        // Loading the driver library prints nothing when it fails, unlike libmpv's own attempt.
        if (void *cuda = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL)) {
            d.nvidia = true;
            ::dlclose(cuda);
        }
    }
    d.renderNode = anyEntry(QStringLiteral("/dev/dri"), QStringLiteral("renderD*"));
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An environment variable alone counts; an empty runtime folder skips the socket check.
    d.pipewire = qEnvironmentVariableIsSet("PIPEWIRE_REMOTE") ||
                 (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/pipewire-0")));
    d.pulse = qEnvironmentVariableIsSet("PULSE_SERVER") ||
              (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/pulse/native")));
    d.soundCards = anyEntry(QStringLiteral("/dev/snd"), QStringLiteral("pcmC*"));
    return d;
}

} // namespace

const Devices &devices()
{
    static const Devices found = read();
    return found;
}

QString hardwareDecoding(const Devices &devices)
{
    // NVIDIA wins over a render node when both are there.
    if (devices.nvidia) return QStringLiteral("auto-safe");
    if (devices.renderNode) return QStringLiteral("vaapi");
    return QStringLiteral("no");
}

QString audioOutputs(const Devices &devices)
{
    QStringList outputs;
    if (devices.pipewire) outputs << QStringLiteral("pipewire");
    if (devices.pulse) outputs << QStringLiteral("pulse");
    if (devices.soundCards) outputs << QStringLiteral("alsa");
    // Joined in a fixed order: with a Pulse server and sound cards only, the result is
    // "pulse,alsa".
    return outputs.isEmpty() ? QStringLiteral("null") : outputs.join(QLatin1Char(','));
}

} // namespace MPVMachine
