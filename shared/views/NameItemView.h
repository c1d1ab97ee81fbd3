#pragma once
// A toolbar item showing a name in bold with an optional smaller second line under it (a computer's
// screen window shows its name and state there). Flipped, like every Qt view; the labels take no clicks,
// and a press on the item moves the window.
#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

class QGraphicsOpacityEffect;

namespace brisel {

class TruncatingLabel;

// Colours that follow the appearance (dark when the palette's window colour is dark).
QColor nameColor(const QPalette& palette);
QColor lineColor(const QPalette& palette);

class NameItemView : public QWidget {
public:
    struct Line {
        QString text;
        QColor color;
        bool digits = false;  // fixed-width digits
        std::optional<double> maxWidth;
        friend bool operator==(const Line&, const Line&) = default;
    };

    NameItemView();
    void update(const QString& name, const std::optional<Line>& line, bool hidden);

    const std::optional<Line>& line() const { return m_line; }
    TruncatingLabel* nameLabel() const { return m_nameLabel; }
    TruncatingLabel* lineLabel() const { return m_lineLabel; }
    double alpha() const;
    bool isAccessibilityElement() const { return m_accessible; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    double lineWidth() const;
    void layOut();

    TruncatingLabel* m_nameLabel;
    TruncatingLabel* m_lineLabel;
    std::optional<Line> m_line;
    QGraphicsOpacityEffect* m_opacity;
    bool m_accessible = true;
};

}  // namespace brisel
