#pragma once
// A small dot filled with a colour; nothing is drawn without one. It never takes clicks.
#include <QColor>
#include <QWidget>

#include <optional>

namespace brisel {

class StatusDotView : public QWidget {
public:
    explicit StatusDotView(QWidget* parent = nullptr);
    const std::optional<QColor>& color() const { return m_color; }
    void setColor(std::optional<QColor> color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> m_color;
};

}  // namespace brisel
