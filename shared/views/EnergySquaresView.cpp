#include "shared/views/EnergySquaresView.h"

#include "platform/dispatch/Queue.h"

#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace brisel {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double dim = 0.08;

double toSeconds(dispatch::Duration duration) {
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

const EnergySquaresView::Renderer* EnergySquaresView::renderer() {
    // Software drawing is always at hand here; the shared set-up is the squares' colour.
    static const Renderer shared{QColor(64, 210, 255)};
    return &shared;
}

EnergySquaresView::EnergySquaresView(Layout layout, int framesPerSecond, QWidget* parent)
    : QWidget(parent), m_layout(layout), m_framesPerSecond(std::max(1, framesPerSecond)), m_start(dispatch::now()),
      m_burstsFrom(m_start) {
    setAttribute(Qt::WA_TranslucentBackground);
}

EnergySquaresView::~EnergySquaresView() {
    if (m_timer) m_timer->cancel();
}

void EnergySquaresView::setGlows(bool glows) {
    if (glows == m_glows) return;
    m_glows = glows;
    updateGlow();
}

void EnergySquaresView::updateGlow() {
    m_additive = m_glows;
    update();
}

void EnergySquaresView::setAnimating(bool animating) {
    if (animating == m_animating) return;
    m_animating = animating;
    if (m_animating) m_start = dispatch::now();  // the animation's clock starts again
    schedule();
}

void EnergySquaresView::setMode(Mode mode) {
    if (mode == m_mode) return;
    m_mode = mode;
    m_progress = 0;
    m_burstsFrom = dispatch::now();
    update();
}

void EnergySquaresView::setLevel(std::optional<double> level) {
    if (!level) {
        setMode(Mode::burst);
        return;
    }
    setMode(Mode::wave);
    m_progress = std::isfinite(*level) ? std::clamp(*level, 0.0, 1.0) : 0.0;
    update();
}

void EnergySquaresView::showEvent(QShowEvent*) {
    schedule();
}

void EnergySquaresView::hideEvent(QHideEvent*) {
    schedule();
}

// Frames are asked for only while animating and shown: a hidden row costs nothing.
void EnergySquaresView::schedule() {
    const bool wanted = m_animating && isVisible();
    if (!wanted) {
        if (m_timer) m_timer->cancel();
        m_timer.reset();
        return;
    }
    if (m_timer) return;
    m_timer.emplace(dispatch::main());
    const auto interval = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(1.0 / m_framesPerSecond));
    QPointer<EnergySquaresView> self(this);
    m_timer->setEventHandler([self] {
        if (self) self->update();
    });
    m_timer->schedule(interval, interval);
    m_timer->resume();
}

double EnergySquaresView::seconds() const {
    return m_animating ? toSeconds(dispatch::now() - m_start) : 0.0;
}

double EnergySquaresView::brightness(int column, int row, int columns, double t) const {
    if (m_mode == Mode::wave) {
        if ((column + 0.5) / std::max(1, columns) > m_progress) return dim;
        // Lit squares pulse in a wave that runs across them.
        return 0.7 + 0.3 * std::sin(2 * pi * (t * 0.8 - column * 0.08 + row * 0.05));
    }
    // Bursts: three heads that sweep across at their own paces, each lighting the squares near it.
    // A change of mode starts the bursts over.
    const double since = std::max(0.0, t - std::max(0.0, toSeconds(m_burstsFrom - m_start)));
    double light = dim;
    for (int head = 0; head < 3; ++head) {
        const double position = std::fmod(since * (0.35 + 0.15 * head) + head * 0.37, 1.0) * (columns + 6) - 3;
        const double distance = column - position + (row % 2) * 0.5;
        light = std::max(light, std::exp(-distance * distance / 6.0));
    }
    return light;
}

void EnergySquaresView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    draw(painter, size());
}

void EnergySquaresView::draw(QPainter& painter, const QSize& size) const {
    const Renderer* shared = renderer();
    if (!shared || size.height() <= 0) return;
    painter.save();
    painter.setCompositionMode(m_additive ? QPainter::CompositionMode_Plus : QPainter::CompositionMode_SourceOver);
    const int rows = std::max(1, m_layout.rows);
    const double cell = double(size.height()) / rows;
    const int columns = std::max(1, int(std::ceil(size.width() / cell)));
    const double side = cell * 0.72;
    const double t = seconds();
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            QColor colour = shared->colour;
            colour.setAlphaF(std::clamp(brightness(column, row, columns, t), 0.0, 1.0));
            painter.fillRect(QRectF(column * cell + (cell - side) / 2, row * cell + (cell - side) / 2, side, side), colour);
        }
    }
    painter.restore();
}

}  // namespace brisel
