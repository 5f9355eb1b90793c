#pragma once

// Exact search for one fixed piece of text in many texts, compared unit by unit as
// QString::contains does (no folding of its own). A query's terms are looked for in every
// stored text, so the scan runs at the speed of reading the texts: sixteen bytes at a time,
// looking first for the piece's first and last unit, comparing the rest only there.

#include <QString>
#include <QStringView>

class SubstringFinder
{
public:
    SubstringFinder() = default;
    explicit SubstringFinder(QString needle) : m_needle(std::move(needle)) {}

    const QString &needle() const { return m_needle; }
    // Where the piece first occurs in `text` at or after `from`; -1 when it does not. An
    // empty piece occurs at `from` (clamped to the text).
    qsizetype indexIn(QStringView text, qsizetype from = 0) const;
    bool isIn(QStringView text) const { return indexIn(text) >= 0; }

private:
    QString m_needle;
};
