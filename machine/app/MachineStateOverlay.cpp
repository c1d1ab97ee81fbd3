#include "machine/app/MachineStateOverlay.h"

#include "machine/app/PlayButton.h"
#include "machine/app/VMWindowSession.h"
#include "platform/dispatch/Queue.h"
#include "shared/observation/ObservedUpdate.h"
#include "shared/views/SymbolImages.h"
#include "shared/views/TruncatingLabel.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include <cmath>

namespace brisel {

VMWindowSession::~VMWindowSession() = default;

namespace {

QLabel* whiteLabel(QWidget* parent, QFont font, double alpha, bool truncates = false) {
    QLabel* label = truncates ? new TruncatingLabel(parent) : new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, float(alpha)));
    label->setPalette(palette);
    return label;
}

QColor guestTint(GuestOS guest) {
    switch (guest) {
    case GuestOS::macOS: return QColor(52, 199, 89);
    case GuestOS::windows: return QColor(0, 122, 255);
    case GuestOS::linux: return QColor(255, 149, 0);
    }
    return Qt::white;
}

QSize fitting(const QLabel* label) {
    if (label->text().isEmpty()) return {0, QFontMetrics(label->font()).height()};
    if (label->wordWrap()) {
        int width = label->maximumWidth() < QWIDGETSIZE_MAX ? label->maximumWidth() : 480;
        return QFontMetrics(label->font()).boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap | Qt::AlignHCenter, label->text()).size();
    }
    return QFontMetrics(label->font()).size(Qt::TextSingleLine, label->text());
}

}  // namespace

MachineStateOverlayView::MachineStateOverlayView() : m_playButton(new PlayButton) {
    m_playButton->setParent(this);
    m_playButton->handler = [this] { play(); };
    m_logo = new QLabel(this);
    QFont name = font();
    name.setPixelSize(36);
    name.setWeight(QFont::Light);
    m_nameLabel = whiteLabel(this, name, 1, true);  // cut at the tail
    QFont status = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    status.setPixelSize(15);
    m_statusLabel = whiteLabel(this, status, 0.85);
    QFont message = font();
    message.setPixelSize(12);
    m_messageLabel = whiteLabel(this, message, 0.7);
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_restartButton = new QPushButton("Restart", this);
    connect(m_restartButton, &QPushButton::clicked, this, [this] { restartPressed(); });
    m_restartButton->hide();
    m_messageLabel->hide();
}

void MachineStateOverlayView::configure(Configuration configuration) {
    m_configuration = std::move(configuration);
    const auto& c = m_configuration;
    const bool busy = isBusy(c.status);
    m_restartButton->setVisible(c.restart && !busy);
    m_playButton->setVisible(!busy);
    const QString tip = c.status == MachineStatus::stopped ? "Start" : "Resume";
    m_playButton->setToolTip(tip);
    m_playButton->setAccessibleName(tip);
    QImage symbol = cachedSymbolImage(c.symbolName, false, 36, QFont::Normal);
    m_logo->setPixmap(symbol.isNull() ? QPixmap() : QPixmap::fromImage(tinted(symbol, guestTint(c.guest))));
    m_nameLabel->setText(QString::fromStdString(c.name));
    std::string statusText = title(c.status);
    if (busy && c.progress) statusText = progressText(statusText, c.progress, std::nullopt);
    m_statusLabel->setText(QString::fromStdString(statusText));
    m_messageLabel->setText(c.message ? QString::fromStdString(*c.message) : QString());
    m_messageLabel->setVisible(c.message.has_value());
    layOut();
}

void MachineStateOverlayView::play() {
    if (isBusy(m_configuration.status)) return;
    m_configuration.action();
}

void MachineStateOverlayView::restartPressed() {
    if (isBusy(m_configuration.status) || !m_configuration.restart) return;
    m_configuration.restart();
}

void MachineStateOverlayView::mousePressEvent(QMouseEvent* event) {
    event->accept();  // nothing below the overlay gets the click
    play();
}

void MachineStateOverlayView::resizeEvent(QResizeEvent*) { layOut(); }

void MachineStateOverlayView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.8f));
}

void MachineStateOverlayView::layOut() {
    const int W = width();
    const int H = height();
    m_messageLabel->setMaximumWidth(std::max(0, std::min(W - 64, 480)));
    const QSize logo = m_logo->pixmap().isNull() ? QSize(0, 0) : m_logo->pixmap().size();
    const QSize name = fitting(m_nameLabel);
    const QSize status = fitting(m_statusLabel);
    const bool hasMessage = !m_messageLabel->isHidden();
    const bool hasRestart = !m_restartButton->isHidden();
    const QSize message = hasMessage ? fitting(m_messageLabel) : QSize();
    const QSize restart = hasRestart ? m_restartButton->sizeHint() : QSize();
    const int secondRow = std::max(logo.height(), name.height());
    int rows = 3 + hasMessage + hasRestart;
    int total = 136 + secondRow + status.height() + (hasMessage ? message.height() : 0) + (hasRestart ? restart.height() : 0);
    int y = int(std::lround((H - total - (rows - 1) * 18) / 2.0));
    m_playButton->setGeometry((W - 136) / 2, y, 136, 136);
    y += 136 + 18;
    const int nameWidth = std::max(0, std::min(name.width(), W - 64 - logo.width() - 14));
    const int left = int(std::lround((W - (logo.width() + 14 + nameWidth)) / 2.0));
    m_logo->setGeometry(left, y + (secondRow - logo.height()) / 2, logo.width(), logo.height());
    m_nameLabel->setGeometry(left + logo.width() + 14, y + (secondRow - name.height()) / 2, nameWidth, name.height());
    y += secondRow + 18;
    auto centred = [&](QWidget* view, QSize size) {
        view->setGeometry(int(std::lround((W - size.width()) / 2.0)), y, size.width(), size.height());
        y += size.height() + 18;
    };
    centred(m_statusLabel, status);
    if (hasMessage) centred(m_messageLabel, message);
    if (hasRestart) centred(m_restartButton, restart);
}

StoppedScreenView::StoppedScreenView(std::shared_ptr<VMWindowSession> session)
    : m_session(std::move(session)), m_overlay(new MachineStateOverlayView) {
    m_overlay->setParent(this);
    m_observation = std::make_unique<ObservedUpdate>([this] { update(); });
}

StoppedScreenView::~StoppedScreenView() = default;

void StoppedScreenView::stopObserving() {
    if (m_observation) m_observation->cancel();
}

void StoppedScreenView::update() {
    std::weak_ptr<VMWindowSession> weak = m_session;
    auto image = m_session->stoppedScreenImage();
    QImage next = image.value_or(QImage());
    if (next.cacheKey() != m_image.cacheKey()) {
        m_image = next;
        QWidget::update();
    }
    const MachineStatus status = m_session->status();
    MachineStateOverlayView::Configuration c;
    c.status = status;
    if (m_session->canRestart() && status == MachineStatus::suspended) {
        c.restart = [weak] {
            dispatch::spawn(dispatch::main(), [](std::weak_ptr<VMWindowSession> weak) -> dispatch::Task<void> {
                if (auto session = weak.lock()) co_await session->startFresh();
            }(weak));
        };
    }
    c.action = [weak] {
        dispatch::spawn(dispatch::main(), [](std::weak_ptr<VMWindowSession> weak) -> dispatch::Task<void> {
            if (auto session = weak.lock()) co_await session->start();
        }(weak));
    };
    c.name = m_session->name();
    const MachineConfig config = m_session->config();
    c.guest = config.guest;
    c.symbolName = config.symbolName();
    c.progress = m_session->progress();
    c.message = m_session->lastError();
    m_overlay->configure(std::move(c));
}

void StoppedScreenView::resizeEvent(QResizeEvent*) { m_overlay->setGeometry(rect()); }

void StoppedScreenView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_image.isNull()) return;
    QSize scaled = m_image.size().scaled(size(), Qt::KeepAspectRatio);
    QRect target(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_image);
}

}  // namespace brisel
