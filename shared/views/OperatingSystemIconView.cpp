#include "shared/views/OperatingSystemIconView.h"

#include "shared/views/StatusDotView.h"
#include "shared/views/SymbolImages.h"
#include "shared/views/ViewHelpers.h"

#include <QLabel>
#include <QPixmap>

namespace brisel {

namespace {

const QColor systemGreen(52, 199, 89);
const QColor systemBlue(0, 122, 255);
const QColor systemOrange(255, 149, 0);

}  // namespace

OperatingSystemIconView::OperatingSystemIconView(QWidget* parent)
    : QWidget(parent), m_image(new QLabel(this)), m_dot(new StatusDotView(this)) {
    setFixedSize(30, 30);
    m_image->setGeometry(4, 4, 22, 22);
    m_image->setAlignment(Qt::AlignCenter);
    m_dot->setGeometry(21, 21, 9, 9);
    m_dot->hide();
}

QColor OperatingSystemIconView::tint(GuestOS guest) {
    switch (guest) {
    case GuestOS::macOS: return systemGreen;
    case GuestOS::windows: return systemBlue;
    case GuestOS::linux: return systemOrange;
    }
    return systemGreen;
}

std::optional<QColor> OperatingSystemIconView::dotColor(MachineStatus status) {
    switch (status) {
    case MachineStatus::stopped: return std::nullopt;
    case MachineStatus::suspended: return systemBlue;
    case MachineStatus::starting:
    case MachineStatus::running: return systemGreen;
    default: return systemOrange;  // paused and every later status
    }
}

void OperatingSystemIconView::update(GuestOS guest, const std::string& symbol, MachineStatus status) {
    auto wanted = std::make_tuple(guest, symbol, status);
    if (m_shown == wanted) return;
    m_shown = wanted;
    m_image->setPixmap(QPixmap::fromImage(tinted(cachedSymbolImage(symbol, false, 22, QFont::Normal), tint(guest))));
    const auto colour = dotColor(status);
    m_dot->setColor(colour);
    m_dot->setVisible(colour.has_value());
    setToolTipIfChanged(QString::fromStdString(title(status)), this);
    updateGeometry();
    QWidget::update();
}

}  // namespace brisel
