#pragma once
// A one-line label that cuts its text at the tail with an ellipsis when it is too narrow.
#include <QLabel>

namespace brisel {

class TruncatingLabel : public QLabel {
public:
    explicit TruncatingLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace brisel
