#pragma once
// "气球提示框": when one of the project tab's entry boxes gets the focus, a
// tip explains it, shown at (window left + 539, window top + Y) on screen.
#include <QObject>
#include <QPoint>
#include <QString>
#include <vector>

class QLineEdit;

namespace velmora {

class BalloonTips : public QObject {
    Q_OBJECT
public:
    // `nameBox`: the tip of the update-file box shows only while it holds text.
    BalloonTips(QLineEdit* nameBox, QObject* parent);

    // The box shows `text` at offset y when it gets the focus; with
    // `needsName` only while the name box is not empty.
    void add(QLineEdit* box, int y, const QString& text, bool needsName = false);

    // The last tip shown and where (screen coordinates); for the window's
    // own checks.
    const QString& lastText() const { return lastText_; }
    QPoint lastPosition() const { return lastPosition_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Tip {
        QLineEdit* box;
        int y;
        QString text;
        bool needsName;
    };
    QLineEdit* nameBox_;
    std::vector<Tip> tips_;
    QString lastText_;
    QPoint lastPosition_;
};

}  // namespace velmora
