#pragma once

// The heights a wrapped text takes at the widths layouts asked for. A window being laid out
// asks a wrapped label for the same few widths over and over (its column, the pane, the
// splitter and the window each negotiate theirs), and each answer laid the whole text out
// and shaped it again. The owner forgets them when what is measured changes.

#include <array>
#include <optional>

class HeightsByWidth {
public:
    std::optional<int> find(int width) const
    {
        for (const Kept &k : m_kept)
            if (k.width == width) return k.height;
        return std::nullopt;
    }
    void keep(int width, int height)
    {
        m_kept[m_next] = {width, height};
        m_next = (m_next + 1) % int(m_kept.size());
    }
    void clear() { *this = HeightsByWidth(); }

private:
    struct Kept {
        int width = -1;
        int height = 0;
    };
    // The first window asks the inspector's and the sidebar's wrapped texts for three or four
    // widths each; fewer kept, each round of asking pushed out the width the next one wanted.
    std::array<Kept, 4> m_kept{};
    int m_next = 0;
};
