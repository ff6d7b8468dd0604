#pragma once
// "图片框1": the picture beside the label "BUG反馈:"; a left click released
// over it asks the window to open the support link.
#include <QLabel>

namespace velmora {

class SupportPicture : public QLabel {
    Q_OBJECT
public:
    explicit SupportPicture(QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool pressed_ = false;
};

}  // namespace velmora
