#pragma once
// Animated activity squares: rows of small squares that light up in bursts while the amount of work
// is unknown (`burst`), or fill from the left to a level that is known (`wave`). Drawn with QPainter;
// the animation follows the process's dispatch clock, so tests see fixed frames in virtual time.
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TimerSource.h"

#include <QWidget>

#include <optional>

namespace brisel {

class EnergySquaresView : public QWidget {
public:
    enum class Mode { burst, wave };
    enum class LayoutKind { ring, capsule };
    struct Layout {
        LayoutKind kind = LayoutKind::capsule;
        int rows = 12;
    };
    // What draws the squares: one per process, made on first use; none where it cannot be made.
    struct Renderer {
        QColor colour;
    };
    static const Renderer* renderer();

    EnergySquaresView(Layout layout, int framesPerSecond, QWidget* parent = nullptr);
    ~EnergySquaresView() override;

    // Additive composition, a glow on dark backgrounds.
    bool glows() const { return m_glows; }
    void setGlows(bool glows);
    void updateGlow();

    bool isAnimating() const { return m_animating; }
    void setAnimating(bool animating);

    Mode mode() const { return m_mode; }
    // Only a change resets the displayed progress and the bursts.
    void setMode(Mode mode);
    // A level selects `wave` filled to the level clamped to 0…1; none selects `burst`.
    void setLevel(std::optional<double> level);
    double progress() const { return m_progress; }

    Layout layout() const { return m_layout; }
    int framesPerSecond() const { return m_framesPerSecond; }
    // How bright the square at column and row is at `seconds` of animation (0…1).
    double brightness(int column, int row, int columns, double seconds) const;
    // Draws one frame of the squares over what the painter holds (a glow adds to it).
    void draw(QPainter& painter, const QSize& size) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void schedule();
    double seconds() const;

    Layout m_layout;
    int m_framesPerSecond;
    Mode m_mode = Mode::burst;
    double m_progress = 0;
    bool m_glows = false;
    bool m_animating = false;
    bool m_additive = false;
    dispatch::Time m_start;
    dispatch::Time m_burstsFrom;
    std::optional<dispatch::TimerSource> m_timer;
};

}  // namespace brisel
