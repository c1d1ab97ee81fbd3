#pragma once
// Text drawn with Qt for recognition tests, with the ink box of each placed text measured from the
// pixels that differ from the background, and the picture as the recogniser takes it.
#include "platform/graphics/Image.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vision::testing {

inline QGuiApplication& drawingApplication() {
    static int argc = 1;
    static char name[] = "recognition-tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    return *app;
}

struct Placed {
    QString text;
    QPoint at;  // baseline start
};

struct Picture {
    QImage image;
    std::vector<QRect> ink;  // the ink box of each placed text, in pixels
};

// Texts drawn in DejaVu Sans at `pixelSize`; each ink box is measured inside the text's own advance.
inline Picture draw(QSize size, QColor background, QColor ink, int pixelSize, const std::vector<Placed>& texts) {
    drawingApplication();
    Picture picture{QImage(size, QImage::Format_RGB32), {}};
    picture.image.fill(background);
    QFont font("DejaVu Sans");
    font.setPixelSize(pixelSize);
    QPainter painter(&picture.image);
    painter.setFont(font);
    painter.setPen(ink);
    for (const auto& t : texts)
        painter.drawText(t.at, t.text);
    painter.end();
    const QFontMetrics metrics(font);
    for (const auto& t : texts) {
        const QRect area = metrics.boundingRect(t.text).translated(t.at).adjusted(-2, -2, 2, 2);
        QRect box;
        for (int y = std::max(area.top(), 0); y <= std::min(area.bottom(), size.height() - 1); ++y)
            for (int x = std::max(area.left(), 0); x <= std::min(area.right(), size.width() - 1); ++x) {
                const QColor c = picture.image.pixelColor(x, y);
                if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                        std::abs(c.blue() - background.blue()) > 3 * 96)
                    box = box.united(QRect(x, y, 1, 1));
            }
        picture.ink.push_back(box);
    }
    return picture;
}

inline graphics::Image asImage(const QImage& image) {
    return graphics::Image::copying(image.constBits(), image.width(), image.height(), image.bytesPerLine(),
                                    graphics::PixelLayout::bgrx);
}

}  // namespace vision::testing
