#include "machine/app/SetupCoverView.h"

#include "platform/bundle/Bundle.h"
#include "platform/dispatch/Queue.h"
#include "shared/model/MachineStatus.h"
#include "shared/views/EnergyFill.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>

namespace brisel {

namespace {

constexpr auto turnLength = std::chrono::seconds(20);
constexpr auto sitBackPeriod = std::chrono::seconds(5);

int roundHalfAway(double value) { return int(std::lround(value)); }

}  // namespace

const std::optional<QImage>& setupLogo() {
    static const std::optional<QImage> logo = [] () -> std::optional<QImage> {
        std::vector<std::filesystem::path> candidates;
        if (auto bundle = Bundle::main()) {
            candidates.push_back(bundle->resourcesFolder() / "Logo.svg");
            candidates.push_back(bundle->folder().parent_path().parent_path() / "Resources" / "Logo.svg");
        }
        for (const auto& candidate : candidates) {
            std::error_code error;
            if (!std::filesystem::exists(candidate, error)) continue;
            QImage image = QImageReader(QString::fromStdString(candidate.string())).read();
            if (image.isNull()) return std::nullopt;
            return image;
        }
        return std::nullopt;
    }();
    return logo;
}

SetupRingView::SetupRingView(QWidget* parent) : QWidget(parent) {
    m_owned = EnergyFill::make({EnergySquaresView::LayoutKind::ring, 7}, 60, this);
    if (m_owned) {
        m_energy = m_owned.release();  // a child of the ring from here on
        m_energy->squares()->setGlows(true);
    }
}

SetupRingView::~SetupRingView() = default;

void SetupRingView::setLevel(std::optional<double> level) {
    fraction = level;
    if (m_energy) m_energy->squares()->setLevel(level);
}

void SetupRingView::renewEnergy() {
    if (!m_energy || !m_energy->squares()->isAnimating()) return;
    auto fresh = EnergyFill::make({EnergySquaresView::LayoutKind::ring, 7}, 60, this);
    if (!fresh) return;
    EnergyFill* next = fresh.release();
    next->squares()->setGlows(m_energy->squares()->glows());
    next->squares()->setLevel(fraction);
    next->setGeometry(m_energy->geometry());
    next->stackUnder(m_energy);
    next->raise();
    next->show();
    m_energy->squares()->setAnimating(false);
    delete m_energy;
    m_energy = next;
}

QRect SetupRingView::logoRect() const { return rect().adjusted(band + 14, band + 14, -(band + 14), -(band + 14)); }

double SetupRingView::logoAngleDegrees() const {
    if (!m_turnStart) return 0;
    double turned = std::fmod(std::chrono::duration<double>(dispatch::now() - *m_turnStart) / turnLength, 1.0);
    return -360.0 * turned;
}

void SetupRingView::stop() {
    if (m_energy) m_energy->squares()->setAnimating(false);
}

void SetupRingView::resizeEvent(QResizeEvent*) {
    if (m_energy) m_energy->setGeometry(rect());
}

void SetupRingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The glass shows as a band along the edge.
    QPainterPath ellipse;
    const double inset = band / 2.0;
    ellipse.addEllipse(QRectF(rect()).adjusted(inset, inset, -inset, -inset));
    QPainterPathStroker stroker;
    stroker.setWidth(band);
    stroker.setCapStyle(Qt::FlatCap);
    stroker.setJoinStyle(Qt::MiterJoin);
    stroker.setMiterLimit(10);
    painter.fillPath(stroker.createStroke(ellipse), QColor::fromRgbF(1, 1, 1, 0.22f));
    if (const auto& logo = setupLogo()) {
        QRectF target = logoRect();
        QSizeF fitted = QSizeF(logo->size()).scaled(target.size(), Qt::KeepAspectRatio);
        painter.translate(target.center());
        painter.rotate(logoAngleDegrees());
        painter.drawImage(QRectF(QPointF(-fitted.width() / 2, -fitted.height() / 2), fitted), *logo);
    }
}

void SetupRingView::showEvent(QShowEvent*) {
    if (!m_turnStart) m_turnStart = dispatch::now();
    if (m_windowClosed) {
        m_windowClosed = false;
        renewEnergy();
    }
}

void SetupRingView::hideEvent(QHideEvent*) { m_windowClosed = true; }

LetMeSeeConfirmation::LetMeSeeConfirmation(const std::string& system, std::function<void()> show,
                                           std::function<void()> wait, QWidget* parent)
    : QFrame(parent, Qt::Popup), m_show(std::move(show)), m_onWait(std::move(wait)) {
    setFixedWidth(300);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    auto* headline = new QLabel(QString::fromStdString("Brisel is preparing " + system + " for you"), this);
    headline->setTextFormat(Qt::PlainText);
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    headline->setWordWrap(true);
    auto* warning = new QLabel("Clicking or typing in it before it's done can break the automatic setup.", this);
    warning->setWordWrap(true);
    QPalette secondary = warning->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    warning->setPalette(secondary);
    stack->addWidget(headline);
    stack->addWidget(warning);
    auto* row = new QHBoxLayout;
    row->addStretch();
    m_wait = new QPushButton("Wait", this);
    m_ok = new QPushButton("OK", this);
    m_ok->setDefault(true);
    row->addWidget(m_wait);
    row->addWidget(m_ok);
    stack->addLayout(row);
    connect(m_wait, &QPushButton::clicked, this, [this] { m_onWait(); });
    connect(m_ok, &QPushButton::clicked, this, [this] { m_show(); });
}

void LetMeSeeConfirmation::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        m_onWait();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        m_show();
        return;
    }
    QFrame::keyPressEvent(event);
}

SetupCoverView::SetupCoverView(std::function<void()> letMeSeeAction)
    : m_letMeSeeAction(std::move(letMeSeeAction)), m_ring(new SetupRingView(this)),
      m_titleLabel(new QLabel(this)), m_sitBackLabel(new QLabel(this)), m_letMeSee(new QPushButton("Let Me See It", this)) {
    setFocusPolicy(Qt::StrongFocus);
    QFont title = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    title.setPixelSize(17);
    title.setWeight(QFont::DemiBold);
    m_titleLabel->setFont(title);
    QFont sitBack = font();
    sitBack.setPixelSize(13);
    m_sitBackLabel->setFont(sitBack);
    m_sitBackLabel->setWordWrap(true);
    for (auto [label, alpha] : {std::pair{m_titleLabel, 1.0f}, std::pair{m_sitBackLabel, 0.75f}}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, alpha));
        label->setPalette(palette);
    }
    m_letMeSee->setToolTip("Show the VM, and use it before its setup is done");
    connect(m_letMeSee, &QPushButton::clicked, this, [this] { confirmLetMeSee(); });
    dispatch::TimerSource timer(dispatch::main());
    QPointer<SetupCoverView> weak(this);
    timer.setEventHandler([weak] {
        if (weak) weak->refreshSitBack();
    });
    timer.schedule(sitBackPeriod, sitBackPeriod);
    timer.resume();
    m_sitBackTimer = std::move(timer);
}

SetupCoverView::~SetupCoverView() { stop(); }

std::string SetupCoverView::titleText() const {
    if (!m_mask) return {};
    return progressText(m_mask->title, m_mask->fraction, std::nullopt);
}

void SetupCoverView::update(const SetupMask& mask, const std::string& name) {
    if (m_mask && *m_mask == mask && name == m_name) return;
    m_mask = mask;
    m_name = name;
    m_estimate.update(mask.title, mask.fraction);
    m_ring->setLevel(mask.fraction);
    m_titleLabel->setText(QString::fromStdString(titleText()));
    refreshSitBack();
    layOut();
}

void SetupCoverView::refreshSitBack() {
    if (!m_mask) return;
    QString sentence = QString::fromStdString(m_estimate.sentence(m_name, m_mask->fraction, dispatch::continuousNow()));
    if (sentence == m_sitBackLabel->text()) return;
    m_sitBackLabel->setText(sentence);
    layOut();
}

void SetupCoverView::stop() {
    if (m_sitBackTimer) m_sitBackTimer->cancel();
    m_sitBackTimer.reset();
    m_ring->stop();
    if (m_popover) m_popover->close();
}

void SetupCoverView::confirmLetMeSee() {
    if (!m_mask) return;
    QPointer<SetupCoverView> weak(this);
    auto* popover = new LetMeSeeConfirmation(
        m_mask->system,
        [weak] {
            if (!weak) return;
            if (weak->m_popover) weak->m_popover->close();
            weak->m_letMeSeeAction();
        },
        [weak] {
            if (weak && weak->m_popover) weak->m_popover->close();
        },
        this);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->adjustSize();
    QPoint anchor = m_letMeSee->mapToGlobal(QPoint(m_letMeSee->width() / 2 - popover->width() / 2, m_letMeSee->height()));
    popover->move(anchor);
    popover->show();
    m_popover = popover;
}

void SetupCoverView::resizeEvent(QResizeEvent*) { layOut(); }

void SetupCoverView::layOut() {
    ++m_layouts;
    const int W = width();
    const int H = height();
    const int available = W - 64;
    const int wrap = std::max(0, std::min(available, 440));
    const QSize title = QFontMetrics(m_titleLabel->font()).size(Qt::TextSingleLine, m_titleLabel->text());
    const QSize sitBack = m_sitBackLabel->text().isEmpty()
                              ? QSize(0, 0)
                              : QFontMetrics(m_sitBackLabel->font())
                                    .boundingRect(QRect(0, 0, wrap, 100000), Qt::TextWordWrap | Qt::AlignHCenter, m_sitBackLabel->text())
                                    .size();
    const QSize button = m_letMeSee->sizeHint();
    const int block = 192 + title.height() + 16 + sitBack.height() + 16 + 6 + button.height();
    const int top = roundHalfAway((H - block) / 2.0);
    m_ring->setGeometry(roundHalfAway((W - 168) / 2.0), top, 168, 168);
    const int titleWidth = std::max(0, std::min(available, title.width()));
    m_titleLabel->setGeometry(roundHalfAway((W - titleWidth) / 2.0), top + 192, titleWidth, title.height());
    const int sitBackY = top + 192 + title.height() + 16;
    m_sitBackLabel->setGeometry(roundHalfAway((W - sitBack.width()) / 2.0), sitBackY, sitBack.width(), sitBack.height());
    m_letMeSee->setGeometry(roundHalfAway((W - button.width()) / 2.0), sitBackY + sitBack.height() + 22, button.width(),
                            button.height());
}

void SetupCoverView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The frosted backdrop, then the dim at 35 % black.
    painter.fillRect(rect(), QColor(28, 28, 30, 200));
    painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.35f));
}

// Nothing on the backdrop reaches the guest's screen below.
void SetupCoverView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void SetupCoverView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void SetupCoverView::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
void SetupCoverView::wheelEvent(QWheelEvent* event) { event->accept(); }
void SetupCoverView::keyPressEvent(QKeyEvent* event) { event->accept(); }

}  // namespace brisel
