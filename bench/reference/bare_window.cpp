// The reference for the program's start-up: a bare Qt Widgets window, linked to nothing else.
// With --label it shows a line of text, as a window a user looks at does.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(960, 620);
    if (QApplication::arguments().contains(QStringLiteral("--label"))) {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("A bare Qt Widgets window"), &window), 0, Qt::AlignCenter);
    }
    window.show();
    return app.exec();
}
