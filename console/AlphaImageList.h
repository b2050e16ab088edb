// The toolbar's three image sets, made from one set of drawn icons: the
// icons as they are (set 0), a darker, richer-contrast version of them
// (set 1: every colour channel c becomes 255 * (c / 255)^1.4) and a grey
// version (set 2: 0.299 R + 0.587 G + 0.114 B). Alpha is kept in both, so
// the icons' transparent parts stay transparent; a keyed mask colour is not
// needed for images that carry their own alpha.
//
// Each icon is rendered at 1x and 2x so that the buttons stay crisp on high
// density screens.
//
// Threads: the GUI thread only (pixmaps).
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QStringList>
#include <array>
#include <vector>

class CAlphaImageList {
public:
    enum Set { kNormal = 0, kHot = 1, kGrey = 2 };

    // The pixel rules, on an image of any format; the result is
    // QImage::Format_ARGB32 (not premultiplied) of the same size and device
    // pixel ratio.
    static QImage Gamma(const QImage& image);
    static QImage Grey(const QImage& image);

    // Renders each SVG file at `size` x `size` (and twice that for 2x
    // screens) and builds the three sets. A file that cannot be read gives
    // a transparent image (and a logged error) so that the indexes of the
    // others stay right.
    void Load(const QStringList& files, int size);
    int Count() const { return static_cast<int>(m_images.size()); }

    // One image of one set at the scale asked for (1 or 2).
    QPixmap Pixmap(Set set, int index, int scale = 1) const;
    // A button's icon: with the new toolbar the images as they are, set 1
    // when the pointer is over the button; otherwise grey, and as they are
    // under the pointer.
    QIcon Icon(int index, bool newToolbar) const;

private:
    // [scale 1x, 2x][set]
    using Images = std::array<std::array<QPixmap, 3>, 2>;
    std::vector<Images> m_images;
};
