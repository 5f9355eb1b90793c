/*
 * Hands Qt a placeholder accessible interface for every widget while accessibility is inactive,
 * and withdraws those placeholders once it becomes active. The factory returns a StandIn whose
 * isValid() is false, and each StandIn adds itself to a shared set on construction and leaves it
 * on destruction. The activation observer records the state in accessibilityOn and, on activation,
 * asks Qt to delete every live StandIn, so later requests fall through to the real factories. The
 * install function runs its body once only.
 */
#include "ui/window/AccessibleWhenActive.h"

#include <QAccessible>
#include <QSet>

namespace {

// Read by the factory on every request; written by the install function and by the observer.
bool accessibilityOn = false;

class StandIn : public QAccessibleInterface {
public:
    explicit StandIn(QObject *object) : m_object(object) { all().insert(this); }
    ~StandIn() override { all().remove(this); }

    // Function-local static set: each StandIn is in it from its constructor until its destructor.
    static QSet<StandIn *> &all()
    {
        static QSet<StandIn *> standIns;
        return standIns;
    }

    // Not valid: Qt then treats the widget as having no interface.
    bool isValid() const override { return false; }
    QObject *object() const override { return m_object; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override { return nullptr; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text) const override { return {}; }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override { return {}; }
    QAccessible::Role role() const override { return QAccessible::NoRole; }
    QAccessible::State state() const override { return {}; }

private:
    QObject *m_object;
};

// Asked first for every object (the factory installed last is asked first).
QAccessibleInterface *standInWhileOff(const QString &, QObject *object)
{
    // Returning null lets Qt go on to its other factories, which gives the widget its real
    // interface.
    if (accessibilityOn || !object || !object->isWidgetType()) return nullptr;
    return new StandIn(object);
}

class DropStandInsWhenOn : public QAccessible::ActivationObserver {
public:
    void accessibilityActiveChanged(bool active) override
    {
        accessibilityOn = active;
        if (!active) return;
        // Dropped from Qt's cache (a copy: each one removes itself as it goes).
        const QSet<StandIn *> standIns = StandIn::all();
        // Deleting through Qt runs the StandIn destructor, which removes it from all(); iterating
        // a copy keeps the loop off the set being changed.
        for (StandIn *standIn : standIns) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(standIn));
    }
};

} // namespace

void makeAccessibleInterfacesWhenActive()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    accessibilityOn = QAccessible::isActive();
    // Static, so the observer Qt keeps a pointer to outlives this call.
    static DropStandInsWhenOn observer;
    QAccessible::installActivationObserver(&observer);
    QAccessible::installFactory(&standInWhileOff);
}
