#pragma once

// Where the program's own companion files (the CLIP helper, the modules it loads when first
// needed) are found: beside the program, then in the installed libexec folder relative to
// it, then the build folder's copy for the programs of that build.

#include <QString>

QString findCompanionFile(const QString &name, const QString &buildCopy, bool executable);

// Opens the module `fileName` (found as above) and returns the table its entry point `entry`
// gives for `version`. The module stays loaded for the program's life: what it made may
// outlive any owner we could name. Null, with a warning that says `withoutIt` (what the
// program does without the module), when it is missing, cannot be loaded or was built for
// another table. Each call opens it again: call once and keep the table.
const void *loadCompanionModule(const QString &fileName, const QString &buildCopy, const char *entry, int version,
                                const char *withoutIt);

template <typename Table>
const Table *loadCompanionModule(const QString &fileName, const QString &buildCopy, const char *entry, int version,
                                 const char *withoutIt)
{
    return static_cast<const Table *>(
        loadCompanionModule(fileName, buildCopy, entry, version, withoutIt));
}
