#include "FontWeights.h"

#include <QFontDatabase>
#include <QStringList>

#include <cstdlib>
#include <mutex>

namespace {

// The weight Qt picks for `wanted` among `weights`: the nearest in tens, as Qt measures, or
// none when two are as near (Qt would then take whichever it lists first).
int nearestWeight(const QList<int> &weights, int wanted)
{
    int best = -1, bestDistance = 1 << 30;
    bool tie = false;
    for (int w : weights) {
        const int d = std::abs(w - wanted) / 10;
        if (d < bestDistance) {
            best = w;
            bestDistance = d;
            tie = false;
        } else if (d == bestDistance && w != best) {
            tie = true;
        }
    }
    return tie ? -1 : best;
}

bool lookUp()
{
    const QStringList families = QFontDatabase::families();
    if (families.isEmpty()) return false;
    for (const QString &family : families) {
        // Upright faces answer an upright request; a family of slanted faces only, they.
        QList<int> upright, slanted;
        for (const QString &style : QFontDatabase::styles(family))
            (QFontDatabase::italic(family, style) ? slanted : upright).append(QFontDatabase::weight(family, style));
        const QList<int> &weights = upright.isEmpty() ? slanted : upright;
        if (weights.isEmpty()) continue;
        const int regular = nearestWeight(weights, QFont::Normal);
        if (regular < 0 || nearestWeight(weights, QFont::Medium) != regular) return false;
    }
    return true;
}

} // namespace

bool mediumDrawsAsRegular()
{
    static std::once_flag once;
    static bool answer = false;
    std::call_once(once, [] { answer = lookUp(); });
    return answer;
}

QFont::Weight drawnWeight(QFont::Weight weight)
{
    return weight == QFont::Medium && mediumDrawsAsRegular() ? QFont::Normal : weight;
}
