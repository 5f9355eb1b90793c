/*
 * Finds the first exact occurrence of the stored needle in a UTF-16 text. After clamping `from`
 * and settling empty and one-unit needles, it checks the needle's first and last unit at each
 * start position, eight starts at a time with SSE2 where the build has it. Only where both units
 * agree does memcmp compare the inner units, and a plain loop covers the starts that are left (or
 * all of them without SSE2).
 */
#include "SubstringFinder.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool sameUnits(const char16_t *a, const char16_t *b, qsizetype count)
{
    return std::memcmp(a, b, size_t(count) * sizeof(char16_t)) == 0;
}

} // namespace

qsizetype SubstringFinder::indexIn(QStringView text, qsizetype from) const
{
    const qsizetype n = text.size(), m = m_needle.size();
    // A negative `from` becomes 0 and one past the end becomes n, so an empty needle reports a
    // position inside the text.
    from = std::clamp<qsizetype>(from, 0, n);
    if (m == 0) return from;
    // Returning here keeps `end` above `from`, so no load below reads before a real start
    // position.
    if (m > n - from) return -1;
    // A single unit: Qt's own character search is vectorised already.
    if (m == 1) return text.indexOf(m_needle.front(), from);

    const auto *hay = reinterpret_cast<const char16_t *>(text.utf16());
    const auto *needle = reinterpret_cast<const char16_t *>(m_needle.utf16());
    const char16_t first = needle[0], last = needle[m - 1];
    // Positions i where the piece would start; the piece fits while i <= n - m.
    qsizetype i = from;
    // For example n = 10 and m = 3 give end = 8, so the starts are 0 through 7.
    const qsizetype end = n - m + 1;
#if defined(__SSE2__)
    const __m128i firsts = _mm_set1_epi16(short(first)), lasts = _mm_set1_epi16(short(last));
    for (; i + 8 <= end; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hay + i));
        // The last unit read is at i + 7 + m - 1, and i + 8 <= end keeps that at most n - 1,
        // inside the text.
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hay + i + m - 1));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(a, firsts), _mm_cmpeq_epi16(b, lasts))));
        while (mask) {
            // movemask sets two bits for each 16-bit lane, so bit / 2 is the lane and both of its
            // bits are cleared below.
            const int bit = __builtin_ctz(mask); // two bits a unit
            const qsizetype at = i + bit / 2;
            // For a two-unit needle m - 2 is 0 and the zero-length compare is equal.
            if (sameUnits(hay + at + 1, needle + 1, m - 2)) return at;
            mask &= ~(3u << bit);
        }
    }
#endif
    for (; i < end; ++i)
        if (hay[i] == first && hay[i + m - 1] == last && sameUnits(hay + i + 1, needle + 1, m - 2)) return i;
    return -1;
}
