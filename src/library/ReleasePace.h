#pragma once

#include <QList>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

// A worker that takes large structures apart frees their parts in slices, with a short pause
// between them: each free takes the heap's lock, and a million strings freed in one go kept
// the window's thread from that lock for most of a second.
namespace ReleasePace {

constexpr qsizetype kSlice = 8192;

inline bool &activeFlag()
{
    thread_local bool active = false;
    return active;
}

// Whether this thread takes structures apart at that pace.
inline bool active() { return activeFlag(); }

// Marks this thread as one that does, while it lives.
struct Scope {
    Scope() : m_was(std::exchange(activeFlag(), true)) {}
    ~Scope() { activeFlag() = m_was; }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    bool m_was;
};

inline void pause() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

// Empties `values` from its end a slice at a time (at once where the pace is not kept).
template <typename T> void shrink(std::vector<T> &values)
{
    while (active() && values.size() > size_t(kSlice)) {
        values.resize(values.size() - size_t(kSlice));
        pause();
    }
    std::vector<T>().swap(values);
}

// The same for a list whose elements only it holds; a shared one only lets go of its share.
template <typename T> void shrink(QList<T> &values)
{
    while (active() && values.isDetached() && values.size() > kSlice) {
        values.resize(values.size() - kSlice);
        pause();
    }
    values = {};
}

} // namespace ReleasePace
