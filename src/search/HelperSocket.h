#pragma once

// Starting and ending the helper programs that run the models: each talks over one socket
// that is its standard input and output, and keeps only its standard streams of this process.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <sys/types.h>

namespace HelperSocket {

// This process's environment with `environment`'s NAME=VALUE entries set over it, and the
// helpers' thread settings where those do not say otherwise: what every run of a helper
// program gets, serving or not.
QList<QByteArray> environment(const QStringList &environment);

// Starts `program`; *fd is this side of its socket (close-on-exec), *pid the process. The
// helper gets environment(`environment`). With `atProgramPriority`, a lowered calling thread
// does not pass its priority on.
bool spawn(const QString &program, const QStringList &arguments, const QStringList &environment, int *fd, pid_t *pid,
           bool atProgramPriority = false);

// Closes the socket (the helper ends when its input ends) and reaps the process, killing it
// when it has not ended within `graceMs`. Both are reset to -1.
void stop(int &fd, pid_t &pid, int graceMs = 2000);

// Writes all of `data`; false when the helper is gone.
bool sendAll(int fd, const char *data, size_t size);

} // namespace HelperSocket
