#pragma once
// "气球提示框": when one of the project tab's entry boxes gets the focus, by
// a click or by the keyboard, a tip explains it, shown at (window left +
// 539, window top + Y) on screen. The tip is a small window of its own
// rather than Qt's tooltip, which closes at the very click or key release
// that gave the focus; it goes when its box loses the focus, when the window
// is hidden, when it is clicked, or after kShowMs.
#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <vector>

class QLineEdit;

namespace velmora {

class BalloonTips : public QObject {
    Q_OBJECT
public:
    // How long a tip stays while its box keeps the focus.
    static constexpr int kShowMs = 10000;

    // `nameBox`: the tip of the update-file box shows only while it holds text.
    BalloonTips(QLineEdit* nameBox, QObject* parent);
    ~BalloonTips() override;

    // The box shows `text` at offset y when it gets the focus; with
    // `needsName` only while the name box is not empty.
    void add(QLineEdit* box, int y, const QString& text, bool needsName = false);

    // The last tip shown and where (screen coordinates); for the window's
    // own checks.
    const QString& lastText() const { return lastText_; }
    QPoint lastPosition() const { return lastPosition_; }
    // The tip on screen now, if any (empty when none shows).
    QString visibleText() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Tip {
        QLineEdit* box;
        int y;
        QString text;
        bool needsName;
    };
    void show(const Tip& tip);
    void hide();

    QLineEdit* nameBox_;
    std::vector<Tip> tips_;
    QString lastText_;
    QPoint lastPosition_;
    QPointer<QLabel> balloon_;   // top-level, owned here
    QLineEdit* shownFor_ = nullptr;
    QTimer expiry_;
};

}  // namespace velmora
