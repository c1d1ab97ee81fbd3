#pragma once
// A glass capsule or panel with an optional symbol, a message, an optional action button and an
// optional close button. Its owner writes the message, sets the handlers and the maximum width, asks
// for the fitting size and places it; the banner never hides itself.
#include <QColor>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QPushButton;
class QToolButton;

namespace brisel {

// A plain container; Qt's coordinates already grow downward.
class FlippedView : public QWidget {
public:
    using QWidget::QWidget;
};

class GlassBanner : public QWidget {
public:
    GlassBanner(const std::optional<std::string>& symbol, const std::optional<QColor>& tint, bool closes,
                const std::optional<QString>& actionTitle);

    QLabel* label() const { return m_label; }
    QPushButton* actionButton() const { return m_actionButton; }
    QToolButton* closeButton() const { return m_close; }
    std::function<void()> onAction = [] {};
    std::function<void()> onClose = [] {};
    std::optional<int> maxWidth;

    // The preferred size; it also sets the label's wrapping width (0: one line).
    QSize fittingSize();
    double cornerRadius() const;
    int wrapWidth() const { return m_wrapWidth; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QSize labelSize() const;
    FlippedView* m_content;
    QLabel* m_icon;
    QLabel* m_label;
    QPushButton* m_actionButton = nullptr;
    QToolButton* m_close;
    bool m_hasSymbol;
    bool m_closes;
    int m_wrapWidth = 0;
};

}  // namespace brisel
