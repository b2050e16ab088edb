/*
 * Renders each SVG file into pixmaps at two scales (1x and 2x) and three colour variants: plain,
 * darkened by a gamma curve, and grey. Load clears the list and rebuilds it, so Pixmap and Icon
 * return nothing until Load has run. Pixmap looks up one entry by set, file index and scale. Icon
 * combines two sets into a QIcon.
 */
#include "console/AlphaImageList.h"

#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>

#include "platform/Log.h"

namespace {

// Applies `rule` to the colour channels of every pixel, alpha kept. Works on
// straight (not premultiplied) colour, so that a half transparent edge is
// treated like the colour it shows.
template <typename Rule>
QImage MapPixels(const QImage& source, Rule rule) {
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) line[x] = rule(line[x]);
    }
    return image;
}

// Rounds, then clamps to 0..255, so a sum such as 255.4 yields 255.
int Channel(double value) { return std::clamp(static_cast<int>(std::lround(value)), 0, 255); }

}  // namespace

QImage CAlphaImageList::Gamma(const QImage& source) {
    return MapPixels(source, [](QRgb pixel) {
        // An exponent above 1 darkens mid-tones and keeps 0 and 255 fixed; e.g. 128 gives
        // 255·0.502^1.4 ≈ 97.
        const auto gamma = [](int c) { return Channel(255.0 * std::pow(c / 255.0, 1.4)); };
        return qRgba(gamma(qRed(pixel)), gamma(qGreen(pixel)), gamma(qBlue(pixel)), qAlpha(pixel));
    });
}

QImage CAlphaImageList::Grey(const QImage& source) {
    return MapPixels(source, [](QRgb pixel) {
        // The weights sum to 1.0, so white stays 255; pure red 255 gives 76.
        const int grey = Channel(0.299 * qRed(pixel) + 0.587 * qGreen(pixel) + 0.114 * qBlue(pixel));
        return qRgba(grey, grey, grey, qAlpha(pixel));
    });
}

void CAlphaImageList::Load(const QStringList& files, int size) {
    m_images.clear();
    for (const QString& file : files) {
        QSvgRenderer renderer(file);
        // A file that fails to load still gets an entry of transparent images, so indexes keep
        // matching the file list.
        if (!renderer.isValid()) VLOG_ERROR("Server", "Unable to load the toolbar image " << file.toStdString());
        Images images;
        for (int scale = 1; scale <= 2; ++scale) {
            QImage image(size * scale, size * scale, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            if (renderer.isValid()) {
                QPainter painter(&image);
                renderer.render(&painter);
            }
            const QImage sets[] = {image.convertToFormat(QImage::Format_ARGB32), Gamma(image), Grey(image)};
            for (int set = 0; set < 3; ++set) {
                QPixmap pixmap = QPixmap::fromImage(sets[set]);
                pixmap.setDevicePixelRatio(scale);
                images[scale - 1][set] = pixmap;
            }
        }
        m_images.push_back(images);
    }
}

QPixmap CAlphaImageList::Pixmap(Set set, int index, int scale) const {
    // Out-of-range requests get a null pixmap rather than failing.
    if (index < 0 || index >= Count() || scale < 1 || scale > 2) return {};
    return m_images[index][scale - 1][set];
}

QIcon CAlphaImageList::Icon(int index, bool newToolbar) const {
    QIcon icon;
    if (index < 0 || index >= Count()) return icon;
    const Set normal = newToolbar ? kNormal : kGrey;
    const Set hot = newToolbar ? kHot : kNormal;
    // Both scales go into each icon state, with the pixel ratio set in Load, so Qt can pick the
    // sharper pixmap on high-density screens.
    for (int scale = 1; scale <= 2; ++scale) {
        icon.addPixmap(Pixmap(normal, index, scale), QIcon::Normal);
        icon.addPixmap(Pixmap(hot, index, scale), QIcon::Active);
    }
    return icon;
}
