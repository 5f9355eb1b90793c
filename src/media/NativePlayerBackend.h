#pragma once

#include <QObject>

#include <functional>

// GStreamer, under the platform player, made ready on a worker, and the player's module loaded
// there. GStreamer's first initialisation in a home surveys every installed plugin (a quarter
// to a whole second, more on a busy machine); made by the platform player itself, that ran on
// the GUI thread at the first native video. The platform player is made only once this is
// ready, so that its own initialisation of GStreamer finds the work done; until then a native
// file shows its still.
class NativePlayerBackend {
public:
    // Starts the preparation on the global thread pool, once per process; later calls do
    // nothing. GUI thread.
    static void prepare();

    // True once the preparation has ended (also when GStreamer could not be loaded: the
    // platform player then fails as it did before).
    static bool isReady();

    // Runs `ready` on the GUI thread once the preparation has ended (at once when it already
    // has), starting it when nothing has yet; nothing runs when `context` is gone by then.
    // GUI thread.
    static void whenReady(QObject *context, std::function<void()> ready);

    // True when the preparation was the first to initialise GStreamer in this process, so
    // the plugins were surveyed on its worker and not where the platform player was made.
    static bool initialisedGStreamer();

    // Checks only: runs `hold` on the worker before GStreamer is initialised, to keep the
    // preparation under way for as long as a check needs. Set before the first preparation.
    static void holdPreparationWith(std::function<void()> hold);
};
